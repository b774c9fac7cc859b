#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace RezovErizo
{
/** The Bluetooth carrier's serial task queue, on a thread of its own: tasks run one at a
    time in the order they were posted; a delayed task joins the line once its time has
    come. Times are milliseconds of the steady clock, or, for a queue made with
    virtualTime, of a clock that moves only when advanceTo is called (the tests' virtual
    time). The destructor drops tasks not yet run and joins the thread; when the last
    reference goes from a task on the queue itself, the thread is detached instead.

    Threads: everything from any thread; tasks run on the queue's thread. The queue's own
    lock guards its lines and the virtual clock. */
class KnobBleSerialQueue
{
public:
    explicit KnobBleSerialQueue (const char* name, bool virtualTime = false);
    ~KnobBleSerialQueue();

    KnobBleSerialQueue (const KnobBleSerialQueue&) = delete;
    KnobBleSerialQueue& operator= (const KnobBleSerialQueue&) = delete;

    void post (std::function<void()> task);
    void postAfter (int64_t delayMs, std::function<void()> task);
    /** The queue's clock in milliseconds. */
    int64_t now() const;
    bool onQueue() const noexcept { return std::this_thread::get_id() == worker.get_id(); }

    /** Waits until no task waits in line (delayed ones aside), also those that the tasks
        run meanwhile posted. */
    void drain();
    /** Virtual time only: moves the clock forward to timeMs one delayed task at a time,
        draining after each, so that tasks see the clock at their own time. */
    void advanceTo (int64_t timeMs);
    void advanceBy (int64_t deltaMs) { advanceTo (now() + deltaMs); }

private:
    /** Shared with the thread, so that a detached thread never touches a freed queue. */
    struct Core
    {
        mutable std::mutex lock;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        std::multimap<int64_t, std::function<void()>> delayed;
        bool quitting = false;
        bool virtualTime = false;
        int64_t virtualNow = 1;
        int64_t clockNow() const;
    };
    static void run (std::shared_ptr<Core> core);

    std::shared_ptr<Core> core;
    std::thread worker;
};
} // namespace RezovErizo
