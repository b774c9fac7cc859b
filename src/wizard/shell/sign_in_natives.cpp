#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/links/external_link_policy.h"
#include "common/threads/detached_thread.h"

namespace RezovErizo::Wizard
{
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

juce::var object()
{
    return juce::var (new juce::DynamicObject());
}

/** "success" with the user's name, and whether the account has measurements when the
    sign-in answer said so. */
void addSignedIn (juce::var& payload, const StoredAuthData& record)
{
    auto* fields = payload.getDynamicObject();
    fields->setProperty ("status", "success");
    fields->setProperty ("username", record.userName);
    if (record.hasMeasurementsKnown)
        fields->setProperty ("has_measurements", record.hasMeasurements);
}
} // namespace

void WebWizardController::nativeLogin (const juce::Array<juce::var>&, Completion completion)
{
    handleLogin();
    completion (juce::var());
}

void WebWizardController::handleLogin()
{
    const bool signedIn = authService.isSignedIn();
    log (WizardDebugLogger::info, juce::String ("WebWizard: handleLogin() called - isAuthenticated=") + (signedIn ? "true" : "false"));
    if (signedIn)
    {
        log (WizardDebugLogger::info, "WebWizard: Already authenticated, pushing success");
        auto payload = object();
        addSignedIn (payload, authService.getSignInRecord());
        pushToJS ("onAuthStateChanged", payload);
        afterSignIn();
        return;
    }
    log (WizardDebugLogger::info, "WebWizard: Not authenticated, starting device flow authentication");
    authenticator.requestDeviceCode();
}

void WebWizardController::nativeCheckAuth (const juce::Array<juce::var>& args, Completion completion)
{
    handleCheckAuth (args.isEmpty() ? juce::String() : args[0].toString());
    completion (juce::var());
}

void WebWizardController::handleCheckAuth (const juce::String& tag)
{
    juce::WeakReference<WebWizardController> weak (this);
    const bool counted = ! authService.isShuttingDown();
    if (counted)
        authService.beginWorker();

    auto* service = &authService;
    auto* log = logger;
    const bool launched = launchDetachedThread ([weak, service, log, counted, tag] {
        // The result is built here as text: a var's objects belong to the message thread's side once posted.
        juce::String status = "none", username;
        bool measurementsKnown = false, measurements = false, hadToken = false;
        if (counted)
        {
            juce::String token;
            if (service->refreshTokenIfNeeded (log, false))
                token = service->getAccessToken();
            hadToken = token.isNotEmpty();
            if (hadToken)
            {
                const auto record = service->getSignInRecord();
                status = "success";
                username = record.userName;
                measurementsKnown = record.hasMeasurementsKnown;
                measurements = record.hasMeasurements;
            }
            if (log != nullptr)
                log->log (WizardDebugLogger::info, WizardDebugLogger::ui,
                          hadToken ? juce::String ("WebWizard: checkAuth -> already authenticated")
                                   : juce::String::fromUTF8 ("WebWizard: checkAuth \xe2\x80\x94 no usable access token (user may sign in)"));
            service->endWorker();
        }
        juce::MessageManager::callAsync ([weak, tag, status, username, measurementsKnown, measurements, hadToken] {
            auto* controller = weak.get();
            if (controller == nullptr)
                return;
            auto result = object();
            auto* fields = result.getDynamicObject();
            fields->setProperty ("round", tag);
            fields->setProperty ("status", status);
            if (hadToken)
            {
                fields->setProperty ("username", username);
                if (measurementsKnown)
                    fields->setProperty ("has_measurements", measurements);
            }
            controller->pushToJS ("onAutoLoginResult", result);
            if (hadToken)
                controller->afterSignIn();
        });
    });
    if (! launched && counted)
        authService.endWorker();
}

void WebWizardController::nativeLogout (const juce::Array<juce::var>&, Completion completion)
{
    log (WizardDebugLogger::info, "WebWizard: logout");
    if (uploadManager != nullptr)
        uploadManager->setManifestOwner ({});
    clearInterruptedUploadOffer();
    navigation.offerCheckSettled = false;
    pushToJS ("onInterruptedUploadCleared");
    authService.signOut();
    completion (juce::var());
}

void WebWizardController::nativeRetryAuth (const juce::Array<juce::var>&, Completion completion)
{
    authenticator.cancel();
    authenticator.requestDeviceCode();
    completion (juce::var());
}

void WebWizardController::nativeCancelAuth (const juce::Array<juce::var>&, Completion completion)
{
    authenticator.cancel();
    authWaitPending = false;
    if (uploadManager != nullptr)
        uploadManager->abortAuthPark();
    completion (juce::var());
}

void WebWizardController::nativeUserActivity (const juce::Array<juce::var>&, Completion completion)
{
    authService.resetRefreshRetries();
    completion (juce::var());
}

void WebWizardController::nativeWebDebugLog (const juce::Array<juce::var>&, Completion completion)
{
    completion (juce::var()); // the page's lines are not kept
}

void WebWizardController::pushAuthState()
{
    auto payload = object();
    if (authService.isSignedIn())
    {
        payload.getDynamicObject()->setProperty ("status", "success");
        payload.getDynamicObject()->setProperty ("username", authService.getSignInRecord().userName);
    }
    else
    {
        payload.getDynamicObject()->setProperty ("status", "idle");
    }
    pushToJS ("onAuthStateChanged", payload);
}

void WebWizardController::openExternalLink (const juce::String& url)
{
    Wizard::openExternalLink (url, logger);
}
} // namespace RezovErizo::Wizard
