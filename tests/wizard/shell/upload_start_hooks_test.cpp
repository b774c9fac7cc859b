// The page's startUpload and the submission behind it: the refusals, the streaming
// path's decision over the session's uploads (recording upload manager), and against the
// stand-in service the wait for a stalled upload, the batch path, the submit's answers
// and late answers, and finalize-resume.

#include "job_service_fixture.h"

#include "support/temp_home.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/upload/session_upload.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Progress = Wizard::UploadManager::UploadProgress;

const juce::String sessionExpired = juce::String::fromUTF8 ("Session expired \xe2\x80\x94 please log in again");

// Builds one scripted upload row. rejected sets permanentFailure and paused sets noAutoRetry, the
// two flags whose combination decides between failing and retrying; the defaults describe a file
// with a state and nothing else.
Progress record (int state, bool rejected = false, bool paused = false, int retries = 0, const char* message = "")
{
    Progress p;
    p.state = state;
    p.permanentFailure = rejected;
    p.noAutoRetry = paused;
    p.retryCount = retries;
    p.errorMessage = message;
    return p;
}

/** A signed-in controller whose upload manager is the recording one, bound to m1. */
struct RecordingSession
{
    // Puts in place what startUpload needs to reach its decision: without a sign-in or a recorded
    // position it refuses, and without an active session it takes the batch path. Only the
    // position count is set, as no recording is needed here.
    RecordingSession()
    {
        wizard.signIn();
        Wizard::UploadManager::SessionState session;
        session.active = true;
        session.measurementId = "m1";
        wizard.uploads.setSession (session);
        runOnMessageThread ([this] { ControllerProbe::captureState (*wizard.controller).recordedPositionCount = 1; });
    }
    // Uses the submit generation as a counter: a new session has 0, and one started submission
    // makes it 1. It counts starts, not answers, so it can be read without waiting for the
    // service.
    juce::int64 submits()
    {
        juce::int64 value = 0;
        runOnMessageThread ([&] { value = ControllerProbe::jobMonitoring (*wizard.controller).latestSubmitGeneration; });
        return value;
    }
    HeadlessWizardController wizard;
};

TEST (UploadStartDecisionTest, TheSessionsUploadsDecideBetweenWaitingRetryingFailingAndSubmitting)
{
    struct Case
    {
        const char* name;
        std::vector<Progress> files;
        // A value of -1 means that no progress event may be sent at all.
        int progress;         // the onUploadProgress sent
        int retries;          // retryFailedUploads calls
        const char* error;    // the onJobUpdate error, or nullptr
        bool submitted;       // a submission started at once
        bool submitOwed;      // submitWhenUploadsComplete
        const char* line;     // logged
    };
    const auto done = record (Progress::completeState);
    // Progress is the share of complete files: 3 of 4 gives 75, 1 of 2 gives 50, and an empty list
    // counts as 100. A failed file ends the start when it is rejected and not paused. Rejected and
    // paused together lead to a retry, with a retryCount of 3 as well as 0, and the submission
    // stays owed.
    const Case cases[] = {
        { "nothing queued", {}, 100, 0, nullptr, true, false,
          "WebWizard: No streaming uploads queued \xe2\x80\x94 submitting with existing server files" },
        { "all complete", { done, done }, 100, 0, nullptr, true, false, "WebWizard: All files already uploaded, submitting immediately" },
        { "one of four still uploading", { done, done, done, record (Progress::uploadingState) }, 75, 0, nullptr, false, true,
          "WebWizard: Waiting for 1 pending uploads..." },
        { "rejected for good", { record (Progress::failedState, true, false, 3, "Upload rejected by server"), done }, -1, 0,
          "Upload rejected by server", false, false, nullptr },
        { "rejected for good, no message", { record (Progress::failedState, true, false, 3), done }, -1, 0,
          "Upload failed after multiple retries", false, false, nullptr },
        { "rejected but paused", { record (Progress::failedState, true, true, 3, "Upload rejected by server"), done }, 50, 1, nullptr,
          false, true, "WebWizard: Some uploads failed \xe2\x80\x94 retrying before submit" },
        { "calibration lock: paused and rejected", { record (Progress::failedState, true, true, 0), done, done, done }, 75, 1, nullptr,
          false, true, nullptr },
        { "failed, may be retried", { record (Progress::failedState, false, false, 1), done }, 50, 1, nullptr, false, true, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new session for each row, so that events, retries, log lines and the submit generation
        // all start from nothing and exact counts can be expected.
        RecordingSession session;
        // Must precede startUpload, which reads these states during the call to choose its path.
        session.wizard.uploads.setProgress (c.files);
        session.wizard.call ("startUpload", { "Room", "Cal" });

        const auto progress = session.wizard.events ("onUploadProgress");
        if (c.progress >= 0)
        {
            // Guards the progress[0] below. A failed ASSERT leaves the whole test function, so the
            // rows after this one would not be tried.
            ASSERT_EQ (progress.size(), 1u);
            EXPECT_EQ (static_cast<int> (progress[0]), c.progress);
        }
        else
        {
            EXPECT_TRUE (progress.empty());
        }
        EXPECT_EQ (session.wizard.uploads.retries, c.retries);
        EXPECT_EQ (session.submits(), c.submitted ? 1 : 0);
        bool owed = false;
        // submitAfterUploads is the reminder that makes the submission follow once the uploads are
        // done. It must be off both when the submission has already started and when the start
        // failed.
        runOnMessageThread ([&] { owed = ControllerProbe::job (*session.wizard.controller).submitAfterUploads; });
        EXPECT_EQ (owed, c.submitOwed);
        if (c.error != nullptr)
        {
            const auto updates = session.wizard.events ("onJobUpdate");
            ASSERT_FALSE (updates.empty());
            EXPECT_EQ (updates[0]["error"].toString(), c.error);
        }
        // A null line means the log is not checked for that row, not that nothing was logged.
        if (c.line != nullptr)
            EXPECT_EQ (session.wizard.linesStartingWith (juce::String::fromUTF8 (c.line)), 1);
    }
}

TEST (UploadStartDecisionTest, TheMicrophoneDetailsAndNamesTheUploadStartsWith)
{
    struct Case
    {
        const char* name;
        juce::var gain;
        double stored; // NaN: none
    };
    const auto none = std::numeric_limits<double>::quiet_NaN();
    // Numbers are rounded to one decimal with halves going away from zero, then held within -99.9
    // and 99.9: 1.25 gives 1.3, -1.25 gives -1.3, and 250 gives 99.9. Text is not converted even
    // when it reads as a number, and a boolean is not taken as 1, so both store no gain.
    const Case cases[] = {
        { "12.345", 12.345, 12.3 }, { "1.25", 1.25, 1.3 }, { "-1.25", -1.25, -1.3 }, { "250", 250, 99.9 },
        { "-1000", -1000, -99.9 }, { "0.05", 0.05, 0.1 }, { "text", "12", none }, { "boolean", true, none },
        { "NaN", juce::var (none), none }, { "none", juce::var(), none },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecordingSession session;
        // The empty room name must fall back to "Untitled", while the blank microphone name must
        // end up empty instead of being kept as spaces.
        session.wizard.call ("startUpload", { "", "Cal", false, c.gain, "   " });
        const auto& selection = session.wizard.state.deviceSelection;
        // NaN compares unequal to itself, so the rows without a gain need isnan instead of an
        // equality check.
        if (std::isnan (c.stored))
            EXPECT_TRUE (std::isnan (selection.micGainDb)) << selection.micGainDb;
        else
            EXPECT_DOUBLE_EQ (selection.micGainDb, c.stored);
        EXPECT_EQ (selection.micName, "");
        EXPECT_EQ (session.wizard.state.measurementName, "Untitled");
    }

    RecordingSession named;
    // The microphone name is trimmed and its inner line break becomes a space, so " Mic\n7 " is
    // stored as "Mic 7". A real room name is kept in place of the fallback.
    named.wizard.call ("startUpload", { "Living room", "Evening", true, 3, " Mic\n7 " });
    EXPECT_EQ (named.wizard.state.deviceSelection.micName, "Mic 7");
    EXPECT_EQ (named.wizard.state.measurementName, "Living room");
    runOnMessageThread ([&] { EXPECT_EQ (ControllerProbe::job (*named.wizard.controller).calibrationName, "Evening"); });
}

TEST (UploadStartDecisionTest, PreflightChecksAndDeveloperOverrides)
{
    HeadlessWizardController wizard;
    // Of these five calls only this one may leave a mark. Indexes 3 and -1 lie outside the three
    // entries, and the calls without a value or without arguments must not turn anything on.
    wizard.call ("setPreflightCheck", { 1, true });
    wizard.call ("setPreflightCheck", { 3, true });
    wizard.call ("setPreflightCheck", { -1, true });
    wizard.call ("setPreflightCheck", { 2 });
    wizard.call ("setPreflightCheck");
    EXPECT_EQ (wizard.state.preflightChecks, (std::array<bool, 3> { false, true, false }));
    wizard.call ("setPreflightCheck", { 1, false });
    EXPECT_FALSE (wizard.state.preflightChecks[1]);

    // The log does not list the flags in argument order: the true in third place of the call is
    // matched by a false third flag and a true fourth one.
    wizard.call ("setDevOverrides", { true, false, true, false });
    EXPECT_EQ (wizard.linesStartingWith ("WebWizard: setDevOverrides useDevWorker=true useDevConfig=false useAltConfig=false "
                                         "allowInsufficientPositions=true"),
               1);
    // Arguments left out count as false and do not keep the earlier values, so the flags that were
    // just true are logged as false.
    wizard.call ("setDevOverrides");
    EXPECT_EQ (wizard.linesStartingWith ("WebWizard: setDevOverrides useDevWorker=false useDevConfig=false useAltConfig=false "
                                         "allowInsufficientPositions=false"),
               1);
}

// ---- Against the stand-in service ----

class UploadStartHooksTest : public JobServiceTest
{
public:
    /** A small WAV file in the temporary home. */
    juce::File take (const juce::String& name, int seed)
    {
        // Writes 4000 mono samples of noise, about 83 ms at 48 kHz, between -0.25 and 0.25. The
        // seed makes the content repeatable and different from file to file. Use a new name each
        // time, because a juce FileOutputStream opened on an existing file starts at its end.
        const auto file = wizard->home.home().getChildFile (name);
        juce::AudioBuffer<float> buffer (1, 4000);
        juce::Random random (seed);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (0, i, random.nextFloat() * 0.5f - 0.25f);
        juce::WavAudioFormat wav;
        // The writer owns the stream and is destroyed when the function returns, which completes
        // the WAV header and closes the file before the caller can queue it.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 1, 24, {}, 0));
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        return file;
    }

    /** Waits for the job's socket parameters; the log when none came. */
    ::testing::AssertionResult socketHanded()
    {
        // Call it through ASSERT_TRUE before reading sockets()[0], which would otherwise index an
        // empty list after a timeout.
        if (waitUntil ([&] { return ! sockets().empty(); }, 90000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << wizard->logLines().joinIntoString ("\n").toStdString();
    }

    // Picks the updates with status "error" out of everything sent to the page so far. The list
    // grows over a test, so steps that expect a fresh count call clearScripts() first.
    std::vector<juce::var> errors() const
    {
        std::vector<juce::var> found;
        for (const auto& update : jobUpdates())
            if (update["status"].toString() == "error")
                found.push_back (update);
        return found;
    }

    StandinResumableStore store { filesPath };
};

TEST_F (UploadStartHooksTest, RefusalsBeforeAnyUpload)
{
    // Nothing recorded.
    wizard->call ("startUpload", { "Room" });
    ASSERT_EQ (errors().size(), 1u);
    // Comparing the whole object also shows that this refusal carries no sign-in fields, unlike
    // the signed-out one below.
    EXPECT_EQ (juce::JSON::toString (errors()[0], true), R"({"status": "error", "error": "No recordings to upload"})");
    EXPECT_EQ (standin.requestCount ("POST", createPath), 0u);

    // Signed out: a sign-in starts, and none more while its token is polled for.
    haveRecordings();
    // Scripted before the start because the sign-in begins to poll by itself. The pending answer
    // keeps it from finishing, so the second start meets a sign-in that is still open.
    standin.script ("POST", StandinAccount::deviceTokenPath, { StandinAnswer::json (400, R"({"error": "authorization_pending"})") });
    runOnMessageThread ([&] { wizard->service->signOut(); });
    wizard->clearScripts();
    wizard->call ("startUpload", { "Room" });
    ASSERT_EQ (errors().size(), 1u);
    EXPECT_EQ (errors()[0]["error"].toString(), sessionExpired);
    EXPECT_TRUE (static_cast<bool> (errors()[0]["authRequired"]));
    EXPECT_TRUE (static_cast<bool> (errors()[0]["authStarting"]));
    bool waiting = false;
    runOnMessageThread ([&] { waiting = wizard->controller->isAwaitingSignIn(); });
    EXPECT_TRUE (waiting);
    // Once polling runs, the device code has been fetched. Starting again before that would not
    // show whether a running sign-in is reused.
    ASSERT_TRUE (waitUntil ([&] {
        bool polling = false;
        runOnMessageThread ([&] { polling = wizard->controller->deviceFlow().isPolling(); });
        return polling;
    }, 60000));
    wizard->call ("startUpload", { "Room" });
    EXPECT_EQ (errors().size(), 2u);
    EXPECT_TRUE (static_cast<bool> (errors()[1]["authStarting"]));
    // Two refused starts but one device code request: the second start joined the sign-in already
    // under way.
    EXPECT_EQ (standin.requestCount ("POST", StandinAccount::deviceCodePath), 1u);
    EXPECT_EQ (standin.requestCount ("POST", createPath), 0u);
}

TEST_F (UploadStartHooksTest, AStalledUploadIsWaitedForThenTheJobIsHandedToThePage)
{
    const std::vector<std::string> keys { "000000.wav", "000001.wav", "000002.wav", "000003.wav" };
    store.serve (standin, keys);
    // The fourth file's PUT gets no answer until releaseHangs(). The fault has to be set before
    // the files are queued, since the uploads begin on their own.
    store.faultPuts ("000003.wav", { StandinAnswer::hanging() });
    bind();
    haveRecordings();
    runOnMessageThread ([&] {
        for (int i = 0; i < 4; ++i)
        {
            const auto name = juce::String::formatted ("%06d", i);
            // The names run from 000000 to 000003 and so match the keys served above; the seed i +
            // 1 gives each file its own content.
            wizard->realUploads->queueUpload (take (name + ".wav", i + 1).getFullPathName(), name, "Left", name);
        }
    });
    ASSERT_TRUE (waitUntil ([&] { return store.isComplete (keys[0]) && store.isComplete (keys[1]) && store.isComplete (keys[2]); }, 60000));
    // The service can hold a file before the manager has marked it complete, and startUpload
    // decides by the manager's states. Without this second wait the share could come out lower
    // than 75.
    ASSERT_TRUE (waitUntil ([&] {
        const auto files = wizard->realUploads->getAllUploadProgress();
        return std::count_if (files.begin(), files.end(), [] (const auto& f) { return f.state == Progress::completeState; }) == 3;
    }, 60000));
    // Drops the events sent while the files were uploading, so that progress[0] below belongs to
    // startUpload.
    wizard->clearScripts();

    wizard->call ("startUpload", { "Room", "Cal" });
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: Waiting for 1 pending uploads..."), 1);
    const auto progress = wizard->events ("onUploadProgress");
    ASSERT_FALSE (progress.empty());
    EXPECT_EQ (static_cast<int> (progress[0]), 75);
    EXPECT_EQ (standin.requestCount ("POST", std::string (measurementPath) + "/submit"), 0u);
    // While the upload waits, the service's copy of the metadata takes the names: an upload
    // that a kill interrupts here is finished later from that copy.
    const auto metaPath = std::string (measurementPath) + "/meta";
    ASSERT_TRUE (waitUntil ([&] {
        // More than one PATCH may arrive, so the wait accepts the first that carries both names
        // together.
        for (const auto& patch : standin.requests ("PATCH", metaPath))
        {
            const auto meta = juce::JSON::parse (juce::String (patch.body))["meta"];
            if (meta["measurement_name"].toString() == "Room" && meta["calibration_name"].toString() == "Cal")
                return true;
        }
        return false;
    }, 60000)) << wizard->logLines().joinIntoString ("\n");
    // Shows that the names reached the service while the last file was still held back, not as a
    // result of its completion.
    EXPECT_FALSE (store.isComplete (keys[3]));

    // Nothing else is called from the page after this: finishing the held file must by itself set
    // off the submission that is owed.
    standin.releaseHangs();
    ASSERT_TRUE (socketHanded());
    EXPECT_TRUE (store.isComplete (keys[3]));
    EXPECT_EQ (standin.requestCount ("POST", std::string (measurementPath) + "/submit"), 1u);
    const auto handed = sockets()[0];
    // The exact text pins the payload: the socket address uses the service's own port and the job
    // id, and the token travels as a field of its own instead of inside the address.
    EXPECT_EQ (juce::JSON::toString (handed, true),
               "{\"wsUrl\": \"ws://127.0.0.1:" + juce::String (standin.port()) + "/api/jobs/ws/job-1\", \"jobId\": \"job-1\", "
                   + "\"token\": \"" + juce::String (account.accessToken()) + "\"}");
    runOnMessageThread ([&] { EXPECT_EQ (jobMonitoring().trackedJobId, "job-1"); });
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: Measurement submitted, WebSocket for job job-1"), 1);
    // The page's payload holds the token: no log line does.
    for (const auto& line : wizard->logLines())
        EXPECT_FALSE (line.contains (juce::String (account.accessToken()))) << line;
    // The submitted metadata carries the names the page started with.
    const auto body = juce::JSON::parse (juce::String (standin.requests ("POST", std::string (measurementPath) + "/submit")[0].body));
    EXPECT_EQ (body["meta"]["measurement_name"].toString(), "Room");
    EXPECT_EQ (body["meta"]["calibration_name"].toString(), "Cal");
}

TEST_F (UploadStartHooksTest, WithoutASessionTheBatchPathCreatesTheMeasurementThenSubmits)
{
    standin.script ("POST", createPath, { StandinAnswer::json (200, R"({"measurement_id": "m1"})") });
    store.serve (standin, { "geo/manifest.json" }); // the session's sidecar goes up first
    haveRecordings();
    // A second start while the create runs only arranges the submission.
    runOnMessageThread ([&] {
        // Both starts run in one message-thread block, so nothing posted back to that thread can
        // complete the create between them. The second start is therefore sure to find it in
        // flight.
        wizard->native ("startUpload") ({ "Room" }, [] (juce::var) {});
        wizard->native ("startUpload") ({ "Room" }, [] (juce::var) {});
    });
    EXPECT_EQ (wizard->linesStartingWith (juce::String::fromUTF8 ("WebWizard: No streaming session \xe2\x80\x94 falling back to batch upload")), 1);
    EXPECT_EQ (wizard->linesStartingWith (juce::String::fromUTF8 ("WebWizard: Session creation in progress \xe2\x80\x94 will submit when ready")), 1);
    ASSERT_TRUE (socketHanded());
    EXPECT_EQ (standin.requestCount ("POST", createPath), 1u);
    EXPECT_EQ (standin.requestCount ("POST", std::string (measurementPath) + "/submit"), 1u);
    EXPECT_EQ (sockets()[0]["jobId"].toString(), "job-1");
    const auto requests = standin.requests();
    // The full request list is in order of arrival, so comparing the two positions proves that the
    // create went before the submit. The counts above make sure that both are present.
    const auto create = std::find_if (requests.begin(), requests.end(), [] (const auto& r) { return r.path == createPath; });
    const auto submit = std::find_if (requests.begin(), requests.end(), [] (const auto& r) { return r.path == "/api/measurements/m1/submit"; });
    EXPECT_LT (create - requests.begin(), submit - requests.begin());
    // Starts as the opposite of the expected value, so the check cannot pass without the read
    // having happened.
    bool inFlight = true;
    runOnMessageThread ([&] { inFlight = streamingUpload().uploadCreateInFlight; });
    EXPECT_FALSE (inFlight);
}

TEST_F (UploadStartHooksTest, ABatchCreateThatFailsOrLandsForAnOlderSessionSubmitsNothing)
{
    standin.script ("POST", createPath, { StandinAnswer::json (500, R"({"detail": "down"})") });
    haveRecordings();
    wizard->call ("startUpload", { "Room" });
    ASSERT_TRUE (waitUntil ([&] { return ! errors().empty(); }, 90000));
    EXPECT_FALSE (errors()[0]["error"].toString().isEmpty());
    EXPECT_EQ (standin.requestCount ("POST", std::string (measurementPath) + "/submit"), 0u);

    // Its session was reset while the create ran: dropped with a log line.
    auto slow = StandinAnswer::json (200, R"({"measurement_id": "m1"})");
    // The delay keeps the create open while the generation is raised. The increment sits in the
    // same block as the start, so the answer cannot be handled ahead of it.
    slow.delayMs = 300;
    standin.script ("POST", createPath, { slow });
    wizard->clearScripts();
    runOnMessageThread ([&] {
        wizard->native ("startUpload") ({ "Room" }, [] (juce::var) {});
        ++streamingUpload().captureSessionGeneration;
    });
    // This line needs a create that really ran, so it also shows that the failed create above had
    // cleared its in-flight mark; otherwise the new start would only have arranged a submission.
    ASSERT_TRUE (waitUntil ([&] { return wizard->linesStartingWith ("WebWizard: batch upload create dropped") == 1; }, 60000));
    bool inFlight = false, owed = true;
    runOnMessageThread ([&] {
        inFlight = streamingUpload().uploadCreateInFlight;
        owed = job().submitAfterUploads;
    });
    EXPECT_TRUE (inFlight); // the reset that raised the generation owns it
    // The owed submission has to go with the dropped create, or it could fire later for a session
    // that never asked for it.
    EXPECT_FALSE (owed);
    // A dropped create is silent for the page: no error and no socket, just the log line.
    EXPECT_TRUE (errors().empty());
    EXPECT_TRUE (sockets().empty());
}

TEST_F (UploadStartHooksTest, ARefusedSubmitIsSentOnceAndShownWhileMonitored)
{
    const std::string submitPath = std::string (measurementPath) + "/submit";
    haveRecordings();
    bind();
    standin.script ("POST", submitPath, { StandinAnswer::json (401, R"({"detail": "Token expired"})") });
    wizard->call ("startUpload", { "Room" });
    ASSERT_TRUE (waitUntil ([&] { return ! errors().empty(); }, 90000));
    // The service's own detail text is what the page shows. The whole-object comparison also
    // proves that a 401 on the submit adds no authRequired field.
    EXPECT_EQ (juce::JSON::toString (errors()[0], true), R"({"status": "error", "error": "Token expired"})");
    EXPECT_EQ (standin.requestCount ("POST", submitPath), 1u);
    EXPECT_TRUE (sockets().empty());
    EXPECT_TRUE (wizard->events ("onMeasurementSaved").empty());
}

// A submit the service may have acted on is never sent again: a busy answer ends it.
TEST_F (UploadStartHooksTest, ABusyServiceGetsTheSubmitOnce)
{
    const std::string submitPath = std::string (measurementPath) + "/submit";
    haveRecordings();
    bind();
    // The second answer is bait: a repeated submit would receive it and hand a socket to the page,
    // which the checks below would catch.
    standin.script ("POST", submitPath, { StandinAnswer::json (503, "{}"),
                                          StandinAnswer::json (200, R"({"job_id": "job-5", "queue_position": 1})") });
    wizard->call ("startUpload", { "Room" });
    ASSERT_TRUE (waitUntil ([&] { return ! errors().empty(); }, 90000)) << wizard->logLines().joinIntoString ("\n");
    EXPECT_TRUE (sockets().empty());
    EXPECT_EQ (standin.requestCount ("POST", submitPath), 1u);
}

TEST_F (UploadStartHooksTest, DeferredSubmitsAndFailuresAreReported)
{
    const std::string submitPath = std::string (measurementPath) + "/submit";
    haveRecordings();
    bind();
    // The third argument asks for a submit without calibration, so the page gets a saved status
    // and no socket.
    wizard->call ("startUpload", { "Room", "", true });
    ASSERT_TRUE (waitUntil ([&] { return ! jobUpdates().empty(); }, 90000));
    EXPECT_EQ (juce::JSON::toString (jobUpdates().back(), true),
               R"({"status": "saved_without_calibration", "measurementSaved": true})");
    EXPECT_TRUE (sockets().empty());
    EXPECT_TRUE (juce::JSON::parse (juce::String (standin.requests ("POST", submitPath)[0].body))["defer_calibration"]);
    // The wish to defer holds for one submit. If it stayed set, the next plain start would skip
    // calibration as well.
    bool deferNext = true;
    runOnMessageThread ([&] { deferNext = job().deferCalibration; });
    EXPECT_FALSE (deferNext);

    // The next start no longer defers. This refusal of the calibration request must reach the page
    // as an error.
    standin.script ("POST", std::string (measurementPath) + "/create-calibration",
                    { StandinAnswer::json (422, R"({"detail": "Not enough positions"})") });
    wizard->clearScripts();
    wizard->call ("startUpload", { "Room" });
    ASSERT_TRUE (waitUntil ([&] { return ! errors().empty(); }, 90000));
    EXPECT_FALSE (errors()[0]["error"].toString().isEmpty());
    juce::var roster;
    runOnMessageThread ([&] { roster = job().submittedSpeakerRoster; });
    EXPECT_TRUE (roster.isVoid());
}

TEST_F (UploadStartHooksTest, TheAnswerOfASupersededSubmitIsOnlyLogged)
{
    haveRecordings();
    bind();
    // Two quick submits: the first answer finds monitoring moved on.
    runOnMessageThread ([&] {
        // Issued back to back in one block, so the second submit is the current one before the
        // first can be answered.
        ControllerProbe::submitAndConnectWebSocket (*wizard->controller);
        ControllerProbe::submitAndConnectWebSocket (*wizard->controller);
    });
    ASSERT_TRUE (socketHanded());
    ASSERT_TRUE (waitUntil ([&] {
        // Either outcome of the older submit is accepted, a failure or a job, since both must end
        // in the log. The prefix "submitted, job " differs from the "submitted, WebSocket for job"
        // of a submit that is still current.
        return wizard->linesStartingWith ("WebWizard: submit failed after monitoring ended") == 1
               || wizard->linesStartingWith ("WebWizard: Measurement submitted, job ") == 1;
    }, 90000));
    // The newer submit hands over its socket and the older one must not add a second.
    EXPECT_EQ (sockets().size(), 1u);
}

TEST_F (UploadStartHooksTest, ACancelWhileTheSubmitRunsDeletesTheLateJobThenReopensTheMeasurement)
{
    haveRecordings();
    bind();
    const auto submitPath = std::string (measurementPath) + "/submit";
    const auto reopenPath = std::string (measurementPath) + "/reopen-for-resume";
    // The service stores the measurement and queues its job, but its answer comes back
    // only after the user went back from the processing page.
    submissions.holdAnswers (true);
    runOnMessageThread ([&] { ControllerProbe::submitAndConnectWebSocket (*wizard->controller); });
    // The cancel has to come after the service has received the submit. An earlier one would not
    // test the case where a job exists that the wizard does not know about yet.
    ASSERT_TRUE (waitUntil ([&] { return standin.requestCount ("POST", submitPath) == 1; }, 90000));
    wizard->call ("cancelProcessing");
    // No job id is known at this moment, so the cancel itself has nothing to delete; the clean-up
    // waits for the late answer.
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: No job to cancel, keeping measurement m1 for potential resubmit"), 1);
    standin.releaseHangs();

    ASSERT_TRUE (waitUntil ([&] { return ! wizard->events ("onJobCancelled").empty(); }, 90000));
    EXPECT_EQ (wizard->events ("onJobCancelled")[0].toString(), "job-1");
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: submit job job-1 answered after the user's Cancel; cancelling it on the server"), 1);
    EXPECT_TRUE (sockets().empty());

    // The job goes first: the service refuses to reopen a measurement whose job runs.
    const auto sent = standin.requests();
    // Gives the position of the first matching request, or the size of the list when there is
    // none. Once reopened is proved to be below the size, deleted < reopened also proves that the
    // DELETE was sent.
    const auto indexOf = [&sent] (const char* method, const std::string& path) {
        const auto found = std::find_if (sent.begin(), sent.end(), [&] (const StandinRequest& r) { return r.method == method && r.path == path; });
        return found - sent.begin();
    };
    const auto deleted = indexOf ("DELETE", "/api/jobs/job-1");
    const auto reopened = indexOf ("POST", reopenPath);
    ASSERT_LT (reopened, static_cast<std::ptrdiff_t> (sent.size()));
    EXPECT_LT (deleted, reopened);
    EXPECT_EQ (standin.requestCount ("POST", reopenPath), 1u);
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (juce::String (sent[static_cast<std::size_t> (reopened)].body)), true),
               R"({"wizard_version": "1.0.0341"})");
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: reopen-for-resume after cancel for m1 -> HTTP 200"), 1);
    EXPECT_EQ (submissions.cancelledJobs(), std::vector<std::string> { "job-1" });
    EXPECT_TRUE (submissions.isReopened());
}

TEST_F (UploadStartHooksTest, FinalizeResumeGoesOncePerResumeFlow)
{
    const auto finalizePath = std::string (measurementPath) + "/finalize-resume";
    standin.script ("POST", finalizePath, { StandinAnswer::json (200, "{}") });
    bind();
    struct Case
    {
        const char* mode;
        const char* original;
        std::size_t sent;
    };
    // A request is due only when the mode is resume and the original id is neither empty nor the
    // bound m1. The case that sends stands last because requestCount adds up over the loop, and
    // the earlier rows expect 0.
    for (const auto& c : { Case { "fork", "m0", 0 }, Case { "resume", "m1", 0 }, Case { "resume", "", 0 }, Case { "resume", "m0", 1 } })
    {
        SCOPED_TRACE (juce::String (c.mode) + " " + c.original);
        runOnMessageThread ([&] {
            auto& resume = ControllerProbe::resumeState (*wizard->controller);
            resume.mode = c.mode;
            resume.originalMeasurementId = c.original;
            ControllerProbe::finalizeResumeIfNeeded (*wizard->controller);
            // The repeat call is the point of the test: with m0 it must not send a second request.
            ControllerProbe::finalizeResumeIfNeeded (*wizard->controller);
        });
        if (c.sent > 0)
            ASSERT_TRUE (waitUntil ([&] { return wizard->linesStartingWith ("WebWizard: finalize-resume m0 -> m1 status=200 body_bytes=2") == 1; }, 60000));
        // The rows that send nothing have no event to wait for, so queued messages are run first
        // to let a stray request show up in the count.
        flushMessages();
        EXPECT_EQ (standin.requestCount ("POST", finalizePath), c.sent);
    }
    EXPECT_EQ (standin.requests ("POST", finalizePath)[0].body, R"({"original_measurement_id":"m0"})");
}
} // namespace
