#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace RezovErizo
{
/** The work in flight for one plug-in instance: the count its teardown waits for, the
    flag that stops new work, and the start of counted workers.

    Every worker thread and every counted message-thread task raises the count before it
    starts and lowers it, with a notification, when it ends; stop() makes every later
    start refuse. A worker holds the count's block, and what keepAlive gives it, until its
    task has ended, so one that outlives the teardown's bounded wait counts down into
    memory that still exists and finds the state it works on still there.

    Threads: any. The count's mutex is only ever taken alone. */
class WorkerAccounting
{
public:
    /** The in-flight count, in a block of its own. */
    struct InFlightCount
    {
        std::mutex mutex;
        std::condition_variable done;
        int count = 0;

        void countUp()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            ++count;
        }

        void countDown()
        {
            // Notified under the mutex: a teardown that sees the count reach 0 cannot
            // return, and let the block go, while this thread still touches `done`.
            const std::lock_guard<std::mutex> lock (mutex);
            --count;
            done.notify_all();
        }
    };

    /** What a worker holds while its task runs (the instance's core); may give null. */
    using KeepAlive = std::function<std::shared_ptr<void>()>;

    explicit WorkerAccounting (KeepAlive keepAliveToUse) : keepAlive (std::move (keepAliveToUse)) {}

    WorkerAccounting (const WorkerAccounting&) = delete;
    WorkerAccounting& operator= (const WorkerAccounting&) = delete;

    /** Runs task on a counted thread of its own; false (task not run) once stopping, or
        when no thread or nothing to keep alive could be had. */
    bool launch (std::function<void()> task);

    /** Counts a task the caller runs itself (a timer tick, a task run inline because no
        thread started): false once stopping. Each true is followed by one endTask(). */
    bool beginTask();
    void endTask();

    /** From now on nothing starts. */
    void stop() noexcept { stopping.store (true); }
    bool isStopping() const noexcept { return stopping.load(); }
    /** The stop flag itself, for long work that checks it between its steps. */
    const std::atomic<bool>& stopFlag() const noexcept { return stopping; }

    /** Waits until nothing counted runs, at most timeoutMs from now on the steady clock;
        true when nothing runs. */
    bool waitForAll (int timeoutMs);
    int inFlight() const;

    /** The count's block: for hooks that count through it, and for watching it outlive
        the instance. */
    std::shared_ptr<InFlightCount> countBlock() const noexcept { return count; }

private:
    std::atomic<bool> stopping { false };
    const std::shared_ptr<InFlightCount> count = std::make_shared<InFlightCount>();
    const KeepAlive keepAlive;
};
} // namespace RezovErizo
