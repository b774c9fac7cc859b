/*
 * Spreads numbered jobs over the caller and up to workers - 1 helper threads, all running one
 * lambda that draws from an atomic counter. The lambda captures run's locals by reference, so the
 * join loop must finish before run returns. The joins also make the outcome readable without the
 * mutex.
 */
#include "plugin/engine/parallel_prepare.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace RezovErizo
{
int ParallelPrepare::machineWorkerLimit() noexcept
{
    int cores = juce::SystemStats::getNumPhysicalCpus();
    if (cores < 1)
        cores = juce::SystemStats::getNumCpus();
    return std::clamp (cores, 1, kMaxWorkers);
}

ParallelPrepare::Outcome ParallelPrepare::run (int jobCount, int workerLimit, const std::function<void (int)>& job,
                                               const ThreadStarter& startThread, OnRefusal onRefusal)
{
    Outcome outcome;
    if (jobCount <= 0)
        return outcome;
    // The caller counts as a worker: 3 jobs with a limit of 8 give 3 workers, so 2 threads are
    // started; a limit of 0 or less gives 1 and starts none.
    const int workers = std::min (jobCount, std::max (1, workerLimit));
    outcome.workersWanted = workers;

    std::atomic<int> nextJob { 0 };
    std::atomic<int> lowestFailed { jobCount };
    std::atomic<bool> stopped { false }; // a thread was refused and OnRefusal::stop holds
    std::mutex failureMutex; // guards outcome.failedJob and outcome.failure

    const std::function<void()> work = [&] {
        for (;;)
        {
            const int index = nextJob.fetch_add (1);
            // Numbers are handed out in ascending order, so when a job fails, every lower one has
            // already been taken and still passes this test.
            if (index >= jobCount || index > lowestFailed.load() || stopped.load())
                return;
            try
            {
                job (index);
            }
            catch (...)
            {
                const std::lock_guard<std::mutex> lock (failureMutex);
                // A lower job can fail later: if 5 fails first and then 3, the outcome ends with 3
                // and its exception.
                if (outcome.failedJob < 0 || index < outcome.failedJob)
                {
                    outcome.failedJob = index;
                    outcome.failure = std::current_exception();
                    lowestFailed.store (index);
                }
            }
        }
    };

    // Reserved up front: once a thread runs, nothing here may throw before it is joined.
    std::vector<std::thread> threads;
    threads.reserve (static_cast<std::size_t> (workers - 1));
    for (int i = 1; i < workers; ++i)
    {
        try
        {
            threads.push_back (startThread ? startThread (work) : std::thread (work));
        }
        catch (...)
        {
            DBG ("ParallelPrepare: the system refused a thread; preparing on " << (i) << " of " << workers << " threads");
            outcome.threadRefusal = std::current_exception();
            if (onRefusal == OnRefusal::stop)
                stopped.store (true); // the started threads take no further job
            break;
        }
    }
    // After a refusal under OnRefusal::stop the caller runs no job and goes straight to joining.
    const bool callerWorks = outcome.threadRefusal == nullptr || onRefusal == OnRefusal::finishOnFewerThreads;
    outcome.workersStarted = static_cast<int> (threads.size()) + (callerWorks ? 1 : 0);

    if (callerWorks)
        work();
    for (auto& thread : threads)
        if (thread.joinable())
            thread.join();
    return outcome;
}
} // namespace RezovErizo
