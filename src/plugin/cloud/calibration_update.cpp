/*
 * Starts re-optimisation jobs on the service and coordinates, through one stored pending-update
 * record, which plug-in instance follows the job. A request creates the record,
 * pushCalibrationUpdateState shows it or claims it, and heartbeats keep it from looking abandoned.
 * ownsCalibrationUpdate is this instance's view of whether it holds the record, and heartbeats run
 * only while it is set. Requests, claims and heartbeats run on workers, and their results reach
 * the page through host posts.
 */
#include "plugin/cloud/calibration_update.h"

#include "common/network/service_settings.h"
#include "common/text/strict_json.h"
#include "plugin/cloud/account_identity.h"
#include "plugin/cloud/json_numbers.h"
#include "plugin/cloud/service_error.h"

#include <unistd.h>

namespace RezovErizo
{
using Wizard::NetworkHelper;
namespace Steps = PendingCalibrationUpdateSteps;

// An empty clock falls back to the system time. Clock values are milliseconds, and the heartbeat
// ages below rely on that.
CalibrationUpdate::CalibrationUpdate (CalibrationCloudHost& hostToUse, Clock clockToUse)
    : instanceNonce (makeInstanceNonce()),
      host (hostToUse),
      clock (clockToUse ? std::move (clockToUse) : Clock ([] { return juce::Time::currentTimeMillis(); }))
{
}

// Instances in one host process share the pid, so the nonce is needed to tell them apart.
UpdateOwner CalibrationUpdate::owner() const
{
    return { instanceNonce, static_cast<juce::int64> (::getpid()) };
}

juce::String CalibrationUpdate::reoptimiseAddress (const juce::String& calibrationId)
{
    // Escaping keeps a slash or question mark in the id from changing the path.
    return Wizard::serverBaseUrl() + reoptimisePathPrefix + juce::URL::addEscapeChars (calibrationId, true) + reoptimisePathSuffix;
}

juce::String CalibrationUpdate::jobWebSocketUrl (const juce::String& jobId)
{
    // Only the scheme is swapped, so the socket keeps the server and the choice of encryption; 8
    // and 7 are the lengths of the two prefixes. A base with neither scheme is used as it is.
    auto base = Wizard::serverBaseUrl();
    if (base.startsWithIgnoreCase ("https://"))
        base = "wss://" + base.substring (8);
    else if (base.startsWithIgnoreCase ("http://"))
        base = "ws://" + base.substring (7);
    return base + jobSocketPath + juce::URL::addEscapeChars (jobId, true);
}

//==============================================================================
void CalibrationUpdate::requestCalibrationReoptimize (const juce::String& calibrationId, bool autoLoad)
{
    if (calibrationId.isEmpty())
    {
        pushEnqueueFailure ("bad_request", noCalibrationText);
        return;
    }
    if (! host.isSignedIn())
    {
        pushEnqueueFailure ("not_signed_in", signInText);
        return;
    }
    if (! host.launchWorker ([this, calibrationId, autoLoad] { runReoptimise (calibrationId, autoLoad); }))
        pushEnqueueFailure ("thread_failed", threadFailedText);
}

void CalibrationUpdate::runReoptimise (const juce::String& calibrationId, bool autoLoad)
{
    const auto me = owner();
    const auto existing = readPendingCalibrationUpdate();
    // Another owner's record blocks while its heartbeat is recent; an age of exactly the limit
    // still blocks, one millisecond more does not. A record of this instance, or one without a
    // heartbeat, does not block. The check comes before the request, so a blocked call starts no
    // job.
    if (existing.valid && existing.heartbeatMs > 0 && ! existing.isOwnedBy (me)
        && clock() - existing.heartbeatMs <= blockingHeartbeatAgeMs)
    {
        host.post ([this] { pushEnqueueFailure ("update_in_progress", inProgressText); });
        return;
    }

    auto token = host.accessToken (false);
    if (token.isEmpty())
    {
        host.post ([this] { pushEnqueueFailure ("not_signed_in", signInText); });
        return;
    }

    const auto address = reoptimiseAddress (calibrationId);
    auto answer = NetworkHelper::postJSONWithAuth (address, "{}", token, requestTimeoutMs, nullptr, &requests);
    // A refused token is renewed and the request repeated once; a second 401 is reported like
    // other errors. The new token replaces the old because it is also handed to the page for the
    // socket.
    if (answer.statusCode == 401)
    {
        const auto renewed = host.accessToken (true);
        if (renewed.isNotEmpty())
        {
            token = renewed;
            answer = NetworkHelper::postJSONWithAuth (address, "{}", token, requestTimeoutMs, nullptr, &requests);
        }
    }

    const bool ok = answer.statusCode >= 200 && answer.statusCode <= 299;
    juce::var body;
    juce::String jobId;
    ServiceError error;
    if (ok)
    {
        body = parseStrictJsonOrVoid (answer.body);
        // Without a job_id in the answer jobId stays empty, and then no record is created and no
        // socket is announced.
        if (auto* object = body.getDynamicObject(); object != nullptr && object->hasProperty ("job_id"))
            jobId = object->getProperty ("job_id").toString();
    }
    else
    {
        error = parseServiceError (answer.body, answer.statusCode);
    }

    bool resumable = false;
    if (jobId.isNotEmpty())
    {
        // One clock reading serves both fields, but in different units: 90500 gives createdAt 90
        // in seconds and heartbeatMs 90500.
        const auto now = clock();
        PendingCalibrationUpdate record;
        record.jobId = jobId;
        record.calibrationId = calibrationId;
        record.autoLoad = autoLoad;
        // The account is stored so that pushCalibrationUpdateState can drop the record when
        // someone else signs in.
        record.userId = host.accountUserId();
        record.createdAt = now / 1000;
        record.ownerPid = me.pid;
        record.ownerNonce = me.nonce;
        record.heartbeatMs = now;
        // The job runs on the service even if the record could not be created; the page then
        // learns that it is not resumable. Ownership is set only on success, so no heartbeat
        // starts for a record that was not created.
        resumable = Steps::create (record);
        if (resumable)
            ownsCalibrationUpdate.store (true);
    }

    host.post ([this, calibrationId, ok, body, error, token, jobId, resumable] {
        if (! ok)
        {
            pushEnqueueFailure (error.code, error.message);
            return;
        }
        // A missing field, or a body that did not parse, yields a void value. The requested id
        // then stands in for calibration_id, and the name becomes empty.
        const auto field = [&body] (const char* key) { return body.getProperty (key, {}); };
        auto* record = new juce::DynamicObject();
        record->setProperty ("ok", true);
        record->setProperty ("jobId", jobId);
        record->setProperty ("calibrationId", field ("calibration_id").isVoid() ? calibrationId : field ("calibration_id").toString());
        record->setProperty ("calibrationName", field ("calibration_name").toString());
        record->setProperty ("etaSeconds", intFromJson (field ("estimated_eta")));
        record->setProperty ("queuePosition", intFromJson (field ("queue_position")));
        record->setProperty ("existing", static_cast<bool> (field ("existing")));
        record->setProperty ("resumable", resumable);
        // The page hears of the job before it is told to connect to it.
        host.pushToPage (enqueuedEvent, juce::var (record));
        if (jobId.isNotEmpty())
            pushConnectJobSocket (jobId, token);
    });
}

//==============================================================================
void CalibrationUpdate::pushCalibrationUpdateState()
{
    const auto record = readPendingCalibrationUpdate();
    const auto account = host.accountUserId();
    // Without a usable account the page is shown no update, but the stored record is left alone
    // and can be taken up after a sign-in.
    if (! record.valid || ! host.isSignedIn() || account <= 0)
    {
        ownsCalibrationUpdate.store (false);
        pushNoUpdateState();
        return;
    }
    // A userId below 1 means the record names no account, so it is accepted for the current one.
    if (record.userId >= 1 && record.userId != account)
    {
        Steps::clear (Steps::messageThreadLockWaitMs);
        ownsCalibrationUpdate.store (false);
        pushNoUpdateState();
        return;
    }

    const auto now = clock();
    const auto me = owner();
    // The record may be taken over if it has no heartbeat, is already this instance's, or has gone
    // longer than the limit without one. Otherwise its owner counts as alive, and the page shows
    // the job as not owned, with no automatic load.
    if (! (record.heartbeatMs <= 0 || record.isOwnedBy (me) || now - record.heartbeatMs > claimableHeartbeatAgeMs))
    {
        ownsCalibrationUpdate.store (false);
        pushUpdateStateEvent (record.jobId, record.calibrationId, false, false, record.createdAt);
        return;
    }

    auto claimed = record;
    // Both sides are in seconds. createdAt is carried over unchanged, so repeated claims do not
    // extend the time in which a finished job may load by itself. A record without a creation time
    // keeps its wish.
    claimed.autoLoad = record.autoLoad && ! (record.createdAt > 0 && now / 1000 - record.createdAt > autoLoadLifetimeSeconds);
    claimed.ownerPid = me.pid;
    claimed.ownerNonce = me.nonce;
    claimed.heartbeatMs = now;
    if (! host.launchWorker ([this, claimed, record] { runClaim (claimed, record); }))
    {
        ownsCalibrationUpdate.store (false);
        pushUpdateStateEvent (record.jobId, record.calibrationId, false, false, record.createdAt);
    }
}

void CalibrationUpdate::runClaim (const PendingCalibrationUpdate& claimed, const PendingCalibrationUpdate& seen)
{
    // The decision to claim was made from an earlier read on another thread, and another instance
    // may have acted since. Ownership therefore follows the result of the claim, and a lost claim
    // clears the flag.
    const bool held = Steps::claim (claimed, seen);
    ownsCalibrationUpdate.store (held);
    const bool autoLoad = held && claimed.autoLoad;
    const auto token = held ? host.accessToken (false) : juce::String();
    host.post ([this, claimed, held, autoLoad, token] {
        pushUpdateStateEvent (claimed.jobId, claimed.calibrationId, held, autoLoad, claimed.createdAt);
        // A held record without a token is still shown as owned, but no socket is announced.
        if (held && token.isNotEmpty())
            pushConnectJobSocket (claimed.jobId, token);
    });
}

void CalibrationUpdate::clearCalibrationUpdateIntent()
{
    Steps::clear (Steps::messageThreadLockWaitMs);
    ownsCalibrationUpdate.store (false);
}

//==============================================================================
void CalibrationUpdate::refreshCalibrationUpdateHeartbeat()
{
    // The order matters: the in-flight flag is set only once ownership is known, so a call without
    // ownership cannot leave it set. A beat that is still running makes this call do nothing.
    if (! ownsCalibrationUpdate.load() || heartbeatInFlight.exchange (true))
        return;
    if (! host.launchWorker ([this] { runHeartbeat(); }))
        heartbeatInFlight.store (false);
}

void CalibrationUpdate::runHeartbeat()
{
    // A returned record is treated as the loss of ownership: this instance stops beating, and the
    // page shows the job as not owned.
    if (const auto found = Steps::beat (owner(), clock()))
    {
        ownsCalibrationUpdate.store (false);
        host.post ([this, record = *found] {
            pushUpdateStateEvent (record.jobId, record.calibrationId, false, false, record.createdAt);
        });
    }
    // Cleared last, so the next beat cannot start while this one is still at work.
    heartbeatInFlight.store (false);
}

//==============================================================================
void CalibrationUpdate::pushEnqueueFailure (const juce::String& code, const juce::String& message)
{
    // Failures use the same event as a successful enqueue; the page tells them apart by the ok
    // field.
    auto* record = new juce::DynamicObject();
    record->setProperty ("ok", false);
    record->setProperty ("errorCode", code);
    record->setProperty ("error", message);
    host.pushToPage (enqueuedEvent, juce::var (record));
}

void CalibrationUpdate::pushNoUpdateState()
{
    // An empty object is how the page is told that no update is pending.
    host.pushToPage (stateEvent, juce::var (new juce::DynamicObject()));
}

void CalibrationUpdate::pushUpdateStateEvent (const juce::String& jobId, const juce::String& calibrationId, bool owned,
                                              bool autoLoad, juce::int64 createdAt)
{
    auto* record = new juce::DynamicObject();
    record->setProperty ("jobId", jobId);
    record->setProperty ("calibrationId", calibrationId);
    record->setProperty ("autoLoad", autoLoad);
    record->setProperty ("owned", owned);
    record->setProperty ("createdAt", createdAt);
    host.pushToPage (stateEvent, juce::var (record));
}

void CalibrationUpdate::pushConnectJobSocket (const juce::String& jobId, const juce::String& token)
{
    // The page opens the socket, so it needs the token along with the address.
    auto* record = new juce::DynamicObject();
    record->setProperty ("wsUrl", jobWebSocketUrl (jobId));
    record->setProperty ("jobId", jobId);
    record->setProperty ("token", token);
    host.pushToPage (connectSocketEvent, juce::var (record));
}
} // namespace RezovErizo
