#pragma once

#include <mutex>

#include "common/auth/authentication_service.h"
#include "common/auth/device_flow_authenticator.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

namespace RezovErizo
{
/** The sign-in of one plug-in instance: its authentication service (the session kept in
    step with the auth.dat every program of the user shares) and its device-flow sign-in.
    Both are made on the message thread once its loop runs, never at construction, so
    that a plug-in made only to describe itself (as the LV2 manifest step does, without a
    message loop) never reads auth.dat.

    - The stored sign-in check runs every 3000 ms: the service's own file check, and a
      sign-out made elsewhere (auth.dat deleted while this instance is signed in, and no
      save of our own owed) is adopted at once, so the page shows it.
    - A device-flow sign-in that succeeds is handed to the service (saved and broadcast)
      whether or not an editor shows the page: a sign-in the user approved in the
      browser after closing the editor is kept.

    Threads: the message thread, except resetRefreshRetries, isSignedIn and the first
    authentication() or deviceFlow() (any thread: the objects are made under a lock).
    Destroyed with the processor core, on the message thread. */
class PluginSignIn : private Wizard::DeviceFlowAuthenticator::Listener,
                     private juce::Timer
{
public:
    static constexpr int storedSignInCheckMs = Wizard::AuthenticationService::authFilePollIntervalMs;

    PluginSignIn() = default;
    ~PluginSignIn() override;

    PluginSignIn (const PluginSignIn&) = delete;
    PluginSignIn& operator= (const PluginSignIn&) = delete;

    /** Posts the creation to the message loop (it never runs where no loop runs). */
    void createOnceMessageLoopRuns();
    /** Makes both objects now when they do not exist yet, and starts the check. */
    void create();

    /** Made on first use when the posted creation has not run yet. */
    Wizard::AuthenticationService& authentication();
    Wizard::DeviceFlowAuthenticator& deviceFlow();

    /** The stored sign-in check, now (a new editor asks for it once). */
    void checkStoredSignIn();

    /** A session with a refresh token is held; false before the creation. */
    bool isSignedIn() const noexcept;
    /** The user is active in the page: the next refresh retry waits the shortest delay. */
    void resetRefreshRetries();

private:
    void timerCallback() override;
    void onDeviceCodeReceived (const Wizard::DeviceFlowAuthenticator::DeviceCodeResponse&) override {}
    void onAuthenticationSucceeded (const Wizard::StoredAuthData& record) override;
    void onAuthenticationFailed (const juce::String&) override {}
    void onPollingAttempt (int, int) override {}

    // Set once, under createMutex; read anywhere.
    std::atomic<Wizard::AuthenticationService*> service { nullptr };
    std::mutex createMutex; // guards the making of ownedService and authenticator
    std::unique_ptr<Wizard::AuthenticationService> ownedService;
    std::unique_ptr<Wizard::DeviceFlowAuthenticator> authenticator;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginSignIn)
};
} // namespace RezovErizo
