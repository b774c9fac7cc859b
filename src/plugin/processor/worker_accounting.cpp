#include "plugin/processor/worker_accounting.h"

#include "common/threads/detached_thread.h"

#include <algorithm>
#include <chrono>

namespace RezovErizo
{
bool WorkerAccounting::launch (std::function<void()> task)
{
    if (! beginTask())
        return false;
    // The worker lets what it keeps alive go before the count-down, so that a teardown
    // waiting for it, not the worker, normally drops the last reference; a worker that
    // outlived the wait drops it itself.
    auto held = keepAlive != nullptr ? keepAlive() : nullptr;
    const bool started = held != nullptr && launchDetachedThread ([held, block = count, task = std::move (task)]() mutable {
        try
        {
            task();
        }
        catch (...)
        {
        }
        task = nullptr;
        held = nullptr;
        block->countDown();
    });
    if (! started)
        endTask();
    return started;
}

bool WorkerAccounting::beginTask()
{
    // Under the count's mutex: a teardown that has stopped and found the count at 0 sees
    // no task start after it.
    const std::lock_guard<std::mutex> lock (count->mutex);
    if (stopping.load())
        return false;
    ++count->count;
    return true;
}

void WorkerAccounting::endTask()
{
    // Held for the count-down: the instance may go as soon as the count is 0.
    const auto block = count;
    block->countDown();
}

bool WorkerAccounting::waitForAll (int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, timeoutMs));
    std::unique_lock<std::mutex> lock (count->mutex);
    while (count->count > 0)
        if (count->done.wait_until (lock, deadline) == std::cv_status::timeout)
            return count->count == 0;
    return true;
}

int WorkerAccounting::inFlight() const
{
    const std::lock_guard<std::mutex> lock (count->mutex);
    return count->count;
}
} // namespace RezovErizo
