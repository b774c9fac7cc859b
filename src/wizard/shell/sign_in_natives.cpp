/*
 * Answers the page's sign-in calls by passing them to the sign-in part, and gives that part a host
 * through which it reaches the page, the log and the controller's other parts. Control runs both
 * ways: page calls go in through the native functions, and the sign-in's events come back through
 * the host. Each native function calls its completion once, with an empty value, so the page
 * learns that the call was handled but not how the sign-in stands.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/resume/measurement_library.h"
#include "wizard/upload/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/links/external_link_policy.h"
#include "wizard/sign_in/wizard_sign_in.h"

namespace RezovErizo::Wizard
{
// The sign-in natives (signIn answers them), the sign-out, and what the sign-in reaches of
// the controller. Message thread.

namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
} // namespace

void WebWizardController::nativeLogin (const juce::Array<juce::var>&, Completion completion)
{
    parts->signIn->login();
    completion (juce::var());
}

void WebWizardController::nativeCheckAuth (const juce::Array<juce::var>& args, Completion completion)
{
    // The page may leave the argument out; the sign-in then receives an empty string.
    parts->signIn->checkAuth (args.isEmpty() ? juce::String() : args[0].toString());
    completion (juce::var());
}

void WebWizardController::nativeLogout (const juce::Array<juce::var>&, Completion completion)
{
    log (WizardDebugLogger::info, "WebWizard: logout");
    // The upload manager may not exist, so its owner is cleared only when there is one.
    if (uploadManager != nullptr)
        uploadManager->setManifestOwner ({});
    // The offer is withdrawn here before the page is told that it is gone, so a page that reacts
    // to the event does not find the old offer still standing.
    parts->interruptedUpload->clearInterruptedUploadOffer();
    measurementUploads->setOfferCheckSettled (false);
    pushToJS ("onInterruptedUploadCleared");
    // The account is signed out after the upload state tied to it has been cleared.
    authService.signOut();
    completion (juce::var());
}

void WebWizardController::nativeRetryAuth (const juce::Array<juce::var>&, Completion completion)
{
    parts->signIn->retry();
    completion (juce::var());
}

void WebWizardController::nativeCancelAuth (const juce::Array<juce::var>&, Completion completion)
{
    parts->signIn->cancel();
    completion (juce::var());
}

void WebWizardController::nativeUserActivity (const juce::Array<juce::var>&, Completion completion)
{
    parts->signIn->userActivity();
    completion (juce::var());
}

void WebWizardController::nativeReopenAuthBrowser (const juce::Array<juce::var>&, Completion completion)
{
    parts->signIn->reopenVerificationPage();
    completion (juce::var());
}

void WebWizardController::nativeWebDebugLog (const juce::Array<juce::var>&, Completion completion)
{
    // The call still has to be completed, since the page's promise stays open until then.
    completion (juce::var()); // the page's lines are not kept
}

// These forwarders let the rest of the controller ask about the sign-in without going through its
// parts.
void WebWizardController::pushAuthState() { parts->signIn->pushAuthState(); }
DeviceFlowAuthenticator& WebWizardController::deviceFlow() noexcept { return parts->signIn->deviceFlow(); }
bool WebWizardController::isAwaitingSignIn() const noexcept { return parts->signIn->awaitingSignIn(); }
void WebWizardController::noteSignInRequired() noexcept { parts->signIn->noteSignInRequired(); }

void WebWizardController::openExternalLink (const juce::String& url)
{
    // Qualified because this member hides the free function of the same name.
    Wizard::openExternalLink (url, logger);
}

struct WebWizardController::Parts::SignInHostImpl final : SignInHost
{
    explicit SignInHostImpl (WebWizardController& controller) : owner (controller) {}
    void pushToPage (const juce::String& event, const juce::var& payload) override;
    void log (int level, const juce::String& message) override;
    void openExternalLink (const juce::String& url) override;
    void afterSignIn() override;
    // Not owned; the controller has to outlive the host.
    WebWizardController& owner;
};

std::unique_ptr<SignInHost> WebWizardController::Parts::makeSignInHost (WebWizardController& owner) { return std::make_unique<SignInHostImpl> (owner); }

// What the sign-in reaches of the controller.
void WebWizardController::Parts::SignInHostImpl::pushToPage (const juce::String& event, const juce::var& payload)
{
    owner.pushToJS (event, payload);
}

void WebWizardController::Parts::SignInHostImpl::log (int level, const juce::String& message) { owner.log (level, message); }
void WebWizardController::Parts::SignInHostImpl::openExternalLink (const juce::String& url) { owner.openExternalLink (url); }
// What follows a sign-in is left to the measurement library, so the sign-in itself needs to know
// nothing of stored measurements.
void WebWizardController::Parts::SignInHostImpl::afterSignIn() { owner.parts->library->afterSignIn(); }
} // namespace RezovErizo::Wizard
