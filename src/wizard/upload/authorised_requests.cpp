// The upload manager's requests to the service: tokens fetched on the message thread,
// one-refresh JSON requests, the park for sign-in, and the reopen of a saved measurement.

#include "wizard/upload/upload_manager.h"
#include "common/text/strict_json.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/client_identity.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/upload/upload_paths.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr int infoLevel = WizardDebugLogger::info;
constexpr int errorLevel = WizardDebugLogger::error;
// A request made on the message thread blocks it until the answer arrives, so it gets 7 seconds
// where a worker gets 30.
constexpr int messageThreadTimeoutMs = 7000;
constexpr int workerTimeoutMs = 30000;
constexpr int tokenWaitSliceMs = 50;

/** The rendezvous of a worker waiting for a token and the message thread fetching it;
    whichever side finishes last frees it. */
struct TokenResult
{
    juce::WaitableEvent done;
    juce::String token;
};
} // namespace

// The token ends up in a request header, where a control character such as a line break would
// split the line. An empty token passes, because the loop never runs, so callers test for
// emptiness themselves.
bool UploadManager::isUsableToken (const juce::String& token)
{
    for (auto p = token.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

// threadMustStop counts only when the caller is the upload thread; a wait on another thread goes
// on through a stop of the uploads and ends early only at shutdown.
bool UploadManager::waitMustEnd() const
{
    return shuttingDown || (juce::Thread::getCurrentThread() == this && threadMustStop());
}

// An empty string is the one sign of failure, whether the refresh failed or the token was refused;
// the log tells the two apart.
juce::String UploadManager::tokenOnMessageThread (bool forceRefresh)
{
    if (! authService->refreshTokenIfNeeded (logger, forceRefresh))
        return {};
    const auto token = authService->getAccessToken();
    if (! isUsableToken (token))
    {
        log (errorLevel, "Access token holds control characters - treated as none");
        return {};
    }
    return token;
}

// On the message thread the token is fetched directly, since posting the work and then waiting for
// it would block the very thread that has to run it.
juce::String UploadManager::getValidAuthToken (bool forceRefresh)
{
    if (authService == nullptr)
    {
        log (errorLevel, "No authentication service available");
        return {};
    }
    if (juce::MessageManager::existsAndIsCurrentThread())
        return tokenOnMessageThread (forceRefresh);

    // Shared ownership lets a worker give up and return while the posted call is still queued; the
    // call then writes into a result that still exists.
    auto result = std::make_shared<TokenResult>();
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages != nullptr && ! messages->hasStopMessageBeenSent())
        juce::MessageManager::callAsync ([weak = juce::WeakReference<UploadManager> (this), result, forceRefresh] {
            // With the manager gone the token stays empty, but done is signalled all the same, so
            // a waiting worker wakes at once.
            if (auto* self = weak.get())
                result->token = self->tokenOnMessageThread (forceRefresh);
            result->done.signal();
        });

    // Waited for in slices, so that a stop does not sit out the whole wait.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timing.tokenWaitMs;
    while (! result->done.wait (tokenWaitSliceMs))
    {
        if (waitMustEnd())
            return {};
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
        {
            log (errorLevel, "Timeout waiting for auth token");
            return {};
        }
    }
    // Read only after done was signalled, so the message thread's write to token is complete by
    // now.
    return result->token;
}

NetworkHelper::Response UploadManager::authorisedRequest (const juce::String& path, const juce::String& method,
                                                          const juce::var& body)
{
    // The upload thread's requests end with a cancel of the uploads; others run out.
    return authorisedRequest (path, method, body, juce::Thread::getCurrentThread() == this ? &cancelToken : nullptr);
}

// Makes at most two attempts. A first 401 forces a token refresh and a second attempt, whose
// answer is returned whatever it is, so a service that keeps refusing cannot cause a loop.
NetworkHelper::Response UploadManager::authorisedRequest (const juce::String& path, const juce::String& method,
                                                          const juce::var& body, NetworkHelper::CancelToken* token)
{
    const int timeoutMs = juce::MessageManager::existsAndIsCurrentThread() ? messageThreadTimeoutMs : workerTimeoutMs;
    constexpr auto noClientHeader = NetworkHelper::ClientHeader::omit;

    for (int attempt = 1;; ++attempt)
    {
        // Fetched anew in each pass, so that the second attempt carries the refreshed token.
        const auto accessToken = getValidAuthToken (false);
        NetworkHelper::Response response;
        if (accessToken.isEmpty())
        {
            // A missing token is reported as a 401 without using the network, so callers handle it
            // like a refusal by the service.
            response.statusCode = 401;
            response.error = "Authentication required";
            return response;
        }
        const auto address = baseUrl + path;
        if (method == "GET")
            response = NetworkHelper::getWithAuth (address, accessToken, timeoutMs, logger, token, noClientHeader);
        else if (method == "POST")
            response = NetworkHelper::postJSONWithAuth (address, juce::JSON::toString (body), accessToken, timeoutMs,
                                                        logger, token, noClientHeader);
        else if (method == "DELETE")
            response = NetworkHelper::deleteWithAuth (address, accessToken, timeoutMs, logger, noClientHeader);
        else
        {
            response.error = "Unsupported method: " + method;
            return response;
        }
        if (response.statusCode != 401 || attempt > 1)
            return response;
        log (infoLevel, "Received 401, forcing token refresh before retry...");
        if (getValidAuthToken (true).isEmpty())
        {
            log (errorLevel, "Token refresh after 401 did not produce a token");
            // The service's own 401 goes back, with its body, rather than the made-up one above.
            return response;
        }
    }
}

// Returns true when the caller must end with the value put in result, and false when the wait was
// released and work can go on; result is then untouched.
bool UploadManager::parkForAuthAndAwaitRelease (bool releaseOnSignIn, UploadResult& result)
{
    // Both flags are set before the listeners are told, so a quick answer from one of them is not
    // overwritten.
    signInCancelled = false;
    paused = true;
    notifyListenersAsync ([] (Listener& listener) { listener.authenticationRequired(); });
    while (paused && ! threadMustStop())
    {
        wait (timing.parkPollMs);
        if (releaseOnSignIn && authService != nullptr && authService->isSignedIn())
        {
            log (infoLevel, juce::String::fromUTF8 ("Session restored while parked for auth \xe2\x80\x94 releasing the wait"));
            paused = false;
            break;
        }
    }
    // Tested before the cancel, so a stop that coincides with a cancelled sign-in gives Failed.
    if (threadMustStop())
    {
        result = UploadResult::Failed;
        return true;
    }
    // The loop does not look at this flag, so a cancel ends the wait only once paused is cleared
    // too.
    if (signInCancelled)
    {
        result = UploadResult::SignInCancelled;
        return true;
    }
    return false;
}

// For {"detail":{"code":"reopen_required"}} this gives reopen_required; a detail that is plain
// text, or a body that is not a JSON object, gives an empty string.
juce::String UploadManager::serverErrorCode (const juce::String& body)
{
    if (body.isEmpty())
        return {};
    const auto parsed = parseStrictJsonOrVoid (body);
    const auto detail = parsed.isObject() ? parsed.getProperty ("detail", {}) : juce::var();
    return detail.isObject() ? detail.getProperty ("code", {}).toString() : juce::String();
}

bool UploadManager::isReopenRequired (int status, const juce::String& body)
{
    if (status != 409 || body.isEmpty())
        return false;
    // The text search also accepts bodies without a code field: {"detail":"reopen_required"}
    // counts, although serverErrorCode returns an empty string for it.
    return body.contains ("reopen_required") || serverErrorCode (body) == "reopen_required";
}

// A 2xx is Success. A 429 or a held calibration lock is ServerBusy, with the body kept in
// lastErrorBody. Everything else is Rejected, including a 401 that outlasted the token refresh.
UploadManager::UploadResult UploadManager::selfHealReopenForResume (const juce::String& id)
{
    // The id becomes part of the request path below, so it is checked before the address is built.
    if (! isSafeId (id))
        return UploadResult::Rejected;
    log (infoLevel, "Self-heal: reopening saved measurement for resume: " + id);
    // The juce::var made for the call takes over this reference-counted object and frees it.
    auto* request = new juce::DynamicObject();
    request->setProperty ("wizard_version", clientIdentity().version);
    const auto response = authorisedRequest (measurementsPath() + id + "/reopen-for-resume", "POST", juce::var (request));
    if (response.statusCode >= 200 && response.statusCode < 300)
    {
        log (infoLevel, "Reopen-for-resume succeeded for " + id);
        return UploadResult::Success;
    }
    if (response.statusCode == 429 || responseIsCalibLockHeld (response.statusCode, response.body))
    {
        lastErrorBody = response.body;
        return UploadResult::ServerBusy;
    }
    log (errorLevel, "Reopen-for-resume failed for " + id + ": HTTP " + juce::String (response.statusCode) + " "
                         + NetworkHelper::truncateForLog (response.body, NetworkHelper::logBodyChars));
    return UploadResult::Rejected;
}

bool UploadManager::isSafeId (const juce::String& id)
{
    // Slashes, percent signs, question marks and spaces are outside the set, so an id stays a
    // single path segment. "." and ".." consist of permitted characters and need their own test.
    return id.isNotEmpty() && id != "." && id != ".."
           && id.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-");
}
} // namespace RezovErizo::Wizard
