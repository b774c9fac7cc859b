// Following a calibration job from the native side: the status resync the page asks for
// when its job socket failed, against the stand-in's job status; the socket parameters
// and job errors handed to the page; and the cancel on the service of a job that was
// answered after the user's Cancel.

#include "job_service_fixture.h"
#include "wizard/calibration_jobs/job_monitor.h"

#include <cmath>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

const juce::String sessionExpired = juce::String::fromUTF8 ("Session expired \xe2\x80\x94 please log in again");

class JobMonitoringHooksTest : public JobServiceTest
{
public:
    /** Follows job J1 and asks the native side to resync it; its answer. */
    juce::var resync (const juce::String& followed = "J1")
    {
        // The id belongs to the message thread and is written there. An empty one means that no
        // job is followed.
        runOnMessageThread ([&] { jobMonitoring().trackedJobId = followed; });
        return answerOf ("resyncJobStatus", {}, 90000);
    }

    // Folds the three fields into one string, such as "ok no retry completed", so a table row can
    // state them together. A missing "ok" or "retry" reads as false.
    static juce::String resultText (const juce::var& result)
    {
        return juce::String (static_cast<bool> (result["ok"]) ? "ok" : "not ok") + " "
               + (static_cast<bool> (result["retry"]) ? "retry" : "no retry") + " " + result["reason"].toString();
    }
};

TEST_F (JobMonitoringHooksTest, ResyncAnswersEveryRowOfTheStatusTables)
{
    struct Case
    {
        const char* name;
        StandinAnswer answer;
        const char* result;  // "ok retry reason" as resultText writes it
        const char* event;   // status of the one onJobUpdate, or nullptr for none
        const char* error;   // its "error" (error events)
        double progress;     // its "progress" (processing), else -1
        bool socket;         // the socket parameters handed over again
    };
    // The first rows are answers that say nothing about the job: a 503 or an unreadable body may
    // be tried again, a 409 may not, and the page gets no event. A 404, a 401 or an ended job
    // closes the matter with one event. The remaining rows are live jobs, for which the socket is
    // handed over again. Status words are matched without regard to blanks and capitals, and
    // anything but a number counts as progress 0.
    const Case cases[] = {
        { "503", StandinAnswer::json (503, "{}"), "not ok retry server_error", nullptr, nullptr, -1, false },
        { "409", StandinAnswer::json (409, "{}"), "not ok no retry http_error", nullptr, nullptr, -1, false },
        { "array body", StandinAnswer::json (200, "[1, 2]"), "not ok retry parse_error", nullptr, nullptr, -1, false },
        { "text body", StandinAnswer::text (200, "fine"), "not ok retry parse_error", nullptr, nullptr, -1, false },
        { "404", StandinAnswer::json (404, R"({"detail": "gone"})"), "not ok no retry gone", "error",
          "This calibration is no longer available. Please start a new one.", -1, false },
        { "401", StandinAnswer::json (401, "{}"), "not ok no retry auth", "error", nullptr, -1, false },
        { "completed with blanks and capitals", StandinAnswer::jobStatus (" Completed ", "1"), "ok no retry completed",
          "completed", nullptr, -1, false },
        { "complete", StandinAnswer::jobStatus ("complete", "1"), "ok no retry completed", "completed", nullptr, -1, false },
        { "failed with a message", StandinAnswer::jobStatus ("failed", "0", "bad mic"), "ok no retry failed", "error",
          "bad mic", -1, false },
        { "error without a message", StandinAnswer::jobStatus ("error", "0"), "ok no retry failed", "error",
          "Processing failed.", -1, false },
        { "canceled", StandinAnswer::jobStatus ("canceled", "0"), "ok no retry cancelled", "error",
          "Calibration was cancelled.", -1, false },
        { "expired", StandinAnswer::jobStatus ("expired", "0"), "ok no retry expired", "error",
          "This calibration expired. Please start a new one.", -1, false },
        { "processing below 0", StandinAnswer::jobStatus ("processing", "-0.5"), "ok no retry live", "processing", nullptr, 0.0, true },
        { "cancelling above 1", StandinAnswer::jobStatus ("cancelling", "1.7"), "ok no retry live", "processing", nullptr, 1.0, true },
        { "progress as text", StandinAnswer::jobStatus ("processing", "\"0.5\""), "ok no retry live", "processing", nullptr, 0.0, true },
        { "progress as boolean", StandinAnswer::jobStatus ("processing", "true"), "ok no retry live", "processing", nullptr, 0.0, true },
        { "processing halfway", StandinAnswer::jobStatus ("processing", "0.25"), "ok no retry live", "processing", nullptr, 0.25, true },
        { "pending", StandinAnswer::jobStatus ("pending", "0"), "ok no retry live", "queued", nullptr, -1, true },
        { "no status", StandinAnswer::json (200, "{}"), "ok no retry live", "queued", nullptr, -1, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        standin.script ("GET", "/api/jobs/J1", { c.answer });
        // Events are counted per case, so those of the previous row must be gone.
        wizard->clearScripts();
        EXPECT_EQ (resultText (resync()), c.result);

        const auto updates = jobUpdates();
        ASSERT_EQ (updates.size(), c.event != nullptr ? 1u : 0u);
        if (c.event != nullptr)
        {
            const auto& update = updates.front();
            EXPECT_EQ (update["status"].toString(), c.event);
            // A null error in an error row stands for the session text; only the 401 row uses it.
            if (juce::String (c.event) == "error")
                EXPECT_EQ (update["error"].toString(), c.error != nullptr ? juce::String (c.error) : sessionExpired);
            if (juce::String (c.event) == "completed")
                EXPECT_EQ (update["job_id"].toString(), "J1");
            // A queued update carries its status and nothing else, so no progress is sent for a
            // job that has not started.
            if (juce::String (c.event) == "queued")
                EXPECT_EQ (update.getDynamicObject()->getProperties().size(), 1);
            // Progress is held between 0 and 1: -0.5 arrives as 0.0 and 1.7 as 1.0. Since 0.0 is a
            // value to check, -1 marks the rows without one.
            if (c.progress >= 0)
                EXPECT_DOUBLE_EQ (static_cast<double> (update["progress"]), c.progress);
            // The property is absent from the other updates, not merely false.
            EXPECT_EQ (update.hasProperty ("authRequired"), juce::String (c.name) == "401");
        }
        const auto handedOver = sockets();
        ASSERT_EQ (handedOver.size(), c.socket ? 1u : 0u);
        // The page can connect with these three values alone, the token being the account's
        // current one.
        if (c.socket)
        {
            EXPECT_EQ (handedOver[0]["wsUrl"].toString(), "ws://127.0.0.1:" + juce::String (standin.port()) + "/api/jobs/ws/J1");
            EXPECT_EQ (handedOver[0]["jobId"].toString(), "J1");
            EXPECT_EQ (handedOver[0]["token"].toString(), juce::String (account.accessToken()));
        }
    }
    // The request itself: the job's address with the bearer token, and no client header.
    const auto asked = standin.requests ("GET", "/api/jobs/J1");
    // The last request stands for all of them; the check for an empty list comes first because
    // back() needs an element.
    ASSERT_FALSE (asked.empty());
    EXPECT_EQ (asked.back().header ("Authorization"), "Bearer " + account.accessToken());
    EXPECT_FALSE (asked.back().hasHeader ("X-Velko-Client"));
}

TEST_F (JobMonitoringHooksTest, ResyncWithoutAJobOrForAnotherJobTellsThePageNothing)
{
    // The service would report a finished job, so silence towards the page comes from the id
    // checks and not from the answer.
    standin.script ("GET", "/api/jobs/J1", { StandinAnswer::jobStatus ("completed", "1") });
    standin.clearRequests();
    EXPECT_EQ (resultText (resync ("")), "not ok no retry no_job");
    EXPECT_EQ (standin.requestCount(), 0u);

    // The user moved on to another job while the service was asked about J1.
    auto answer = std::make_shared<std::optional<juce::var>>();
    // The reply writes into a shared holder, which stays alive for as long as the callback does,
    // even if the test gives up waiting. The id changes within the same block as the call, so the
    // request goes out for J1 but the reply is bound to find J2.
    runOnMessageThread ([&] {
        jobMonitoring().trackedJobId = "J1";
        wizard->native ("resyncJobStatus") ({}, [answer] (juce::var reply) { *answer = reply; });
        jobMonitoring().trackedJobId = "J2";
    });
    ASSERT_TRUE (waitUntil ([&] {
        bool done = false;
        runOnMessageThread ([&] { done = answer->has_value(); });
        return done;
    }, 60000));
    EXPECT_EQ (resultText (**answer), "not ok no retry stale");
    // The service was asked once and answered "completed"; the answer is dropped only on its
    // return.
    EXPECT_EQ (standin.requestCount ("GET", "/api/jobs/J1"), 1u);
    EXPECT_TRUE (jobUpdates().empty());
    EXPECT_TRUE (sockets().empty());
}

TEST_F (JobMonitoringHooksTest, ResyncWithoutATokenRetriesWhileSignedInAndAsksForASignInOtherwise)
{
    // Signed in with an expired token that the service will not renew just now.
    standin.script ("POST", StandinAccount::refreshPath, { StandinAnswer::json (500, "{}") });
    signIn (-60);
    // A renewal that fails with a 500 is treated as passing: the user stays signed in, the page is
    // told nothing and may retry. No status request goes out without a usable token.
    EXPECT_EQ (resultText (resync()), "not ok retry token_unavailable");
    EXPECT_TRUE (jobUpdates().empty());
    EXPECT_EQ (standin.requestCount ("GET", "/api/jobs/J1"), 0u);

    // With the user signed out there is no token to renew, so the same call now ends in "auth" and
    // sets the controller waiting for a sign-in.
    runOnMessageThread ([&] { wizard->service->signOut(); });
    EXPECT_EQ (resultText (resync()), "not ok no retry auth");
    const auto updates = jobUpdates();
    // The one update comes from the second resync, as the first sent none.
    ASSERT_EQ (updates.size(), 1u);
    EXPECT_EQ (updates[0]["error"].toString(), sessionExpired);
    EXPECT_TRUE (static_cast<bool> (updates[0]["authRequired"]));
    bool waiting = false;
    runOnMessageThread ([&] { waiting = wizard->controller->isAwaitingSignIn(); });
    EXPECT_TRUE (waiting);
}

TEST_F (JobMonitoringHooksTest, AJobStatusSlowerThanItsTimeOutIsOfflineAfterTheClientsRetries)
{
    auto slow = StandinAnswer::jobStatus ("completed", "1");
    // The scripted answer says "completed", but it is held back for 8000 ms, longer than the
    // client waits, so it must not reach the page as an update.
    slow.delayMs = 8000;
    standin.script ("GET", "/api/jobs/J1", { slow });
    EXPECT_EQ (resultText (resync()), "not ok retry offline");
    // At least two requests show that the client tried again by itself. The exact number is left
    // open.
    EXPECT_GE (standin.requestCount ("GET", "/api/jobs/J1"), 2u);
    EXPECT_TRUE (jobUpdates().empty());
}

TEST_F (JobMonitoringHooksTest, SocketAddressFollowsTheServicesScheme)
{
    // http: the stand-in's own address.
    runOnMessageThread ([&] { ControllerProbe::pushJobWebSocketParams (*wizard->controller, "job-7", "tok"); });
    ASSERT_EQ (sockets().size(), 1u);
    EXPECT_EQ (juce::JSON::toString (sockets()[0], true),
               "{\"wsUrl\": \"ws://127.0.0.1:" + juce::String (standin.port())
                   + "/api/jobs/ws/job-7\", \"jobId\": \"job-7\", \"token\": \"tok\"}");
    // An empty job id hands over nothing, so the count stays at one.
    runOnMessageThread ([&] { ControllerProbe::pushJobWebSocketParams (*wizard->controller, "", "tok"); });
    EXPECT_EQ (sockets().size(), 1u);

    // A second controller gets its own upload manager with an https base address. The socket
    // scheme follows from that: http becomes ws and https becomes wss, with host and path kept.
    // The address is only put together here, and the test opens no connection to it.
    HeadlessWizardController::Config config;
    config.makeUploads = [] (Wizard::AuthenticationService& auth, Wizard::WizardDebugLogger& log) {
        return std::make_unique<Wizard::UploadManager> ("https://service.example.test", &auth, &log);
    };
    HeadlessWizardController secure (config);
    runOnMessageThread ([&] { ControllerProbe::pushJobWebSocketParams (*secure.controller, "job-8", "tok"); });
    const auto handed = secure.events ("connectJobWebSocket");
    ASSERT_EQ (handed.size(), 1u);
    EXPECT_EQ (handed[0]["wsUrl"].toString(), "wss://service.example.test/api/jobs/ws/job-8");
}

TEST_F (JobMonitoringHooksTest, JobErrorsWithASignInAwaitItAndOthersReleaseABundleIngest)
{
    runOnMessageThread ([&] {
        // Set by hand, as if a bundle were being taken in. An error that asks for a sign-in leaves
        // the flag up, since the work can go on afterwards; any other error takes it down.
        bundleIngestBusy().store (true);
        ControllerProbe::pushJobUpdate (*wizard->controller, sessionExpired, true);
        EXPECT_TRUE (wizard->controller->isAwaitingSignIn());
        EXPECT_TRUE (bundleIngestBusy().load());
        ControllerProbe::pushJobUpdate (*wizard->controller, "", false);
        EXPECT_FALSE (bundleIngestBusy().load());
    });
    const auto updates = jobUpdates();
    ASSERT_EQ (updates.size(), 2u);
    EXPECT_TRUE (static_cast<bool> (updates[0]["authRequired"]));
    // An empty error text is passed on as it is, and the update has no authRequired property.
    EXPECT_EQ (juce::JSON::toString (updates[1], true), R"({"status": "error", "error": ""})");
}

TEST_F (JobMonitoringHooksTest, AJobAnsweredAfterCancelIsDeletedAndItsMeasurementReopenedOnlyWhileHeld)
{
    struct Case
    {
        const char* name;
        const char* measurementId; // the cancelled submit's
        int deleteStatus;
        std::size_t reopens;
        const char* event;
    };
    // The measurement is reopened only if the delete succeeded and the submit's measurement is
    // still the bound one. "m1" with 204 gives one reopen, "m1" with 404 none, and "m-old" with
    // 204 none, although its job is still deleted.
    const Case cases[] = {
        { "held, deleted", "m1", 204, 1, "onJobCancelled" },
        { "held, delete refused", "m1", 404, 0, "onJobCancelFailed" },
        { "session moved on", "m-old", 204, 0, "onJobCancelled" },
    };
    const std::string reopenPath = std::string (measurementPath) + "/reopen-for-resume";
    // Binding comes first, since it is what makes "m1" the held measurement in these cases.
    bind (true);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Status and measurement together give each case its own id, such as "job-204m1" and
        // "job-404m1", so scripted answers and log lines cannot be mixed up.
        const juce::String jobId = "job-" + juce::String (c.deleteStatus) + c.measurementId;
        const std::string jobPath = ("/api/jobs/" + jobId).toStdString();
        standin.script ("DELETE", jobPath, { StandinAnswer::json (c.deleteStatus, "{}") });
        // The first case leaves the measurement reopened, so without this step the later ones
        // would find it open and fail the check that it was not.
        submissions.setStored (true); // closed again
        wizard->clearScripts();
        standin.clearRequests();
        runOnMessageThread ([&] {
            ControllerProbe::cancelJobAnsweredAfterCancel (*wizard->controller, *wizard->realUploads, jobId, c.measurementId,
                                                           "submit");
        });
        // The event is the last step to wait for: the requests are counted right after it, so a
        // reopen has to be finished before the page hears of the cancel.
        ASSERT_TRUE (waitUntil ([&] { return ! wizard->events (c.event).empty(); }, 60000));
        EXPECT_EQ (standin.requestCount ("DELETE", jobPath), 1u);
        EXPECT_EQ (standin.requestCount ("POST", reopenPath), c.reopens);
        // The service's own reopen: it takes the wizard's version and opens m1 again.
        EXPECT_EQ (submissions.isReopened(), c.reopens > 0);
        if (c.reopens > 0)
        {
            EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (juce::String (standin.requests ("POST", reopenPath)[0].body)), true),
                       R"({"wizard_version": "1.0.0341"})");
            EXPECT_EQ (wizard->linesStartingWith ("WebWizard: reopen-for-resume after cancel for m1 -> HTTP 200"), 1);
        }
        const auto event = wizard->events (c.event)[0];
        // Success sends the bare job id, while failure sends an object with the id and an error
        // that names the HTTP status.
        if (c.deleteStatus == 204)
            EXPECT_EQ (event.toString(), jobId);
        else
            EXPECT_EQ (juce::JSON::toString (event, true),
                       "{\"jobId\": \"" + jobId + "\", \"error\": \"Failed to cancel job on server (HTTP 404)\"}");
        // The added words depend on the measurement alone. The refused delete still logs the plain
        // line, because "m1" was held.
        EXPECT_EQ (wizard->linesStartingWith ("WebWizard: submit job " + jobId + " answered after the user's Cancel; cancelling it on the server"
                                              + juce::String (juce::String (c.measurementId) == "m1" ? "" : " (the upload session moved on; left untouched)")),
                   1);
    }
}

TEST_F (JobMonitoringHooksTest, ALateJobWhoseIdIsNoPlainNameIsNeverSent)
{
    bind (true);
    // Appended to the jobs path, each of these would address something else: the first climbs to
    // the measurement's own path, the second starts a query, and the third contains a blank.
    for (const juce::String jobId : { "../measurements/m1", "job-1?x=1", "job 1" })
    {
        SCOPED_TRACE (jobId);
        wizard->clearScripts();
        standin.clearRequests();
        runOnMessageThread ([&] {
            ControllerProbe::cancelJobAnsweredAfterCancel (*wizard->controller, *wizard->realUploads, jobId, "m1", "submit");
        });
        ASSERT_TRUE (waitUntil ([&] { return ! wizard->events ("onJobCancelFailed").empty(); }, 60000));
        EXPECT_EQ (wizard->events ("onJobCancelFailed")[0]["error"].toString(), "Failed to cancel job: invalid job id");
        // Not one request goes out, so neither the delete nor a reopen is tried, although "m1" is
        // the bound measurement.
        EXPECT_EQ (standin.requestCount(), 0u);
    }
}
} // namespace
