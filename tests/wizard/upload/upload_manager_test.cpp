// The upload thread and its queue, with a scripted file uploader: the file keys, the order
// of the listener calls, the failure entries, the busy hold, cancelled positions, retries,
// refusals at queueing, and stops that end every wait and join the thread.

#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/upload/upload_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;
using Wizard::WizardDebugLogger;
using Result = UploadManager::UploadResult;
using Progress = UploadManager::UploadProgress;

/** Answers each upload with the next scripted result (Success once they run out). A held
    upload waits on the upload thread until released or told to stop, as a real transfer
    waits for the network; it polls, so that it never leaves a wake-up for the thread's
    next wait. */
class ScriptedUploader final : public UploadManager::FileUploader
{
public:
    // The defaults describe an upload that succeeds at once, so a test names only what should
    // differ.
    struct Step
    {
        Result result = Result::Success;
        std::string errorBody; // kept as the last refused body
        bool hold = false;
    };

    // Runs on the upload thread while the test's thread reads the lists and sets the script, hence
    // the mutex. It is let go before the hold starts, since a test that asked for the started
    // uploads would otherwise block until the release.
    Result uploadFile (UploadManager& manager, const UploadManager::UploadTask& task, UploadManager::DiagUploadOutcome*) override
    {
        Step step;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            // Noted before any hold, so an upload that is still in flight already counts as
            // started.
            started.push_back (task.positionId.toStdString());
            measurementIds.push_back (task.measurementId.toStdString());
            if (! steps.empty())
            {
                step = steps.front();
                steps.pop_front();
            }
        }
        if (step.hold)
        {
            // Tells the test that the upload is now in flight. Tests wait for this before they
            // queue, cancel or stop around it.
            holding = true;
            // Ends on the test's release or on the manager's stop. Without the second condition a
            // stop would wait for a thread that never returns.
            while (! released && ! manager.threadMustStop())
                manager.waitOnUploadThread (5);
            holding = false;
            // The loop ended through a stop, so the scripted result no longer applies. The release
            // is never taken back: once it is given, a later held step of the same uploader passes
            // straight through.
            if (! released)
                return Result::Failed;
        }
        // Stored before the result is returned, because the message of a busy failure is made from
        // the body of the refused answer.
        if (! step.errorBody.empty())
            manager.setLastErrorBody (step.errorBody);
        return step.result;
    }

    // Replaces the steps that are left and does not add to them. It has to come before the files
    // are queued, as the upload thread takes a step the moment a file starts.
    void script (std::vector<Step> next)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        steps.assign (next.begin(), next.end());
    }

    // Returns a copy made under the lock, so the caller can compare it while the upload thread
    // goes on adding.
    std::vector<std::string> startedUploads() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return started;
    }

    std::vector<std::string> measurements() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return measurementIds;
    }

    std::atomic<bool> holding { false };
    std::atomic<bool> released { false };

private:
    mutable std::mutex mutex;
    std::deque<Step> steps;
    std::vector<std::string> started;
    std::vector<std::string> measurementIds;
};

/** Records every callback with the thread it ran on. */
class RecordingListener final : public UploadManager::Listener
{
public:
    // The state goes in as its number. Tests filter these lines out by their prefix, since how
    // many progress calls an upload makes is not what they check.
    void uploadProgressChanged (const juce::String& positionId, const Progress& entry) override
    {
        add ("progress " + positionId.toStdString() + " " + std::to_string (entry.state));
    }
    void uploadCompleted (const juce::String& positionId) override { add ("completed " + positionId.toStdString()); }
    void allUploadsCompleted() override { add ("all completed"); }

    // Keeps the calls that do not begin with the prefix, in their original order. An empty result
    // for "progress" therefore means that no completion was told at all.
    std::vector<std::string> without (const std::string& prefix) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        std::vector<std::string> kept;
        for (const auto& call : calls)
            if (call.rfind (prefix, 0) != 0)
                kept.push_back (call);
        return kept;
    }

    std::atomic<int> offMessageThread { 0 };

private:
    // A callback on the wrong thread is counted, not failed on the spot, and the test compares the
    // count with 0 once the uploads are done.
    void add (std::string call)
    {
        if (! juce::MessageManager::existsAndIsCurrentThread())
            ++offMessageThread;
        const std::lock_guard<std::mutex> lock (mutex);
        calls.push_back (std::move (call));
    }

    mutable std::mutex mutex;
    std::vector<std::string> calls;
};

class UploadManagerTest : public ::testing::Test
{
public:
    // The session folder must exist before the first file is written, and a manager with the fast
    // timing is ready for each test. A test that needs other timing destroys this one and makes
    // its own.
    void SetUp() override
    {
        folder = home.home().getChildFile ("session");
        ASSERT_TRUE (folder.createDirectory());
        make();
    }

    void TearDown() override
    {
        destroy();
    }

    // The manager takes ownership of the uploader; the raw pointer kept here is for scripting it
    // and is valid only until the manager goes. Each call brings a fresh uploader with its flags
    // down, which matters because a release is never taken back.
    void make (UploadManager::Timing timing = fastTiming())
    {
        auto scripted = std::make_unique<ScriptedUploader>();
        uploader = scripted.get();
        manager = std::make_unique<UploadManager> ("http://127.0.0.1:9", nullptr, &logger, std::move (scripted), timing);
        runOnMessageThread ([this] { manager->addListener (&listener); });
    }

    // Returns early when a test has already reset the manager itself. Otherwise the listener is
    // taken off first, so that it hears nothing from the destruction, and messages already posted
    // are delivered before the next manager is made.
    void destroy()
    {
        if (manager == nullptr)
            return;
        runOnMessageThread ([this] { manager->removeListener (&listener); });
        manager.reset();
        flushMessages();
    }

    // Shortens the thread's waits to milliseconds, so that a missed wake-up or a busy answer costs
    // a test next to nothing. The test of the busy hold raises that one value again.
    static UploadManager::Timing fastTiming()
    {
        UploadManager::Timing timing;
        timing.pausedWaitMs = 5;
        timing.idleWaitMs = 20;
        timing.busyHoldMs = 20;
        return timing;
    }

    // Really writes the file, because queueing refuses a path with nothing behind it.
    juce::String file (const juce::String& name)
    {
        auto made = folder.getChildFile (name);
        EXPECT_TRUE (made.replaceWithText ("bytes of " + name));
        return made.getFullPathName();
    }

    // The local file is named after the position while the server name is passed separately, so a
    // test can tell the two apart: "capture.wav" goes up as "CAPTURE.WAV".
    void queue (const juce::String& position, const juce::String& serverName)
    {
        manager->queueUpload (file (position + ".wav"), position, "Left", serverName);
    }

    // Compares whole messages, not parts of them. The logger belongs to the fixture and outlives a
    // remade manager, so lines from earlier in the same test are searched as well.
    bool logged (const juce::String& text) const
    {
        for (const auto& line : logger.snapshot().lines)
            if (line.message == text)
                return true;
        return false;
    }

    std::vector<std::string> loggedLines() const
    {
        std::vector<std::string> lines;
        for (const auto& line : logger.snapshot().lines)
            lines.push_back (line.message.toStdString());
        return lines;
    }

    Progress entryOf (const juce::String& position) const { return manager->getUploadProgress (position); }

    // Goes through the full list because entryOf() returns an entry by value whatever it is asked
    // for, which makes it a poor witness that a position has none.
    bool hasEntry (const juce::String& position) const
    {
        for (const auto& entry : manager->getAllUploadProgress())
            if (entry.positionId == position)
                return true;
        return false;
    }

    // The logger and the listener are declared before the manager that is given their addresses,
    // so they are still alive when it is destroyed.
    TempHome home;
    juce::File folder;
    WizardDebugLogger logger;
    RecordingListener listener;
    ScriptedUploader* uploader = nullptr;
    std::unique_ptr<UploadManager> manager;
};

// The ending is compared without regard to case and the name is otherwise left as it is.
// "take.wave" ends in neither form and becomes "take.wave.wav", and an empty name becomes just
// ".wav".
TEST (UploadFileKeys, AddWavUnlessTheNameEndsWithWavOrJson)
{
    const std::pair<const char*, const char*> cases[] = {
        { "003002", "003002.wav" },   { "arrivals.json", "arrivals.json" }, { "CAPTURE.WAV", "CAPTURE.WAV" },
        { "geo/manifest.Json", "geo/manifest.Json" }, { "take.wave", "take.wave.wav" }, { "", ".wav" },
    };
    for (const auto& [name, key] : cases)
        EXPECT_EQ (UploadManager::fileKeyFor (name), key) << name;
}

TEST_F (UploadManagerTest, ThreeFilesCompleteInOrderAndTheLastOneCompletesAll)
{
    // The blanks around the id are trimmed, which the measurement ids seen by the uploader and the
    // log line below both confirm.
    ASSERT_TRUE (manager->adoptExistingMeasurement (" m1 "));
    // The third value holds the first upload. If it ended before the others were queued, the queue
    // would be empty for a moment and "all completed" could be told too early.
    uploader->script ({ { Result::Success, {}, true } }); // until all three are queued
    queue ("003002", "003002");
    queue ("arrivals_sidecar", "arrivals.json");
    queue ("capture", "CAPTURE.WAV");
    ASSERT_TRUE (waitUntil ([&] { return uploader->holding.load(); }));
    uploader->released = true;

    ASSERT_TRUE (waitUntil ([&] { return manager->getUploadedCount() == 3; }));
    // The last completions are told on the message thread after the count moved.
    ASSERT_TRUE (waitUntil ([&] {
        flushMessages();
        // Three completions and the closing "all completed" make four. The messages are flushed
        // inside the wait because the callbacks are delivered through the message thread.
        return listener.without ("progress").size() >= 4;
    }));
    // Position ids are recorded in the order in which the uploads started, so this shows that the
    // queue is worked through first in, first out.
    EXPECT_EQ (uploader->startedUploads(), (std::vector<std::string> { "003002", "arrivals_sidecar", "capture" }));
    EXPECT_EQ (uploader->measurements(), (std::vector<std::string> { "m1", "m1", "m1" }));
    EXPECT_EQ (listener.without ("progress"),
               (std::vector<std::string> { "completed 003002", "completed arrivals_sidecar", "completed capture", "all completed" }));
    EXPECT_EQ (listener.offMessageThread, 0);
    for (const auto& entry : manager->getAllUploadProgress())
    {
        EXPECT_EQ (entry.state, Progress::completeState) << entry.positionId;
        EXPECT_EQ (entry.progress, 1.0f);
    }
    EXPECT_TRUE (logged ("Adopted existing measurement: m1"));
    EXPECT_TRUE (logged ("Queued upload: position=003002 channel=Left server=003002"));
}

TEST_F (UploadManagerTest, AFailedUploadLeavesAnEntryThatSaysWhyAndWhetherToRetry)
{
    // The test spells the sentence out instead of taking it from the code, so a change of wording
    // there makes it fail.
    const juce::String lockText = "Calibration in progress for this measurement. Please wait for it to finish before making changes.";
    struct Case
    {
        const char* name;
        ScriptedUploader::Step step;
        juce::String message;
        // The two flags are independent. A rejection is permanent but not paused, a cancelled
        // sign-in is paused but not permanent, a busy server sets both, and a plain failure sets
        // neither.
        bool permanent;
        bool noAutoRetry;
    };
    const Case cases[] = {
        { "retryable", { Result::Failed, {}, false }, "Upload failed after retries", false, false },
        { "rejected", { Result::Rejected, {}, false }, "Upload rejected by server", true, false },
        { "sign-in cancelled", { Result::SignInCancelled, {}, false }, juce::String::fromUTF8 ("Sign-in cancelled \xe2\x80\x94 upload paused"), false, true },
        { "busy without a body", { Result::ServerBusy, {}, false }, "You've been rate limited. Please wait and try again later.", true, true },
        { "busy, calibration lock", { Result::ServerBusy, R"({"detail": {"code": "calib_lock_held"}})", false }, lockText, true, true },
        { "busy, queue full", { Result::ServerBusy, R"({"detail": "  Job queue full  "})", false }, "Job queue full", true, true },
        { "busy, rate limited", { Result::ServerBusy, R"({"detail": "slow down"})", false }, "You've been rate limited. Please wait and try again later.", true, true },
        { "busy, not JSON", { Result::ServerBusy, "busy", false }, "You've been rate limited. Please wait and try again later.", true, true },
    };
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    int position = 0;
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        uploader->script ({ entry.step });
        // Each case gets a position of its own, p0 to p7, so the failed entries of earlier cases
        // cannot satisfy the wait below.
        const auto id = "p" + juce::String (position++);
        queue (id, id);
        ASSERT_TRUE (waitUntil ([&] { return entryOf (id).state == Progress::failedState; }));
        const auto failed = entryOf (id);
        // For a busy server the text depends on the body. "  Job queue full  " is trimmed and
        // shown, whereas "slow down" and a body that is not JSON both give way to the general rate
        // limit text.
        EXPECT_EQ (failed.errorMessage, entry.message);
        EXPECT_EQ (failed.permanentFailure, entry.permanent);
        EXPECT_EQ (failed.noAutoRetry, entry.noAutoRetry);
        EXPECT_EQ (failed.serverBasename, id);
    }
    EXPECT_EQ (manager->getUploadedCount(), 0);
    flushMessages();
    // The queue ran empty eight times without a success, yet neither a completion nor "all
    // completed" was told.
    EXPECT_EQ (listener.without ("progress"), std::vector<std::string> {});
}

TEST_F (UploadManagerTest, OnlyABusyServerHoldsTheThreadBeforeTheNextFile)
{
    for (const auto result : { Result::ServerBusy, Result::SignInCancelled })
    {
        SCOPED_TRACE (static_cast<int> (result));
        // The manager made in SetUp has the short hold, so it is replaced by one with the timing
        // this test needs.
        destroy();
        auto timing = fastTiming();
        // Ten minutes, far longer than the test runs, so if the second file starts at all it is
        // because something woke the thread.
        timing.busyHoldMs = 600000; // only a wake-up ends the hold
        make (timing);
        ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
        // Holding the first upload lets the second file be queued before the busy answer. Queueing
        // wakes the thread, and a later wake-up would end the very hold that is being tested.
        uploader->script ({ { result, {}, true } });
        queue ("first", "first");
        queue ("second", "second");
        ASSERT_TRUE (waitUntil ([&] { return uploader->holding.load(); }));
        uploader->released = true;
        ASSERT_TRUE (waitUntil ([&] { return entryOf ("first").state == Progress::failedState; }));
        if (result == Result::ServerBusy)
        {
            // Gives a second upload that wrongly ignored the hold time to start. The count of one
            // started upload is only meaningful after such a pause.
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            EXPECT_EQ (uploader->startedUploads().size(), 1u);
            manager->resumeUploads(); // the wake-up a new file or a resume gives
        }
        // After the cancelled sign-in nothing woke the thread, so reaching this state shows that
        // only the busy answer makes it wait.
        EXPECT_TRUE (waitUntil ([&] { return entryOf ("second").state == Progress::completeState; }));
    }
}

TEST_F (UploadManagerTest, APositionCancelledDuringItsUploadLeavesNoTrace)
{
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    uploader->script ({ { Result::Success, {}, true } });
    queue ("a", "a");
    queue ("b", "b");
    ASSERT_TRUE (waitUntil ([&] { return uploader->holding.load(); }));
    // The two cancels meet different situations: "a" is already in the uploader and its result has
    // to be dropped later, while "b" is still waiting and simply leaves the queue.
    manager->cancelUploadsForPosition ("a");
    manager->cancelUploadsForPosition ("b");
    uploader->released = true;

    // The uploader did report success for "a". The log line marks the point at which that result
    // was thrown away, so the checks below do not run too early.
    ASSERT_TRUE (waitUntil ([&] { return logged ("Upload completed but position was deleted, ignoring: a"); }));
    flushMessages();
    EXPECT_EQ (uploader->startedUploads(), std::vector<std::string> { "a" }); // b left the queue
    EXPECT_EQ (manager->getUploadedCount(), 0);
    EXPECT_FALSE (hasEntry ("a"));
    EXPECT_FALSE (manager->hasPendingWork());
    EXPECT_EQ (listener.without ("progress"), std::vector<std::string> {});
    EXPECT_TRUE (logged ("Cancelled uploads for position: b"));

    // Queueing the position again lifts the cancel.
    queue ("a", "a");
    // The script has run out by now, so the second upload of "a" succeeds, and its result is kept
    // this time.
    EXPECT_TRUE (waitUntil ([&] { return entryOf ("a").state == Progress::completeState; }));
}

TEST_F (UploadManagerTest, RetryPutsFailedFilesBackWithOneMoreRetry)
{
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    // Two steps for three files: "a" and "b" fail in different ways and "c" gets the default
    // success.
    uploader->script ({ { Result::SignInCancelled, {}, false }, { Result::Failed, {}, false } });
    queue ("a", "a");
    queue ("b", "b");
    queue ("c", "c");
    // Files are uploaded in the order they were queued, so once "c" is complete the results of "a"
    // and "b" are in as well.
    ASSERT_TRUE (waitUntil ([&] { return entryOf ("c").state == Progress::completeState; }));
    ASSERT_EQ (entryOf ("a").state, Progress::failedState);
    ASSERT_EQ (entryOf ("b").state, Progress::failedState);

    // An explicit retry also takes the paused entry of "a", which is marked as not to be retried
    // automatically, and clears that mark.
    manager->retryFailedUploads();
    EXPECT_TRUE (logged ("Retrying 2 failed uploads"));
    // The count carries on from the one success before the retry: "c", then "a" and "b", makes 3.
    ASSERT_TRUE (waitUntil ([&] { return manager->getUploadedCount() == 3; }));
    for (const auto* id : { "a", "b" })
    {
        const auto entry = entryOf (id);
        EXPECT_EQ (entry.state, Progress::completeState) << id;
        EXPECT_EQ (entry.retryCount, 1) << id;
        EXPECT_FALSE (entry.noAutoRetry) << id;
    }
    flushMessages();
    const auto calls = listener.without ("progress");
    ASSERT_FALSE (calls.empty());
    EXPECT_EQ (calls.back(), "all completed");
}

TEST_F (UploadManagerTest, ARejectedFileGetsThreeRetriesUnlessItIsPaused)
{
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    // With no failed entry the call still logs its line, with a count of 0, and does no harm to
    // the session.
    manager->retryFailedUploads();
    EXPECT_TRUE (logged ("Retrying 0 failed uploads"));

    struct Case
    {
        const char* position;
        bool rejected;
        bool paused;
        // The number of retries already made. The limit of three applies only to an entry that is
        // rejected and not paused, so 3 ends that one, while a plain failure goes on even after 7.
        int retries;
        bool retried;
    };
    const Case cases[] = {
        { "rejected thrice", true, false, 3, false },
        { "rejected and paused", true, true, 3, true },
        { "rejected twice", true, false, 2, true },
        { "failed often", false, false, 7, true },
    };
    for (const auto& entry : cases)
    {
        // The entries are written straight into the progress list, because reaching a given retry
        // count through real uploads would take a round of failures for each.
        Progress failed;
        failed.positionId = entry.position;
        // The retry uploads from this path, so the file has to exist. The blanks are taken out of
        // its name only; the position keeps them.
        failed.localPath = file (juce::String (entry.position).removeCharacters (" ") + ".wav");
        failed.serverBasename = entry.position;
        failed.state = Progress::failedState;
        failed.permanentFailure = entry.rejected;
        failed.noAutoRetry = entry.paused;
        failed.retryCount = entry.retries;
        manager->updateUploadProgress (entry.position, failed);
    }
    manager->retryFailedUploads();
    // Three of the four entries qualify. The one rejected three times is left out of both the
    // count and the queue.
    EXPECT_TRUE (logged ("Retrying 3 failed uploads"));
    ASSERT_TRUE (waitUntil ([&] { return manager->getUploadedCount() == 3; }));
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.position);
        const auto after = entryOf (entry.position);
        EXPECT_EQ (after.state, entry.retried ? Progress::completeState : Progress::failedState);
        // A retry adds exactly one: 2 becomes 3, 7 becomes 8 and the paused 3 becomes 4, while the
        // entry that was passed over stays at 3.
        EXPECT_EQ (after.retryCount, entry.retries + (entry.retried ? 1 : 0));
    }
}

TEST (DownloadProgress, RisesThroughWholePercentagesAndNeverReachesOne)
{
    struct Case
    {
        const char* name;
        // Of 200 bytes, 1 is half a percent and repeats the 0 already told, 2 gives 0.01, 101
        // gives 0.5 and 199 gives 0.99. All 200 are capped at 0.99, which was told before, so
        // nothing more is reported.
        std::vector<std::pair<long long, long long>> calls; // received, total
        std::vector<double> reported;
    };
    const Case cases[] = {
        { "whole download", { { 0, 200 }, { 0, 200 }, { 1, 200 }, { 2, 200 }, { 101, 200 }, { 199, 200 }, { 200, 200 } }, { 0.0, 0.01, 0.5, 0.99 } },
        { "unknown total", { { 10, 0 }, { 20, -1 } }, {} },
        { "past the total and below zero", { { -5, 100 }, { 300, 100 }, { 50, 100 } }, { 0.0, 0.99 } },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        std::vector<double> reported;
        // The reporter remembers the last percentage it told, so each case needs a new one. That
        // memory is why 50 of 100 after a capped 300 of 100 stays silent: progress never goes
        // back.
        const auto progress = UploadManager::downloadProgressReporter ([&] (double value) { reported.push_back (value); });
        for (const auto& [received, total] : entry.calls)
            progress (received, total);
        // Fatal, because the loop below uses one index for both vectors.
        ASSERT_EQ (reported.size(), entry.reported.size());
        for (size_t i = 0; i < reported.size(); ++i)
            EXPECT_DOUBLE_EQ (reported[i], entry.reported[i]);
    }
    // With no callback to call, the result is itself an empty function, which a caller can test
    // before using it.
    EXPECT_FALSE (UploadManager::downloadProgressReporter ({}));
}

TEST_F (UploadManagerTest, QueueingNeedsASessionAndAFile)
{
    const auto path = file ("take.wav");
    struct Case
    {
        const char* name;
        // The case without a session has to come first, because an adoption lasts for the rest of
        // the test.
        bool adopt;
        juce::String path;
        juce::String line;
    };
    const Case cases[] = {
        { "no session", false, path, juce::String::fromUTF8 ("Cannot queue upload \xe2\x80\x94 no active measurement") },
        { "missing file", true, folder.getChildFile ("gone.wav").getFullPathName(), juce::String::fromUTF8 ("Cannot queue upload \xe2\x80\x94 file missing: gone.wav") },
        { "a folder", true, folder.getFullPathName(), juce::String::fromUTF8 ("Cannot queue upload \xe2\x80\x94 file missing: session") },
        { "relative path", true, "take.wav", juce::String::fromUTF8 ("Cannot queue upload \xe2\x80\x94 file missing: take.wav") },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        if (entry.adopt)
            ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
        manager->queueUpload (entry.path, "p", "Left", "p");
        // The call returns nothing to check, so a refusal shows only in the log and in the absence
        // of pending work. The relative "take.wav" is refused even though the session folder holds
        // a file of that name.
        EXPECT_TRUE (logged (entry.line));
        EXPECT_FALSE (manager->hasPendingWork());
    }
    // An id of blanks is empty once trimmed and is refused, so it cannot start a session that has
    // no name.
    EXPECT_FALSE (manager->adoptExistingMeasurement ("  "));
}

TEST_F (UploadManagerTest, EveryStopEndsTheUploadInFlightAndJoinsTheThread)
{
    struct Case
    {
        const char* name;
        // Takes the fixture as a parameter because the table is built from lambdas that capture
        // nothing, and the first of them has to reset the manager itself.
        std::function<void (UploadManagerTest&)> stop;
        const char* line; // logged by the stop
    };
    const Case cases[] = {
        { "destruction", [] (UploadManagerTest& t) { t.manager.reset(); }, "UploadManager destroyed" },
        { "cancel all", [] (UploadManagerTest& t) { t.manager->cancelAllUploads(); }, "All uploads cancelled" },
        { "adopt another", [] (UploadManagerTest& t) { ASSERT_TRUE (t.manager->adoptExistingMeasurement ("m2")); }, "Adopted existing measurement: m2" },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        destroy();
        make();
        ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
        // The test never releases this upload, so only a stop can end it.
        uploader->script ({ { Result::Success, {}, true } });
        queue ("held", "held");
        ASSERT_TRUE (waitUntil ([&] { return uploader->holding.load(); }));
        // Called while the uploader is in its hold. If the stop did not reach the upload thread,
        // joining it here would never finish.
        entry.stop (*this);

        // The held upload saw the stop: the old thread ended before anything else ran.
        ASSERT_TRUE (waitUntil ([&] { return logged (entry.line); }));
        ASSERT_TRUE (waitUntil ([&] { return logged ("Upload thread stopped"); }));
        const auto lines = loggedLines();
        const auto stopped = std::find (lines.begin(), lines.end(), "Upload thread stopped");
        const auto restarted = std::find (stopped, lines.end(), "Upload thread started");
        // After the destruction case there is no manager left to ask, so the entry and the count
        // are looked at for the other two stops only.
        if (manager != nullptr)
        {
            if (std::string (entry.name) == "adopt another")
                EXPECT_NE (restarted, lines.end());
            // A stop leaves the entry of a failed upload as it was.
            const auto held = entryOf ("held");
            EXPECT_NE (held.state, Progress::failedState);
            // The upload was ended from outside and its scripted success was never returned, so it
            // must not count as uploaded.
            EXPECT_EQ (manager->getUploadedCount(), 0);
        }
    }
}

TEST_F (UploadManagerTest, CancellingAllForgetsTheSessionQueueAndProgress)
{
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    // A failure leaves an entry behind, which gives the cancel something to forget besides the
    // session id.
    uploader->script ({ { Result::Failed, {}, false } });
    queue ("a", "a");
    ASSERT_TRUE (waitUntil ([&] { return entryOf ("a").state == Progress::failedState; }));
    manager->cancelAllUploads();

    EXPECT_FALSE (manager->hasActiveMeasurement());
    EXPECT_FALSE (manager->hasPendingWork());
    EXPECT_EQ (manager->getMeasurementId(), "");
    EXPECT_TRUE (manager->getAllUploadProgress().empty());
    // The file exists, so it is the missing session alone that keeps it out of the queue.
    queue ("b", "b");
    EXPECT_FALSE (manager->hasPendingWork());

    // A later adoption starts a new thread that uploads again.
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m2"));
    queue ("c", "c");
    EXPECT_TRUE (waitUntil ([&] { return entryOf ("c").state == Progress::completeState; }));
    // The last upload went to "m2", so nothing of the first session's id survived the cancel.
    EXPECT_EQ (uploader->measurements().back(), "m2");
}

TEST_F (UploadManagerTest, SignInCancelOnlyActsOnAParkedUpload)
{
    // No upload waits for a sign-in here, so the call must pass without a log line and without
    // leaving the manager parked.
    manager->cancelAuth();
    EXPECT_FALSE (logged (juce::String::fromUTF8 ("Auth wait aborted by user \xe2\x80\x94 failing in-flight upload (queue preserved)")));
    EXPECT_FALSE (manager->isParkedForAuth());
    // Resuming, by contrast, logs its line even when nothing was paused.
    manager->resumeUploads();
    EXPECT_TRUE (logged ("Uploads resumed"));
}

TEST_F (UploadManagerTest, TheManifestOwnerChangesOnlyForAnotherAccount)
{
    const auto changed = juce::String::fromUTF8 ("Manifest identity changed \xe2\x80\x94 detaching the previous account's manifest");
    // None of the three calls is a change of account: the first sets an owner where there was
    // none, the second gives the same id without the blanks, and the third only signs out.
    runOnMessageThread ([this] {
        manager->setManifestOwner (" aaa ");
        manager->setManifestOwner ("aaa");
        manager->setManifestOwner ({});
    });
    EXPECT_FALSE (logged (changed));
    // A sign-out unbinds the owner but the record still names its account.
    runOnMessageThread ([this] { manager->setManifestOwner ("bbb"); });
    EXPECT_TRUE (logged (changed));
}

TEST (ServerErrorMessages, LockAnswersAndUserMessages)
{
    using Wizard::responseIsCalibLockHeld;
    using Wizard::userMessageForServerError;
    const juce::String lockText = "Calibration in progress for this measurement. Please wait for it to finish before making changes.";
    const juce::String rateText = "You've been rate limited. Please wait and try again later.";
    // A held lock needs both status 409 and the code, either in the JSON detail or anywhere in
    // plain text. The same code under 423 or 400 does not count.
    struct LockCase
    {
        int status;
        juce::String body;
        bool held;
    };
    const LockCase locks[] = {
        { 409, R"({"detail": {"code": "calib_lock_held"}})", true },
        { 409, "error calib_lock_held here", true },
        { 409, R"({"detail": {"code": "reopen_required"}})", false },
        { 409, "", false },
        { 423, "calib_lock_held", false },
        { 409, R"({"detail": "busy"})", false },
    };
    for (const auto& entry : locks)
        EXPECT_EQ (responseIsCalibLockHeld (entry.status, entry.body), entry.held) << entry.status << " " << entry.body;

    // A given detail is normally shown as it is, and the lock code is the exception, turned into a
    // sentence. Without a detail, 429 gives the rate limit text, a status of 0 or below the
    // connection text, and any other status "HTTP" with its number.
    struct MessageCase
    {
        int status;
        juce::String detail;
        juce::String message;
    };
    const MessageCase messages[] = {
        { 409, "calib_lock_held", lockText },
        { 409, "other", "other" },
        { 429, "", rateText },
        { 429, "Daily limit reached", "Daily limit reached" },
        { 429, "Job queue full", "Job queue full" },
        { 500, "", "HTTP 500" },
        { 400, "bad", "bad" },
        { 409, "", "HTTP 409" },
        { 429, "too fast, Job queue full", "too fast, Job queue full" },
        { 0, "", "Could not reach the service. Check your internet connection, then try again." },
        { -1, "", "Could not reach the service. Check your internet connection, then try again." },
        { 0, "Could not start the request. Try again.", "Could not start the request. Try again." },
    };
    for (const auto& entry : messages)
        EXPECT_EQ (userMessageForServerError (entry.status, entry.detail), entry.message) << entry.status;
    EXPECT_FALSE (responseIsCalibLockHeld (400, R"({"detail": {"code": "calib_lock_held"}})"));
    // Guards the spelling in the test itself: a typographic apostrophe looks nearly the same in an
    // editor but would be a different string.
    EXPECT_EQ (rateText.indexOfChar (0x2019), -1); // an ASCII apostrophe

    struct BodyCase
    {
        juce::String body;
        // Only a detail about the full queue or the daily limit gets through here. " gone " is
        // replaced by the rate limit text, though the other function returns it trimmed.
        juce::String rateDetail; // serverErrorDetail
        // Takes any detail, turned into text where needed. With a detail of 5 and an error of "
        // Job queue full now " it gives "5", while the rate detail passes over the number and
        // finds the error text.
        juce::String bodyText;   // errorTextFromBody with the fallback below
    };
    const juce::String fallback = "Delete failed (HTTP 500)";
    const BodyCase bodies[] = {
        { "", rateText, fallback },
        { "not json", rateText, fallback },
        { "[1]", rateText, fallback },
        { R"({"other": 1})", rateText, fallback },
        { R"({"detail": 5, "error": " Job queue full now "})", "Job queue full now", "5" },
        { R"({"detail": " Daily limit reached "})", "Daily limit reached", "Daily limit reached" },
        { R"({"detail": " gone "})", rateText, "gone" },
        { R"({"detail": {"code": "calib_lock_held"}})", rateText, R"({"code":"calib_lock_held"})" },
    };
    for (const auto& entry : bodies)
    {
        EXPECT_EQ (Wizard::serverErrorDetail (entry.body), entry.rateDetail) << entry.body;
        EXPECT_EQ (Wizard::errorTextFromBody (entry.body, fallback), entry.bodyText) << entry.body;
    }
    // The lock sentence wins over the caller's fallback, whereas the empty 404 body in the next
    // check leaves the fallback as the message.
    EXPECT_EQ (Wizard::userMessageForFailedAnswer (409, R"({"detail": {"code": "calib_lock_held"}})", fallback), lockText);
    EXPECT_EQ (Wizard::userMessageForFailedAnswer (404, "", "Delete failed (HTTP 404)"), "Delete failed (HTTP 404)");
}
} // namespace
