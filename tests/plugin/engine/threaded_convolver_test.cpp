#include "convolver_test_support.h"

#include "support/wait_until.h"

#include "platform/thread_priority.h"
#include "plugin/engine/threaded_two_stage_fft_convolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

using fftconvolver::TwoStageFFTConvolver;
using RezovErizo::ThreadedTwoStageFFTConvolver;
using namespace RezovErizo::Testing;
using namespace std::chrono_literals;

namespace
{
constexpr std::size_t kHead = 64;
constexpr std::size_t kTail = 512;

/** A gate the worker waits at until the test opens it. */
class Gate
{
public:
    void waitUntilOpen()
    {
        std::unique_lock<std::mutex> lock (mutex);
        ++waiters;
        changed.notify_all();
        changed.wait (lock, [this] { return open; });
    }

    void openGate()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        open = true;
        changed.notify_all();
    }

    /** Waits (bounded) until someone waits at the gate. */
    bool waitForWaiter()
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, 10s, [this] { return waiters > 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int waiters = 0;
    bool open = false;
};

std::vector<float> runThrough (TwoStageFFTConvolver& convolver, const std::vector<float>& x, const std::vector<std::size_t>& pattern)
{
    std::vector<float> y (x.size());
    processInPieces (x.size(), pattern, [&] (std::size_t offset, std::size_t count) {
        convolver.process (x.data() + offset, y.data() + offset, count);
    });
    return y;
}

bool bitIdentical (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}

struct ThreadedCase
{
    const char* name;
    std::size_t irLength;
    std::vector<std::size_t> pattern;
};

class ThreadedTwoStageMatchesUnthreaded : public ::testing::TestWithParam<ThreadedCase>
{
};

TEST_P (ThreadedTwoStageMatchesUnthreaded, BitForBit)
{
    const auto& c = GetParam();
    const auto ir = noise (c.irLength, 61);
    const auto x = noise (c.irLength + 8000, 62);

    TwoStageFFTConvolver plain;
    ASSERT_TRUE (plain.init (kHead, kTail, ir.data(), ir.size()));
    ThreadedTwoStageFFTConvolver threaded;
    ASSERT_TRUE (threaded.startWorker());
    ASSERT_TRUE (threaded.init (kHead, kTail, ir.data(), ir.size()));

    EXPECT_TRUE (bitIdentical (runThrough (threaded, x, c.pattern), runThrough (plain, x, c.pattern)));
}

INSTANTIATE_TEST_SUITE_P (ThreadedTwoStage, ThreadedTwoStageMatchesUnthreaded,
                          ::testing::Values (ThreadedCase { "NoTail", 700, { 64 } },
                                             ThreadedCase { "TailBlocks", 20000, { 64 } },
                                             ThreadedCase { "SingleSamples", 5000, { 1 } },
                                             ThreadedCase { "LargeCalls", 20000, { 1024 } },
                                             ThreadedCase { "VaryingCalls", 30011, { 1, 17, 600, 64, 3, 1024, 128 } }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (ThreadedTwoStage, LateWorkerStillGivesIdenticalOutput)
{
    const auto ir = noise (12000, 63);
    const auto x = noise (20000, 64);
    TwoStageFFTConvolver plain;
    ASSERT_TRUE (plain.init (kHead, kTail, ir.data(), ir.size()));
    // Every tail job starts late: the audio thread has to wait for each.
    ThreadedTwoStageFFTConvolver threaded ([] { std::this_thread::sleep_for (1ms); });
    ASSERT_TRUE (threaded.startWorker());
    ASSERT_TRUE (threaded.init (kHead, kTail, ir.data(), ir.size()));

    EXPECT_TRUE (bitIdentical (runThrough (threaded, x, { 128 }), runThrough (plain, x, { 128 })));
}

TEST (ThreadedTwoStage, AudioThreadWaitsForALateJob)
{
    const auto ir = noise (3 * kTail, 65);
    const auto x = noise (3 * kTail, 66);
    Gate gate;
    std::atomic<int> jobs { 0 };
    ThreadedTwoStageFFTConvolver threaded ([&] {
        if (jobs++ == 0)
            gate.waitUntilOpen();
    });
    ASSERT_TRUE (threaded.startWorker());
    ASSERT_TRUE (threaded.init (kHead, kTail, ir.data(), ir.size()));
    TwoStageFFTConvolver plain;
    ASSERT_TRUE (plain.init (kHead, kTail, ir.data(), ir.size()));
    const auto expected = runThrough (plain, x, { kTail });

    // Block 0 posts the first job, which is held at the gate; block 1 must wait for it.
    std::vector<float> y (x.size());
    threaded.process (x.data(), y.data(), kTail);
    ASSERT_TRUE (gate.waitForWaiter());
    std::atomic<bool> secondBlockDone { false };
    std::thread audio ([&] {
        threaded.process (x.data() + kTail, y.data() + kTail, kTail);
        secondBlockDone = true;
    });
    std::this_thread::sleep_for (20ms);
    EXPECT_FALSE (secondBlockDone.load()) << "the audio thread went on without the tail";
    gate.openGate();
    audio.join();
    threaded.process (x.data() + 2 * kTail, y.data() + 2 * kTail, kTail);
    EXPECT_TRUE (bitIdentical (y, expected));
}

TEST (ThreadedTwoStage, DestructionWaitsForTheRunningJobThenStops)
{
    const auto ir = noise (3 * kTail, 67);
    const auto x = noise (kTail, 68);
    Gate gate;
    std::atomic<bool> jobFinished { false };
    auto threaded = std::make_unique<ThreadedTwoStageFFTConvolver> ([&] {
        gate.waitUntilOpen();
        jobFinished = true;
    });
    ASSERT_TRUE (threaded->startWorker());
    ASSERT_TRUE (threaded->init (kHead, kTail, ir.data(), ir.size()));
    std::vector<float> y (kTail);
    threaded->process (x.data(), y.data(), kTail);
    ASSERT_TRUE (gate.waitForWaiter());

    auto destroyed = std::async (std::launch::async, [&] { threaded.reset(); });
    EXPECT_EQ (destroyed.wait_for (20ms), std::future_status::timeout) << "destroyed under a running job";
    gate.openGate();
    ASSERT_EQ (destroyed.wait_for (10s), std::future_status::ready);
    EXPECT_TRUE (jobFinished.load());
}

TEST (ThreadedTwoStage, IdleWorkerStopsAtOnce)
{
    const auto ir = noise (100, 69);
    std::atomic<int> jobs { 0 };
    {
        ThreadedTwoStageFFTConvolver threaded ([&] { ++jobs; });
        ASSERT_TRUE (threaded.startWorker());
        ASSERT_TRUE (threaded.init (kHead, kTail, ir.data(), ir.size()));
        const auto x = noise (10000, 70);
        (void) runThrough (threaded, x, { 256 });
    }
    // Too short for a long tail: no job is ever posted.
    EXPECT_EQ (jobs.load(), 0);
}

TEST (ThreadedTwoStage, ResetDuringAJobWaitsThenClearsEverything)
{
    const auto ir = noise (4 * kTail, 71);
    const auto x = noise (6 * kTail, 72);
    Gate gate;
    std::atomic<int> jobs { 0 };
    ThreadedTwoStageFFTConvolver threaded ([&] {
        if (jobs++ == 0)
            gate.waitUntilOpen();
    });
    ASSERT_TRUE (threaded.startWorker());
    ASSERT_TRUE (threaded.init (kHead, kTail, ir.data(), ir.size()));
    std::vector<float> scratch (kTail);
    threaded.process (x.data(), scratch.data(), kTail);
    ASSERT_TRUE (gate.waitForWaiter());

    auto resetting = std::async (std::launch::async, [&] { threaded.reset(); });
    EXPECT_EQ (resetting.wait_for (20ms), std::future_status::timeout) << "reset did not wait for the job";
    gate.openGate();
    ASSERT_EQ (resetting.wait_for (10s), std::future_status::ready);

    TwoStageFFTConvolver fresh;
    ASSERT_TRUE (fresh.init (kHead, kTail, ir.data(), ir.size()));
    EXPECT_TRUE (bitIdentical (runThrough (threaded, x, { 100 }), runThrough (fresh, x, { 100 })));
}

TEST (ThreadedTwoStage, WithoutAWorkerTheTailRunsInline)
{
    const auto ir = noise (10000, 73);
    const auto x = noise (15000, 74);
    ThreadedTwoStageFFTConvolver inlineTail;
    EXPECT_FALSE (inlineTail.isThreaded());
    ASSERT_TRUE (inlineTail.init (kHead, kTail, ir.data(), ir.size()));
    TwoStageFFTConvolver plain;
    ASSERT_TRUE (plain.init (kHead, kTail, ir.data(), ir.size()));
    EXPECT_TRUE (bitIdentical (runThrough (inlineTail, x, { 200 }), runThrough (plain, x, { 200 })));
}

TEST (ThreadedTwoStage, WorkerIsNamedVelkoTail)
{
    const auto ir = noise (3 * kTail, 75);
    std::promise<std::string> name;
    std::atomic<bool> reported { false };
    ThreadedTwoStageFFTConvolver threaded ([&] {
        if (! reported.exchange (true))
        {
            char buffer[32];
            RezovErizo::Platform::currentThreadName (buffer, sizeof (buffer));
            name.set_value (buffer);
        }
    });
    ASSERT_TRUE (threaded.startWorker());
    ASSERT_TRUE (threaded.init (kHead, kTail, ir.data(), ir.size()));
    const auto x = noise (2 * kTail, 76);
    (void) runThrough (threaded, x, { kTail });
    auto result = name.get_future();
    ASSERT_EQ (result.wait_for (10s), std::future_status::ready);
    EXPECT_EQ (result.get(), "velko-tail");
}
} // namespace

// --- Shared workers ----------------------------------------------------------------------

namespace
{
TEST (TailWorkerPool, ManyConvolversOnAFewWorkersGiveWhatEachGivesAlone)
{
    constexpr int kConvolvers = 12;
    auto pool = std::make_shared<RezovErizo::TailWorkerPool> (2, kConvolvers);
    ASSERT_EQ (pool->getThreadCount (RezovErizo::TailWorkerPool::kFirstJobLane), 2);
    ASSERT_EQ (pool->getThreadCount (RezovErizo::TailWorkerPool::kAheadLane), 1);

    std::vector<std::vector<float>> irs, inputs;
    std::vector<std::unique_ptr<ThreadedTwoStageFFTConvolver>> shared;
    std::atomic<int> jobs { 0 };
    for (int c = 0; c < kConvolvers; ++c)
    {
        irs.push_back (noise (3000 + 700 * std::size_t (c), 80 + unsigned (c)));
        inputs.push_back (noise (9000, 100 + unsigned (c)));
        // Some jobs start late, so that waits and posts of different convolvers interleave.
        shared.push_back (std::make_unique<ThreadedTwoStageFFTConvolver> ([&jobs] {
            if (jobs++ % 5 == 0)
                std::this_thread::sleep_for (1ms);
        }));
        ASSERT_TRUE (shared.back()->useWorkers (pool));
        ASSERT_TRUE (shared.back()->init (kHead, kTail, irs.back().data(), irs.back().size()));
    }

    // All convolvers run block by block side by side, as an engine runs its routes.
    std::vector<std::vector<float>> outputs (kConvolvers, std::vector<float> (9000));
    for (std::size_t position = 0; position < 9000; position += 100)
        for (int c = 0; c < kConvolvers; ++c)
            shared[std::size_t (c)]->process (inputs[std::size_t (c)].data() + position, outputs[std::size_t (c)].data() + position,
                                              std::min<std::size_t> (100, 9000 - position));

    for (int c = 0; c < kConvolvers; ++c)
    {
        TwoStageFFTConvolver plain;
        ASSERT_TRUE (plain.init (kHead, kTail, irs[std::size_t (c)].data(), irs[std::size_t (c)].size()));
        EXPECT_TRUE (bitIdentical (outputs[std::size_t (c)], runThrough (plain, inputs[std::size_t (c)], { 100 }))) << c;
    }
    EXPECT_GT (jobs.load(), kConvolvers);

    // The pool lives as long as its last convolver.
    pool.reset();
    shared.clear();
}

TEST (TailWorkerPool, FullPoolLeavesAConvolverToAWorkerOfItsOwn)
{
    auto pool = std::make_shared<RezovErizo::TailWorkerPool> (1, 1);
    ThreadedTwoStageFFTConvolver first, second;
    EXPECT_TRUE (first.useWorkers (pool));
    EXPECT_FALSE (second.useWorkers (pool));
    EXPECT_FALSE (second.isThreaded());
    EXPECT_TRUE (second.startWorker());
    EXPECT_TRUE (second.isThreaded());
    EXPECT_TRUE (first.useWorkers (nullptr)) << "already served, it stays with its pool";
}

/** A thread of its own for a body that a test cancels (pthread_cancel): the body's
    unwind ends the thread as the cancellation of a host's audio thread does. */
class CancellableThread
{
public:
    explicit CancellableThread (std::function<void()> threadBody) : body (std::move (threadBody))
    {
        started = pthread_create (&thread, nullptr, &CancellableThread::run, this) == 0;
    }
    /** Cancels the thread and waits, at most the bound, until it has ended. */
    bool cancelAndJoin (std::chrono::seconds bound)
    {
        if (! started || pthread_cancel (thread) != 0)
            return false;
        timespec deadline {};
        clock_gettime (CLOCK_REALTIME, &deadline);
        deadline.tv_sec += bound.count();
        joined = pthread_timedjoin_np (thread, nullptr, &deadline) == 0;
        return joined;
    }
    ~CancellableThread()
    {
        if (started && ! joined)
            pthread_detach (thread);
    }
    bool started = false;

private:
    static void* run (void* self)
    {
        static_cast<CancellableThread*> (self)->body();
        return nullptr;
    }
    std::function<void()> body;
    pthread_t thread {};
    bool joined = false;
};

// A poster that never comes back for the jobs it queued with its wake-ups held (an audio
// thread cancelled in the middle of its block, between posting its routes' tail jobs and
// collecting them): the convolvers and their pool are torn down all the same, once the
// workers have run what is queued, and none of them goes while its job runs.
TEST (TailWorkerPool, TeardownAfterAPosterCancelledInItsBlockRunsWhatItQueuedAndEnds)
{
    constexpr int kConvolvers = 3;
    auto pool = std::make_shared<RezovErizo::TailWorkerPool> (1, kConvolvers);
    std::atomic<int> runs { 0 };
    std::vector<std::unique_ptr<ThreadedTwoStageFFTConvolver>> convolvers;
    const auto ir = noise (3 * kTail, 91);
    const auto x = noise (kTail, 92);
    for (int c = 0; c < kConvolvers; ++c)
    {
        convolvers.push_back (std::make_unique<ThreadedTwoStageFFTConvolver> ([&runs] {
            std::this_thread::sleep_for (1ms); // a job still running when its owner goes
            ++runs;
        }));
        ASSERT_TRUE (convolvers.back()->useWorkers (pool));
        ASSERT_TRUE (convolvers.back()->init (kHead, kTail, ir.data(), ir.size()));
    }

    // One tail block of every convolver, under held wake-ups as the engine posts a block's
    // jobs: each posts its first tail job. Then the thread sleeps at a cancellation point.
    std::atomic<bool> posted { false };
    std::vector<float> y (kTail);
    CancellableThread poster ([&] {
        pool->holdWakeUps();
        for (auto& convolver : convolvers)
            convolver->process (x.data(), y.data(), kTail);
        posted = true;
        for (;;)
            pause();
    });
    ASSERT_TRUE (poster.started);
    ASSERT_TRUE (waitUntil ([&] { return posted.load(); }));
    ASSERT_TRUE (poster.cancelAndJoin (60s)) << "the poster did not end at its cancellation";
    EXPECT_EQ (runs.load(), 0) << "a job held back from the workers ran";

    auto torn = std::make_shared<std::promise<void>>();
    auto tornDown = torn->get_future();
    std::thread ([owned = std::move (convolvers), shared = std::move (pool), torn]() mutable {
        owned.clear();
        shared.reset();
        torn->set_value();
    }).detach();
    ASSERT_EQ (tornDown.wait_for (60s), std::future_status::ready) << "the teardown waited for the cancelled poster";
    EXPECT_EQ (runs.load(), kConvolvers) << "a convolver went before its queued job ran";
}

/** Narrows the calling thread's affinity to its first `count` allowed processors, and puts
    the mask back when it goes. */
class NarrowAffinity
{
public:
    explicit NarrowAffinity (int count)
    {
        CPU_ZERO (&saved);
        ok = sched_getaffinity (0, sizeof (saved), &saved) == 0 && CPU_COUNT (&saved) >= count;
        if (! ok)
            return;
        cpu_set_t narrow;
        CPU_ZERO (&narrow);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET (cpu, &saved))
            {
                CPU_SET (cpu, &narrow);
                ++taken;
            }
        ok = sched_setaffinity (0, sizeof (narrow), &narrow) == 0;
    }
    ~NarrowAffinity()
    {
        if (ok)
            sched_setaffinity (0, sizeof (saved), &saved);
    }
    bool ok = false;

private:
    cpu_set_t saved;
};

TEST (TailWorkerPool, WorkersFollowTheTailWorkAndAreBoundedWhateverItIs)
{
    using RezovErizo::TailWorkerPool;
    const int bound = std::min (TailWorkerPool::kMaxThreads, RezovErizo::Platform::usableProcessorCount());
    const double perWorker = TailWorkerPool::kMultiplyAddsPerWorkerSecond;
    EXPECT_EQ (TailWorkerPool::threadsForLoad (0.0), 1);
    EXPECT_EQ (TailWorkerPool::threadsForLoad (perWorker), 1);
    EXPECT_EQ (TailWorkerPool::threadsForLoad (perWorker * 1.01), std::min (2, bound));
    EXPECT_EQ (TailWorkerPool::threadsForLoad (1.0e15), bound);

    // A pool starts with one worker for the ahead jobs and one in the first job lane, and each
    // lane grows to what its jobs' work needs, never shrinking; a lane with no work gets none.
    const auto pool = TailWorkerPool::forJobs (4096);
    ASSERT_NE (pool, nullptr);
    EXPECT_EQ (pool->getThreadCount (TailWorkerPool::kAheadLane), 1);
    EXPECT_EQ (pool->getThreadCount (TailWorkerPool::kFirstJobLane), 1);
    EXPECT_EQ (pool->getThreadCount(), 2);
    pool->provideFor (perWorker * 1.5);
    EXPECT_EQ (pool->getThreadCount (TailWorkerPool::kFirstJobLane), std::min (2, bound));
    pool->provideFor (0.0);
    EXPECT_EQ (pool->getThreadCount (TailWorkerPool::kFirstJobLane), std::min (2, bound));
    pool->provideFor (1.0e15);
    EXPECT_EQ (pool->getThreadCount (TailWorkerPool::kFirstJobLane), bound);
    pool->provideFor (TailWorkerPool::kFirstJobLane + 1, 0.0);
    EXPECT_EQ (pool->getThreadCount (TailWorkerPool::kFirstJobLane + 1), 0);
    pool->provideFor (TailWorkerPool::kLanes - 1, perWorker * 2.5);
    EXPECT_EQ (pool->getThreadCount (TailWorkerPool::kLanes - 1), std::min (3, bound));

    // The bound is the processors the process may run on (a host pinned to a few cores), not
    // the machine's.
    NarrowAffinity two (2);
    if (! two.ok)
        GTEST_SKIP() << "fewer than two processors to narrow to";
    EXPECT_EQ (RezovErizo::Platform::usableProcessorCount(), 2);
    EXPECT_EQ (TailWorkerPool::threadsForLoad (1.0e15), 2);
}

/** A job of a chosen lane whose run records its worker's scheduling and can be held at a gate. */
class LaneJob final : public RezovErizo::TailWorkerPool::Job
{
public:
    explicit LaneJob (int lane, Gate* gateToWaitAt = nullptr) : gate (gateToWaitAt) { setLane (lane); }
    std::atomic<bool> ran { false };
    RezovErizo::Platform::ThreadScheduling scheduling;

protected:
    void runTailJob() noexcept override
    {
        RezovErizo::Platform::currentThreadScheduling (scheduling);
        if (gate != nullptr)
            gate->waitUntilOpen();
        ran = true;
    }

private:
    Gate* gate;
};

class RecordingAheadJob final : public RezovErizo::TailWorkerPool::AheadJob
{
public:
    RezovErizo::Platform::ThreadScheduling scheduling;

protected:
    void runAheadJob() noexcept override { RezovErizo::Platform::currentThreadScheduling (scheduling); }
};

// The jobs of a shorter deadline do not queue behind longer ones: with the far lane's only
// worker held in a long job, a job of the first lane posted after it is still run, and so is a
// job of a lane without a worker of its own (it goes to the first lane).
TEST (TailWorkerPool, AShortJobPostedAfterALongOneIsNotHeldBehindIt)
{
    using RezovErizo::TailWorkerPool;
    TailWorkerPool pool (1, 4);
    pool.provideFor (TailWorkerPool::kLanes - 1, 1.0);
    ASSERT_EQ (pool.getThreadCount (TailWorkerPool::kLanes - 1), 1);
    ASSERT_EQ (pool.getThreadCount (TailWorkerPool::kFirstJobLane + 1), 0);
    for (int j = 0; j < 3; ++j)
        ASSERT_TRUE (pool.attach());

    Gate gate;
    LaneJob longJob (TailWorkerPool::kLanes - 1, &gate), shortJob (TailWorkerPool::kFirstJobLane),
        laneWithoutWorker (TailWorkerPool::kFirstJobLane + 1);
    ASSERT_TRUE (pool.post (longJob));
    ASSERT_TRUE (gate.waitForWaiter());
    ASSERT_TRUE (pool.post (shortJob));
    ASSERT_TRUE (pool.post (laneWithoutWorker));
    auto waited = std::async (std::launch::async, [&] {
        pool.waitFor (shortJob);
        pool.waitFor (laneWithoutWorker);
    });
    const bool ranFirst = waited.wait_for (10s) == std::future_status::ready;
    EXPECT_FALSE (longJob.ran.load());
    gate.openGate();
    waited.wait();
    pool.waitFor (longJob);
    EXPECT_TRUE (ranFirst) << "the short jobs waited for the long one";
    EXPECT_TRUE (shortJob.ran.load() && laneWithoutWorker.ran.load() && longJob.ran.load());
    TailWorkerPool::finishWith (static_cast<TailWorkerPool::Job&> (longJob));
    TailWorkerPool::finishWith (static_cast<TailWorkerPool::Job&> (shortJob));
    TailWorkerPool::finishWith (static_cast<TailWorkerPool::Job&> (laneWithoutWorker));
}

// Each lane's workers run at a real-time priority below the thread that posts, the sooner a
// lane's jobs are due the higher: the ahead jobs', then the job lanes' in order. Under a
// time-sharing poster they sit at the bottom of the round-robin range, in the same order.
TEST (TailWorkerPool, LanesRankBelowThePostingThreadBySoonestDeadline)
{
    using RezovErizo::TailWorkerPool;
    using RezovErizo::Platform::ThreadScheduling;
    struct Poster
    {
        const char* name;
        int policy;
        int priority;
    };
    for (const auto& poster : { Poster { "real-time poster", SCHED_FIFO, 20 }, Poster { "time-sharing poster", SCHED_OTHER, 0 } })
    {
        SCOPED_TRACE (poster.name);
        TailWorkerPool pool (1, TailWorkerPool::kLanes);
        for (int lane = TailWorkerPool::kFirstJobLane + 1; lane < TailWorkerPool::kLanes; ++lane)
            pool.provideFor (lane, 1.0);
        std::vector<std::unique_ptr<LaneJob>> jobs;
        for (int lane = TailWorkerPool::kFirstJobLane; lane < TailWorkerPool::kLanes; ++lane)
        {
            ASSERT_TRUE (pool.attach());
            jobs.push_back (std::make_unique<LaneJob> (lane));
        }
        RecordingAheadJob ahead;
        bool refused = false;
        std::thread posting ([&] {
            sched_param param {};
            param.sched_priority = poster.priority;
            if (pthread_setschedparam (pthread_self(), poster.policy, &param) != 0)
            {
                refused = true;
                return;
            }
            ASSERT_TRUE (pool.postAhead (ahead));
            for (auto& job : jobs)
                ASSERT_TRUE (pool.post (*job));
            for (auto& job : jobs)
                pool.waitFor (*job);
            // The ahead job is never waited for by the pool: wait (bounded) until its worker ran it.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (! TailWorkerPool::isDone (ahead) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            TailWorkerPool::finishWith (static_cast<TailWorkerPool::AheadJob&> (ahead));
        });
        posting.join();
        if (refused)
            GTEST_SKIP() << "no permission for real-time scheduling";
        ASSERT_TRUE (TailWorkerPool::isDone (ahead));

        std::vector<ThreadScheduling> ranked { ahead.scheduling };
        for (const auto& job : jobs)
            ranked.push_back (job->scheduling);
        for (std::size_t r = 0; r < ranked.size(); ++r)
        {
            EXPECT_EQ (ranked[r].policy, SCHED_RR) << "lane " << r;
            if (poster.policy == SCHED_FIFO)
                EXPECT_LT (ranked[r].priority, poster.priority) << "lane " << r;
            if (r > 0)
                EXPECT_LT (ranked[r].priority, ranked[r - 1].priority) << "lane " << r;
        }
        EXPECT_EQ (ranked.back().priority, poster.policy == SCHED_FIFO ? poster.priority - TailWorkerPool::kLanes
                                                                       : sched_get_priority_min (SCHED_RR));
        for (auto& job : jobs)
            TailWorkerPool::finishWith (static_cast<TailWorkerPool::Job&> (*job));
    }
}
} // namespace

namespace
{
/** Waits (bounded) until the convolver's ahead job for its next head block has finished. */
bool waitForAheadSums (const ThreadedTwoStageFFTConvolver& convolver)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (! convolver.isAheadSumReady())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

/** Head and tail blocks as the impulse-response stage chooses them for a host block. */
std::size_t stageHead (std::size_t block)
{
    return std::min<std::size_t> (block, 256);
}

std::size_t stageTail (std::size_t block)
{
    return std::max<std::size_t> (2048, 2 * std::min<std::size_t> (block, 4096));
}

struct AheadCase
{
    const char* name;
    std::size_t block;
};

class OlderSumsAhead : public ::testing::TestWithParam<AheadCase>
{
};
} // namespace

// Each host block's first head block takes the older partitions' sums that a worker made
// between the blocks; the output is the unthreaded convolver's, bit for bit, and the exact
// convolution's within the convolvers' tolerance.
TEST_P (OlderSumsAhead, MatchTheDirectConvolutionWithEveryBlockOnTime)
{
    const auto block = GetParam().block;
    const auto head = stageHead (block), tail = stageTail (block);
    // Longer than the head, the first tail and two tail blocks: every stage runs.
    const auto ir = noise (2 * tail + 3 * tail / 2 + 77, 71);
    const auto x = sparseSignal ((ir.size() + 4 * tail) / block * block, { { 0, 2 * tail + 5 } }, 72);
    const auto reference = directConvolution (x, ir);

    TwoStageFFTConvolver plain;
    ASSERT_TRUE (plain.init (head, tail, ir.data(), ir.size()));
    ThreadedTwoStageFFTConvolver threaded;
    ASSERT_TRUE (threaded.startWorker());
    ASSERT_TRUE (threaded.init (head, tail, ir.data(), ir.size()));

    std::vector<float> y (x.samples.size());
    std::size_t calls = 0;
    for (std::size_t done = 0; done < y.size(); done += block, ++calls)
    {
        if (calls > 0)
            ASSERT_TRUE (waitForAheadSums (threaded)) << "call " << calls;
        threaded.processCall (x.samples.data() + done, y.data() + done, block, head);
    }

    EXPECT_EQ (threaded.getAheadBlocks(), calls - 1);
    EXPECT_EQ (threaded.getLateAheadBlocks(), 0u);
    EXPECT_LE (peakRelativeError (y, reference), kMaxPeakError);
    EXPECT_TRUE (bitIdentical (y, runThrough (plain, x.samples, { head })));
}

INSTANTIATE_TEST_SUITE_P (ThreadedTwoStage, OlderSumsAhead,
                          ::testing::Values (AheadCase { "Block64", 64 }, AheadCase { "Block128", 128 }, AheadCase { "Block512", 512 }),
                          [] (const auto& info) { return std::string (info.param.name); });

// A worker that is late with a block's older sums is not waited for: the block sums them
// itself (the same sums) and is counted. Held in the ahead job, the late run finishes into
// sums nobody reads; held in a long-tail job, the queued ahead jobs are cancelled.
TEST (ThreadedTwoStage, ALateAheadJobIsSummedInlineAndCounted)
{
    constexpr std::size_t block = 128;
    const auto head = stageHead (block), tail = stageTail (block);
    const auto blocksPerTail = tail / block;
    const auto ir = noise (3 * tail + 501, 73);
    const auto x = sparseSignal ((ir.size() + 6 * tail) / block * block, { { 0, 3 * tail } }, 74);
    const auto reference = directConvolution (x, ir);
    TwoStageFFTConvolver plain;
    ASSERT_TRUE (plain.init (head, tail, ir.data(), ir.size()));
    const auto expected = runThrough (plain, x.samples, { block });

    for (const bool holdTheAheadJob : { true, false })
    {
        SCOPED_TRACE (holdTheAheadJob ? "worker held in an ahead job" : "worker held in a long-tail job");
        Gate gate;
        std::atomic<int> aheadJobs { 0 }, tailJobs { 0 };
        ThreadedTwoStageFFTConvolver threaded (
            [&] {
                if (! holdTheAheadJob && tailJobs++ == 0)
                    gate.waitUntilOpen();
            },
            [&] {
                if (holdTheAheadJob && aheadJobs++ == 0)
                    gate.waitUntilOpen();
            });
        ASSERT_TRUE (threaded.startWorker());
        ASSERT_TRUE (threaded.init (head, tail, ir.data(), ir.size()));

        std::vector<float> y (x.samples.size());
        const auto call = [&] (std::size_t index) {
            threaded.processCall (x.samples.data() + index * block, y.data() + index * block, block, head);
        };
        const auto totalCalls = y.size() / block;
        // The worker is held from the end of call `first`: the ahead job posted there (or the
        // first long-tail job, posted at the end of the first tail block) waits at the gate.
        const std::size_t first = holdTheAheadJob ? 0 : blocksPerTail - 1;
        for (std::size_t i = 0; i <= first; ++i)
            call (i);
        ASSERT_TRUE (gate.waitForWaiter());

        // Every block up to the next tail block's hand-over (which waits for the long tail, as
        // it always has) runs with the worker held: none may wait for it.
        const auto lastHeld = ((first + 1) / blocksPerTail + 1) * blocksPerTail - 2;
        auto held = std::async (std::launch::async, [&] {
            for (std::size_t i = first + 1; i <= lastHeld; ++i)
                call (i);
        });
        const bool wentOn = held.wait_for (10s) == std::future_status::ready;
        gate.openGate();
        held.wait();
        ASSERT_TRUE (wentOn) << "a block waited for a late ahead job";
        // Every held block but perhaps the first is late (the worker may take the ahead job
        // posted with the long-tail job before it stops at the gate).
        EXPECT_GE (threaded.getLateAheadBlocks(), lastHeld - first - 1);

        for (std::size_t i = lastHeld + 1; i < totalCalls; ++i)
            call (i);
        EXPECT_TRUE (bitIdentical (y, expected));
        EXPECT_LE (peakRelativeError (y, reference), kMaxPeakError);
    }
}
