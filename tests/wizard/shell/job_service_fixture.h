#pragma once

// A signed-in page controller with the real upload manager against the stand-in service,
// whose measurement m1 takes files, submits and queues jobs: the fixture of the upload
// start, submission and job-monitoring tests.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/standin_account.h"
#include "support/standin_service.h"
#include "support/standin_submissions.h"
#include "support/wait_until.h"

#include "common/network/service_settings.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/bundles/measurement_bundles.h"
#include "wizard/upload/measurement_uploads.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace RezovErizo::Testing
{
class JobServiceTest : public ::testing::Test
{
public:
    static constexpr const char* measurementPath = "/api/measurements/m1";
    static constexpr const char* filesPath = "/api/measurements/m1/files";
    static constexpr const char* createPath = "/api/measurements/";

    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        account.serve (standin);
        submissions.serve (standin);
        const auto base = serviceBaseUrl();
        ASSERT_FALSE (base.empty());
        ::setenv (Wizard::serverBaseUrlVariable, base.c_str(), 1);
        HeadlessWizardController::Config config;
        config.makeUploads = [base] (Wizard::AuthenticationService& auth, Wizard::WizardDebugLogger& log) {
            return std::make_unique<Wizard::UploadManager> (juce::String (base), &auth, &log);
        };
        wizard = std::make_unique<HeadlessWizardController> (config);
        signIn();
    }

    /** The service's address as the wizard is given it (the stand-in started already);
        empty when it cannot be served. */
    virtual std::string serviceBaseUrl() { return standin.baseUrl(); }

    void TearDown() override
    {
        wizard.reset();
        ::unsetenv (Wizard::serverBaseUrlVariable);
        standin.stop();
    }

    void signIn (juce::int64 expiresInSeconds = 3600)
    {
        Wizard::StoredAuthData record;
        record.accessToken = account.accessToken().c_str();
        record.refreshToken = account.refreshToken().c_str();
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + expiresInSeconds;
        record.userEmail = account.email().c_str();
        record.userName = account.userName().c_str();
        runOnMessageThread ([&] { wizard->service->adoptSignIn (record); });
    }

    /** Binds m1 as the upload session (stored on the service already, or not), then
        forgets the requests so far. */
    void bind (bool storedOnService = false)
    {
        submissions.setStored (storedOnService);
        ASSERT_TRUE (wizard->realUploads->adoptExistingMeasurement ("m1"));
        standin.clearRequests();
    }

    /** The capture counts that let an upload start. */
    void haveRecordings()
    {
        runOnMessageThread ([this] { ControllerProbe::captureState (*wizard->controller).recordedPositionCount = 1; });
    }

    juce::var answerOf (const char* name, juce::Array<juce::var> args = {}, int waitMs = 60000)
    {
        return wizard->answerOf (name, std::move (args), waitMs);
    }

    std::vector<juce::var> jobUpdates() const { return wizard->events ("onJobUpdate"); }
    std::vector<juce::var> sockets() const { return wizard->events ("connectJobWebSocket"); }

    auto& jobMonitoring() { return ControllerProbe::jobMonitoring (*wizard->controller); }
    auto& uploadOffer() { return ControllerProbe::uploadOffer (*wizard->controller); }
    auto& streamingUpload() { return ControllerProbe::streamingUpload (*wizard->controller); }
    auto& bundleIngestBusy() { return ControllerProbe::bundleIngestBusy (*wizard->controller); }
    auto& job() { return ControllerProbe::job (*wizard->controller); }
    auto& captureState() { return ControllerProbe::captureState (*wizard->controller); }

    StandinService standin;
    StandinAccount account { "ada@example.test", "Ada" };
    StandinSubmissions submissions { measurementPath };
    std::unique_ptr<HeadlessWizardController> wizard;
};
} // namespace RezovErizo::Testing
