#pragma once

#include "common/auth/request_worker.h"
#include "common/network/network_helper.h"
#include "common/signin/stored_auth_data.h"

#include <juce_events/juce_events.h>

#include <memory>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** Signs a user in with the OAuth 2.0 device authorization grant (RFC 8628): asks
    the service for a device code and a short user code, hands both with the
    verification address to its listeners, then polls the token endpoint on a timer
    until the user approved, refused, or the code expired. On success the listeners
    get the tokens as a StoredAuthData record (they hand it to the authentication
    service, which saves it); this object never stores tokens.

    Threads: everything runs on the message thread except the HTTP exchanges, which
    run one at a time on the object's own worker thread. Answers come back through
    juce::MessageManager::callAsync with a weak reference, so an answer that arrives
    after the object is gone is dropped and no listener is called. Destruction
    aborts the exchange in flight and joins the worker. */
class DeviceFlowAuthenticator : public juce::Timer
{
public:
    struct DeviceCodeResponse
    {
        juce::String deviceCode;
        juce::String userCode;
        juce::String verificationUri;
        juce::String verificationUriComplete;
        int expiresIn = 600; // seconds
        int interval = 5;    // seconds
    };

    /** Every callback is made on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** A code is ready: show userCode and send the user to the verification page. */
        virtual void onDeviceCodeReceived (const DeviceCodeResponse& code) = 0;
        virtual void onAuthenticationSucceeded (const StoredAuthData& record) = 0;
        virtual void onAuthenticationFailed (const juce::String& message) = 0;
        /** A poll was just sent; attempt counts from 1. */
        virtual void onPollingAttempt (int attempt, int maxAttempts) = 0;
    };

    /** What runs the polling: by default this object's juce::Timer. Tests put in one
        that records the period and tick the object themselves through
        timerCallback(). */
    class Ticker
    {
    public:
        virtual ~Ticker() = default;
        virtual void start (int periodMs) = 0;
        virtual void stop() = 0;
    };

    static constexpr int requestTimeoutMs = 7000;
    static constexpr int defaultPollIntervalMs = 2100;
    static constexpr int defaultMaxPollAttempts = 285;
    static constexpr int intervalPaddingMs = 100;  // added to the service's interval
    static constexpr int slowDownIntervalMs = 5000;

    static constexpr const char* tooManyAttemptsText =
        "Too many sign-in attempts from this network. Wait a minute, then press Retry.";
    static constexpr const char* noConnectionText = "Failed to connect to authentication server";
    static constexpr const char* invalidResponseText = "Invalid response from authentication server";
    static constexpr const char* invalidCodeText = "Invalid device code response";
    static constexpr const char* timedOutText = "Authentication timed out";
    static constexpr const char* deniedText = "Authentication was denied";
    static constexpr const char* expiredText = "Authentication session expired";
    static constexpr const char* unknownErrorText = "Unknown error";

    /** The logger may be null. */
    explicit DeviceFlowAuthenticator (WizardDebugLogger* logger);
    ~DeviceFlowAuthenticator() override;

    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    /** Ends any current attempt silently and starts a new one. */
    void requestDeviceCode();

    /** Stops polling; no listener is called. An answer already on its way is still
        handled. */
    void cancel();

    /** Stops polling as cancel() does and also drops the answers to every request sent
        so far: no listener hears of this attempt again (a page whose user cancelled
        sees nothing more). The next requestDeviceCode starts afresh. */
    void abandonAttempt();

    bool isPolling() const noexcept { return polling; }

    /** The user code of the attempt in progress; empty before the first code. */
    const juce::String& currentUserCode() const noexcept { return currentCode.userCode; }

    /** A token poll was sent and its answer has not been handled yet. */
    bool isPollInFlight() const noexcept { return pollInFlight; }

    /** The last reported failure was a device-code request that got no answer. */
    bool lastErrorWasTransport() const noexcept { return lastFailureWasTransport; }

    /** One polling step. */
    void timerCallback() override;

    /** Not owned; nullptr restores this object's timer. */
    void setTickerForTesting (Ticker* ticker);

private:
    juce::String deviceCodeBody() const;
    juce::String pollBody() const;
    void post (const juce::String& url, const juce::String& body, bool isPoll);
    void handleDeviceCodeResponse (const NetworkHelper::Response& response);
    void handleTokenResponse (const NetworkHelper::Response& response);
    void reportError (const juce::String& message, bool transport);
    void startPolling (int periodMs);
    void stopPolling();
    void logLine (int level, const juce::String& text) const;

    bool lastFailureWasTransport = false;
    DeviceCodeResponse currentCode;
    int pollCount = 0;
    int maxPollAttempts = defaultMaxPollAttempts;
    bool polling = false;
    bool pollInFlight = false;
    /** Advanced by abandonAttempt: answers to requests sent under an older value are dropped. */
    juce::uint32 attemptNumber = 0;
    int pollIntervalMs = defaultPollIntervalMs;
    std::unique_ptr<RequestWorker> worker;
    juce::ListenerList<Listener> listeners;
    WizardDebugLogger* logger;
    Ticker* ticker = nullptr;

    JUCE_DECLARE_WEAK_REFERENCEABLE (DeviceFlowAuthenticator)
    JUCE_DECLARE_NON_COPYABLE (DeviceFlowAuthenticator)
};
} // namespace RezovErizo::Wizard
