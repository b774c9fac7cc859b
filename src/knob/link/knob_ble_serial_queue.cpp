/*
 * Runs posted tasks on one thread, from a shared Core that holds the lock, the line of ready tasks
 * and a map of delayed ones ordered by due time. post and postAfter fill them and wake run, which
 * picks a task under the lock but lets go of it while the task runs, so tasks may post freely. In
 * virtual time run leaves delayed tasks alone, and advanceTo moves them into the line. Once
 * quitting is set, later posts are ignored.
 */
#include "knob/link/knob_ble_serial_queue.h"

#include <cstdio>
#include <future>
#include <pthread.h>

namespace RezovErizo
{
int64_t KnobBleSerialQueue::Core::clockNow() const
{
    if (virtualTime)
        return virtualNow;
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

KnobBleSerialQueue::KnobBleSerialQueue (const char* name, bool virtualTime) : core (std::make_shared<Core>())
{
    core->virtualTime = virtualTime;
    // The thread holds its own reference to Core, not to the queue, so run stays valid after a
    // detach.
    worker = std::thread ([c = core] { run (c); });
    char shortName[16] {};
    std::snprintf (shortName, sizeof (shortName), "%s", name != nullptr ? name : "queue");
    ::pthread_setname_np (worker.native_handle(), shortName);
}

KnobBleSerialQueue::~KnobBleSerialQueue()
{
    {
        std::lock_guard<std::mutex> hold (core->lock);
        core->quitting = true;
    }
    core->wake.notify_all();
    // A thread cannot join itself, so a task that drops the last reference detaches it; run leaves
    // its loop once that task returns.
    if (onQueue())
        worker.detach();
    else
        worker.join();
}

int64_t KnobBleSerialQueue::now() const
{
    std::lock_guard<std::mutex> hold (core->lock);
    return core->clockNow();
}

void KnobBleSerialQueue::post (std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> hold (core->lock);
        if (core->quitting)
            return;
        core->tasks.push_back (std::move (task));
    }
    core->wake.notify_one();
}

void KnobBleSerialQueue::postAfter (int64_t delayMs, std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> hold (core->lock);
        if (core->quitting)
            return;
        core->delayed.emplace (core->clockNow() + (delayMs > 0 ? delayMs : 0), std::move (task));
    }
    core->wake.notify_one();
}

void KnobBleSerialQueue::drain()
{
    // Waiting on the queue's own thread would block the very task the marker stands behind.
    if (onQueue())
        return;
    // Tasks that ran may have posted more: wait until a marker finds the line empty.
    for (int round = 0; round < 100000; ++round)
    {
        auto idle = std::make_shared<std::promise<bool>>();
        auto future = idle->get_future();
        post ([idle, c = core] {
            std::lock_guard<std::mutex> hold (c->lock);
            // The marker has already left the line here, so an empty line means no other task
            // waits.
            idle->set_value (c->tasks.empty());
        });
        if (future.wait_for (std::chrono::seconds (30)) != std::future_status::ready || future.get())
            return; // idle, or a hang guard: a dropped task never answers
    }
}

void KnobBleSerialQueue::advanceTo (int64_t timeMs)
{
    // One delayed task at a time, at its own time, each with everything it posts drained.
    for (;;)
    {
        drain();
        {
            std::lock_guard<std::mutex> hold (core->lock);
            if (! core->virtualTime || core->quitting)
                return;
            if (core->delayed.empty() || core->delayed.begin()->first > timeMs)
            {
                core->virtualNow = std::max (core->virtualNow, timeMs);
                return;
            }
            // With tasks due at 100 and 250, advanceTo (200) runs the first with the clock at 100,
            // then sets it to 200 and leaves the second. max keeps the clock from going back.
            core->virtualNow = std::max (core->virtualNow, core->delayed.begin()->first);
            core->tasks.push_back (std::move (core->delayed.begin()->second));
            core->delayed.erase (core->delayed.begin());
        }
        core->wake.notify_one();
    }
}

void KnobBleSerialQueue::run (std::shared_ptr<Core> core)
{
    std::unique_lock<std::mutex> held (core->lock);
    for (;;)
    {
        if (core->quitting)
            break;
        // A delayed task joins the line once due (in virtual time advanceTo moves it).
        if (! core->virtualTime && ! core->delayed.empty() && core->delayed.begin()->first <= core->clockNow()
            && core->tasks.empty())
        {
            // One at a time and only into an empty line, so tasks already posted go first; equal
            // due times keep their posting order.
            core->tasks.push_back (std::move (core->delayed.begin()->second));
            core->delayed.erase (core->delayed.begin());
        }
        if (core->tasks.empty())
        {
            if (core->delayed.empty() || core->virtualTime)
                core->wake.wait (held);
            else
                core->wake.wait_for (held, std::chrono::milliseconds (
                                               std::max<int64_t> (1, core->delayed.begin()->first - core->clockNow())));
            // Goes round again because a wake may be spurious, a quit, a new task or a delayed one
            // now due.
            continue;
        }
        auto task = std::move (core->tasks.front());
        core->tasks.pop_front();
        held.unlock();
        task();
        task = nullptr; // its captured references go before the lock is taken again
        held.lock();
    }
    // Dropped unrun; their captured references are released outside the lock.
    auto leftTasks = std::move (core->tasks);
    auto leftDelayed = std::move (core->delayed);
    held.unlock();
}
} // namespace RezovErizo
