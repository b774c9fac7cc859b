#pragma once

#include "common/network/access_token_provider.h"
#include "common/signin/stored_auth_data.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** The signed-in state of one program, kept in step with the sign-in file auth.dat
    that every program of the user shares.

    - A sign-in or sign-out made by another program is adopted: the timer reads the
      file every 3000 ms, and every token refresh re-reads it first.
    - The access token is renewed with the refresh token shortly before it expires,
      by one program at a time (the named lock "RezovErizo_auth_refresh_v1"); a
      program that waited for that lock adopts the token the other one wrote
      instead of sending its own request.
    - Every new state is written to the file. When a write fails the newer state
      stays in memory, the write is owed and retried, and the stale file is never
      adopted over it.
    - Listeners hear of every change through juce::ChangeBroadcaster, on the
      message thread.

    Threads: construction, destruction, timerCallback, adoptSignIn and signOut run
    on the message thread; refreshTokenIfNeeded and the read operations may be
    called from any thread (refreshTokenIfNeeded blocks for the lock wait, up to
    about 20 s, and the request; on the message thread it makes a single lock
    attempt). The state lives in a shared core that the refresh worker also
    holds, so a worker still running when the destructor's bounded wait ends never
    touches a destroyed object. */
class AuthenticationService : public juce::ChangeBroadcaster,
                              public juce::Timer
{
public:
    static constexpr int authFilePollIntervalMs = 3000;  // the creator starts the timer with it
    static constexpr int refreshMarginSeconds = 300;     // renew when less than this is left
    static constexpr int refreshTimeoutMs = 7000;
    static constexpr int refreshLockWaitMs = 20000;
    static constexpr int refreshLockAttemptMs = 250;
    static constexpr int backgroundRefreshThrottleMs = 10000;
    static constexpr int firstRetryDelayMs = 1000;
    static constexpr int maxRetryDelayMs = 300000;
    static constexpr int saveAttempts = 3;               // off the message thread
    static constexpr int saveRetryPauseMs = 50;
    static constexpr int shutdownWaitMs = 8000;
    static constexpr const char* refreshPath = "/api/auth/refresh";

    /** Loads and adopts auth.dat and starts a background refresh when signed in. The
        creator then starts the timer with authFilePollIntervalMs. */
    AuthenticationService();

    /** Stops the timer and every refresh path, cancels the request in flight and
        waits at most 8 s for the refresh worker and counted workers. */
    ~AuthenticationService() override;

    /** Makes sure a usable access token is held, renewing it when forced, when there
        is none, or when it expires within 300 s. True: getAccessToken() returns a
        token whose expiry lies after now. The logger may be null. */
    bool refreshTokenIfNeeded (WizardDebugLogger* logger, bool force);

    juce::String getAccessToken() const;
    StoredAuthData getSignInRecord() const;

    /** Signed in with a refresh token; lock-free. */
    bool isSignedIn() const noexcept;

    /** The access token has more than 300 s left; lock-free. */
    bool isAccessTokenFresh() const noexcept;

    /** Starts the refresh worker unless one is running. */
    void startAsyncRefresh (bool force, bool syncFirst);

    /** startAsyncRefresh (false, true), at most once per 10000 ms. */
    void requestBackgroundRefresh();

    /** The user is at work in a page: the next background refresh retry waits the
        shortest delay (firstRetryDelayMs) again. Any thread. */
    void resetRefreshRetries();

    /** Takes the record of a device-flow sign-in, writes it to auth.dat and
        broadcasts. Message thread. */
    void adoptSignIn (const StoredAuthData& record);

    /** Clears the state, deletes auth.dat and broadcasts. Message thread. */
    void signOut();

    /** Count a detached worker of another component that keeps using the service;
        the destructor waits for it (at most 8 s). */
    void beginWorker();
    void endWorker();

    /** The destructor has begun: a new worker must not count on the service. Any thread. */
    bool isShuttingDown() const noexcept;

    /** The bearer-token seam of the network helper's callers. The provider must not
        outlive the service. */
    AccessTokenProvider tokenProvider();

    /** Polls auth.dat; message thread. Never waits for the sign-in lock. */
    void timerCallback() override;

    /** A stricter check than the timer's, for programs that show the sign-in state
        live: when auth.dat is absent and the sign-out test holds (no write of our own
        is owed), another program has signed out; the sign-out is adopted and
        broadcast. Message thread; never waits for the sign-in lock, sends nothing. */
    void adoptSignOutIfFileGone();

    /** Replaces the clocks (wall clock and monotonic counter, both in milliseconds);
        empty functions restore the real ones. Process-wide, for tests. */
    static void setClocksForTesting (std::function<juce::int64()> wallClockMs,
                                     std::function<juce::int64()> monotonicMs);

    /** Replaces how a refresh retry is delayed (juce::Timer::callAfterDelay): tests
        record the delay and call the retry themselves, on the message thread. An
        empty function restores the timer. Process-wide. */
    static void setRetrySchedulerForTesting (std::function<void (int delayMs, std::function<void()> retry)> scheduler);

    class Core;

private:
    std::shared_ptr<Core> core;

    JUCE_DECLARE_WEAK_REFERENCEABLE (AuthenticationService)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AuthenticationService)
};
} // namespace RezovErizo::Wizard
