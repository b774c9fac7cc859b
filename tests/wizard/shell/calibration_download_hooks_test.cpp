// The page's "jobCompleted": the calibration of a completed job downloaded through a real
// upload manager from the stand-in into the user's calibrations folder, its progress and
// its result as page events.

#include "support/sample_calibration.h"
#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/standin_account.h"
#include "support/wait_until.h"

#include "common/network/service_settings.h"
#include "wizard/calibration_jobs/job_submission.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

class CalibrationDownloadHooksTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        account.serve (standin);
        ::setenv (Wizard::serverBaseUrlVariable, standin.baseUrl().c_str(), 1);
        HeadlessWizardController::Config config;
        config.makeUploads = [this] (Wizard::AuthenticationService& auth, Wizard::WizardDebugLogger& log) {
            return std::make_unique<Wizard::UploadManager> (juce::String (standin.baseUrl()), &auth, &log);
        };
        wizard = std::make_unique<HeadlessWizardController> (config);
        Wizard::StoredAuthData record;
        record.accessToken = account.accessToken().c_str();
        record.refreshToken = account.refreshToken().c_str();
        // The expiry is in seconds while JUCE's clock gives milliseconds: 1700000000000 becomes
        // 1700000000, plus 3600 is 1700003600, one hour ahead, so the sign-in stays current for
        // the test.
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = account.email().c_str();
        record.userName = account.userName().c_str();
        runOnMessageThread ([&] { wizard->service->adoptSignIn (record); });
    }

    void TearDown() override
    {
        wizard.reset();
        ::unsetenv (Wizard::serverBaseUrlVariable);
        standin.stop();
    }

    std::vector<juce::var> jobUpdates() const { return wizard->events ("onJobUpdate"); }

    // Declared first and so destroyed last, after the account and the controller that use it.
    StandinService standin;
    StandinAccount account { "ada@example.test", "Ada" };
    std::unique_ptr<HeadlessWizardController> wizard;
};

TEST_F (CalibrationDownloadHooksTest, ACompletedJobsCalibrationIsSavedAndTheSessionEnds)
{
    auto answer = StandinAnswer::bytes (200, sampleCalibrationBytes (-3, 0, "CAL12345678"));
    answer.headers = { { "X-Velko-Calibration-Id", "CAL12345678" } };
    standin.script ("GET", "/api/jobs/Job-7/calibration", { answer });

    EXPECT_EQ (wizard->call ("jobCompleted", { "Job-7" }).size(), 1u);
    ASSERT_TRUE (waitUntil ([this] {
        const auto updates = jobUpdates();
        return ! updates.empty() && updates.back()["status"] == juce::var ("complete");
    }));
    const auto updates = jobUpdates();
    // The bound i + 1 < size leaves out the final update, which is the complete one, and cannot
    // wrap round as size - 1 would on an empty list. Progress stays at 0.99 or below until the
    // file is really saved.
    for (size_t i = 0; i + 1 < updates.size(); ++i)
    {
        EXPECT_EQ (updates[i]["status"].toString(), "calibration_download");
        EXPECT_LE ((double) updates[i]["progress"], 0.99);
    }
    const juce::File saved (updates.back()["calibrationPath"].toString());
    EXPECT_EQ (saved.getParentDirectory().getFullPathName(),
               wizard->home.home().getChildFile ("Documents/RezovErizo/Calibrations").getFullPathName());
    // The name takes the first eight characters of the id in lower case: CAL12345678 gives
    // cal12345.
    EXPECT_TRUE (saved.getFileName().startsWith ("calibration_cal12345_"));
    // Only the length is compared, with a sample built from default arguments, so the sample's
    // size must not depend on its arguments.
    EXPECT_EQ (saved.getSize(), (juce::int64) sampleCalibrationBytes().size());
    EXPECT_FALSE (updates.back().hasProperty ("fromBundle"));
    runOnMessageThread ([&] { EXPECT_EQ (ControllerProbe::job (*wizard->controller).calibrationPath, saved.getFullPathName()); });
    EXPECT_FALSE (wizard->realUploads->hasActiveMeasurement());
}

// The page's text for a failed download, with what ended it after it when the answer says.
TEST_F (CalibrationDownloadHooksTest, FailedOrRefusedDownloadsTellThePageTheTextAndTheCause)
{
    struct Case
    {
        const char* name;
        const char* jobId;
        std::size_t requests;
        const char* said;
    };
    standin.script ("GET", "/api/jobs/Job-8/calibration", { StandinAnswer::json (404, R"({"detail": "gone"})") });
    // The 404 case appends the service's detail and status to the page's text. The second id would
    // climb out of the jobs' path, so it is refused before anything is sent: zero requests, and no
    // cause to append.
    for (const auto& c : { Case { "not found", "Job-8", 1, "Failed to download calibration file: gone (HTTP 404)" },
                           Case { "id leaving its path", "../measurements", 0, "Failed to download calibration file" } })
    {
        standin.clearRequests();
        // Events pile up across the cases. Without this count the second case would take the first
        // one's error for its own outcome.
        const auto before = jobUpdates().size();
        wizard->call ("jobCompleted", { juce::String (c.jobId) });
        // The download's own progress updates may come first; the outcome is the update after them.
        ASSERT_TRUE (waitUntil ([&] {
            const auto updates = jobUpdates();
            return updates.size() > before && updates.back()["status"].toString() != "calibration_download";
        })) << c.name;
        const auto last = jobUpdates().back();
        EXPECT_EQ (last["status"].toString(), "error") << c.name;
        EXPECT_EQ (last["error"].toString(), c.said) << c.name;
        EXPECT_EQ (standin.requestCount(), c.requests) << c.name;
    }
}

TEST_F (CalibrationDownloadHooksTest, ABrokenArchiveIsNotSavedAndThePageSaysWhy)
{
    const auto good = sampleCalibrationBytes();
    ASSERT_FALSE (good.empty());
    // Half the archive comes with a 200, so the transfer itself succeeds and the failure has to
    // come from checking the content.
    standin.script ("GET", "/api/jobs/Job-6/calibration", { StandinAnswer::bytes (200, good.substr (0, good.size() / 2)) });
    const auto before = jobUpdates().size();
    wizard->call ("jobCompleted", { "Job-6" });
    ASSERT_TRUE (waitUntil ([&] {
        const auto updates = jobUpdates();
        return updates.size() > before && updates.back()["status"].toString() != "calibration_download";
    }));
    const auto last = jobUpdates().back();
    EXPECT_EQ (last["status"].toString(), "error");
    EXPECT_TRUE (last["error"].toString().startsWith (
        "Failed to download calibration file: the downloaded file is not a calibration the plug-in can load ("))
        << last["error"].toString();
    const auto folder = wizard->home.home().getChildFile ("Documents/RezovErizo/Calibrations");
    // A folder that was never created passes as well as an empty one. The search is recursive and
    // includes directories, so a partial file left behind would fail the test.
    EXPECT_TRUE (! folder.exists() || folder.findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
}

TEST_F (CalibrationDownloadHooksTest, AManagerEndedDuringADownloadCancelsItAndWaitsForIt)
{
    standin.script ("GET", "/api/jobs/Job-9/calibration", { StandinAnswer::hanging() });
    wizard->call ("jobCompleted", { "Job-9" });
    // Without this wait the reset could come before the request was sent, and the test would pass
    // without cancelling a running download.
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::seconds (60)));
    // The download is under way inside the manager: ending it must neither wait for the
    // service nor leave the download using a manager that is gone.
    wizard.reset();
    EXPECT_EQ (standin.requestCount ("GET", "/api/jobs/Job-9/calibration"), 1u) << "the cancelled download is not tried again";
    // The held answer is let go only now, so the reset above had to return without it.
    standin.releaseHangs();
}

TEST_F (CalibrationDownloadHooksTest, CalibrationNameIsSetAndClearedByThePage)
{
    wizard->call ("setCalibrationName", { "Living room" });
    runOnMessageThread ([this] { EXPECT_EQ (ControllerProbe::job (*wizard->controller).calibrationName, "Living room"); });
    // A call with no argument clears the name, just as an empty string would.
    wizard->call ("setCalibrationName");
    runOnMessageThread ([this] { EXPECT_EQ (ControllerProbe::job (*wizard->controller).calibrationName, ""); });
}
} // namespace
