/*
 * Tracks request threads through their tickets: start lists a ticket's cancel token, and the
 * ticket's destructor removes it and wakes the waiter. Each ticket shares ownership of the state,
 * so one given back after the wait timed out still finds a valid mutex and list.
 */
#include "wizard/upload/request_workers.h"

#include <algorithm>
#include <chrono>

namespace RezovErizo::Wizard
{
RequestWorkers::Ticket::Ticket (std::shared_ptr<Shared> sharedState) : shared (std::move (sharedState))
{
}

RequestWorkers::Ticket::~Ticket()
{
    {
        const std::lock_guard<std::mutex> lock (shared->mutex);
        auto& running = shared->running;
        running.erase (std::remove (running.begin(), running.end(), &token), running.end());
    }
    shared->idle.notify_all();
}

RequestWorkers::RequestWorkers() : shared (std::make_shared<Shared>())
{
}

RequestWorkers::~RequestWorkers()
{
    cancelAndWait (shutdownWaitMs);
}

std::shared_ptr<RequestWorkers::Ticket> RequestWorkers::start()
{
    // Made before the lock is taken, so on the null return the lock is released first. In the
    // other order the ticket's destructor would lock a mutex this thread already holds.
    auto ticket = std::make_shared<Ticket> (shared);
    const std::lock_guard<std::mutex> lock (shared->mutex);
    if (! shared->open)
        return nullptr; // the ticket goes at once, unregistered
    shared->running.push_back (ticket->cancelToken());
    return ticket;
}

int RequestWorkers::running() const
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    return static_cast<int> (shared->running.size());
}

bool RequestWorkers::cancelAndWait (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (shared->mutex);
    shared->open = false;
    // A token is only removed under the lock, by its ticket's destructor, so each one
    // listed is still alive here.
    for (auto* token : shared->running)
        token->cancel();
    // The wait releases the mutex, which lets ticket destructors empty the list meanwhile.
    return shared->idle.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return shared->running.empty(); });
}
} // namespace RezovErizo::Wizard
