#pragma once

#include "common/auth/device_flow_authenticator.h"
#include "wizard/shell/safe_timer.h"
#include "wizard/sign_in/sign_in_host.h"

#include <juce_events/juce_events.h>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class AuthenticationService;
class UploadManager;
class WizardDebugLogger;

/** The wizard's sign-in: the page calls that sign in, check the stored session, retry and
    cancel the device flow; the device flow itself and its outcomes as the page is told of
    them; the delayed opening of the verification page; the wait of a server action for a
    sign-in, released by the device flow or by a session the sign-in service restored.

    Threads: every member belongs to the message thread. The device flow calls its
    listener there; the sign-in service's broadcasts arrive there. The "checkAuth" worker
    touches only the sign-in service, while it is counted there, and posts its answer back
    with a weak reference to this object. The host, the sign-in service, the upload
    manager and the logger outlive this object. */
class WizardSignIn final : public DeviceFlowAuthenticator::Listener,
                           public juce::ChangeListener
{
public:
    using Host = SignInHost;

    /** uploadManager and logger may be null. */
    WizardSignIn (Host& host, AuthenticationService& authService, UploadManager* uploadManager, WizardDebugLogger* logger);
    ~WizardSignIn() override;

    // The page calls.
    /** Pushes the signed-in state at once, else starts the device flow. */
    void login();
    /** Checks the stored session on a worker; the page learns the answer under its tag. */
    void checkAuth (const juce::String& tag);
    void retry();
    /** Ends the device flow and the server actions' wait for it. */
    void cancel();
    /** The user is active: the token refresh's retries start over. */
    void userActivity();
    /** Opens the current device code's verification page again, when there is one. */
    void reopenVerificationPage();

    /** Sends "onAuthStateChanged": "success" with the user name when signed in, else "idle". */
    void pushAuthState();

    DeviceFlowAuthenticator& deviceFlow() noexcept { return authenticator; }
    /** A server action was refused for want of a sign-in and the page was told: a sign-in
        is awaited (also known as authRequiredPending). */
    bool awaitingSignIn() const noexcept { return waitPending; }
    void noteSignInRequired() noexcept { waitPending = true; }

    /** The sign-in service's broadcasts are heard from now on (once the page exists). */
    void listenToSignInService();
    // Teardown, in the controller's order.
    void stopListeningToSignInService();
    void cancelDelayedOpen() { browserOpenTimer.cancelAll(); }
    /** The device flow's poll stops and its request on the way is dropped. */
    void abandonAttempt();

    // DeviceFlowAuthenticator::Listener. The sign-in client's names; also known as
    // onAuthenticationSuccess, onAuthenticationError and onPollAttempt.
    void onDeviceCodeReceived (const DeviceFlowAuthenticator::DeviceCodeResponse& code) override;
    void onAuthenticationSucceeded (const StoredAuthData& record) override;
    void onAuthenticationFailed (const juce::String& message) override;
    void onPollingAttempt (int attempt, int maxAttempts) override;

    // juce::ChangeListener: the sign-in service's broadcasts.
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

private:
    friend struct Testing::ControllerProbe;

    Host& host;
    AuthenticationService& authService;
    UploadManager* uploadManager;
    WizardDebugLogger* logger;
    DeviceFlowAuthenticator authenticator;
    SafeTimer browserOpenTimer;   // the verification page's delayed opening; also known as safeTimer
    juce::String verificationUrl; // the current device code's address; also known as authVerificationUrl
    bool waitPending = false;     // also known as authWaitPending

    JUCE_DECLARE_WEAK_REFERENCEABLE (WizardSignIn)
    JUCE_DECLARE_NON_COPYABLE (WizardSignIn)
};
} // namespace RezovErizo::Wizard
