#pragma once

#include <exception>
#include <functional>
#include <thread>

namespace RezovErizo
{
/** Runs numbered preparation jobs on a few threads, the calling thread among them, so that
    the first failure by number wins whatever the timing: jobs are taken in ascending order
    from a shared counter, a failing job's exception is kept when its number is the lowest so
    far, and no job above that number is started afterwards (running ones finish).

    Threads: run is called on a build thread and returns when every thread it started has
    been joined. */
class ParallelPrepare
{
public:
    /** Most threads a preparation uses, the caller included. */
    static constexpr int kMaxWorkers = 8;

    /** Starts one thread running body; throws std::system_error when the system refuses. */
    using ThreadStarter = std::function<std::thread (std::function<void()> body)>;

    struct Outcome
    {
        int workersWanted = 0;      // threads the run asked for, the caller included
        int workersStarted = 0;     // threads that ran, the caller included
        int failedJob = -1;         // lowest failing job, -1 when none failed
        std::exception_ptr failure; // its exception
        std::exception_ptr threadRefusal; // the system's refusal of a thread, when one was refused
    };

    /** What run does when the system refuses a thread. */
    enum class OnRefusal
    {
        finishOnFewerThreads, // the started threads and the caller do all the work
        stop,                 // no further job is started; run returns once the started threads are joined
    };

    /** The physical core count (the logical count when unknown), clamped to 1 ... kMaxWorkers. */
    static int machineWorkerLimit() noexcept;

    /** Runs job (0 ... jobCount - 1) on min (jobCount, workerLimit) threads. When the system
        refuses a thread no further one is started and the refusal is kept in the outcome;
        then either the started ones and the caller do the work, or (OnRefusal::stop) no
        further job starts and the jobs left undone stay undone. Either way every started
        thread is joined before run returns. */
    static Outcome run (int jobCount, int workerLimit, const std::function<void (int job)>& job,
                        const ThreadStarter& startThread = {}, OnRefusal onRefusal = OnRefusal::finishOnFewerThreads);
};
} // namespace RezovErizo
