// What the controller tells the page when its neighbours report: sign-in, uploads and the
// calibration job, capture progress, the input level, and its own layout.

#include "faked_session_controller.h"

#include "platform/url_opener.h"
#include "support/wait_until.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/sign_in/wizard_sign_in.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/capture_flow/sensitivity_test.h"

#include <gtest/gtest.h>

#include <mutex>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// Short names for the two end states used in the tables below. The tables also use 0, which counts
// as neither complete nor failed.
constexpr int complete = UploadManager::UploadProgress::completeState;
constexpr int failed = UploadManager::UploadProgress::failedState;

// Builds one file's progress entry. The retry count and the no-retry flag keep their defaults;
// cases that depend on them set them afterwards.
UploadManager::UploadProgress file (int state, juce::String error = {}, bool permanent = false)
{
    UploadManager::UploadProgress progress;
    progress.state = state;
    progress.errorMessage = error;
    progress.permanentFailure = permanent;
    return progress;
}

class ListenerCallbacksTest : public FakedSessionController
{
protected:
    void SetUp() override
    {
        // Replaces the system's URL opener, so no browser starts during the tests. Each address is
        // recorded under the lock because the opener may run on another thread than the test body
        // that reads the list. Returning true reports the address as opened.
        Platform::setUrlOpenerForTesting ([this] (const juce::String& url) {
            const std::lock_guard<std::mutex> lock (mutex);
            opened.add (url);
            return true;
        });
    }

    // The opener holds a pointer to this fixture, so it has to be removed before the fixture is
    // destroyed.
    void TearDown() override { Platform::setUrlOpenerForTesting (nullptr); }

    // Returns a copy made under the lock, so callers can index it while further addresses arrive.
    juce::StringArray openedUrls() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return opened;
    }

    // Mutable so that the const reader above can lock it.
    mutable std::mutex mutex;
    juce::StringArray opened;
};

TEST_F (ListenerCallbacksTest, ADeviceCodeIsShownAndItsAddressOpenedASecondLater)
{
    struct Case
    {
        const char* plain;
        const char* complete;
        const char* opens; // nullptr: nothing
    };
    // The complete address, which includes the code, is preferred; the plain one is used when the
    // complete one is empty; with neither, nothing is opened. The page gets both addresses as they
    // are in all three cases.
    const Case cases[] = {
        { "https://rezoverizo.com/device", "https://rezoverizo.com/device?code=AB", "https://rezoverizo.com/device?code=AB" },
        { "https://rezoverizo.com/device", "", "https://rezoverizo.com/device" },
        { "", "", nullptr },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.plain);
        clearScripts();
        // clearScripts() forgets page events but not opened addresses, so the new address is
        // recognised by its position in the list: with one opened before, it is at index 1.
        const auto openedBefore = openedUrls().size();
        onController ([&] (WebWizardController& c) {
            Wizard::DeviceFlowAuthenticator::DeviceCodeResponse code;
            code.userCode = "AB-12";
            code.verificationUri = entry.plain;
            code.verificationUriComplete = entry.complete;
            code.expiresIn = 600;
            Probe::signIn (c).onDeviceCodeReceived (code);
            // Checked inside the same callback that reported the code, which shows that opening
            // the address is not part of handling the code but happens later.
            EXPECT_EQ (openedUrls().size(), openedBefore); // not before the delay
        });
        const auto shown = events ("onAuthStateChanged");
        ASSERT_EQ (shown.size(), 1u);
        // The expected text is parsed and written again, so both sides have the same spacing; only
        // the properties, their order and their values are compared.
        EXPECT_EQ (juce::JSON::toString (shown[0], true),
                   juce::JSON::toString (juce::JSON::parse (juce::String (R"({"status":"codeReceived","userCode":"AB-12","verificationUri":")") + entry.plain
                                                            + R"(","verificationUriComplete":")" + entry.complete + R"(","expiresIn":600})"),
                                         true));
        if (entry.opens != nullptr)
        {
            ASSERT_TRUE (waitUntil ([&] { return openedUrls().size() == openedBefore + 1; }));
            EXPECT_EQ (openedUrls()[openedBefore], entry.opens);
        }
        else
        {
            // The delayed step has run once a later one (scheduled after it) has.
            std::atomic<bool> later { false };
            onController ([&] (WebWizardController&) {
                juce::Timer::callAfterDelay (WebWizardController::browserOpenDelayMs + 100, [&] { later = true; });
            });
            ASSERT_TRUE (waitUntil ([&] { return later.load(); }));
            EXPECT_EQ (openedUrls().size(), openedBefore);
        }
    }
}

TEST_F (ListenerCallbacksTest, SignInOutcomesHaveTheirExactPayloads)
{
    onController ([] (WebWizardController& c) {
        Probe::signIn (c).onPollingAttempt (2, 120);
        Probe::signIn (c).onAuthenticationFailed ("Authentication was denied");
    });
    const auto states = events ("onAuthStateChanged");
    ASSERT_EQ (states.size(), 2u);
    // The spacing and the property order are part of the comparison, as the literal is compared
    // with the single-line JSON text directly.
    EXPECT_EQ (juce::JSON::toString (states[0], true), R"({"status": "polling", "attempt": 2, "maxAttempts": 120})");
    EXPECT_EQ (juce::JSON::toString (states[1], true), R"({"status": "error", "error": "Authentication was denied", "transport": false})");
    EXPECT_TRUE (logLines().contains ("WebWizard: Authentication error - Authentication was denied"));
}

TEST_F (ListenerCallbacksTest, ASuccessfulSignInResumesAndRetriesTheUploads)
{
    onController ([] (WebWizardController& c) {
        Wizard::StoredAuthData record;
        record.accessToken = "acc";
        record.refreshToken = "ref";
        // The expiry is in seconds while the clock gives milliseconds, hence the division; the
        // record is valid for one more hour.
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = "ada@example.test";
        record.userName = "Ada";
        Probe::signIn (c).onAuthenticationSucceeded (record);
    });
    const auto states = events ("onAuthStateChanged");
    ASSERT_EQ (states.size(), 1u);
    // The name shown to the page is the record's userName and not its e-mail address.
    EXPECT_EQ (juce::JSON::toString (states[0], true), R"({"status": "success", "username": "Ada"})");
    // Both calls are expected exactly once: a sign-in resumes the uploads and also retries them.
    EXPECT_EQ (uploads.resumes, 1);
    EXPECT_EQ (uploads.retries, 1);
}

TEST_F (ListenerCallbacksTest, UploadProgressIsTheWholePercentOfCompleteFiles)
{
    struct Case
    {
        std::vector<int> states;
        int percent; // -1: nothing sent
    };
    // The percentage is cut, not rounded: two of three files are 66.67 percent and are sent as 66.
    // One unfinished file sends 0, whereas an empty list sends nothing, which also avoids dividing
    // by zero.
    const Case cases[] = {
        { { complete, complete, complete, 0 }, 75 },
        { { complete, complete, 0 }, 66 },
        { { 0 }, 0 },
        { {}, -1 },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.percent);
        clearScripts();
        std::vector<UploadManager::UploadProgress> files;
        for (const int state : entry.states)
            files.push_back (file (state));
        uploads.setProgress (files);
        // The arguments are empty on purpose of the check: the percentage comes from the upload
        // manager's own list, set just above, and not from what the callback is handed.
        onController ([] (WebWizardController& c) { c.uploadProgressChanged ({}, {}); });
        const auto sent = events ("onUploadProgress");
        if (entry.percent < 0)
            EXPECT_TRUE (sent.empty());
        else
        {
            ASSERT_EQ (sent.size(), 1u);
            EXPECT_EQ ((int) sent[0], entry.percent);
        }
    }
}

// Covers the choice the controller makes on each progress change while a submit waits: retry the
// failed files once more, or tell the user and drop the submit. The fake upload manager counts the
// retries, and the page's job updates show the errors.
TEST_F (ListenerCallbacksTest, FailedUploadsAreRetriedWhileTheyCanBeElseTheSubmitGivesUp)
{
    struct Case
    {
        const char* name;
        std::vector<UploadManager::UploadProgress> files;
        bool waiting; // a submit or an interrupted upload waits for the files
        int retries;
        const char* error; // nullptr: no job update
    };
    // Marked as not to be retried automatically and at three attempts, the limit at which the
    // controller gives up; the copy with two attempts is still retried.
    auto capped = file (failed, "Too many attempts");
    capped.noAutoRetry = true;
    capped.retryCount = 3;
    auto cappedEarly = capped;
    cappedEarly.retryCount = 2;
    // A service that keeps failing: each round ends in "Upload failed after retries".
    auto exhausted = file (failed, "Upload failed after retries");
    exhausted.retryCount = 3;
    auto notYet = exhausted;
    notYet.retryCount = 2;
    // A file without the permanent mark is retried while its count is below three: 2 gives one
    // more retry, 3 gives the error. The message is the first one that is not empty, so of "",
    // "HTTP 413" and "Too many attempts" the second is shown; if all are empty a general text is
    // used. When nothing waits, the failure causes neither a retry nor a message.
    const Case cases[] = {
        { "retryable", { file (complete), file (failed, "HTTP 500") }, true, 1, nullptr },
        { "capped but under three attempts", { cappedEarly }, true, 1, nullptr },
        { "transient failures, two rounds retried", { notYet }, true, 1, nullptr },
        { "transient failures, three rounds retried: the user is told", { exhausted }, true, 0, "Upload failed after retries" },
        { "nothing waits", { file (failed, "HTTP 500", true) }, false, 0, nullptr },
        { "permanent, first message", { file (failed, "", true), file (failed, "HTTP 413", true), capped }, true, 0, "HTTP 413" },
        { "permanent without a message", { file (failed, "", true) }, true, 0, "Upload failed after multiple retries" },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        clearScripts();
        // The fake keeps its count across cases, so it is set back before each one.
        uploads.retries = 0;
        uploads.setProgress (entry.files);
        onController ([&] (WebWizardController& c) {
            // Set on each pass, because a case that gives up clears the flag and the next case
            // needs its own value.
            Probe::job (c).submitAfterUploads = entry.waiting;
            c.uploadProgressChanged ({}, {});
            // Giving up also withdraws the waiting submit, so a later completion of the uploads
            // would not start it after the user has seen the error.
            if (entry.error != nullptr)
                EXPECT_FALSE (Probe::job (c).submitAfterUploads);
        });
        EXPECT_EQ (uploads.retries, entry.retries);
        const auto updates = events ("onJobUpdate");
        if (entry.error == nullptr)
            EXPECT_TRUE (updates.empty());
        else
        {
            ASSERT_EQ (updates.size(), 1u);
            EXPECT_EQ (juce::JSON::toString (updates[0], true), juce::String (R"({"status": "error", "error": ")") + entry.error + "\"}");
        }
    }
}

// Several flags can be set in one job report. They are looked at in the order failed, complete,
// processing, queued, and the first one set decides the single update; with none set nothing is
// sent.
TEST_F (ListenerCallbacksTest, TheFirstJobFlagDecidesTheJobUpdate)
{
    struct Case
    {
        const char* name;
        UploadManager::JobInfo job;
        const char* payload; // nullptr: nothing sent
    };
    // Builds a JobInfo from its defaults and lets the given function set fields on it, so each
    // table entry shows only what differs.
    const auto job = [] (auto&& set) {
        UploadManager::JobInfo info;
        set (info);
        return info;
    };
    // Three entries set two flags to pin down the order. The fraction 0.456 is sent as 45, cut and
    // not rounded. A missing error text gets a default, while a missing path leaves the property
    // out altogether.
    const Case cases[] = {
        { "none", {}, nullptr },
        { "failed over complete", job ([] (auto& j) { j.failed = j.complete = true; j.error = "Bad sweep"; }), R"({"status": "error", "error": "Bad sweep"})" },
        { "failed without a message", job ([] (auto& j) { j.failed = true; }), R"({"status": "error", "error": "Processing failed"})" },
        { "complete", job ([] (auto& j) { j.complete = j.processing = true; j.calibrationPath = "/c/7"; }), R"({"status": "complete", "calibrationPath": "/c/7"})" },
        { "complete without a path", job ([] (auto& j) { j.complete = true; }), R"({"status": "complete"})" },
        { "processing", job ([] (auto& j) { j.processing = j.queued = true; j.progress = 0.456f; }), R"({"status": "processing", "progress": 45})" },
        { "queued", job ([] (auto& j) { j.queued = true; j.position = 2; j.totalInQueue = 5; j.estimatedWaitSeconds = 90; }),
          R"({"status": "queued", "position": 2, "totalInQueue": 5, "estimatedWaitSeconds": 90})" },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        clearScripts();
        onController ([&] (WebWizardController& c) { c.jobStatusChanged (entry.job); });
        const auto updates = events ("onJobUpdate");
        if (entry.payload == nullptr)
            EXPECT_TRUE (updates.empty());
        else
        {
            ASSERT_EQ (updates.size(), 1u);
            EXPECT_EQ (juce::JSON::toString (updates[0], true), entry.payload);
        }
    }
    // The reports after "/c/7" include a completion without a path, and the stored path is still
    // there: an empty path does not overwrite an earlier one.
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::job (c).calibrationPath, "/c/7"); });
}

TEST_F (ListenerCallbacksTest, AnExpiredUploadSessionAsksForASignInOnlyWhileParked)
{
    // An authentication request can arrive after the uploads have been released again. It is then
    // only logged, since a sign-in prompt would have nothing to wait for.
    uploads.parked = false;
    onController ([] (WebWizardController& c) { c.authenticationRequired(); });
    EXPECT_TRUE (events ("onJobUpdate").empty());
    EXPECT_TRUE (logLines().contains (juce::String::fromUTF8 ("WebWizard: Upload auth prompt is stale (park already released) \xe2\x80\x94 not raising it")));

    uploads.parked = true;
    onController ([] (WebWizardController& c) {
        c.authenticationRequired();
        // The controller's waiting state is set within the call itself, before the page has
        // answered anything.
        EXPECT_TRUE (c.isAwaitingSignIn());
    });
    const auto updates = events ("onJobUpdate");
    // The events were not cleared after the first half, so a count of one also confirms that the
    // stale request sent nothing.
    ASSERT_EQ (updates.size(), 1u);
    EXPECT_EQ (juce::JSON::toString (updates[0], true),
               juce::String::fromUTF8 ("{\"status\": \"error\", \"error\": \"Session expired \xe2\x80\x94 please log in again\", \"authRequired\": true}"));
}

TEST_F (ListenerCallbacksTest, AllUploadsCompleteSendsAHundredAndStartsTheWaitingSubmit)
{
    onController ([] (WebWizardController& c) {
        Probe::job (c).submitAfterUploads = true;
        c.allUploadsCompleted();
        // The flag is cleared as the submit starts, so a second completion report would not start
        // it again.
        EXPECT_FALSE (Probe::job (c).submitAfterUploads);
    });
    ASSERT_EQ (events ("onUploadProgress").size(), 1u);
    // No progress list was set in this test: the hundred comes from the completion report itself
    // and not from counting files.
    EXPECT_EQ ((int) events ("onUploadProgress")[0], 100);
    EXPECT_TRUE (logLines().contains (juce::String::fromUTF8 ("WebWizard: All uploads complete \xe2\x80\x94 submitting...")));
}

// The controller's highest value carries over from step to step, so the steps depend on their
// order. Each step sets the row's cursor and list, reports a fraction and checks the value sent.
TEST_F (ListenerCallbacksTest, CaptureProgressIsCappedAndNeverFalls)
{
    struct Step
    {
        bool nearfield;
        int index;
        int count;
        double fraction;
        double sent; // -1: nothing sent
    };
    // The value is (index + fraction) / count in percent: (0 + 0.5) / 3 gives 16.67, and (2 + 1) /
    // 3 gives 100, capped at 99. The third step works out at 3.33, so the 99 is sent again. The
    // nearfield step gives (1 + 0) / 4 = 25 and is not raised to 99. A negative index or an empty
    // list sends nothing.
    const Step steps[] = {
        { false, 0, 3, 0.5, 100.0 / 6.0 },
        { false, 2, 3, 1.0, 99.0 }, // the last channel's end: 100 only comes with the completion
        { false, 0, 3, 0.1, 99.0 }, // a lower value resends the highest
        { true, 1, 4, 0.0, 25.0 },  // the nearfield row keeps its own highest
        { false, -1, 3, 0.5, -1.0 },
        { false, 0, 0, 0.5, -1.0 },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.index);
        clearScripts();
        onController ([&] (WebWizardController& c) {
            auto& capture = Probe::captureState (c);
            // This flag decides which cursor and which list the controller reads, so the step
            // writes to the matching pair and leaves the other as it was.
            Probe::geoCapture (c).geoRowInProgress = step.nearfield;
            (step.nearfield ? Probe::geoCapture (c).geoPlayIndex : capture.listeningChannelIndex) = step.index;
            auto& cursorList = step.nearfield ? Probe::geoCapture (c).geoPlays : capture.listeningChannels;
            cursorList.clear();
            for (int i = 0; i < step.count; ++i)
                cursorList.add (i);
            static_cast<Wizard::MeasurementManager::StatusListener&> (c).measurementProgress (step.fraction, 0.0);
        });
        // Progress reaches the page through the message queue, so the queue is emptied before the
        // events are read.
        flushMessages();
        const auto sent = events ("onMeasurementProgress");
        if (step.sent < 0)
            EXPECT_TRUE (sent.empty());
        else
        {
            ASSERT_EQ (sent.size(), 1u);
            EXPECT_NEAR ((double) sent[0], step.sent, 1e-9);
        }
    }
}

// The same start report is made twice, with channel 3 outside a geometry row and channel 4 during
// one; only the first reaches the page. The end of playback is passed on although the row is still
// in progress.
TEST_F (ListenerCallbacksTest, ChannelStartsReachThePageOnlyForListeningPositions)
{
    onController ([] (WebWizardController& c) {
        static_cast<Wizard::MeasurementManager::StatusListener&> (c).measurementStarted (3);
        Probe::geoCapture (c).geoRowInProgress = true;
        static_cast<Wizard::MeasurementManager::StatusListener&> (c).measurementStarted (4);
        static_cast<Wizard::PlaybackManager::Listener&> (c).playbackFinished();
    });
    flushMessages();
    const auto started = events ("onMeasurementChannelStarted");
    ASSERT_EQ (started.size(), 1u);
    EXPECT_EQ ((int) started[0], 3);
    EXPECT_EQ (events ("onPlaybackStopped").size(), 1u);
}

// The level is 20 * log10 of the second value: 0.5 gives -6.02, 0.1 gives -20 and 1.0 gives 0,
// while silence is held at -100. The first value, 0.3, would give about -10.5 and never shows up.
TEST_F (ListenerCallbacksTest, InputLevelIsThePeakInDecibelsAndTheSensitivityTestKeepsItsHighest)
{
    onController ([] (WebWizardController& c) {
        auto& level = static_cast<Wizard::WizardAudioDeviceManager::InputLevelListener&> (c);
        level.inputLevelChanged (0.3f, 0.0f);
        EXPECT_EQ (Probe::microphone (c).inputLevelDb, -100.0f);
        level.inputLevelChanged (0.3f, 0.5f);
        EXPECT_NEAR (Probe::microphone (c).inputLevelDb, -6.0206f, 1e-3);
        // Without a running test the peak stays at its floor, so levels heard beforehand cannot
        // count towards the test.
        EXPECT_EQ (Probe::sensitivity (c).sensitivityPeakDb, -100.0f); // no test running

        Probe::sensitivity (c).sensitivityTestActive = true;
        level.inputLevelChanged (0.3f, 1.0f);
        // A quieter level after the loud one: the current level follows it down to -20 dB, while
        // the test's peak keeps the 0 dB reached before.
        level.inputLevelChanged (0.3f, 0.1f);
        EXPECT_NEAR (Probe::microphone (c).inputLevelDb, -20.0f, 1e-4);
        EXPECT_NEAR (Probe::sensitivity (c).sensitivityPeakDb, 0.0f, 1e-6);
    });
}

TEST_F (ListenerCallbacksTest, TheMessageLabelKeepsAFortyPixelMargin)
{
    struct Case
    {
        int width, height;
        juce::Rectangle<int> label;
    };
    // Forty pixels go on each side: 1100 - 80 = 1020 and 802 - 80 = 722. At 79 by 60 the
    // remainders would be -1 and -20; both sizes become 0 and the corner stays at 40, 40.
    const Case cases[] = {
        { 1100, 802, { 40, 40, 1020, 722 } },
        { 79, 60, { 40, 40, 0, 0 } },
    };
    for (const auto& entry : cases)
    {
        onController ([&] (WebWizardController& c) {
            c.setSize (entry.width, entry.height);
            ASSERT_NE (c.getErrorLabel(), nullptr);
            EXPECT_EQ (c.getErrorLabel()->getBounds(), entry.label);
        });
    }
}
} // namespace
