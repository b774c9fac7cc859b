// The DSP job runner on the test program's message thread and its own "Pool" thread:
// announcements, cancellation by generation with the deferred maintenance, exceptions,
// queued sweep notices and a runner destroyed with jobs still queued.

#include "support/message_thread.h"
#include "support/pool_job_gate.h"
#include "support/wait_until.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/dsp_job_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
using namespace Testing;
using ::testing::ElementsAre;

/** A runner whose hooks write what happens, in order, as words. */
class DspJobRunnerTest : public ::testing::Test
{
protected:
    // The runner is built and given its hooks on the message thread. The hooks capture this
    // fixture, so the runner must not outlive it.
    void SetUp() override
    {
        runOnMessageThread ([this] {
            runner = std::make_unique<DspJobRunner> (&logger);
            DspJobRunner::Hooks hooks;
            hooks.announce = [this] (bool on) { note (on ? "processing true" : "processing false"); };
            hooks.maintain = [this] (DspJobRunner::Deferred what) {
                // The word is looked up by the enumerator's numeric value, so this list has to
                // stay in the order and length of Deferred.
                static const char* const words[] = { "discard", "reset", "free", "trim listening", "trim geo" };
                note (words[(int) what]);
            };
            hooks.deliverNotice = [this] (const juce::String& reason) { note ("notice '" + reason.toStdString() + "'"); };
            runner->setHooks (std::move (hooks));
        });
    }

    void TearDown() override
    {
        // Members are destroyed in reverse order, which would take the words and the mutex away
        // before the runner whose hooks use them. Resetting here ends the runner first; after a
        // test that already reset it, this does nothing.
        runOnMessageThread ([this] { runner.reset(); });
    }

    // Called from jobs on the pool and from hooks and completions, hence the lock.
    void note (const std::string& word)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        words.push_back (word);
    }

    std::vector<std::string> noted()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return words;
    }

    int inFlight()
    {
        // The starting -1 can't be mistaken for idle, which waitIdle() recognises by exactly 0.
        int count = -1;
        runOnMessageThread ([&] { count = runner->jobsInFlight(); });
        return count;
    }

    /** Waits until the runner has handled every job it was given. */
    void waitIdle()
    {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE (waitUntil ([this] { return inFlight() == 0; }, 30000));
        flushMessages();
    }

    juce::StringArray errorLines()
    {
        juce::StringArray lines;
        for (const auto& entry : logger.snapshot().lines)
            if (entry.level == WizardDebugLogger::error)
                lines.add (entry.message);
        return lines;
    }

    WizardDebugLogger logger;
    std::unique_ptr<DspJobRunner> runner;
    std::mutex mutex;
    std::vector<std::string> words;
};

TEST_F (DspJobRunnerTest, AnnouncedJobRunsOnThePoolAndItsCompletionOnTheMessageThread)
{
    std::atomic<bool> jobOnPool { false }, completionOnMessageThread { false };
    runOnMessageThread ([&] {
        runner->run ([&] (const DspCancelToken& token) {
            // getCurrentThread() is null on a thread JUCE did not start, so the pointer is tested
            // before its name is read.
            jobOnPool = juce::Thread::getCurrentThread() != nullptr && juce::Thread::getCurrentThread()->getThreadName() == "Pool"
                        && ! token.cancelled();
            note ("job");
        },
                     [&] {
                         completionOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
                         note ("completion");
                     },
                     true);
        // Still inside the call that queued the job. The completion needs this same thread, so it
        // can't have run yet, however quick the pool was.
        EXPECT_EQ (runner->jobsInFlight(), 1);
    });
    waitIdle();
    // The end of processing is announced before the completion runs, not after it.
    EXPECT_THAT (noted(), ElementsAre ("processing true", "job", "processing false", "completion"));
    EXPECT_TRUE (jobOnPool);
    EXPECT_TRUE (completionOnMessageThread);
}

// There is no explicit bump() here: the dropped completions and the skipped second job come from
// deferring work while jobs are in flight.
TEST_F (DspJobRunnerTest, BumpBeforeTheJobRunsSkipsJobAndCompletionAndRunsTheDeferredWorkInOrder)
{
    PoolJobGate gate;
    runOnMessageThread ([&] {
        runner->run ([&] (const DspCancelToken&) { gate.passThrough(); }, [&] { note ("first completion"); }, true);
        runner->run ([&] (const DspCancelToken&) { note ("second job"); }, [&] { note ("second completion"); }, false);
    });
    // The first job must be inside the gate before anything is deferred, so that the second is the
    // one still waiting when the generation changes.
    ASSERT_TRUE (waitUntil ([&] { return gate.entered.load(); }));
    runOnMessageThread ([&] {
        // Asked out of order; done in the runner's order once nothing runs.
        EXPECT_TRUE (runner->deferIfBusy (DspJobRunner::Deferred::trimGeoLanes));
        EXPECT_TRUE (runner->deferIfBusy (DspJobRunner::Deferred::freeScratch));
        EXPECT_TRUE (runner->deferIfBusy (DspJobRunner::Deferred::discardTakes));
        runner->setDeferred (DspJobRunner::Deferred::trimListeningLanes);
        EXPECT_TRUE (runner->deferIfBusy (DspJobRunner::Deferred::resetTakeAnalysis));
    });
    gate.open = true;
    waitIdle();
    // The requests came as trim geo, free, discard, trim listening, reset, yet the work follows
    // the order of Deferred. The announced job still gets its "processing false" although its
    // completion is dropped.
    EXPECT_THAT (noted(), ElementsAre ("processing true", "processing false", "discard", "reset", "free", "trim listening",
                                       "trim geo"));
    runOnMessageThread ([&] {
        EXPECT_FALSE (runner->deferIfBusy (DspJobRunner::Deferred::discardTakes)); // idle: the caller acts at once
        EXPECT_EQ (runner->jobsInFlight(), 0);
    });
}

TEST_F (DspJobRunnerTest, RunningJobSeesItsTokenCancelledAndItsCompletionIsDropped)
{
    PoolJobGate gate;
    std::atomic<bool> sawCancel { false };
    runOnMessageThread ([&] {
        runner->run ([&] (const DspCancelToken& token) {
            gate.passThrough();
            // Read only after the gate, so the job is certain to look at its token after the bump.
            sawCancel = token.cancelled();
        },
                     [&] { note ("completion"); }, false);
    });
    ASSERT_TRUE (waitUntil ([&] { return gate.entered.load(); }));
    // The bump has to come before the gate opens; the other way round the job could finish
    // uncancelled.
    runOnMessageThread ([&] { runner->bump(); });
    gate.open = true;
    waitIdle();
    EXPECT_TRUE (sawCancel);
    // The job was not announced, so with its completion dropped nothing at all is noted.
    EXPECT_TRUE (noted().empty());
}

TEST_F (DspJobRunnerTest, ThrowingJobIsLoggedAndItsCompletionStillRuns)
{
    const struct
    {
        const char* name;
        std::function<void()> thrower;
        const char* line;
    } cases[] = {
        { "std", [] { throw std::runtime_error ("x"); }, "WebWizard: DSP job threw: x" },
        { "int", [] { throw 42; }, "WebWizard: DSP job threw a non-std exception" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The logger keeps its lines across the cases, unlike the words cleared below, so each
        // case counts from here.
        const int errorsBefore = errorLines().size();
        {
            // The block releases the lock before the job is started; note() takes the same mutex,
            // which is not recursive.
            const std::lock_guard<std::mutex> lock (mutex);
            words.clear();
        }
        runOnMessageThread ([&] {
            runner->run ([&] (const DspCancelToken&) { c.thrower(); }, [&] { note ("completion"); }, false);
        });
        waitIdle();
        EXPECT_THAT (noted(), ElementsAre ("completion"));
        const auto errors = errorLines();
        ASSERT_EQ (errors.size(), errorsBefore + 1);
        EXPECT_EQ (errors[errors.size() - 1], c.line);
    }
}

TEST_F (DspJobRunnerTest, NoticesQueuedWhileJobsRunArriveInOrderAfterTheLastCompletion)
{
    PoolJobGate gate;
    runOnMessageThread ([&] {
        // The gate keeps the first job unfinished while both notices are queued behind the two
        // jobs.
        runner->run ([&] (const DspCancelToken&) { gate.passThrough(); }, [&] { note ("first completion"); }, false);
        runner->run ([] (const DspCancelToken&) {}, [&] { note ("last completion"); }, false);
        runner->queueNotice ("clockCheckNeeded");
        // An empty reason is a notice too and is delivered as "notice ''", not swallowed.
        runner->queueNotice ({});
    });
    gate.open = true;
    waitIdle();
    EXPECT_THAT (noted(), ElementsAre ("first completion", "last completion", "notice 'clockCheckNeeded'", "notice ''"));
    runOnMessageThread ([&] { EXPECT_FALSE (runner->hasQueuedNotices()); });
}

TEST_F (DspJobRunnerTest, RunnerDestroyedWithJobsQueuedIsNeverTouchedAgain)
{
    // The flags are shared and captured by value, so a job or completion that outlives this test
    // body still writes to live memory.
    auto entered = std::make_shared<std::atomic<bool>> (false);
    auto completions = std::make_shared<std::atomic<int>> (0);
    auto jobsRun = std::make_shared<std::atomic<int>> (0);
    runOnMessageThread ([&] {
        // The running job holds the pool until the shutdown's generation bump cancels it.
        runner->run ([entered, jobsRun] (const DspCancelToken& token) {
            *entered = true;
            // Only cancellation ends this loop, so the job can't return until shutdown() has
            // changed the generation.
            while (! token.cancelled())
                juce::Thread::sleep (1);
            ++*jobsRun;
        },
                     [completions] { ++*completions; }, true);
        for (int i = 0; i < 3; ++i)
            runner->run ([jobsRun] (const DspCancelToken&) { ++*jobsRun; }, [completions] { ++*completions; }, true);
    });
    ASSERT_TRUE (waitUntil ([&] { return entered->load(); }));
    runOnMessageThread ([&] {
        // Shutdown comes before the runner is destroyed, both on the message thread.
        runner->shutdown (30000);
        runner.reset();
    });
    // Gives any completion still posted its chance to run before the count is checked to be zero.
    flushMessages();
    EXPECT_EQ (jobsRun->load(), 1); // the queued ones never ran
    EXPECT_EQ (completions->load(), 0);
    // Four jobs were announced as they were queued, one running and three waiting. No "processing
    // false" follows once the runner has been shut down.
    EXPECT_THAT (noted(), ElementsAre ("processing true", "processing true", "processing true", "processing true"));
}
} // namespace
} // namespace RezovErizo::Wizard
