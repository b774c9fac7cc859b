// A resume started from Ondrel's real web view under Xvfb: the page's call reaches the
// stand-in service through the controller, and the adopted measurement's ready event comes
// back to the page.

#include "support/standin_service.h"
#include "support/temp_home.h"
#include "support/web_view_app.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/velko_web_wizard_application.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/upload/upload_manager.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using MainWindow = Wizard::VelkoWebWizardApplication::MainWindow;

class WizardResumeWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs; its
        // resets then act on null pointers and do nothing.
        ASSERT_TRUE (standin.start());
        standin.setFallback (StandinAnswer::json (404, R"({"detail": "none"})"));
        runOnMessageThread ([this] {
            service = std::make_unique<Wizard::AuthenticationService>();
            Wizard::StoredAuthData record;
            record.accessToken = "access";
            record.refreshToken = "refresh";
            // Expiry is in seconds, an hour ahead: 1700000000000 ms gives 1700000000 + 3600 =
            // 1700003600.
            record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
            record.userEmail = "user@example.com";
            service->adoptSignIn (record);
            uploads = std::make_unique<Wizard::UploadManager> (juce::String (standin.baseUrl()), service.get(), &logger);
            auto made = std::make_unique<WebWizardController> (devices, *service, state, uploads.get(), nullptr, &logger);
            // The raw pointer is taken before the move below, which leaves made empty.
            controller = made.get();
            window = std::make_unique<MainWindow> ("Velko Audio Wizard");
            window->showWithContent (std::move (made), Wizard::mainWindowSizeFor (Wizard::DisplayArea { 1280, 1024 }));
            window->setTopLeftPosition (0, 0);
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            // The window goes first because its controller was given the upload manager and the
            // service; the upload manager was given the service too, so that goes last.
            window.reset();
            uploads.reset();
            service.reset();
        });
    }

    juce::var evaluate (const juce::String& script)
    {
        return evaluateInView ([this]() -> juce::WebBrowserComponent* { return controller->getBrowser(); }, script);
    }

    bool pageSays (const juce::String& script, const juce::var& expected)
    {
        // The script may run many times before it matches, so it must be harmless to repeat.
        return waitUntil ([&] { return evaluate (script) == expected; }, 120000);
    }

    TempHome home;
    StandinService standin;
    Wizard::WizardDebugLogger logger;
    Wizard::WizardAudioDeviceManager devices { nullptr };
    Wizard::WizardState state;
    std::unique_ptr<Wizard::AuthenticationService> service;
    std::unique_ptr<Wizard::UploadManager> uploads;
    // Not owned: it dangles once the window, which holds the controller, is reset.
    WebWizardController* controller = nullptr;
    std::unique_ptr<MainWindow> window;
};

TEST_F (WizardResumeWindowTest, AResumeStartedByThePageEndsReadyOnThePage)
{
    // The path has abc while the page passes '  ABC  ', so this answer is reached only if the id
    // is trimmed and lower-cased on the way.
    standin.script ("POST", "/api/measurements/abc/reopen-for-resume", { StandinAnswer::json (200, R"({
        "measurement_id": "abc", "measurement_name": "Den", "existing_file_count": 2,
        "positions": [{"wav_filenames": ["000000.wav", "000001.wav"]}],
        "meta": {"sampling_rate": 48000, "speaker_names": ["L", "R"], "speaker_channels": [0, 1]}})") });
    standin.script ("GET", "/api/measurements/abc", { StandinAnswer::json (200, R"({"measurement_id": "abc", "upload_status": "pending"})") });

    ASSERT_TRUE (pageSays ("typeof window.nativeBridge === 'object' && typeof callNative === 'function'", true));
    // The page's own handlers stay in place; the answers are noted beside them. A late
    // evaluation is sent again, so the call goes out once only.
    evaluate ("(() => { if (window.__ready) return true; window.__ready = []; window.__positions = [];"
              " const ready = window.nativeBridge.onResumeReady, positions = window.nativeBridge.onResumePositions;"
              " window.nativeBridge.onResumeReady = (v) => { window.__ready.push(v); if (ready) ready(v); };"
              " window.nativeBridge.onResumePositions = (p) => { window.__positions.push(p); if (positions) positions(p); };"
              " callNative('startResumeOrFork', 'resume', '  ABC  '); return true; })()");
    ASSERT_TRUE (pageSays ("JSON.stringify(window.__ready)", "[true]"));
    // Only the newest push counts; one position with two files gives one inner array of two names.
    EXPECT_EQ (evaluate ("JSON.stringify(window.__positions[window.__positions.length - 1].map((p) => p.wav_filenames))").toString(),
               R"([["000000.wav","000001.wav"]])");

    const auto reopen = standin.requests ("POST", "/api/measurements/abc/reopen-for-resume");
    // Fatal, since the next line indexes the first request.
    ASSERT_EQ (reopen.size(), 1u);
    EXPECT_EQ (juce::JSON::parse (juce::String (reopen[0].body))["wizard_version"].isString(), true);
    runOnMessageThread ([this] { EXPECT_EQ (uploads->getMeasurementId(), "abc"); });
}
} // namespace
