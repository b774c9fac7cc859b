#pragma once

#include "common/auth/authentication_service.h"
#include "common/auth/device_flow_authenticator.h"
#include "common/web/guarded_web_browser.h"
#include "wizard/shell/safe_timer.h"
#include "wizard/shell/wizard_neighbours.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** Ondrel's main component: the content of the main window and the owner of the
    embedded wizard page (a velko::GuardedWebBrowser) and of the page's bridge. The page
    calls the native functions that buildOptions registers; native code raises events in
    the page with pushToJS.

    Its members are defined by area, one source file each: construction
    (web_wizard_controller.cpp), the options, the provider and the native table
    (page_bridge.cpp), the events (page_events.cpp), sign-in (sign_in_natives.cpp),
    navigation and utilities (page_navigation.cpp) and the measurement library's hooks
    (measurement_library.cpp).

    Threads: the message thread only, for every member, unless a member says otherwise.
    The "checkAuth" worker never touches the controller; it posts its answer back with a
    weak reference. The collaborators are the application's and outlive the
    controller. */
class WebWizardController : public juce::Component,
                            public DeviceFlowAuthenticator::Listener,
                            public juce::ChangeListener
{
public:
    static constexpr const char* applicationVersion = "1.0.0341";
    static constexpr const char* pageRootAddress = "juce://juce.backend/";
    static constexpr int browserOpenDelayMs = 1000;

    /** The allowed development origin of the page provider, when this build has one. */
    static std::optional<juce::String> developmentOrigin();

    /** One entry of the page's native functions: handler null means the function is
        registered and completes with no value until its subsystem provides a body. */
    using NativeHandler = void (WebWizardController::*) (const juce::Array<juce::var>&,
                                                        juce::WebBrowserComponent::NativeFunctionCompletion);
    struct NativeEntry
    {
        const char* name;
        NativeHandler handler;
    };

    /** The native functions in registration order (141). */
    static const std::vector<NativeEntry>& nativeTable();

    /** The whole page (one UTF-8 document with a byte-order mark) for any path, as
        "text/html". Reads constant data only; any thread. */
    static std::optional<juce::WebBrowserComponent::Resource> pageResource (const juce::String& path);

    /** The script that raises an event in the page: the handler of that name on
        window.nativeBridge, called with the payload as one-line JSON (numbers with at
        most 15 decimals), or without an argument. Nothing happens in a page without
        that handler. */
    static juce::String eventScript (const juce::String& function, const juce::var& payload);
    static juce::String eventScript (const juce::String& function);

    /** Test seam: while false the constructor makes no web view, as when the platform's
        view cannot honour the options, and shows its message instead. */
    static void setWebViewAvailableForTesting (bool available);

    WebWizardController (WizardAudioDeviceManager& deviceManager, AuthenticationService& authService,
                         WizardState& wizardState, UploadManager* uploadManager,
                         SweepResourceManager* sweepResources, WizardDebugLogger* logger);
    ~WebWizardController() override;

    juce::WebBrowserComponent::Options buildOptions();

    void pushToJS (const juce::String& function, const juce::var& payload);
    void pushToJS (const juce::String& function);

    /** Sends "onAuthStateChanged": "success" with the user name when signed in, else "idle". */
    void pushAuthState();

    /** The link rule's opening, refusals logged as warnings. */
    void openExternalLink (const juce::String& url);

    velko::GuardedWebBrowser* getBrowser() const noexcept { return browser.get(); }
    juce::Label* getErrorLabel() const noexcept { return errorLabel.get(); }
    DeviceFlowAuthenticator& deviceFlow() noexcept { return authenticator; }
    bool isAwaitingSignIn() const noexcept { return awaitingSignIn; }
    int getCurrentPage() const noexcept { return currentPage; }

    /** A server request of the controller was refused with HTTP 401 and the page was
        told: a sign-in is awaited. */
    void noteSignInRequired() { awaitingSignIn = true; }

    /** Test seam: the events' scripts go to this function as if it were the page
        (null: to the web view again). */
    void setScriptTargetForTesting (std::function<void (const juce::String&)> target);

    // juce::Component
    void resized() override;

    // DeviceFlowAuthenticator::Listener. The sign-in client's names; also known as
    // onAuthenticationSuccess, onAuthenticationError and onPollAttempt.
    void onDeviceCodeReceived (const DeviceFlowAuthenticator::DeviceCodeResponse& code) override;
    void onAuthenticationSucceeded (const StoredAuthData& record) override;
    void onAuthenticationFailed (const juce::String& message) override;
    void onPollingAttempt (int attempt, int maxAttempts) override;

    // juce::ChangeListener: the sign-in service's broadcasts.
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

private:
    void log (int level, const juce::String& text) const;
    void createPageView();
    bool hasPage() const noexcept;
    /** Hands an event's script to the page (the test target when set). */
    void sendToPage (const juce::String& script);

    // Sign-in natives.
    void nativeLogin (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeCheckAuth (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeLogout (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeRetryAuth (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeCancelAuth (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeUserActivity (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeWebDebugLog (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void handleLogin();
    void handleCheckAuth (const juce::String& tag);

    // Navigation and utility natives.
    void nativePageChanged (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void handlePageChanged (int page);
    void nativeOpenUrl (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeReopenAuthBrowser (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeGetAppVersion (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);

    // Hooks of the measurement library (calibration jobs), called by sign-in.
    void afterSignIn();
    void clearInterruptedUploadOffer();

    // Collaborators, kept and not owned.
    [[maybe_unused]] WizardAudioDeviceManager& deviceManager; // its callbacks come with the measurement session
    AuthenticationService& authService;
    [[maybe_unused]] WizardState& wizardState;
    UploadManager* uploadManager;
    [[maybe_unused]] SweepResourceManager* sweepResources;
    WizardDebugLogger* logger;

    // Owned.
    std::unique_ptr<velko::GuardedWebBrowser> browser; // null when no web view could be made
    std::unique_ptr<juce::Label> errorLabel;           // only without a web view
    DeviceFlowAuthenticator authenticator;
    SafeTimer safeTimer;     // the verification page's delayed opening; also known as browserOpenTimer
    SafeTimer zoomSaveTimer; // the delayed save of the page zoom
    juce::String sessionId;
    std::function<void (const juce::String&)> scriptTarget;

    // Sign-in state.
    juce::String authVerificationUrl; // the current device code's address; also known as verificationUrl
    bool awaitingSignIn = false;      // a request was refused with 401; also known as authRequiredPending

    // Navigation.
    int currentPage = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (WebWizardController)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebWizardController)
};
} // namespace RezovErizo::Wizard
