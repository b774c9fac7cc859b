// The processing page's Cancel and Retry, and a calibration from a stored measurement,
// from the native side with the real upload manager against the stand-in service: the
// job deletes, the kept measurement and its resubmit, and the create-calibration request
// with the answers the page is shown.

#include "job_service_fixture.h"

#include "common/network/offline_capture_mode.h"
#include "support/standin_library.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/upload/session_upload.h"

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

const juce::String sessionExpired = juce::String::fromUTF8 ("Session expired \xe2\x80\x94 please log in again");
const std::string createCalPath = std::string (JobServiceTest::measurementPath) + "/create-calibration";

// Adds to the shared job fixture a way to copy the monitoring state off the message thread, a way
// to pretend a job is being followed, and readers for events and create-calibration bodies.
class CalibrationJobsTest : public JobServiceTest
{
public:
    std::vector<juce::var> events (const char* name) const { return wizard->events (name); }
    // Prints on one line with properties in the order they were added, so comparing this text
    // checks the keys, their values and their order together.
    static juce::String json (const juce::var& value) { return juce::JSON::toString (value, true); }

    struct Monitoring
    {
        juce::String trackedJobId;
        // Following a submit raises jobGeneration and stores the new number as
        // latestSubmitGeneration. A cancel marks that number as cancelled and raises jobGeneration
        // again. Starting from 0, followJob makes both 1, and a cancel then leaves jobGeneration
        // at 2 and cancelledSubmitGeneration at 1.
        juce::int64 jobGeneration = 0, latestSubmitGeneration = 0, cancelledSubmitGeneration = 0;
    };
    // Copies the fields on the message thread, so a test can hold a before and an after and
    // compare them while the controller goes on working.
    Monitoring monitoring()
    {
        Monitoring m;
        runOnMessageThread ([&] {
            const auto& n = jobMonitoring();
            m = { n.trackedJobId, n.jobGeneration, n.latestSubmitGeneration, n.cancelledSubmitGeneration };
        });
        return m;
    }

    /** The page follows job J1 of the submit it made last. */
    void followJob (const juce::String& jobId = "J1")
    {
        runOnMessageThread ([&] {
            auto& n = jobMonitoring();
            n.trackedJobId = jobId;
            // The increment comes first, so both fields end up equal, as they are when the newest
            // submit is the one being followed.
            n.latestSubmitGeneration = ++n.jobGeneration;
        });
    }

    // Parses the body of the create request at this index since requests were last cleared. at()
    // throws when fewer were sent, so a missing request fails the test instead of reading past the
    // list.
    juce::var createBody (std::size_t index) const
    {
        return juce::JSON::parse (juce::String (standin.requests ("POST", createCalPath).at (index).body));
    }

    StandinLibrary library { standin };
};

TEST_F (CalibrationJobsTest, CancellingACreatedJobDeletesItOnTheService)
{
    library.addJob ("J");
    followJob ("J");
    const auto before = monitoring();
    wizard->call ("cancelCalibrationJob", { "J" });
    // Read before waiting for any event: monitoring ends with the call itself and does not depend
    // on what the service answers to the delete.
    const auto after = monitoring();
    EXPECT_EQ (after.trackedJobId, "");
    EXPECT_EQ (after.jobGeneration, before.jobGeneration + 1);
    EXPECT_EQ (after.cancelledSubmitGeneration, before.jobGeneration); // the followed submit is marked
    ASSERT_TRUE (waitUntil ([&] { return ! events ("onJobCancelled").empty(); }, 60000));
    EXPECT_EQ (events ("onJobCancelled")[0].toString(), "J");
    EXPECT_EQ (library.cancelledJobs(), std::vector<std::string> { "J" });
    EXPECT_EQ (standin.requests ("DELETE", "/api/jobs/J")[0].header ("Authorization"), "Bearer " + account.accessToken());

    // Gone already: the service's 404 is reported.
    wizard->call ("cancelCalibrationJob", { "J" });
    ASSERT_TRUE (waitUntil ([&] { return ! events ("onJobCancelFailed").empty(); }, 60000));
    // The literal uses the delimiter x because its text contains a closing bracket followed by a
    // quote, which would end a plain raw string early.
    EXPECT_EQ (json (events ("onJobCancelFailed")[0]), R"x({"jobId": "J", "error": "Failed to cancel job on server (HTTP 404)"})x");

    // No id, or one that would leave the jobs' address: monitoring ends, nothing is sent.
    standin.clearRequests();
    wizard->clearScripts();
    const auto generation = monitoring().jobGeneration;
    wizard->call ("cancelCalibrationJob", { "" });
    wizard->call ("cancelCalibrationJob");
    // Each of the two calls without an id raises the generation once, so a generation of 5 would
    // become 7.
    EXPECT_EQ (monitoring().jobGeneration, generation + 2);
    EXPECT_TRUE (wizard->scripts().isEmpty());
    // Joined to /api/jobs/ this id would resolve to /api/measurements/m1 and turn a job delete
    // into a measurement delete. The refusal is reported within the call, so the next check needs
    // no wait.
    wizard->call ("cancelCalibrationJob", { "J/../../measurements/m1" });
    EXPECT_EQ (events ("onJobCancelFailed").size(), 1u);
    EXPECT_EQ (standin.requestCount(), 0u);

    // No answer at all (the service gone): said in words, with no status to name.
    standin.stop();
    wizard->call ("cancelCalibrationJob", { "J" });
    ASSERT_TRUE (waitUntil ([&] { return events ("onJobCancelFailed").size() == 2u; }, 60000));
    EXPECT_EQ (json (events ("onJobCancelFailed")[1]),
               R"x({"jobId": "J", "error": "Could not reach the service, so the job was not cancelled. Check your internet connection, then try again."})x");
}

TEST_F (CalibrationJobsTest, GoingBackDeletesTheJobThenReopensTheKeptMeasurementForTheResubmit)
{
    haveRecordings();
    bind();
    const auto reopenPath = std::string (measurementPath) + "/reopen-for-resume";
    runOnMessageThread ([&] { ControllerProbe::submitAndConnectWebSocket (*wizard->controller); });
    ASSERT_TRUE (waitUntil ([&] { return ! sockets().empty(); }, 90000));
    EXPECT_EQ (monitoring().trackedJobId, "job-1");
    ASSERT_TRUE (wizard->realUploads->sessionState().submitted);

    // A resume's adopting worker still out: with a job the measurement is kept all the
    // same, and the flag ends with the cancel.
    runOnMessageThread ([&] { uploadOffer().offerRetryArmed = true; });
    // Drops the requests of the submit, so the list read further down holds just what the cancel
    // sent.
    standin.clearRequests();
    wizard->clearScripts();
    wizard->call ("cancelProcessing");
    EXPECT_EQ (wizard->events ("disconnectJobWebSocket").size(), 1u);
    EXPECT_EQ (monitoring().trackedJobId, "");
    juce::String kept;
    // Both start as the opposite of what is expected, so the checks cannot pass unless the values
    // were really read.
    bool submitAfterUploads = true, adopting = true;
    runOnMessageThread ([&] {
        kept = job().keptMeasurementId;
        submitAfterUploads = job().submitAfterUploads;
        adopting = uploadOffer().offerRetryArmed;
    });
    EXPECT_EQ (kept, "m1");
    EXPECT_FALSE (submitAfterUploads);
    EXPECT_FALSE (adopting);
    // The checks that follow read the request list and the log without another wait, so they rely
    // on the reopen being finished by the time this event is recorded.
    ASSERT_TRUE (waitUntil ([&] { return ! events ("onJobCancelled").empty(); }, 60000));
    EXPECT_EQ (events ("onJobCancelled")[0].toString(), "job-1");
    EXPECT_EQ (wizard->realUploads->getMeasurementId(), "m1");

    // The delete, then the reopen: the service refuses to reopen while the job runs.
    const auto sent = standin.requests();
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[0].method + " " + sent[0].path, "DELETE /api/jobs/job-1");
    EXPECT_EQ (sent[1].method + " " + sent[1].path, "POST " + reopenPath);
    // The body is parsed and printed again before it is compared, so spacing in the request does
    // not matter but the set of keys does.
    EXPECT_EQ (json (juce::JSON::parse (juce::String (sent[1].body))), R"({"wizard_version": "1.0.0341"})");
    EXPECT_EQ (sent[1].header ("Content-Type"), "application/json");
    for (const auto& request : sent)
        EXPECT_EQ (request.header ("Authorization"), "Bearer " + account.accessToken()) << request.path;
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: reopen-for-resume after cancel for m1 -> HTTP 200"), 1);
    EXPECT_EQ (submissions.cancelledJobs(), std::vector<std::string> { "job-1" });
    EXPECT_TRUE (submissions.isReopened());

    // Retry: the service takes the kept measurement again and the page follows its new job.
    wizard->clearScripts();
    wizard->call ("retryCalibration");
    // The first job's socket event was cleared before the retry, so a socket seen here belongs to
    // the new job.
    ASSERT_TRUE (waitUntil ([&] { return ! sockets().empty(); }, 90000));
    EXPECT_EQ (sockets()[0]["jobId"].toString(), "job-2");
    EXPECT_EQ (monitoring().trackedJobId, "job-2");
    EXPECT_EQ (submissions.activeJob(), "job-2");
    for (const auto& update : jobUpdates())
        EXPECT_NE (update["status"].toString(), "error") << json (update);
}

TEST_F (CalibrationJobsTest, GoingBackWithoutAJobKeepsTheMeasurementAndSendsNothing)
{
    // A measurement is bound but never submitted, so there is no job to delete. The page is still
    // told to disconnect its socket.
    bind();
    wizard->call ("cancelProcessing");
    EXPECT_EQ (wizard->events ("disconnectJobWebSocket").size(), 1u);
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: No job to cancel, keeping measurement m1 for potential resubmit"), 1);
    EXPECT_EQ (standin.requestCount(), 0u);

    // A resumed upload that got no job is released instead, to be resumed again.
    runOnMessageThread ([&] { uploadOffer().offerResumeArmed = true; });
    wizard->clearScripts();
    wizard->call ("cancelProcessing");
    // Releasing a resumed upload takes another path than keeping a measurement: the page gets no
    // disconnect event, and the manager lets go of the measurement locally without a request.
    EXPECT_TRUE (wizard->events ("disconnectJobWebSocket").empty());
    bool armed = true;
    runOnMessageThread ([&] { armed = uploadOffer().offerResumeArmed; });
    EXPECT_FALSE (armed);
    EXPECT_FALSE (wizard->realUploads->hasActiveMeasurement());
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST_F (CalibrationJobsTest, RetryResubmitsTheKeptMeasurement)
{
    // Nothing to resubmit: an error, and monitoring still ends.
    followJob();
    const auto before = monitoring();
    wizard->call ("retryCalibration");
    // The refusal is raised inside the call, so its one update is already there and no wait is
    // needed.
    ASSERT_EQ (jobUpdates().size(), 1u);
    // The dash takes several bytes in UTF-8, so the text goes through fromUTF8; JUCE's plain char
    // constructor expects ASCII.
    EXPECT_EQ (json (jobUpdates()[0]),
               juce::String::fromUTF8 (R"({"status": "error", "error": "No measurement to resubmit — please retry from the beginning"})"));
    EXPECT_EQ (monitoring().trackedJobId, "");
    EXPECT_EQ (monitoring().jobGeneration, before.jobGeneration + 1);

    haveRecordings();
    bind();
    // The first and third arguments are the ones set. The submit body below shows them as
    // use_dev_worker and dev_allow_insufficient_positions.
    wizard->call ("setDevOverrides", { true, false, true, false });
    wizard->clearScripts();
    wizard->call ("retryCalibration");
    ASSERT_TRUE (waitUntil ([&] { return ! sockets().empty(); }, 90000));
    EXPECT_EQ (sockets()[0]["jobId"].toString(), "job-1");
    EXPECT_EQ (monitoring().trackedJobId, "job-1");
    // A current resubmit with a job only hands the socket over (the queue position the
    // upload manager reports is its own).
    for (const auto& update : jobUpdates())
        EXPECT_EQ (update["status"].toString(), "queued") << json (update);
    const auto body = juce::JSON::parse (juce::String (standin.requests ("POST", std::string (measurementPath) + "/submit")[0].body));
    EXPECT_TRUE (static_cast<bool> (body["use_dev_worker"]));
    EXPECT_TRUE (static_cast<bool> (body["dev_allow_insufficient_positions"]));
    EXPECT_FALSE (body.hasProperty ("defer_calibration"));
    // The worker flag is used up by one submit and falls back to false, while the permission for
    // too few positions stays on. Each variable starts as the opposite of its expected value.
    bool devWorker = true, allowInsufficient = false;
    runOnMessageThread ([&] {
        devWorker = job().useDevWorker;
        allowInsufficient = job().allowInsufficientPositions;
    });
    EXPECT_FALSE (devWorker);
    EXPECT_TRUE (allowInsufficient);
}

TEST_F (CalibrationJobsTest, AResubmitWithoutAJobSaysWhetherTheServiceConfirmedTheSave)
{
    haveRecordings();
    bind();
    const auto submitPath = std::string (measurementPath) + "/submit";
    struct Case
    {
        const char* name;
        const char* answer;
        const char* update; // the one onJobUpdate
    };
    // In this order: once the service confirmed the save, the measurement stays saved.
    const Case cases[] = {
        { "a 2xx that does not confirm the save", "{}", R"({"status": "queue_failed", "measurementSaved": false})" },
        { "saved, no job", R"({"measurement_saved": true, "job_error": "Queue paused"})",
          R"({"status": "queue_failed", "measurementSaved": true, "error": "Queue paused"})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        standin.script ("POST", submitPath, { StandinAnswer::json (200, c.answer) });
        wizard->clearScripts();
        wizard->call ("retryCalibration");
        ASSERT_TRUE (waitUntil ([&] { return ! jobUpdates().empty(); }, 90000));
        EXPECT_EQ (json (jobUpdates()[0]), c.update);
        EXPECT_TRUE (sockets().empty());
    }
}

TEST_F (CalibrationJobsTest, CreateCalibrationAnswersAndTheirTexts)
{
    struct Case
    {
        const char* name;
        StandinAnswer answer;
        // A null pointer stands for the session-expired text, which is a juce::String and so
        // cannot be held in this field.
        const char* error;   // the onJobUpdate error
        bool authRequired;
    };
    // The service's detail wins where there is one and is trimmed, so " Job queue full (12
    // waiting) " loses its outer spaces. Without a detail, 429 has its own sentence and 500 and
    // 503 name their status. The lock code is translated into a sentence rather than shown as it
    // came.
    const Case cases[] = {
        { "500 without a body", StandinAnswer::text (500, ""), "Failed to create calibration (HTTP 500)", false },
        { "503, sent once", StandinAnswer::text (503, ""), "Failed to create calibration (HTTP 503)", false },
        { "429 with a full queue", StandinAnswer::json (429, R"x({"detail": " Job queue full (12 waiting) "})x"),
          "Job queue full (12 waiting)", false },
        { "429 without a body", StandinAnswer::text (429, ""), "You've been rate limited. Please wait and try again later.", false },
        { "409 lock", StandinAnswer::json (409, R"({"detail": "calib_lock_held"})"),
          "Calibration in progress for this measurement. Please wait for it to finish before making changes.", false },
        { "422 detail", StandinAnswer::json (422, R"({"detail": "Not enough positions"})"), "Not enough positions", false },
        { "401", StandinAnswer::json (401, "{}"), nullptr, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        standin.script ("POST", createCalPath, { c.answer });
        standin.clearRequests();
        wizard->clearScripts();
        wizard->call ("createCalibration", { "m1" });
        ASSERT_TRUE (waitUntil ([&] { return ! jobUpdates().empty(); }, 60000));
        const auto update = jobUpdates()[0];
        EXPECT_EQ (update["status"].toString(), "error");
        EXPECT_EQ (update["error"].toString(), c.error != nullptr ? juce::String (c.error) : sessionExpired);
        EXPECT_EQ (update.hasProperty ("authRequired"), c.authRequired);
        // Requests are cleared for each case, so a count of one proves that even the 503 and 429
        // answers are not retried automatically.
        EXPECT_EQ (standin.requestCount ("POST", createCalPath), 1u);
        EXPECT_TRUE (events ("onCreateCalJobCreated").empty());
    }
}

TEST_F (CalibrationJobsTest, ACreatedJobIsFollowedAndItsRequestCarriesTheGroupsAndOneShotFlags)
{
    submissions.setStored (true);
    wizard->call ("setCalibrationName", { "Evening" });
    wizard->call ("setDevOverrides", { true, true, true, true });
    wizard->call ("createCalibration", { "m1" });
    ASSERT_TRUE (waitUntil ([&] { return ! sockets().empty(); }, 60000));
    // Waiting for the socket is enough: it is the last step of following a job, so the created and
    // resubmit events are already recorded.
    EXPECT_EQ (json (events ("onCreateCalJobCreated")[0]), R"({"job_id": "job-1"})");
    EXPECT_EQ (events ("onResubmitStarted").size(), 1u);
    EXPECT_EQ (sockets()[0]["jobId"].toString(), "job-1");
    EXPECT_EQ (monitoring().trackedJobId, "job-1");
    EXPECT_TRUE (jobUpdates().empty());

    const auto first = createBody (0);
    const auto meta = first["meta"];
    // This is a reference into the object meta holds, so meta has to stay in scope while keys is
    // used.
    const auto& keys = meta.getDynamicObject()->getProperties();
    // The name comes first and five further entries follow it, at indices 1 to 5. The assertion
    // also stops the test before the lookups by index could run past the end.
    ASSERT_EQ (keys.size(), 6);
    EXPECT_EQ (meta["calibration_name"].toString(), "Evening");
    EXPECT_EQ (keys.getName (1).toString(), "speaker_groups");
    EXPECT_EQ (keys.getName (5).toString(), "use_thx_crossovers");
    for (const auto* flag : { "use_dev_worker", "use_dev_config", "use_alt_config", "dev_allow_insufficient_positions" })
        EXPECT_TRUE (static_cast<bool> (first[flag])) << flag;
    const auto asked = standin.requests ("POST", createCalPath)[0];
    EXPECT_EQ (asked.header ("Content-Type"), "application/json");
    EXPECT_EQ (asked.header ("Authorization"), "Bearer " + account.accessToken());
    EXPECT_FALSE (asked.hasHeader ("X-Velko-Client"));

    // The next call carries only the flag that stays, and no name once it was cleared.
    wizard->call ("setCalibrationName", { "" });
    wizard->call ("createCalibration", { "m1" });
    // The events were not cleared, so the second job's socket makes the count two, and its request
    // body is at index 1.
    ASSERT_TRUE (waitUntil ([&] { return sockets().size() == 2; }, 60000));
    const auto second = createBody (1);
    EXPECT_FALSE (second.hasProperty ("use_dev_worker"));
    EXPECT_FALSE (second.hasProperty ("use_dev_config"));
    EXPECT_FALSE (second.hasProperty ("use_alt_config"));
    EXPECT_TRUE (static_cast<bool> (second["dev_allow_insufficient_positions"]));
    EXPECT_FALSE (second["meta"].hasProperty ("calibration_name"));

}

TEST_F (CalibrationJobsTest, ACreateAnsweredWithoutAJobIsAQueueFailureNotAJob)
{
    submissions.setStored (true);
    struct Case
    {
        const char* name;
        StandinAnswer answer;
        const char* update; // the one onJobUpdate
    };
    const char* const noJob = R"({"status": "queue_failed", "measurementSaved": true})";
    // None of these 2xx answers names a job, not even the one cut off in the middle of its JSON.
    // Unlike the resubmit, an empty object still gives measurementSaved true, because a create
    // starts from a measurement that is already stored. The queue's reason is trimmed before the
    // page gets it.
    const Case cases[] = {
        { "an object without a job", StandinAnswer::json (200, R"({"queued": false})"), noJob },
        { "an empty object", StandinAnswer::json (200, "{}"), noJob },
        { "half an object", StandinAnswer::json (200, R"({"measurement_saved": t)"), noJob },
        { "an empty body", StandinAnswer::text (200, ""), noJob },
        { "a 201 with the queue's reason", StandinAnswer::json (201, R"({"job_error": " Queue paused "})"),
          R"({"status": "queue_failed", "measurementSaved": true, "error": "Queue paused"})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        standin.script ("POST", createCalPath, { c.answer });
        standin.clearRequests();
        wizard->clearScripts();
        wizard->call ("createCalibration", { "m1" });
        ASSERT_TRUE (waitUntil ([&] { return ! jobUpdates().empty(); }, 60000));
        EXPECT_EQ (json (jobUpdates()[0]), c.update);
        EXPECT_EQ (jobUpdates().size(), 1u);
        // Nothing says a job was created, nothing is followed, and the request went once.
        EXPECT_TRUE (events ("onCreateCalJobCreated").empty());
        EXPECT_TRUE (events ("onResubmitStarted").empty());
        EXPECT_TRUE (sockets().empty());
        EXPECT_EQ (monitoring().trackedJobId, "");
        EXPECT_EQ (standin.requestCount ("POST", createCalPath), 1u);
    }
}

TEST_F (CalibrationJobsTest, OfTwoQuickCreatesTheFirstCallsJobIsCancelled)
{
    submissions.setStored (true);
    // Both calls run in one message-thread block, so nothing else on that thread, such as handling
    // the first answer, can come between them. The first call is therefore already outdated when
    // its answer is handled.
    runOnMessageThread ([&] {
        wizard->native ("createCalibration") ({ "m1" }, [] (juce::var) {});
        wizard->native ("createCalibration") ({ "m1" }, [] (juce::var) {});
    });
    // The two outcomes can arrive in either order, so the wait needs both: a socket for the
    // followed job and one cancelled job on the service.
    ASSERT_TRUE (waitUntil ([&] { return ! sockets().empty() && submissions.cancelledJobs().size() == 1; }, 60000));
    ASSERT_TRUE (waitUntil ([&] { return ! events ("onJobCancelled").empty(); }, 60000));
    // Whichever request the service took first, the page follows the second call's job.
    const auto followed = sockets()[0]["jobId"].toString().toStdString();
    const auto cancelled = submissions.cancelledJobs()[0];
    EXPECT_NE (followed, cancelled);
    EXPECT_EQ (sockets().size(), 1u);
    // The overtaken call's job is created on the service but never announced to the page; it shows
    // up there only as cancelled.
    EXPECT_EQ (events ("onCreateCalJobCreated").size(), 1u);
    EXPECT_EQ (monitoring().trackedJobId.toStdString(), followed);
}

TEST_F (CalibrationJobsTest, CreateCalibrationRefusalsSendNothing)
{
    // Following a job first gives the refusal something to end, so the empty tracked id below
    // shows that monitoring stops even when nothing is sent.
    followJob();
    wizard->call ("createCalibration", { "" });
    ASSERT_EQ (jobUpdates().size(), 1u);
    EXPECT_EQ (json (jobUpdates()[0]), R"({"status": "error", "error": "No measurement selected"})");
    EXPECT_EQ (monitoring().trackedJobId, "");

    // Placed in the request path, this id would lead away from the measurement to a job, so it is
    // refused like an empty one. The events are not cleared in this test, so the expected count
    // grows by one with each refusal.
    wizard->call ("createCalibration", { "m1/../../jobs/J1" });
    EXPECT_EQ (jobUpdates().size(), 2u);

    Wizard::offlineCaptureMode.store (true);
    wizard->call ("createCalibration", { "m1" });
    // The flag is shared beyond this fixture. It is put back before the assertions, since a
    // failing ASSERT returns at once and would leave later tests in offline mode.
    Wizard::offlineCaptureMode.store (false);
    ASSERT_EQ (jobUpdates().size(), 3u);
    EXPECT_TRUE (jobUpdates()[2]["error"].toString().startsWith ("This machine is in offline capture mode."));

    runOnMessageThread ([&] { wizard->service->signOut(); });
    wizard->call ("createCalibration", { "m1" });
    ASSERT_EQ (jobUpdates().size(), 4u);
    EXPECT_EQ (jobUpdates()[3]["error"].toString(), sessionExpired);
    EXPECT_TRUE (static_cast<bool> (jobUpdates()[3]["authRequired"]));
    // Requests were never cleared here, so this one count covers the four refusals together.
    EXPECT_EQ (standin.requestCount ("POST", createCalPath), 0u);
}
} // namespace
