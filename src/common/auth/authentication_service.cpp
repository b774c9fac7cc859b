/*
 * Holds one sign-in in memory, keeps it in step with auth.dat, which other processes may rewrite,
 * and renews its access token over HTTP. The state lives in a shared Core, so a worker thread or
 * token provider can outlast the service object. A refresh takes the cross-process lock first and
 * signInLock second, reads the file again, and then adopts what it finds, sends the request, or
 * falls back to the current token and a delayed retry. When a write of auth.dat fails, the refresh
 * token the file held before is kept as a baseline, which tells our own stale file from another
 * program's change. Atomics mirror the two facts that callers read without the lock.
 */
#include "common/auth/authentication_service.h"
#include "common/threads/detached_thread.h"

#include "common/auth/secret_scrubber.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/named_lock/named_file_lock.h"
#include "common/network/client_identity.h"
#include "common/network/network_helper.h"
#include "common/network/service_settings.h"
#include "common/signin/auth_file.h"
#include "common/text/strict_json.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
// Length limit handed to the scrubber for server bodies quoted in log lines.
constexpr int snippetChars = 120;
// expires_in beyond this is taken as this, so that expiry arithmetic cannot overflow.
constexpr juce::int64 maxExpiresInSeconds = 10LL * 365 * 24 * 3600;

// Built through fromUTF8 because a juce::String made from a plain char literal expects ASCII.
const juce::String& emDash()
{
    static const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");
    return dash;
}

//==============================================================================
struct Seams
{
    // Guards the three functions below. Readers copy a function under it and call the copy after
    // releasing it, so a replaced clock or scheduler may call the setters without a deadlock.
    std::mutex mutex;
    // An empty function selects the real clock; the same holds for the monotonic clock and the
    // scheduler.
    std::function<juce::int64()> wallClockMs;
    std::function<juce::int64()> monotonicMs;
    std::function<void (int, std::function<void()>)> retryScheduler;
};

// A function-local static is built on first use and its initialisation is thread-safe, so no
// static initialisation order matters here.
Seams& seams()
{
    static Seams instance;
    return instance;
}

juce::int64 wallClockMs()
{
    std::function<juce::int64()> clock;
    {
        std::lock_guard<std::mutex> guard (seams().mutex);
        clock = seams().wallClockMs;
    }
    return clock ? clock() : juce::Time::currentTimeMillis();
}

// Used for throttling, since a steady clock does not jump when the user changes the system time. A
// replacement clock's value is passed through without the offset applied below.
juce::int64 monotonicMs()
{
    std::function<juce::int64()> clock;
    {
        std::lock_guard<std::mutex> guard (seams().mutex);
        clock = seams().monotonicMs;
    }
    if (clock)
        return clock();

    // Offset by one so that 0 keeps meaning "never".
    return 1 + std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Expiry times are kept in whole seconds; the division drops the rest, so 1999 ms gives 1.
juce::int64 nowSeconds()
{
    return wallClockMs() / 1000;
}

// Runs the call once on the message thread after the delay. From another thread the timer is
// started through callAsync, so the delay counts from when the message thread gets to it.
void scheduleAfterDelay (int delayMs, std::function<void()> call)
{
    std::function<void (int, std::function<void()>)> scheduler;
    {
        std::lock_guard<std::mutex> guard (seams().mutex);
        scheduler = seams().retryScheduler;
    }

    // A replacement scheduler runs on the calling thread, and scheduleRefreshRetry reaches it with
    // signInLock held.
    if (scheduler)
    {
        scheduler (delayMs, std::move (call));
        return;
    }

    auto start = [delayMs, call] { juce::Timer::callAfterDelay (delayMs, call); };

    if (juce::MessageManager::existsAndIsCurrentThread())
        start();
    else
        juce::MessageManager::callAsync (start);
}

//==============================================================================
// Saturating, so that an absurd expiry in a file cannot overflow.
juce::int64 secondsLeft (juce::int64 expiryTime, juce::int64 now)
{
    juce::int64 left = 0;
    // The subtraction can overflow only when the operands differ in sign, so the sign of
    // expiryTime gives the direction. An expiry at the int64 maximum with now at -1 saturates to
    // the maximum.
    if (__builtin_sub_overflow (expiryTime, now, &left))
        return expiryTime < 0 ? std::numeric_limits<juce::int64>::min() : std::numeric_limits<juce::int64>::max();
    return left;
}

// Saturates upwards for a huge expiry and yields 0 for one too negative to multiply.
// isAccessTokenFresh treats 0 and negative values alike as not fresh.
juce::int64 expiryMillis (juce::int64 expiryTime)
{
    juce::int64 ms = 0;
    if (__builtin_mul_overflow (expiryTime, 1000, &ms))
        return expiryTime < 0 ? 0 : std::numeric_limits<juce::int64>::max();
    return ms;
}

// Decides whether a refresh can be skipped: the token must outlive the refresh margin, not merely
// be unexpired.
bool isFresh (const StoredAuthData& record, juce::int64 now)
{
    const auto left = secondsLeft (record.expiryTime, now);
    return record.accessToken.isNotEmpty() && left > 0 && left >= AuthenticationService::refreshMarginSeconds;
}

// Weaker than isFresh: no margin is asked for, so a new session whose lifetime is shorter than the
// margin still counts as usable. It does require a refresh token.
bool isSessionUsable (const StoredAuthData& record, juce::int64 now)
{
    return record.accessToken.isNotEmpty() && record.refreshToken.isNotEmpty() && record.expiryTime > now;
}

bool isSuccess (int status) noexcept { return status >= 200 && status <= 299; }

// Decides whether code may block: on the message thread there is no wait for the refresh lock and
// no pause between save attempts. The query does not create a MessageManager.
bool isMessageThread()
{
    return juce::MessageManager::existsAndIsCurrentThread();
}

// A null logger is allowed; background workers pass one.
void logLine (WizardDebugLogger* logger, int level, const juce::String& text)
{
    if (logger != nullptr)
        logger->log (level, WizardDebugLogger::ui, text);
}

void reportOnce (std::atomic<bool>& flag, const char* line)
{
    // The exchange lets exactly one caller through even when several threads fail together.
    if (flag.exchange (true))
        return;
    std::fprintf (stderr, "%s\n", line);
    std::fflush (stderr);
}

// These flags belong to the process, not to a Core, so a second service does not repeat the line.
std::atomic<bool> lockNotObtainedReported { false };
std::atomic<bool> saveFailureReported { false };

constexpr const char* lockNotObtainedStderr =
    "[RezovErizo] auth refresh: the cross-process refresh lock was not obtained (another instance is refreshing, or "
    "the message thread found it held) - no refresh this time; the retry chain continues.";
constexpr const char* saveFailedStderr =
    "[RezovErizo] auth: saving auth.dat failed - this app keeps the newer session in memory and retries the save; the "
    "stale file is never adopted over it (further occurrences silent).";

// What readAuthFileState found.
enum FileState
{
    noSignInInFile = 0, // absent, or readable with an empty refresh token
    unreadableFile = 1,
    signInInFile = 2,
};

// What rereadBeforeRefresh decided: go on to the lock check and the request, use the file's token
// as it is, accept a sign-out, or keep the session in memory because the file could not be read.
enum class RereadOutcome
{
    refresh,
    adopted,
    signedOut,
    unreadable,
};
} // namespace

//==============================================================================
/** The state and the refresh logic, shared by the service and its refresh
    workers; everything guarded by signInLock unless it is atomic. */
class AuthenticationService::Core : public std::enable_shared_from_this<Core>
{
public:
    std::atomic<juce::int64> lastBackgroundRefreshMs { 0 }; // monotonic; 0 = never
    // True while memory holds a session that could not be written to auth.dat. The two baseline
    // fields have meaning only while this is set.
    bool savePending = false;
    bool saveBaselineKnown = false;
    // The refresh token auth.dat held before the failed write. Empty with a known baseline means
    // that the file held no sign-in.
    juce::String saveBaselineRefreshToken;
    bool signedIn = false;
    StoredAuthData signInRecord;
    juce::CriticalSection signInLock;
    // Mirrors of the record for isSignedIn and isAccessTokenFresh, which must not wait for
    // signInLock because a refresh holds it throughout its network request.
    std::atomic<bool> refreshTokenPresent { false };
    std::atomic<juce::int64> accessExpiryMs { 0 };
    // The exponent of the retry delay, back to 0 after a successful refresh, an adopted usable
    // session, a sign-in or a sign-out.
    int retryCount = 0;
    // Set while a retry timer is outstanding, so that failures close together share one timer.
    std::atomic<bool> retryScheduled { false };
    std::atomic<bool> shuttingDown { false };
    // Claimed by compare-and-exchange before a worker is launched and cleared by finishWorker, so
    // at most one refresh worker of this Core runs at a time.
    std::atomic<bool> refreshInFlight { false };
    // Counts callers between beginWorker and endWorker. It is guarded by workerMutex, not by
    // signInLock.
    int activeWorkers = 0;
    std::mutex workerMutex;
    std::condition_variable workerDone;
    NetworkHelper::CancelToken cancelToken;

    // Broadcasts go through the service while it exists; the destructor clears it.
    std::mutex ownerMutex;
    AuthenticationService* owner = nullptr;

    //==========================================================================
    void broadcast()
    {
        // Held across the send so that the service's destructor cannot finish in the middle of it.
        // sendChangeMessage posts asynchronously, so listeners do not run under this mutex.
        std::lock_guard<std::mutex> guard (ownerMutex);
        if (owner != nullptr)
            owner->sendChangeMessage();
    }

    // Call this under signInLock after changing signInRecord or signedIn; otherwise the lock-free
    // getters go on answering for the old session.
    void updateAtomics()
    {
        refreshTokenPresent = signedIn && signInRecord.refreshToken.isNotEmpty();
        accessExpiryMs = signInRecord.accessToken.isNotEmpty() ? expiryMillis (signInRecord.expiryTime) : 0;
    }

    void clearOwedWrite()
    {
        savePending = false;
        saveBaselineKnown = false;
        saveBaselineRefreshToken = {};
    }

    // The file still shows the state from before a failed write: never adopt it.
    bool staleFileTest (const juce::String& fileRefreshToken) const
    {
        // Example: token A was sent, B came back and the save failed, so the baseline is A. A file
        // with A is our stale one, while a file with C was written by another program and may be
        // adopted. With an unknown baseline, whatever the file holds counts as stale while the
        // write is owed.
        return savePending && (! saveBaselineKnown || fileRefreshToken == saveBaselineRefreshToken);
    }

    // A file without sign-in means another program signed out (not our own failed write).
    bool signOutTest() const
    {
        // While a write is owed, a missing sign-in counts as a sign-out only if the baseline had a
        // token, because then someone removed it. After a first sign-in whose save failed the
        // baseline is empty, and the file's absence is our own doing.
        return ! savePending || (saveBaselineKnown && saveBaselineRefreshToken.isNotEmpty());
    }

    static int readAuthFileState (StoredAuthData& file)
    {
        if (loadAuthFile (file))
            return file.refreshToken.isEmpty() ? noSignInInFile : signInInFile;
        // A file that exists but does not load is kept apart from an absent one, so that a
        // half-readable file does not sign the user out.
        return authFileExists() ? unreadableFile : noSignInInFile;
    }

    // Caller holds signInLock. The whole record comes from the file except the two measurement
    // flags, which are carried over from memory for the same user and reset for another.
    void adoptStoredSession (const StoredAuthData& file)
    {
        // Must be compared before signInRecord is overwritten below.
        const bool sameUser = file.userEmail == signInRecord.userEmail;
        const bool known = sameUser && signInRecord.hasMeasurementsKnown;
        const bool has = sameUser && signInRecord.hasMeasurements;

        signInRecord = file;
        signInRecord.hasMeasurementsKnown = known;
        signInRecord.hasMeasurements = has;
        signedIn = true;
        clearOwedWrite();
        updateAtomics();
    }

    // Caller holds signInLock. The file is left untouched, since it already shows no sign-in.
    void adoptSignOut (bool& changed)
    {
        signInRecord = {};
        signedIn = false;
        retryCount = 0;
        clearOwedWrite();
        updateAtomics();
        changed = true;
    }

    void noteAuthFileSaveResult (bool saved, bool baselineKnown, const juce::String& baseline)
    {
        if (saved)
        {
            clearOwedWrite();
            return;
        }

        // The first failure's baseline is kept. If A became B and then C and both saves failed,
        // the file still holds A; replacing the baseline with B would make that old file look
        // foreign, and it would be adopted over C.
        if (! savePending)
        {
            savePending = true;
            saveBaselineKnown = baselineKnown;
            saveBaselineRefreshToken = baseline;
        }

        reportOnce (saveFailureReported, saveFailedStderr);
    }

    // Off the message thread a failed write is tried twice more, 50 ms apart.
    bool saveWithRetries()
    {
        // One attempt on the message thread, so that it does not sleep. Elsewhere the pauses
        // happen with signInLock held.
        const int attempts = isMessageThread() ? 1 : saveAttempts;

        for (int attempt = 0; attempt < attempts; ++attempt)
        {
            if (saveAuthFile (signInRecord))
                return true;
            if (attempt + 1 < attempts)
                std::this_thread::sleep_for (std::chrono::milliseconds (saveRetryPauseMs));
        }
        return false;
    }

    void retryOwedWrite()
    {
        if (! savePending)
            return;

        // Stamped before the attempt, so a write that keeps failing also holds back the next
        // background request.
        lastBackgroundRefreshMs = monotonicMs();
        if (saveAuthFile (signInRecord))
            clearOwedWrite();
    }

    // Caller holds signInLock. On the message thread the file work is handed to a worker.
    void syncWithAuthFile (bool& changed)
    {
        // The worker launched here comes back to this method off the message thread, by way of
        // runWorker. Until then changed stays false and the caller sees the old state.
        if (isMessageThread())
        {
            requestBackgroundRefresh();
            return;
        }

        StoredAuthData file;
        const auto state = readAuthFileState (file);

        if (state == signInInFile)
        {
            if (! staleFileTest (file.refreshToken))
            {
                adoptStoredSession (file);
                changed = true;
                return;
            }
            retryOwedWrite();
            return;
        }

        // An unreadable file proves neither a sign-in nor a sign-out, so the session in memory
        // stays and an owed write is tried again.
        if (state == unreadableFile)
        {
            retryOwedWrite();
            return;
        }

        if (signOutTest())
            adoptSignOut (changed);
        else
            retryOwedWrite();
    }

    //==========================================================================
    void requestBackgroundRefresh()
    {
        // Throttles by the monotonic clock; a stamp of 0 means no earlier request, so the first
        // one passes.
        const auto now = monotonicMs();
        const auto last = lastBackgroundRefreshMs.load();

        if (last > 0 && now - last < backgroundRefreshThrottleMs)
            return;

        // Stamped before the in-flight check, so a request that finds a worker already running
        // starts a new throttle period too.
        lastBackgroundRefreshMs = now;

        bool expected = false;
        if (shuttingDown || ! refreshInFlight.compare_exchange_strong (expected, true))
            return;

        launchWorker (false, true);
    }

    // Unlike requestBackgroundRefresh this has no throttle. It does nothing when a worker is
    // already in flight, so a forced request can be dropped here.
    void startAsyncRefresh (bool force, bool syncFirst)
    {
        bool expected = false;
        if (shuttingDown || ! refreshInFlight.compare_exchange_strong (expected, true))
            return;

        launchWorker (force, syncFirst);
    }

    // refreshInFlight is already set by the caller.
    void launchWorker (bool force, bool syncFirst)
    {
        // The captured pointer keeps the Core alive if the service is destroyed while the worker
        // is still running.
        auto self = shared_from_this();

        // If no thread could be started, the flag must be cleared here, or no later refresh could
        // claim it.
        if (! launchDetachedThread ([self, force, syncFirst] { self->runWorker (force, syncFirst); }))
            finishWorker();
    }

    void finishWorker()
    {
        {
            // The flag changes under the mutex that the destructor waits with; otherwise the
            // change could fall between its check and its sleep, and the wake-up would be lost.
            std::lock_guard<std::mutex> guard (workerMutex);
            refreshInFlight = false;
        }
        workerDone.notify_all();
    }

    void runWorker (bool force, bool syncFirst)
    {
        // An exception leaving a thread function would end the process, and it would also skip
        // finishWorker below.
        try
        {
            if (syncFirst && ! shuttingDown)
            {
                bool changed = false;
                {
                    // This scope ends before the refresh starts: refreshTokenIfNeeded takes the
                    // cross-process lock first, and waiting for it with signInLock held would
                    // block the getters.
                    const juce::ScopedLock sl (signInLock);
                    if (savePending)
                        syncWithAuthFile (changed);
                }
                if (changed)
                    broadcast();
            }

            if (! shuttingDown)
                refreshTokenIfNeeded (nullptr, force);
        }
        catch (...)
        {
        }

        finishWorker();
    }

    // Callers hold signInLock, which guards retryCount.
    void scheduleRefreshRetry()
    {
        if (shuttingDown || retryScheduled.exchange (true))
            return;

        const int n = retryCount;
        retryCount = n + 1;
        // Doubles from the first delay up to the maximum: n = 0 gives firstRetryDelayMs, n = 1
        // twice that, n = 3 eight times. Limiting the shift to 20 keeps a long run of failures
        // from overflowing it.
        const auto delay = std::min<juce::int64> (static_cast<juce::int64> (firstRetryDelayMs) << std::min (n, 20),
                                                  maxRetryDelayMs);

        // A weak pointer, so a pending timer does not keep the Core alive after the service is
        // gone.
        std::weak_ptr<Core> weak = shared_from_this();
        scheduleAfterDelay (static_cast<int> (delay), [weak] {
            if (auto self = weak.lock())
                self->retryFired();
        });
    }

    void retryFired()
    {
        if (shuttingDown)
            return;
        // Cleared before the refresh starts, so that its failure can schedule the next retry.
        retryScheduled = false;
        startAsyncRefresh (false, false);
    }

    // The fallback when no refresh took place. A token inside the refresh margin but not yet
    // expired is still accepted, and then no retry is scheduled. Caller holds signInLock.
    bool useCurrentTokenOrRetry()
    {
        if (signInRecord.accessToken.isNotEmpty() && signInRecord.expiryTime > nowSeconds())
            return true;

        scheduleRefreshRetry();
        return false;
    }

    //==========================================================================
    std::unique_ptr<NamedFileLock> acquireRefreshLock()
    {

        // On the message thread the deadline is already reached, so there is one attempt with no
        // waiting. The result is not null; the caller must ask isHeld.
        const bool onMessageThread = isMessageThread();
        const auto deadline = std::chrono::steady_clock::now()
                              + std::chrono::milliseconds (onMessageThread ? 0 : refreshLockWaitMs);
        std::unique_ptr<NamedFileLock> lock;

        for (;;)
        {
            const auto remaining = std::max<juce::int64> (
                0, std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count());

            // Waits in short attempts so that shuttingDown is noticed between them. If attempts
            // were 250 ms and 600 ms remained, the waits would be about 250, 250 and 100 ms.
            lock = std::make_unique<NamedFileLock> (NamedFileLock::authRefreshLockName,
                                                    static_cast<int> (std::min<juce::int64> (remaining, refreshLockAttemptMs)),
                                                    true);

            // When the remaining time fitted into this attempt it was the last one, and the lock
            // is returned even though it is not held.
            if (lock->isHeld() || remaining < refreshLockAttemptMs + 1 || shuttingDown)
                return lock;

            lock.reset();
        }
    }

    // The re-read of auth.dat after the refresh lock was obtained (or not).
    RereadOutcome rereadBeforeRefresh (bool& changed)
    {
        // Runs with signInLock held, and also when the refresh lock was not obtained, so another
        // instance's new token is found either way.
        StoredAuthData file;
        const auto state = readAuthFileState (file);

        if (state == signInInFile)
        {
            const bool fileUsable = file.accessToken.isNotEmpty()
                                    && secondsLeft (file.expiryTime, nowSeconds()) >= refreshMarginSeconds;

            // File and memory agree, so no write is owed and the refresh goes ahead with this
            // token.
            if (file.refreshToken == signInRecord.refreshToken && file.accessToken == signInRecord.accessToken)
            {
                clearOwedWrite();
                return RereadOutcome::refresh;
            }

            if (! staleFileTest (file.refreshToken))
            {
                adoptStoredSession (file);
                // Listeners hear of the adopted session also when it still needs a refresh
                // (it may be another user's).
                changed = true;
                if (fileUsable)
                {
                    retryCount = 0;
                    return RereadOutcome::adopted;
                }
                // The adopted token has too little time left, so the request that follows uses the
                // refresh token from the file.
                return RereadOutcome::refresh;
            }

            // The file is our own stale one. The sync retries the owed write, but it reads the
            // file again and may adopt a session or a sign-out, which is why the refresh token is
            // checked afterwards.
            syncWithAuthFile (changed);
            return signInRecord.refreshToken.isNotEmpty() ? RereadOutcome::refresh : RereadOutcome::signedOut;
        }

        if (state == unreadableFile)
            return RereadOutcome::unreadable;

        if (signOutTest())
        {
            adoptSignOut (changed);
            return RereadOutcome::signedOut;
        }

        // The sign-in is missing because our own save failed, so the write is retried and the
        // refresh continues from memory.
        syncWithAuthFile (changed);
        return signInRecord.refreshToken.isNotEmpty() ? RereadOutcome::refresh : RereadOutcome::signedOut;
    }

    // Returns true when the access token in memory can be used. The state is checked before and
    // after the wait for the refresh lock, because another thread or process may have changed it
    // meanwhile.
    bool refreshTokenIfNeeded (WizardDebugLogger* logger, bool force)
    {
        if (shuttingDown)
            return false;

        bool changed = false;
        juce::String rememberedRefreshToken;

        {
            const juce::ScopedLock sl (signInLock);

            if (signInRecord.refreshToken.isEmpty())
                return false;

            if (! force && isFresh (signInRecord, nowSeconds()))
            {
                signedIn = true;
                updateAtomics();
                return true;
            }

            rememberedRefreshToken = signInRecord.refreshToken;
        }

        // Taken without signInLock, so readers are not blocked during the wait. It is declared
        // before the second ScopedLock and so released after it: the new auth.dat is written
        // before another instance can obtain the lock.
        const auto refreshLock = acquireRefreshLock();

        if (shuttingDown)
            return false;

        const juce::ScopedLock sl (signInLock);

        if (signInRecord.refreshToken.isEmpty())
            return false;

        // A forced refresh lapses if the refresh token changed during the wait. Two threads force
        // with token A; the first obtains B, and the second sees B instead of A and accepts a
        // fresh token without another request.
        const bool forcedRefreshStillDue = force && signInRecord.refreshToken == rememberedRefreshToken;

        // Someone in this process may have refreshed while this thread waited.
        if (! forcedRefreshStillDue && isFresh (signInRecord, nowSeconds()))
        {
            signedIn = true;
            updateAtomics();
            return true;
        }

        bool result = false;

        switch (rereadBeforeRefresh (changed))
        {
            case RereadOutcome::unreadable:
                logLine (logger, WizardDebugLogger::warning,
                         "Auth: auth.dat present but unreadable - keeping the session in memory, no refresh this time");
                result = useCurrentTokenOrRetry();
                break;

            case RereadOutcome::adopted:
                logLine (logger, WizardDebugLogger::info,
                         "Auth: another instance already refreshed - adopted its token from auth.dat, no refresh");
                result = true;
                break;

            case RereadOutcome::signedOut:
                logLine (logger, WizardDebugLogger::info,
                         "Auth: auth.dat is gone (signed out by another app) - adopting the sign-out, no refresh");
                result = false;
                break;

            case RereadOutcome::refresh:
                // Checked after the re-read, so a token renewed by the lock's holder has been
                // adopted by now. Without the lock no request is sent, since two instances could
                // otherwise spend the same refresh token.
                if (! refreshLock->isHeld())
                {
                    reportOnce (lockNotObtainedReported, lockNotObtainedStderr);
                    logLine (logger, WizardDebugLogger::warning,
                             "Auth: cross-process refresh lock not obtained - no refresh this time");
                    result = useCurrentTokenOrRetry();
                }
                else
                {
                    logLine (logger, WizardDebugLogger::info, "Auth: refreshing access token (proactive, expired, or forced)");
                    result = sendRefresh (logger, changed);
                }
                break;
        }

        if (changed)
            broadcast();

        return result;
    }

    //==========================================================================
    static juce::String buildRefreshRequestBody (const juce::String& refreshToken)
    {
        auto body = std::make_unique<juce::DynamicObject>();
        body->setProperty ("refresh_token", refreshToken);
        body->setProperty ("client_version", clientIdentity().version);
        addClientIdentityFields (*body);
        // The var takes over the reference-counted object, hence the release.
        return juce::JSON::toString (juce::var (body.release()), true);
    }

    // signInLock and the refresh lock are held.
    bool sendRefresh (WizardDebugLogger* logger, bool& changed)
    {
        // A copy, because signInRecord may be replaced before the answer is judged against the
        // token that was sent.
        const auto sentToken = signInRecord.refreshToken;
        // Runs with both locks held. The destructor's cancel reaches it through cancelToken.
        const auto response = NetworkHelper::postJSON (serverBaseUrl() + refreshPath, buildRefreshRequestBody (sentToken),
                                                       refreshTimeoutMs, logger, &cancelToken);

        if (shuttingDown)
            return false;

        if (isSuccess (response.statusCode))
            return checkAuthFileAfterRefresh (response, sentToken, logger, changed);

        if (response.statusCode == 401 || response.statusCode == 403)
        {
            // A 401 or 403 leads to a sign-out only if parseStatusReply accepts the body.
            // Otherwise it is handled as a failed refresh, so a proxy's own 403 page need not cost
            // the user the sign-in.
            if (parseStatusReply (parseStrictJsonOrVoid (response.body), response.statusCode))
                return signOutRefusedToken (response, sentToken, logger, changed);
        }

        return reportUnattributedRefreshFailure (response, sentToken, logger);
    }

    bool checkAuthFileAfterRefresh (const NetworkHelper::Response& response, const juce::String& sentToken,
                                    WizardDebugLogger* logger, bool& changed)
    {
        // Read again because adoptSignIn and signOut change the file without taking the refresh
        // lock, so another app may have done so during the request.
        StoredAuthData file;
        const auto state = readAuthFileState (file);

        // A file still holding the sent token is the normal case and falls through. A different
        // token that is not our stale baseline is a newer sign-in, and it wins over this answer.
        if (state == signInInFile && file.refreshToken != sentToken && ! staleFileTest (file.refreshToken))
        {
            adoptStoredSession (file);
            changed = true;
            logLine (logger, WizardDebugLogger::info,
                     "Auth: another app signed in during the refresh - adopting its session, the answer is not saved");
            return isSessionUsable (signInRecord, nowSeconds()) || useCurrentTokenOrRetry();
        }

        if (state == noSignInInFile && signOutTest())
        {
            adoptSignOut (changed);
            logLine (logger, WizardDebugLogger::info,
                     "Auth: another app signed out during the refresh - adopting the sign-out, the answer is not saved");
            return false;
        }

        // A rejected body leaves the record unchanged, so the fallback below can still use the old
        // access token.
        if (handleRefreshResponse (response.body, sentToken))
        {
            retryCount = 0;
            changed = true;
            return isSessionUsable (signInRecord, nowSeconds());
        }

        return reportUnusableRefreshBody (response.body, sentToken, logger);
    }

    // Accepts a usable 2xx answer into the state and writes it; false rejects it.
    bool handleRefreshResponse (const juce::String& body, const juce::String& sentToken)
    {
        // The checks that can reject the answer come before the first assignment, so a bad body
        // cannot leave a half-updated record.
        const auto parsed = parseStrictJsonOrVoid (body);
        auto* object = parsed.getDynamicObject();

        if (object == nullptr)
            return false;

        const auto access = object->getProperty ("access_token");
        if (! access.isString() || access.toString().isEmpty())
            return false;

        // An absent refresh_token keeps the current one; one that is present but empty or not a
        // string rejects the whole answer.
        const bool hasRefresh = object->hasProperty ("refresh_token");
        const auto refresh = object->getProperty ("refresh_token");
        if (hasRefresh && (! refresh.isString() || refresh.toString().isEmpty()))
            return false;

        signInRecord.accessToken = access.toString();
        if (hasRefresh)
            signInRecord.refreshToken = refresh.toString();

        const auto expiresIn = object->getProperty ("expires_in");
        juce::int64 seconds = 0;
        if (expiresIn.isInt() || expiresIn.isInt64())
            seconds = static_cast<juce::int64> (expiresIn);
        else if (expiresIn.isDouble())
        {
            // Compared as a double before rounding, since llround has no defined result for values
            // out of range. 3599.6 becomes 3600, while 0.4 becomes 0 and is ignored below.
            const auto value = static_cast<double> (expiresIn);
            if (value > 0.0)
                seconds = value >= static_cast<double> (maxExpiresInSeconds) ? maxExpiresInSeconds
                                                                             : static_cast<juce::int64> (std::llround (value));
        }
        // With a missing, zero or negative lifetime the previous expiryTime stays.
        if (seconds > 0)
            signInRecord.expiryTime = nowSeconds() + std::min (seconds, maxExpiresInSeconds);

        const auto user = object->getProperty ("user");
        // Without a user object the known name and e-mail are kept.
        if (user.getDynamicObject() != nullptr)
        {
            signInRecord.userEmail = user.getProperty ("email", {}).toString();
            signInRecord.userName = user.getProperty ("name", {}).toString();
        }

        signedIn = true;
        updateAtomics();
        // This refresh counts for the throttle, so a background request right after it is skipped.
        lastBackgroundRefreshMs = monotonicMs();

        // Until the write succeeds, the file still holds the sent token.
        noteAuthFileSaveResult (saveWithRetries(), true, sentToken);
        return true;
    }

    bool signOutRefusedToken (const NetworkHelper::Response& response, const juce::String& sentToken,
                              WizardDebugLogger* logger, bool& changed)
    {
        logLine (logger, WizardDebugLogger::error,
                 "Auth: refresh rejected by backend (HTTP " + juce::String (response.statusCode) + ", envelope attributed) "
                     + emDash() + " signing out");

        // The refused token may be outdated rather than the session ended, so the file is
        // consulted before anything is cleared.
        StoredAuthData file;
        const auto state = readAuthFileState (file);

        if (state == signInInFile && file.refreshToken != sentToken && ! staleFileTest (file.refreshToken))
        {
            logLine (logger, WizardDebugLogger::info,
                     "Auth: the refused token is no longer the one in auth.dat - another app signed in; adopting its session");
            adoptStoredSession (file);
            retryCount = 0;
            changed = true;
            return isSessionUsable (signInRecord, nowSeconds()) || useCurrentTokenOrRetry();
        }

        retryCount = 0;
        signedIn = false;
        signInRecord = {};
        // Drops the owed write too, so that a later retry cannot write the refused session back.
        clearOwedWrite();
        updateAtomics();

        // Here the file holds the refused token or our own stale one. A file that could not be
        // read is left in place.
        if (state == signInInFile)
            deleteAuthFile();

        changed = true;
        return false;
    }

    juce::String bodySnippetForLog (const juce::String& body, const juce::String& sentToken) const
    {
        // Passes the tokens by member name and by value, so the scrubber can also look for them in
        // a body that is not JSON, such as an HTML page.
        return SecretScrubber::snippetForLog (body, { "access_token", "refresh_token" },
                                              { sentToken, signInRecord.accessToken, signInRecord.refreshToken },
                                              snippetChars);
    }

    // The snippets are made only for a logger: a background refresh logs nothing.
    bool reportUnusableRefreshBody (const juce::String& body, const juce::String& sentToken, WizardDebugLogger* logger)
    {
        if (logger != nullptr)
            logLine (logger, WizardDebugLogger::warning,
                     "Auth: token refresh returned HTTP 200 with an unusable body " + emDash()
                         + " middlebox suspected; body: " + bodySnippetForLog (body, sentToken));
        return useCurrentTokenOrRetry();
    }

    bool reportUnattributedRefreshFailure (const NetworkHelper::Response& response, const juce::String& sentToken,
                                           WizardDebugLogger* logger)
    {
        if (logger != nullptr)
        {
            auto text = "Auth: token refresh failed (HTTP " + juce::String (response.statusCode) + ") " + emDash() + " "
                        + response.error;

            // The body is quoted for these two codes because it shows who answered; other failures
            // log the status and the error text.
            if (response.statusCode == 401 || response.statusCode == 403)
                text << "; not attributable to our backend " << emDash()
                     << " middlebox suspected; body: " << bodySnippetForLog (response.body, sentToken);

            logLine (logger, WizardDebugLogger::warning, text);
        }
        return useCurrentTokenOrRetry();
    }
};

//==============================================================================
AuthenticationService::AuthenticationService()
    : core (std::make_shared<Core>())
{
    // Set before a worker can start, so that the worker's broadcast finds the service.
    core->owner = this;

    removeStrayAuthFiles();

    StoredAuthData file;
    // Without a loadable file the service starts signed out, sends no change message and starts no
    // refresh.
    if (! loadAuthFile (file))
        return;

    bool signedIn = false;
    {
        const juce::ScopedLock sl (core->signInLock);
        core->signInRecord = file;
        core->signedIn = file.refreshToken.isNotEmpty();
        core->updateAtomics();
        signedIn = core->signedIn;
    }
    sendChangeMessage();

    // Not forced, so a token that is still fresh causes no request.
    if (signedIn)
        core->startAsyncRefresh (false, false);
}

AuthenticationService::~AuthenticationService()
{
    stopTimer();
    // Set before the cancel, so a worker whose request is cut short finds the flag when it returns
    // and leaves without handling the answer.
    core->shuttingDown = true;
    core->cancelToken.cancel();

    {
        std::unique_lock<std::mutex> lock (core->workerMutex);
        // The wait is bounded. A refresh worker still running afterwards works on the Core it
        // shares, not on this object.
        core->workerDone.wait_for (lock, std::chrono::milliseconds (shutdownWaitMs),
                                   [this] { return ! core->refreshInFlight && core->activeWorkers <= 0; });
    }

    masterReference.clear();

    // Waits for a broadcast in progress; later ones find a null owner and do nothing.
    std::lock_guard<std::mutex> guard (core->ownerMutex);
    core->owner = nullptr;
}

// The lock wait, the file work and the request run on the calling thread.
bool AuthenticationService::refreshTokenIfNeeded (WizardDebugLogger* logger, bool force)
{
    return core->refreshTokenIfNeeded (logger, force);
}

juce::String AuthenticationService::getAccessToken() const
{
    // May wait as long as a refresh in progress, which holds this lock during its request.
    const juce::ScopedLock sl (core->signInLock);
    return core->signInRecord.accessToken;
}

StoredAuthData AuthenticationService::getSignInRecord() const
{
    const juce::ScopedLock sl (core->signInLock);
    return core->signInRecord;
}

bool AuthenticationService::isSignedIn() const noexcept
{
    return core->refreshTokenPresent.load();
}

bool AuthenticationService::isAccessTokenFresh() const noexcept
{
    const auto expiry = core->accessExpiryMs.load();
    // If the margin were 60 s, a token expiring at 1000 s would count as fresh until just before
    // 940 s. An expiry of 0 means that there is no access token.
    return expiry > 0 && wallClockMs() < expiry - static_cast<juce::int64> (refreshMarginSeconds) * 1000;
}

void AuthenticationService::startAsyncRefresh (bool force, bool syncFirst)
{
    core->startAsyncRefresh (force, syncFirst);
}

void AuthenticationService::requestBackgroundRefresh()
{
    core->requestBackgroundRefresh();
}

// The next failure starts again from the first delay; a retry already scheduled keeps its time.
void AuthenticationService::resetRefreshRetries()
{
    const juce::ScopedLock sl (core->signInLock);
    core->retryCount = 0;
}

void AuthenticationService::adoptSignIn (const StoredAuthData& record)
{
    {
        const juce::ScopedLock sl (core->signInLock);

        // What the file holds before it is overwritten, needed if the save below fails. With no
        // file the baseline stays empty but known, so the file's later absence is not taken for a
        // sign-out.
        juce::String baseline;
        bool baselineKnown = true;

        if (authFileExists())
        {
            StoredAuthData file;
            // If loading fails, the file either vanished in between, which leaves a known empty
            // baseline, or is unreadable, which makes the baseline unknown.
            if (loadAuthFile (file))
                baseline = file.refreshToken;
            else
                baselineKnown = ! authFileExists();
        }

        core->signInRecord = record;
        core->signedIn = true;
        core->retryCount = 0;
        // Must come before the save: noteAuthFileSaveResult keeps an earlier baseline while a
        // write is owed, and that one belongs to the replaced session.
        core->clearOwedWrite();
        core->updateAtomics();
        core->lastBackgroundRefreshMs = monotonicMs();

        core->noteAuthFileSaveResult (core->saveWithRetries(), baselineKnown, baseline);
    }
    sendChangeMessage();
}

void AuthenticationService::signOut()
{
    {
        // Waits for a refresh in progress. Clearing memory before the file is deleted means that a
        // refresh starting later finds no token to send, and a file just written by the finished
        // one is removed below.
        const juce::ScopedLock sl (core->signInLock);
        core->signInRecord = {};
        core->signedIn = false;
        core->retryCount = 0;
        core->clearOwedWrite();
        core->updateAtomics();
    }
    deleteAuthFile();
    sendChangeMessage();
}

// Pairs with endWorker. The destructor waits for the count to return to zero, so a missing
// endWorker costs the full shutdown wait.
void AuthenticationService::beginWorker()
{
    std::lock_guard<std::mutex> guard (core->workerMutex);
    ++core->activeWorkers;
}

void AuthenticationService::endWorker()
{
    {
        std::lock_guard<std::mutex> guard (core->workerMutex);
        --core->activeWorkers;
    }
    core->workerDone.notify_all();
}

bool AuthenticationService::isShuttingDown() const noexcept
{
    return core->shuttingDown;
}

AccessTokenProvider AuthenticationService::tokenProvider()
{
    // Captures the Core rather than the service, so the provider may outlive the service. Once
    // shuttingDown is set it returns an empty string.
    return [shared = core] (WizardDebugLogger* logger, bool force) {
        if (! shared->refreshTokenIfNeeded (logger, force))
            return juce::String();
        // The lock is taken again after the refresh, so a sign-out in between yields an empty
        // token.
        const juce::ScopedLock sl (shared->signInLock);
        return shared->signInRecord.accessToken;
    };
}

// Polls auth.dat for changes by other programs. It runs on the message thread, so it uses tryEnter
// and leaves the check to a later tick when a refresh holds the lock.
void AuthenticationService::timerCallback()
{
    auto& c = *core;
    StoredAuthData file;

    if (! loadAuthFile (file))
    {
        // A missing or unreadable file is not taken as a sign-out here.
        if (c.signInLock.tryEnter())
        {
            if (c.savePending)
                c.requestBackgroundRefresh();
            c.signInLock.exit();
        }
        return;
    }

    if (! c.signInLock.tryEnter())
        return;

    bool changed = false;
    bool startRefresh = false;

    // Covers an owed write, including an empty file with a known empty baseline. On this thread
    // the sync hands the work to a worker.
    if (c.staleFileTest (file.refreshToken))
    {
        c.syncWithAuthFile (changed);
    }
    else if (file.refreshToken.isNotEmpty())
    {
        // The same user's newer tokens are picked up by the re-read before a refresh.
        if (! (c.signedIn && file.userEmail == c.signInRecord.userEmail))
        {
            // Reached when nobody was signed in or the file belongs to another user; the record is
            // taken over whole.
            c.signInRecord = file;
            c.signedIn = true;
            c.clearOwedWrite();
            c.updateAtomics();
            changed = true;
            startRefresh = true;
        }
    }
    else if (c.signedIn)
    {
        // The file loads but has no refresh token, and it is not our own stale one: another
        // program signed out.
        c.signInRecord = {};
        c.signedIn = false;
        c.clearOwedWrite();
        c.updateAtomics();
        changed = true;
    }

    // Released before the message is sent and the worker is started, so neither happens under the
    // lock.
    c.signInLock.exit();

    if (changed)
        sendChangeMessage();
    if (startRefresh)
        c.startAsyncRefresh (false, false);
}

void AuthenticationService::adoptSignOutIfFileGone()
{
    auto& c = *core;
    // The cheap checks come first, and a busy lock ends the call rather than blocking the caller.
    if (! isSignedIn() || authFileExists() || ! c.signInLock.tryEnter())
        return;

    bool changed = false;
    StoredAuthData file;
    // The file is examined again under the lock, since a refresh may have written it after the
    // first check. A sign-in whose own save failed is kept by signOutTest.
    if (c.signedIn && Core::readAuthFileState (file) == noSignInInFile && c.signOutTest())
        c.adoptSignOut (changed);
    c.signInLock.exit();

    if (changed)
        sendChangeMessage();
}

// Passing empty functions restores the real clocks. The replacement applies to the whole process,
// not to one service.
void AuthenticationService::setClocksForTesting (std::function<juce::int64()> wallClock,
                                                 std::function<juce::int64()> monotonic)
{
    std::lock_guard<std::mutex> guard (seams().mutex);
    seams().wallClockMs = std::move (wallClock);
    seams().monotonicMs = std::move (monotonic);
}

void AuthenticationService::setRetrySchedulerForTesting (std::function<void (int, std::function<void()>)> scheduler)
{
    std::lock_guard<std::mutex> guard (seams().mutex);
    seams().retryScheduler = std::move (scheduler);
}
} // namespace RezovErizo::Wizard
