// The job monitor on its own, with a recording host in the controller's place and no upload
// manager: which submit a user's cancel marks, how a resubmit's late answer is weighed, what
// the upload manager's status reports become for the page, and the create-calibration
// refusals that need no service.

#include "wizard/calibration_jobs/job_monitor.h"

#include "idle_bundle_host.h"
#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/bundles/measurement_bundles.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records the page's events (name and one-line JSON), the log and the sign-in waits. */
struct RecordingJobHost final : Wizard::JobHost
{
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        events.push_back (event + " " + juce::JSON::toString (payload, true));
    }
    void pushToPage (const juce::String& event) override { events.push_back (event); }
    void log (int, const juce::String& message) override { lines.add (message); }
    void awaitSignIn() override { ++signInWaits; }
    bool endResumeAttempt() override { return false; }
    void releaseResumedUpload() override {}
    void recoverLoopbackStop() override {}
    juce::var uploadMetadata() override { return {}; }
    Wizard::MetadataSources metadataSources() override { return {}; }
    bool usesThxCrossovers() override { return false; }
    void resubmit (const juce::var&, const juce::var&, const Wizard::JobSubmission::Options&, juce::int64,
                   const juce::String&) override
    {
        ++resubmits;
    }

    std::vector<juce::String> events;
    juce::StringArray lines;
    int signInWaits = 0;
    int resubmits = 0;
};

/** The monitor and its neighbours, made and used on the message thread, with no upload
    manager and a home of its own (so no stored sign-in is read). */
struct JobMonitorTest : ::testing::Test
{
    void SetUp() override
    {
        runOnMessageThread ([this] {
            auth = std::make_unique<Wizard::AuthenticationService>();
            monitor = std::make_unique<Wizard::JobMonitor> (host, job, bundles, *auth, nullptr, nullptr, "1.0");
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            monitor.reset();
            auth.reset();
        });
    }

    void call (void (Wizard::JobMonitor::*native) (const juce::Array<juce::var>&, Wizard::JobMonitor::Completion),
               const juce::Array<juce::var>& args = {})
    {
        runOnMessageThread ([&] { ((*monitor).*native) (args, [] (juce::var) {}); });
    }

    TempHome home;
    RecordingJobHost host;
    IdleBundleHost bundleHost;
    Wizard::JobSubmission job;
    Wizard::MeasurementBundles bundles { bundleHost, nullptr };
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::JobMonitor> monitor;
};

TEST_F (JobMonitorTest, AUsersCancelMarksTheSubmitItEndedOnlyWhileThatSubmitIsFollowed)
{
    // A retry opens a submit of its own; without an upload service it is answered at once.
    call (&Wizard::JobMonitor::nativeRetryCalibration);
    const auto retried = job.monitoring().jobGeneration;
    EXPECT_EQ (job.monitoring().latestSubmitGeneration, retried);
    EXPECT_EQ (host.events.back(), R"(onJobUpdate {"status": "error", "error": "Upload service not available"})");
    EXPECT_EQ (host.resubmits, 0);

    job.monitoring().trackedJobId = "job-1";
    call (&Wizard::JobMonitor::nativeCancelCalibrationJob);
    EXPECT_EQ (job.monitoring().cancelledSubmitGeneration, retried);
    EXPECT_EQ (job.monitoring().jobGeneration, retried + 1);
    EXPECT_TRUE (job.monitoring().trackedJobId.isEmpty());

    // The monitoring the cancel ended opened no submit: a second cancel marks nothing new.
    call (&Wizard::JobMonitor::nativeCancelCalibrationJob);
    EXPECT_EQ (job.monitoring().cancelledSubmitGeneration, retried);
    EXPECT_EQ (job.monitoring().jobGeneration, retried + 2);
}

TEST_F (JobMonitorTest, AResubmitsErrorIsShownOnlyToTheMonitoringItOpenedAndTheRosterKeptOnlyOnSuccess)
{
    const auto roster = juce::JSON::parse (R"([{"channel": 0}])");
    job.monitoring().jobGeneration = 4;
    const struct
    {
        const char* name;
        juce::int64 generation;
        const char* error;
        const char* event; // empty: the page is told nothing
        const char* logged; // empty: nothing logged
        bool rosterKept;
    } cases[] = {
        { "current error", 4, "boom", R"(onJobUpdate {"status": "error", "error": "boom"})", "", false },
        { "late error", 3, "boom", "", "WebWizard: resubmit failed after monitoring ended; not shown: boom", false },
        { "success", 4, "", "", "", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.events.clear();
        host.lines.clear();
        job.setSubmittedSpeakerRoster (juce::var ("earlier"));
        bool follow = true;
        runOnMessageThread ([&] { follow = monitor->resubmitAnswered (roster, c.generation, c.error); });
        // Without an upload manager there is no job answer to follow, even after a success.
        EXPECT_FALSE (follow);
        EXPECT_EQ (host.events.empty() ? juce::String() : host.events.front(), juce::String (c.event));
        EXPECT_EQ (host.lines.joinIntoString ("|"), juce::String (c.logged));
        EXPECT_EQ (job.submittedSpeakerRoster().isArray(), c.rosterKept);
        EXPECT_EQ (job.submittedSpeakerRoster().isVoid(), ! c.rosterKept);
    }
}

TEST_F (JobMonitorTest, TheUploadManagersStatusReportsBecomeThePagesJobUpdates)
{
    using Info = Wizard::UploadManager::JobInfo;
    auto failed = Info {};
    failed.failed = true;
    auto failedWithText = failed;
    failedWithText.error = "Worker lost";
    auto complete = Info {};
    complete.complete = true;
    complete.calibrationPath = "/tmp/room.cal";
    auto processing = Info {};
    processing.processing = true;
    processing.progress = 0.42f;
    auto queued = Info {};
    queued.queued = true;
    queued.position = 2;
    queued.totalInQueue = 5;
    queued.estimatedWaitSeconds = 60;

    const struct
    {
        const char* name;
        Info info;
        const char* event; // empty: nothing reaches the page
    } cases[] = {
        { "failed without a text", failed, R"(onJobUpdate {"status": "error", "error": "Processing failed"})" },
        { "failed", failedWithText, R"(onJobUpdate {"status": "error", "error": "Worker lost"})" },
        { "complete", complete, R"(onJobUpdate {"status": "complete", "calibrationPath": "/tmp/room.cal"})" },
        { "processing", processing, R"(onJobUpdate {"status": "processing", "progress": 42})" },
        { "queued", queued,
          R"(onJobUpdate {"status": "queued", "position": 2, "totalInQueue": 5, "estimatedWaitSeconds": 60})" },
        { "nothing known", Info {}, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.events.clear();
        runOnMessageThread ([&] { monitor->jobStatusChanged (c.info); });
        EXPECT_EQ (host.events.empty() ? juce::String() : host.events.front(), juce::String (c.event));
    }
    EXPECT_EQ (job.calibrationPath(), "/tmp/room.cal");
}

TEST_F (JobMonitorTest, ACreateCalibrationWithoutAUsableMeasurementIdIsRefusedAndEndsTheEarlierMonitoring)
{
    const struct
    {
        const char* id;
        const char* event;
    } cases[] = {
        { "", R"(onJobUpdate {"status": "error", "error": "No measurement selected"})" },
        { "../m1", R"(onJobUpdate {"status": "error", "error": "Failed to create calibration: invalid measurement id"})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        host.events.clear();
        job.monitoring().trackedJobId = "job-1";
        const auto before = job.monitoring().jobGeneration;
        call (&Wizard::JobMonitor::nativeCreateCalibration, { juce::var (c.id) });
        ASSERT_EQ (host.events.size(), 1u);
        EXPECT_EQ (host.events[0], c.event);
        // A create opens a submit of its own: an answer for the job followed before is stale.
        EXPECT_TRUE (job.monitoring().trackedJobId.isEmpty());
        EXPECT_EQ (job.monitoring().jobGeneration, before + 1);
        EXPECT_EQ (job.monitoring().latestSubmitGeneration, before + 1);
    }
    EXPECT_EQ (host.signInWaits, 0);
}
} // namespace
} // namespace RezovErizo::Testing
