// The submission of the bound measurement against the stand-in's submission actions:
// the body, the choice of action, the answers, and the status gate's reconciliation.

#include "upload_service_fixture.h"

#include "support/standin_submissions.h"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;

constexpr const char* measurementPath = "/api/measurements/m1";
const std::string submitPath = std::string (measurementPath) + "/submit";
const std::string createPath = std::string (measurementPath) + "/create-calibration";

juce::var smallMeta()
{
    return juce::JSON::parse (R"({"speaker_names": ["L", "R"], "sampling_rate": 48000, "headroom_db": -20.0})");
}

class MeasurementSubmissionTest : public UploadServiceTest
{
public:
    void SetUp() override
    {
        UploadServiceTest::SetUp();
        submissions.serve (standin);
        signIn (account.accessToken());
    }

    /** Binds m1 as the service first reports it, then clears the log. */
    void bind (bool storedOnService = false)
    {
        submissions.setStored (storedOnService);
        ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
        standin.clearRequests();
    }

    juce::String submit (bool defer = false, bool create = false, bool devWorker = false, bool devConfig = false,
                         bool insufficient = false, bool altConfig = false)
    {
        // On a worker, as the callers run it.
        juce::String result;
        std::thread worker ([&] { result = manager->submitMeasurement (smallMeta(), defer, create, devWorker, devConfig,
                                                                         insufficient, altConfig); });
        worker.join();
        return result;
    }

    /** A request's JSON body (JUCE keeps the members in their order). */
    static juce::var bodyOf (const StandinRequest& request) { return juce::JSON::parse (juce::String (request.body)); }

    static juce::StringArray keysOf (const juce::var& object)
    {
        juce::StringArray keys;
        for (const auto& member : object.getDynamicObject()->getProperties())
            keys.add (member.name.toString());
        return keys;
    }

    StandinSubmissions submissions { measurementPath };
};

TEST_F (MeasurementSubmissionTest, NoBoundMeasurementSendsNothing)
{
    standin.clearRequests();
    EXPECT_EQ (submit(), "No active measurement to submit");
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST_F (MeasurementSubmissionTest, BodyKeysInOrderWithDevFlagsOnlyWhenSet)
{
    struct Case
    {
        const char* name;
        bool defer, devWorker, devConfig, insufficient, altConfig;
        juce::StringArray keys;
    };
    const Case cases[] = {
        { "plain", false, false, false, false, false, { "meta", "wizard_version", "expected_files" } },
        { "deferred", true, false, false, false, false, { "meta", "wizard_version", "defer_calibration", "expected_files" } },
        { "every flag", true, true, true, true, true,
          { "meta", "wizard_version", "defer_calibration", "use_dev_worker", "use_dev_config", "use_alt_config",
            "dev_allow_insufficient_positions", "expected_files" } },
    };
    for (const auto& c : cases)
    {
        bind();
        EXPECT_EQ (submit (c.defer, false, c.devWorker, c.devConfig, c.insufficient, c.altConfig), "") << c.name;
        const auto sent = standin.requests ("POST", submitPath);
        ASSERT_EQ (sent.size(), 1u) << c.name;
        const auto body = bodyOf (sent[0]);
        EXPECT_EQ (keysOf (body), c.keys) << c.name;
        EXPECT_EQ (body["wizard_version"].toString(), "1.0.0341");
        EXPECT_EQ (juce::JSON::toString (body["meta"], true), juce::JSON::toString (smallMeta(), true));
        EXPECT_TRUE (body["expected_files"].isVoid()) << c.name; // null: nothing uploaded
        EXPECT_TRUE (sent[0].header ("X-Velko-Client").empty());
        EXPECT_EQ (sent[0].header ("Authorization"), "Bearer " + account.accessToken());
        manager->releaseLocalSession();
    }
}

TEST_F (MeasurementSubmissionTest, ExpectedFilesTakeCompletedUploadsThenStoredNames)
{
    bind();
    const struct
    {
        const char* position;
        const char* serverName;
        int state;
    } entries[] = {
        { "p1", "pos1_ch0", UploadManager::UploadProgress::completeState },
        { "p2", "pos1_ch1.WAV", UploadManager::UploadProgress::completeState },
        { "p3", "geo/manifest.json", UploadManager::UploadProgress::completeState },
        { "p4", "pos2_ch0", UploadManager::UploadProgress::failedState },
    };
    for (const auto& e : entries)
    {
        UploadManager::UploadProgress progress;
        progress.positionId = e.position;
        progress.serverBasename = e.serverName;
        progress.state = e.state;
        manager->updateUploadProgress (e.position, progress);
    }
    manager->addExpectedServerFiles ({ "pos1_ch0.wav", "older.wav" });
    EXPECT_EQ (submit(), "");
    const auto sent = standin.requests ("POST", submitPath);
    ASSERT_EQ (sent.size(), 1u);
    juce::StringArray files;
    const auto body = bodyOf (sent[0]);
    ASSERT_TRUE (body["expected_files"].isArray());
    for (const auto& name : *body["expected_files"].getArray())
        files.add (name.toString());
    files.sort (false); // the progress map's order is its own
    EXPECT_EQ (files, juce::StringArray ({ "geo/manifest.json", "older.wav", "pos1_ch0.wav", "pos1_ch1.WAV" }));
}

TEST_F (MeasurementSubmissionTest, QueuedJobIsPublishedAndAResubmitCreatesACalibration)
{
    bind();
    EXPECT_EQ (submit(), "");
    auto job = manager->getJobInfo();
    EXPECT_EQ (job.jobId, "job-1");
    EXPECT_TRUE (job.queued);
    EXPECT_EQ (job.position, 1);
    EXPECT_EQ (job.totalInQueue, 0);
    EXPECT_EQ (job.estimatedWaitSeconds, 0);
    EXPECT_EQ (manager->sessionState().jobId, "job-1");
    EXPECT_FALSE (manager->isCalibrationDeferred());

    // Submitted once: without deferral the next one is a new calibration.
    EXPECT_EQ (submit(), "");
    EXPECT_EQ (standin.requestCount ("POST", createPath), 1u);
    job = manager->getJobInfo();
    EXPECT_EQ (job.jobId, "job-2");
    EXPECT_EQ (job.position, 2);
    EXPECT_EQ (job.totalInQueue, 3);
    EXPECT_EQ (job.estimatedWaitSeconds, 40);

    // With deferral it is a submit again (which the service's gate then refuses).
    standin.clearRequests();
    submit (true);
    EXPECT_EQ (standin.requestCount ("POST", submitPath), 1u);
}

TEST_F (MeasurementSubmissionTest, SuccessfulAnswersWithoutAJob)
{
    struct Case
    {
        const char* name;
        StandinAnswer answer;
        bool deferred;
        const char* queueError;
    };
    const Case cases[] = {
        { "empty body", StandinAnswer::json (200, ""), false, "" },
        { "deferred", StandinAnswer::json (200, R"({"measurement_saved": true, "calibration_deferred": true})"), true, "" },
        { "job not queued", StandinAnswer::json (201, R"({"measurement_saved": true, "job_error": "queue paused"})"), false,
          "queue paused" },
        // A job id that would leave its path segment is no job to follow.
        { "job id climbing out", StandinAnswer::json (200, R"({"measurement_saved": true, "job_id": "../../calibrations/7c4e91b2"})"),
          false, "" },
        { "job id with a slash", StandinAnswer::json (200, R"({"measurement_saved": true, "job_id": "job-1/calibration"})"), false, "" },
        { "job id with an escaped slash", StandinAnswer::json (200, R"({"measurement_saved": true, "job_id": "..%2F..%2Fcalibrations"})"),
          false, "" },
        { "job id of dots", StandinAnswer::json (200, R"({"measurement_saved": true, "job_id": ".."})"), false, "" },
    };
    for (const auto& c : cases)
    {
        bind();
        standin.script ("POST", submitPath, { c.answer });
        EXPECT_EQ (submit(), "") << c.name;
        EXPECT_EQ (manager->isCalibrationDeferred(), c.deferred) << c.name;
        EXPECT_EQ (manager->getJobQueueError(), c.queueError) << c.name;
        EXPECT_EQ (manager->getJobInfo().jobId, "") << c.name;
        manager->releaseLocalSession();
    }
}

TEST_F (MeasurementSubmissionTest, AnAnswerArrivingAfterTheUserMovedOnIsNotAppliedToTheNewMeasurement)
{
    bind();
    auto late = StandinAnswer::json (200, R"({"measurement_saved": true, "job_id": "job-of-m1", "queue_position": 2})");
    late.hang = true;
    standin.script ("POST", submitPath, { late });
    juce::String result = "unset";
    std::thread worker ([&] { result = manager->submitMeasurement (smallMeta(), false, false, false, false, false, false); });
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::seconds (60)));

    // While m1's submit is on its way, the user opens another measurement.
    manager->releaseLocalSession();
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m2").wasOk());
    standin.releaseHangs();
    worker.join();

    EXPECT_EQ (result, "");
    const auto session = manager->sessionState();
    EXPECT_EQ (session.measurementId, "m2");
    EXPECT_FALSE (session.submitted) << "m1's answer marked m2 as submitted";
    EXPECT_EQ (session.jobId, "");
    EXPECT_TRUE (anyLineHolds ("Submit answer for m1 arrived after the session moved to m2 - not applied to it"));
}

TEST_F (MeasurementSubmissionTest, RefusedAnswersGiveThePagesMessage)
{
    struct Case
    {
        const char* name;
        std::vector<StandinAnswer> answers;
        const char* message;
        std::size_t sends;
    };
    const Case cases[] = {
        { "409 calibration lock", { StandinAnswer::json (409, R"({"detail": {"code": "calib_lock_held"}})") },
          "Calibration in progress for this measurement. Please wait for it to finish before making changes.", 1 },
        { "401 with detail", { StandinAnswer::json (401, R"({"detail": "Token expired"})") }, "Token expired", 1 },
        { "401 without detail", { StandinAnswer::json (401, "") }, "Submit failed (HTTP 401)", 1 },
        { "429 plain", { StandinAnswer::json (429, "") }, "You've been rate limited. Please wait and try again later.", 1 },
        { "429 limit", { StandinAnswer::json (429, R"({"detail": "Daily limit reached for calibrations"})") },
          "Daily limit reached for calibrations", 1 },
        { "400 gate text to nothing", { StandinAnswer::json (400, R"({"detail": "Bad meta"})") }, "Bad meta", 1 },
    };
    for (const auto& c : cases)
    {
        bind();
        standin.script ("POST", submitPath, c.answers);
        EXPECT_EQ (submit(), c.message) << c.name;
        EXPECT_EQ (standin.requestCount ("POST", submitPath), c.sends) << c.name;
        manager->releaseLocalSession();
    }
}

// The service may have stored a submit it answered 503: it is sent once, never twice.
TEST_F (MeasurementSubmissionTest, ServiceUnavailableIsSentOnce)
{
    bind();
    std::atomic<int> arrivals { 0 };
    standin.handle ("POST", submitPath, [&] (const StandinRequest&) {
        ++arrivals;
        return StandinAnswer::json (503, R"({"detail": "Service unavailable"})");
    });
    EXPECT_EQ (submit(), "Service unavailable");
    EXPECT_EQ (arrivals.load(), 1);
}

TEST_F (MeasurementSubmissionTest, NoConnectionAndNoToken)
{
    bind();
    standin.script ("POST", submitPath, { StandinAnswer::json (200, "{}") });
    runOnMessageThread ([this] { service->signOut(); });
    EXPECT_EQ (submit(), "Failed to get auth token for submit");
    EXPECT_EQ (standin.requestCount ("POST", submitPath), 0u);

    signIn (account.accessToken());
    standin.stop();
    EXPECT_EQ (submit(), "Failed to connect to server for submit");
}

TEST_F (MeasurementSubmissionTest, StatusGateWithoutAJobWaitsProbesAgainAndCreatesOneCalibration)
{
    bind();
    submissions.setStored (true); // an earlier submit's answer was lost
    EXPECT_EQ (submit(), "");

    const auto sent = standin.requests();
    std::vector<std::string> order;
    for (const auto& r : sent)
        order.push_back (r.method + " " + r.path);
    EXPECT_EQ (order, (std::vector<std::string> { "POST " + submitPath, std::string ("GET ") + measurementPath,
                                                  std::string ("GET ") + measurementPath, "POST " + createPath }));
    EXPECT_EQ (manager->getJobInfo().jobId, "job-1");
    EXPECT_TRUE (manager->sessionState().submitted);
    EXPECT_TRUE (anyLineHolds ("server confirms measurement m1 is saved with no live job"));
}

TEST_F (MeasurementSubmissionTest, StatusGateWaitIsTheJobCommitWindow)
{
    bind();
    submissions.setStored (true);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> probes;
    standin.handle ("GET", measurementPath, [&] (const StandinRequest&) {
        const std::lock_guard<std::mutex> hold (mutex);
        probes.push_back (std::chrono::steady_clock::now());
        return StandinAnswer::json (200, R"({"upload_status": "Complete ", "active_job_id": null})");
    });
    EXPECT_EQ (submit(), "");
    ASSERT_EQ (probes.size(), 2u);
    EXPECT_GE (std::chrono::duration_cast<std::chrono::milliseconds> (probes[1] - probes[0]).count(), 2500);
}

TEST_F (MeasurementSubmissionTest, StatusGateOutcomes)
{
    struct Case
    {
        const char* name;
        bool submittedBefore;
        std::vector<std::string> probeJobs; // empty: the probe is answered 500
        const char* result;
        const char* jobAfter;
        std::size_t creates;
    };
    const Case cases[] = {
        { "job appears after the window", false, { "", "job-9" }, "", "job-9", 0 },
        { "live job on a fresh session", false, { "job-7" }, "", "job-7", 0 },
        { "probe fails", false, {}, "Measurement already submitted (status: complete). Use /create-calibration for a new calibration.", "", 0 },
        // A live job the wizard cannot follow is neither adopted nor doubled by a new one.
        { "live job id climbing out", false, { "../jobs/job-7" },
          "Measurement already submitted (status: complete). Use /create-calibration for a new calibration.", "", 0 },
    };
    for (const auto& c : cases)
    {
        bind();
        submissions.setStored (true);
        submissions.setProbeJobs (c.probeJobs);
        if (c.probeJobs.empty())
            standin.script ("GET", measurementPath, { StandinAnswer::json (500, R"({"detail": "db down"})") });
        EXPECT_EQ (submit(), c.result) << c.name;
        EXPECT_EQ (manager->getJobInfo().jobId, c.jobAfter) << c.name;
        EXPECT_EQ (standin.requestCount ("POST", createPath), c.creates) << c.name;
        manager->releaseLocalSession();
        submissions.serve (standin);
        submissions.setProbeJobs ({});
    }
    EXPECT_TRUE (anyLineHolds ("could not be asked for its state"));
}

TEST_F (MeasurementSubmissionTest, StatusGateOnAnAlreadySubmittedMeasurementWithALiveJobIsTheCalibrationBarrier)
{
    // Bound while the service reports it stored: this session knows it as submitted, so
    // a deferred save goes to submit, meets the gate and finds a live job.
    submissions.setStored (true, "job-3");
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    standin.clearRequests();
    EXPECT_EQ (submit (true),
               "Calibration in progress for this measurement. Please wait for it to finish before making changes.");
    EXPECT_EQ (standin.requestCount ("POST", createPath), 0u);
    EXPECT_TRUE (anyLineHolds ("this request's edits were NOT persisted"));
}

TEST_F (MeasurementSubmissionTest, GateAnswerToACreateCalibrationIsAPlainError)
{
    bind();
    standin.script ("POST", createPath, { StandinAnswer::json (400, R"j({"detail": "Already queued (status: complete)"})j") });
    EXPECT_EQ (submit (false, true), "Already queued (status: complete)");
    standin.script ("POST", createPath, { StandinAnswer::json (400, "(status: complete)") });
    EXPECT_EQ (submit (false, true), "Submit failed (HTTP 400)");
    EXPECT_EQ (standin.requestCount ("GET", measurementPath), 0u);
}

TEST_F (MeasurementSubmissionTest, DestroyingTheManagerEndsTheJobCommitWait)
{
    bind();
    submissions.setStored (true);
    juce::String result = "not returned";
    std::thread worker ([&] { result = manager->submitMeasurement (smallMeta(), false, false, false, false, false, false); });
    ASSERT_TRUE (waitUntil ([this] { return standin.requestCount ("GET", measurementPath) >= 1; }));
    destroy(); // waits for the submission to leave
    worker.join();
    EXPECT_NE (result, "not returned");
    EXPECT_EQ (standin.requestCount ("POST", createPath), 0u);
}
} // namespace
