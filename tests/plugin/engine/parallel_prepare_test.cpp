/*
 * Runs numbered jobs through ParallelPrepare::run and checks both the work done and the outcome it
 * returns. The calling thread is itself a worker, so a run with n workers asks the thread starter
 * for n - 1 threads. Several tests pass their own starter, which counts the requests or throws
 * std::system_error in place of a thread. Jobs report through atomics or mutex-guarded locals
 * captured by reference, which are read once run has returned.
 */
#include "plugin/engine/parallel_prepare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace
{
using RezovErizo::ParallelPrepare;

TEST (ParallelPrepare, MachineLimitIsBetweenOneAndEight)
{
    EXPECT_GE (ParallelPrepare::machineWorkerLimit(), 1);
    EXPECT_LE (ParallelPrepare::machineWorkerLimit(), 8);
}

TEST (ParallelPrepare, RunsEveryJobOnceOnAtMostTheWorkerLimit)
{
    for (const int limit : { 1, 3, 8 })
    {
        // Sized up front because atomics can be neither copied nor moved, so the vector could not
        // grow. The counters are atomic so that a job wrongly run on two threads at once would
        // still count as 2.
        std::vector<std::atomic<int>> runs (50);
        int started = 0;
        const auto outcome = ParallelPrepare::run (50, limit, [&] (int job) { runs[std::size_t (job)]++; },
                                                   [&] (std::function<void()> body) {
                                                       ++started;
                                                       return std::thread (std::move (body));
                                                   });
        EXPECT_EQ (started, limit - 1);
        EXPECT_EQ (outcome.workersWanted, limit);
        EXPECT_EQ (outcome.workersStarted, limit);
        EXPECT_EQ (outcome.failedJob, -1);
        for (const auto& count : runs)
            EXPECT_EQ (count.load(), 1);
    }
}

TEST (ParallelPrepare, NoMoreWorkersThanJobsAndNoneForNoJobs)
{
    int started = 0;
    const ParallelPrepare::ThreadStarter counting = [&] (std::function<void()> body) {
        ++started;
        return std::thread (std::move (body));
    };
    // Three jobs cap the limit of 8 at three workers: the caller plus two started threads.
    EXPECT_EQ (ParallelPrepare::run (3, 8, [] (int) {}, counting).workersStarted, 3);
    EXPECT_EQ (started, 2);
    started = 0;
    // With no jobs even the caller is not counted, so zero workers are reported and no thread is
    // requested.
    const auto none = ParallelPrepare::run (0, 8, [] (int) { FAIL(); }, counting);
    EXPECT_EQ (none.workersStarted, 0);
    EXPECT_EQ (started, 0);
}

TEST (ParallelPrepare, JobsRunOnSeveralThreadsAtOnce)
{
    // Every job waits (boundedly) until a second thread has arrived; run serially, no job
    // would ever see two.
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::thread::id> threads;
    bool sawTwo = false;
    ParallelPrepare::run (8, 4, [&] (int) {
        std::unique_lock<std::mutex> lock (mutex);
        threads.insert (std::this_thread::get_id());
        arrived.notify_all();
        // Waiting releases the mutex, which lets a second worker in to add its id; if the mutex
        // stayed held, the second id could not arrive and the wait would time out.
        if (arrived.wait_for (lock, std::chrono::seconds (10), [&] { return threads.size() >= 2; }))
            sawTwo = true;
    });
    EXPECT_TRUE (sawTwo);
    EXPECT_GE (threads.size(), 2u);
}

TEST (ParallelPrepare, RefusedThreadStopsFurtherStartsAndTheRestDoTheWork)
{
    int attempts = 0;
    std::vector<std::atomic<int>> runs (40);
    const auto outcome = ParallelPrepare::run (40, 8, [&] (int job) { runs[std::size_t (job)]++; },
                                               [&] (std::function<void()> body) {
                                                   // The third request is refused after two threads
                                                   // have started, so with the caller three workers
                                                   // share the 40 jobs. A count of 3 attempts shows
                                                   // that no fourth was made, while workersWanted keeps
                                                   // the 8 asked for.
                                                   if (++attempts == 3)
                                                       throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
                                                   return std::thread (std::move (body));
                                               });
    EXPECT_EQ (attempts, 3);
    EXPECT_EQ (outcome.workersWanted, 8);
    EXPECT_EQ (outcome.workersStarted, 3);
    for (const auto& count : runs)
        EXPECT_EQ (count.load(), 1);
}

TEST (ParallelPrepare, WithEveryThreadRefusedTheCallerDoesAllTheWork)
{
    std::set<std::thread::id> threads;
    std::mutex mutex;
    const auto outcome = ParallelPrepare::run (10, 8, [&] (int) {
        const std::lock_guard<std::mutex> lock (mutex);
        threads.insert (std::this_thread::get_id());
    },
                                               [] (std::function<void()>) -> std::thread { throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again)); });
    EXPECT_EQ (outcome.workersStarted, 1);
    EXPECT_EQ (threads, std::set<std::thread::id> { std::this_thread::get_id() });
}

TEST (ParallelPrepare, LowestFailingJobWinsEvenWhenAHigherOneFailsFirst)
{
    // Job 3 fails at once; job 1 fails only after job 3 has failed.
    std::mutex mutex;
    std::condition_variable changed;
    bool threeFailed = false;
    std::atomic<int> startedAboveThree { 0 };
    const auto outcome = ParallelPrepare::run (40, 4, [&] (int job) {
        if (job == 3)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                threeFailed = true;
            }
            changed.notify_all();
            throw std::runtime_error ("slot 3");
        }
        if (job == 1)
        {
            std::unique_lock<std::mutex> lock (mutex);
            // Holds job 1 back until another worker has failed in job 3, so a rule of "first
            // failure wins" would report 3 here. The timeout keeps the test from hanging if job 3
            // is not reached meanwhile.
            changed.wait_for (lock, std::chrono::seconds (10), [&] { return threeFailed; });
            throw std::runtime_error ("slot 1");
        }
        if (job > 3)
        {
            startedAboveThree++;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });
    EXPECT_EQ (outcome.failedJob, 1);
    ASSERT_NE (outcome.failure, nullptr);
    try
    {
        std::rethrow_exception (outcome.failure);
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ (error.what(), "slot 1");
    }
    // Jobs taken before job 3 failed may have run (a few, as each takes 2 ms), no later ones.
    EXPECT_LT (startedAboveThree.load(), 12);
}

TEST (ParallelPrepare, NonStandardExceptionIsKeptToo)
{
    // An int is not a std::exception, so it is kept only if the worker catches everything rather
    // than just standard exceptions.
    const auto outcome = ParallelPrepare::run (5, 2, [] (int job) {
        if (job == 2)
            throw 42;
    });
    EXPECT_EQ (outcome.failedJob, 2);
    EXPECT_NE (outcome.failure, nullptr);
}
} // namespace
