// The wizard in a window with its real web view under Xvfb, started against the loopback
// stand-in service in a home of its own: the service answers healthy and nobody is
// signed in, so start-up routes to sign-in; starting it shows the service's device code
// while the approval is pending. Closing the window then tears the controller down with
// its poll still running.

#include "support/standin_account.h"
#include "support/standin_service.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/web_view_app.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_settings.h"
#include "platform/url_opener.h"
#include "wizard/shell/web_wizard_controller.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;

const char* const userCode = "WXYZ-2345";

/** The service as a fresh install meets it: up, and the sign-in not yet approved. */
void serveUnapprovedSignIn (StandinService& service)
{
    service.script ("GET", "/api/health", { StandinAnswer::json (200, R"({"status": "healthy", "service": "qirv-api"})") });
    const auto base = service.baseUrl();
    service.script ("POST", StandinAccount::deviceCodePath,
                    { StandinAnswer::json (200, R"({"device_code": "dev-code-1", "user_code": ")" + std::string (userCode)
                                                    + R"(", "verification_uri": ")" + base + R"(/device", )"
                                                    + R"("verification_uri_complete": ")" + base + "/device?user_code="
                                                    + userCode + R"(", "expires_in": 600, "interval": 1})") });
    service.script ("POST", StandinAccount::deviceTokenPath,
                    { StandinAnswer::json (400, R"({"error": "authorization_pending"})") });
}

class WizardSignInRouteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (service.start());
        serveUnapprovedSignIn (service);
        ::setenv (Wizard::serverBaseUrlVariable, service.baseUrl().c_str(), 1);
        ::setenv (Wizard::siteCheckUrlVariable, service.url ("/site").c_str(), 1);
        // No browser of the machine opens during the test.
        Platform::setUrlOpenerForTesting ([] (const juce::String&) { return true; });
        runOnMessageThread ([this] {
            auth = std::make_unique<Wizard::AuthenticationService>();
            controller = new WebWizardController (devices, *auth, state, nullptr, nullptr, &logger);
            window = showInWizardWindow (controller);
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            window.reset();
            auth.reset();
        });
        Platform::setUrlOpenerForTesting ({});
        ::unsetenv (Wizard::serverBaseUrlVariable);
        ::unsetenv (Wizard::siteCheckUrlVariable);
        service.stop();
    }

    juce::var evaluate (const juce::String& script)
    {
        return evaluateInView ([this]() -> juce::WebBrowserComponent* { return controller->getBrowser(); }, script);
    }

    bool pageSays (const juce::String& script, const juce::var& expected)
    {
        return waitUntil ([&] { return evaluate (script) == expected; }, 60000);
    }

    TempHome home;
    StandinService service;
    Wizard::WizardDebugLogger logger;
    Wizard::WizardAudioDeviceManager devices { nullptr }; // nothing open: the page picks no device here
    Wizard::WizardState state;
    std::unique_ptr<Wizard::AuthenticationService> auth;
    WebWizardController* controller = nullptr; // owned by the window
    std::unique_ptr<juce::DocumentWindow> window;
};

TEST_F (WizardSignInRouteTest, AFreshStartRoutesToSignInAndShowsTheDeviceCode)
{
    ASSERT_TRUE (pageSays ("typeof window.nativeBridge === 'object' && !!document.getElementById('page-1')", true));
    ASSERT_TRUE (pageSays ("document.getElementById('page-1').hidden", false));
    EXPECT_TRUE (static_cast<bool> (evaluate ("document.getElementById('page-29').hidden")));
    EXPECT_EQ (service.requestCount ("GET", "/api/health"), 1u);

    evaluate ("(() => { if (window.__started) return true; window.__started = true;"
              " document.getElementById('signin-start').click(); return true; })()");
    EXPECT_TRUE (pageSays ("document.getElementById('signin-user-code').textContent", userCode));
    EXPECT_TRUE (pageSays ("document.getElementById('signin-code-box').hidden", false));
    EXPECT_TRUE (pageSays ("document.getElementById('signin-address').textContent",
                           juce::String (service.baseUrl() + "/device?user_code=" + userCode)));
    // The approval stays pending: the poll keeps asking and the code stays up.
    EXPECT_TRUE (waitUntil ([&] { return service.requestCount ("POST", StandinAccount::deviceTokenPath) >= 1; }, 60000));
    EXPECT_EQ (evaluate ("document.getElementById('signin-user-code').textContent").toString(), userCode);

    saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "wizard_sign_in.png");
}
} // namespace
