/*
 * Runs the wizard's sign-in and reports its progress to the page as events. login() answers at
 * once when the sign-in service is signed in; otherwise the device flow starts and its outcomes
 * return through the listener callbacks. checkAuth() is the one call that uses a worker thread,
 * and its answer goes out as "onAutoLoginResult" instead of "onAuthStateChanged". waitPending and
 * the upload manager's parked state record that something waits for a sign-in; a finished device
 * flow, a session restored by the service or cancel() ends that wait.
 */
#include "wizard/sign_in/wizard_sign_in.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/threads/detached_thread.h"
#include "wizard/upload/upload_manager.h"

namespace RezovErizo::Wizard
{
namespace
{
juce::var statusPayload (const char* status)
{
    auto payload = juce::var (new juce::DynamicObject());
    payload.getDynamicObject()->setProperty ("status", status);
    return payload;
}

/** "success" with the user's name, and whether the account has measurements when the
    sign-in answer said so. */
juce::var signedInPayload (const juce::String& userName, const StoredAuthData& record)
{
    auto payload = statusPayload ("success");
    payload.getDynamicObject()->setProperty ("username", userName);
    if (record.hasMeasurementsKnown)
        payload.getDynamicObject()->setProperty ("has_measurements", record.hasMeasurements);
    return payload;
}
} // namespace

WizardSignIn::WizardSignIn (Host& signInHost, AuthenticationService& service, UploadManager* uploads, WizardDebugLogger* debugLog)
    : host (signInHost), authService (service), uploadManager (uploads), logger (debugLog), authenticator (debugLog)
{
    authenticator.addListener (this);
}

WizardSignIn::~WizardSignIn()
{
    // Both removals come before the members go, so neither source calls a half-destroyed object.
    // The second does no harm if the service was never listened to: JUCE ignores the removal of an
    // absent change listener.
    authenticator.removeListener (this);
    authService.removeChangeListener (this);
}

void WizardSignIn::login()
{
    const bool signedIn = authService.isSignedIn();
    host.log (WizardDebugLogger::info, juce::String ("WebWizard: handleLogin() called - isAuthenticated=") + (signedIn ? "true" : "false"));
    if (signedIn)
    {
        host.log (WizardDebugLogger::info, "WebWizard: Already authenticated, pushing success");
        const auto record = authService.getSignInRecord();
        host.pushToPage ("onAuthStateChanged", signedInPayload (record.userName, record));
        host.afterSignIn();
        return;
    }
    host.log (WizardDebugLogger::info, "WebWizard: Not authenticated, starting device flow authentication");
    authenticator.requestDeviceCode();
}

void WizardSignIn::checkAuth (const juce::String& tag)
{
    // Made on the message thread; the worker only carries it along. It is read again on the
    // message thread, where this object cannot be destroyed between the test and the use.
    juce::WeakReference<WizardSignIn> weak (this);
    // The worker is counted before its thread exists, so the service knows of it from the start.
    // During a shutdown it is not counted and must not touch the service; the answer it posts then
    // has the status "none".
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
            // A usable session needs both a successful refresh check and a non-empty token;
            // otherwise the status stays "none" and no user name is sent.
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
            auto* signIn = weak.get();
            if (signIn == nullptr)
                return;
            auto result = juce::var (new juce::DynamicObject());
            auto* fields = result.getDynamicObject();
            fields->setProperty ("round", tag);
            fields->setProperty ("status", status);
            if (hadToken)
            {
                fields->setProperty ("username", username);
                if (measurementsKnown)
                    fields->setProperty ("has_measurements", measurements);
            }
            signIn->host.pushToPage ("onAutoLoginResult", result);
            if (hadToken)
                signIn->host.afterSignIn();
        });
    });
    // No thread started, so nobody else gives back the count taken above.
    if (! launched && counted)
        authService.endWorker();
}

void WizardSignIn::retry()
{
    // The earlier attempt ends before a new code is requested. The authenticator is cancelled
    // directly, not through cancel(), so waitPending and parked uploads go on waiting for the new
    // attempt.
    authenticator.cancel();
    authenticator.requestDeviceCode();
}

void WizardSignIn::cancel()
{
    authenticator.cancel();
    waitPending = false;
    if (uploadManager != nullptr)
        uploadManager->abortAuthPark();
}

void WizardSignIn::userActivity() { authService.resetRefreshRetries(); }

void WizardSignIn::reopenVerificationPage()
{
    if (verificationUrl.isNotEmpty())
        host.openExternalLink (verificationUrl);
}

void WizardSignIn::pushAuthState()
{
    auto payload = juce::var (new juce::DynamicObject());
    const bool signedIn = authService.isSignedIn();
    if (signedIn)
    {
        payload.getDynamicObject()->setProperty ("status", "success");
        payload.getDynamicObject()->setProperty ("username", authService.getSignInRecord().userName);
    }
    else
    {
        payload.getDynamicObject()->setProperty ("status", "idle");
    }
    host.log (WizardDebugLogger::info, signedIn ? "WebWizard: pushAuthState -> success"
                                                : "WebWizard: pushAuthState -> idle (not authenticated)");
    host.pushToPage ("onAuthStateChanged", payload);
}

void WizardSignIn::listenToSignInService() { authService.addChangeListener (this); }
void WizardSignIn::stopListeningToSignInService() { authService.removeChangeListener (this); }

void WizardSignIn::abandonAttempt()
{
    // Removed first, so that ending the attempt cannot call back into this object during teardown.
    authenticator.removeListener (this);
    authenticator.abandonAttempt(); // stops its poll and drops the request on its way
}

void WizardSignIn::onDeviceCodeReceived (const DeviceFlowAuthenticator::DeviceCodeResponse& code)
{
    // In the device flow standard the complete address already carries the user code, so the user
    // need not type it; the plain address is the fallback.
    verificationUrl = code.verificationUriComplete.isNotEmpty() ? code.verificationUriComplete : code.verificationUri;
    auto payload = statusPayload ("codeReceived");
    auto* fields = payload.getDynamicObject();
    fields->setProperty ("userCode", code.userCode);
    fields->setProperty ("verificationUri", code.verificationUri);
    fields->setProperty ("verificationUriComplete", code.verificationUriComplete);
    fields->setProperty ("expiresIn", code.expiresIn);
    host.pushToPage ("onAuthStateChanged", payload);

    // The address is read when the call fires: a newer code by then is the one opened.
    browserOpenTimer.callAfterDelay (Host::browserOpenDelayMs, [this] {
        if (verificationUrl.isNotEmpty())
            host.openExternalLink (verificationUrl);
    });
}

void WizardSignIn::onAuthenticationSucceeded (const StoredAuthData& record)
{
    // Cleared before the record is adopted, so a broadcast that follows the adoption finds no
    // pending wait. The uploads are resumed last, when the service already holds the new sign-in
    // they depend on.
    waitPending = false;
    authService.adoptSignIn (record);
    host.log (WizardDebugLogger::info, "WebWizard: Authentication completed successfully");
    host.pushToPage ("onAuthStateChanged", signedInPayload (authService.getSignInRecord().userName, record));
    host.afterSignIn();
    if (uploadManager != nullptr)
    {
        uploadManager->resumeAfterAuth();
        uploadManager->retryFailedUploads();
    }
}

void WizardSignIn::onAuthenticationFailed (const juce::String& message)
{
    // waitPending stays as it is: a failed attempt does not end the wait, so a retry or a restored
    // session can still release it.
    host.log (WizardDebugLogger::error, "WebWizard: Authentication error - " + message);
    auto payload = statusPayload ("error");
    payload.getDynamicObject()->setProperty ("error", message);
    payload.getDynamicObject()->setProperty ("transport", authenticator.lastErrorWasTransport());
    host.pushToPage ("onAuthStateChanged", payload);
}

void WizardSignIn::onPollingAttempt (int attempt, int maxAttempts)
{
    auto payload = statusPayload ("polling");
    auto* fields = payload.getDynamicObject();
    fields->setProperty ("attempt", attempt);
    fields->setProperty ("maxAttempts", maxAttempts);
    if (authenticator.currentUserCode().isNotEmpty())
        fields->setProperty ("userCode", authenticator.currentUserCode());
    host.pushToPage ("onAuthStateChanged", payload);
}

void WizardSignIn::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // A broadcast says only that something changed, so the state is read anew. Being signed in is
    // not enough without an access token to work with.
    if (source != &authService || ! authService.isSignedIn() || authService.getAccessToken().isEmpty())
        return;
    // With no parked uploads and no pending wait the change concerns nobody here, and a device
    // flow in progress goes on undisturbed.
    const bool parked = uploadManager != nullptr && uploadManager->isParkedForAuth();
    if (! parked && ! waitPending)
        return;
    host.log (WizardDebugLogger::info,
              juce::String::fromUTF8 ("WebWizard: session restored without a manual login \xe2\x80\x94 releasing the auth wait"));
    if (parked)
        uploadManager->resumeAfterAuth();
    waitPending = false;
    // The restored session makes a running device flow needless. This is the authenticator's
    // cancel(), not this class's own, which would also call abortAuthPark() on the uploads just
    // resumed.
    authenticator.cancel();
    pushAuthState();
}
} // namespace RezovErizo::Wizard
