/*
 * Turns the page's removal and resync calls into service requests and applies the answers to the
 * local session. A removal passes a row of refusals, may wait for a running autosave patch, and is
 * then posted from a worker thread whose answer returns to handleRemoveSpeakerAnswer. A resync
 * reads the stored measurement and ends in applySpeakerResync. Both paths share removal.inFlight,
 * which lets one request run at a time, and both compare the upload session with the one they
 * started from before they touch local data. Outcomes reach the page as events, not through the
 * completion callbacks.
 */
#include "wizard/resume/speaker_removal.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/text/strict_json.h"
#include "wizard/calibration_jobs/upload_metadata.h"
#include "wizard/resume/stored_meta_values.h"
#include "wizard/localization/live_locate_run.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/upload/metadata_autosaver.h"
#include "wizard/upload/upload_manager.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// Removing one speaker from the measurement: the service removes it from every stored
// position first, and the local session is pruned only once the service agreed (or when
// there is no server measurement). The resync lines the local layout up with the
// service's. Message thread; the request runs on a thread of its own with copies.
namespace
{
const char* const sessionChangedText = "The measurement changed while the speaker was being removed. Reload this measurement and try again.";
const char* const offlineText = "Offline capture mode: request not sent";

// Status 0 is grouped with the gateway range, so neither tells whether the service itself handled
// the request. 504 and 522 match; 500 does not, as it counts as the service's own error.
bool isGatewayStatus (int status)
{
    return status == 0 || (status >= 502 && status <= 504) || (status >= 520 && status <= 524);
}

// The order decides the kind. A lost answer comes first, then the two mismatch codes whatever
// their status, then the status alone: 504 without an answer gives no_answer, 409 with
// speaker_mismatch gives changed_elsewhere, 422 gives refused and 500 gives server_error. A
// gateway status gets as far as refused only when the request was never sent.
juce::String failureKind (int status, bool noResponse, const juce::String& code)
{
    if (noResponse)
        return "no_answer";
    if (code == "speaker_count_mismatch" || code == "speaker_mismatch")
        return "changed_elsewhere";
    if (status < 500 || isGatewayStatus (status))
        return "refused";
    return "server_error";
}

} // namespace

void SpeakerRemoval::removeSpeakerFromMeasurements (const juce::Array<juce::var>& args, Completion completion)
{
    // A missing or non-numeric channel must not read as speaker 0: it is refused as no speaker.
    int channel = -1;
    if (! args.isEmpty() && (args[0].isInt() || args[0].isInt64() || args[0].isDouble()))
    {
        // The bounds are checked on the double before the cast, because casting NaN or a value
        // beyond int's range is undefined. A fraction is cut off, so 2.7 means channel 2.
        const double value = static_cast<double> (args[0]);
        if (std::isfinite (value) && value >= 0.0 && value < 1.0e6)
            channel = static_cast<int> (value);
    }
    // The completion fires as soon as this returns, which can be long before the service answers.
    handleRemoveSpeakerFromMeasurements (channel);
    completion (juce::var());
}

void SpeakerRemoval::handleRemoveSpeakerFromMeasurements (int channel)
{
    // Each refusal leaves the measurement and the local session as they were and reports the
    // speaker count unchanged.
    auto refuse = [this, channel] (int compact, int count, const char* code, const char* message) {
        pushSpeakerRemovalResult (false, channel, compact, count, false, {}, code, message, false, false, true, {});
    };
    if (channel < 0 || channel >= wizardState.speakerTable.rows())
        return refuse (-1, 0, "invalid_channel", "That is not a speaker on this device.");
    const auto facts = measuredSpeakerFacts();
    // Both numbers describe the layout with the speaker still in it. They are carried unchanged
    // through the request to the prune, because they could not be worked out again once the
    // speaker is gone.
    const int compact = compactSpeakerIndex (facts, channel, channel);
    const int countBefore = measuredSpeakerCount (facts, channel);
    if (removal.inFlight)
        return refuse (compact, countBefore, "removal_in_flight", "A speaker is already being removed. Wait for it to finish.");
    if (countBefore <= 1)
        return refuse (compact, countBefore, "last_speaker", "This is the only measured speaker. Clear the measurements instead.");
    if (host.measurementActive())
        return refuse (compact, countBefore, "measurement_active", "Stop the measurement in progress before changing the speaker layout.");

    juce::String measurementId;
    if (uploadManager != nullptr)
    {
        // One upload in a state other than complete is enough to refuse, since the removal
        // renumbers stored files that such an upload may still be adding to.
        for (const auto& progress : uploadManager->getAllUploadProgress())
            if (progress.state != UploadManager::UploadProgress::completeState)
                return refuse (compact, countBefore, "upload_in_flight", "Wait for the uploads to finish, then try again.");
        measurementId = uploadSessionMeasurementId();
    }

    // With no measurement on the service the local prune is the whole removal, and it is reported
    // as not synced. A count of 5 becomes 4 without asking anyone.
    if (measurementId.isEmpty())
    {
        removal.disabledSpeakerChannels.removeAllInstancesOf (channel);
        removal.unconfirmedSpeakerRemovals.removeAllInstancesOf (channel);
        const bool groupsCleared = pruneSpeakerFromSession (channel, compact);
        return pushSpeakerRemovalResult (true, channel, compact, countBefore - 1, false, {}, {}, {}, groupsCleared, false, true, {});
    }

    auto* autosaver = host.metadataAutosaver();
    if (autosaver != nullptr && autosaver->isPatchInFlight())
    {
        // Holding the flag during the wait makes a second removal end in removal_in_flight instead
        // of queueing up behind the patch.
        removal.inFlight = true;
        autosaver->runWhenPatchSettles ([self = juce::WeakReference<SpeakerRemoval> (this), channel, compact, countBefore,
                                         measurementId] {
            auto* c = self.get();
            if (c == nullptr)
                return;
            // Must be cleared before the handler is entered again, or the retry would refuse
            // itself as a removal in flight.
            c->removal.inFlight = false;
            // Another measurement may have been opened during the wait; the page's request was not
            // meant for that one.
            if (c->uploadSessionMeasurementId() != measurementId)
                return c->pushSpeakerRemovalResult (false, channel, compact, countBefore, false, {}, "session_changed",
                                                    sessionChangedText, false, false, true, {});
            // Starts over from the top, so the measurement, upload and count checks are made
            // against the state after the wait.
            c->handleRemoveSpeakerFromMeasurements (channel);
        });
        return;
    }

    const auto token = host.signInToken();
    if (token.isEmpty())
    {
        signalAuthRequired();
        return refuse (compact, countBefore, "not_authenticated", "You are signed out. Sign in again, then try removing the speaker.");
    }
    // The URL takes the id as one segment only as the id rule allows it.
    if (! UploadManager::isSafeId (measurementId))
        return refuse (compact, countBefore, "invalid_measurement", "This measurement cannot be changed from here. Reload it and try again.");

    // The object is reference-counted and belongs to nobody until the var built for bodyText takes
    // it, so no return may come in between.
    auto* body = new juce::DynamicObject();
    body->setProperty ("compact_index", compact);
    body->setProperty ("physical_channel", channel);
    body->setProperty ("speaker_count_before", countBefore);
    juce::String name;
    bool found = false;
    // The autosaver's metadata is used only outside a resume or fork and only when it belongs to
    // this same measurement; otherwise the stored layout supplies the name. If neither knows the
    // channel, the name is left out of the body.
    if (! host.resumeFlowActive() && autosaver != nullptr && autosaver->getMeasurementId() == measurementId)
        found = speakerNameFromLayout (autosaver->savedMetadata(), channel, name);
    if (! found)
        found = speakerNameFromLayout (removal.storedSpeakerLayout, channel, name);
    if (found && name.isNotEmpty())
        body->setProperty ("speaker_name", name);
    const auto bodyText = juce::JSON::toString (juce::var (body), true);
    if (autosaver != nullptr)
        autosaver->idle();

    // Set before the launch, and cleared either by the answer or by the failed start below.
    removal.inFlight = true;
    // The worker gets copies and a weak reference. It only passes the reference on; get() is
    // called back on the message thread, where this object lives, and a null result drops the
    // answer.
    const bool started = juce::Thread::launch ([self = juce::WeakReference<SpeakerRemoval> (this), token,
                                                url = host.serviceBaseAddress() + "/api/measurements/" + measurementId + "/remove-speaker",
                                                bodyText, measurementId, channel, compact, countBefore] {
        constexpr int removeTimeoutMs = 120000;
        auto response = NetworkHelper::postJSONWithAuth (url, bodyText, token, removeTimeoutMs, nullptr, nullptr);
        juce::MessageManager::callAsync ([self, response = std::move (response), measurementId, channel, compact, countBefore] {
            if (auto* c = self.get())
                c->handleRemoveSpeakerAnswer (response, measurementId, channel, compact, countBefore);
        });
    });
    // No thread means no answer will come to clear the flag, and each later removal would be
    // refused.
    if (! started)
    {
        removal.inFlight = false;
        pushSpeakerRemovalResult (false, channel, compact, countBefore, false, {}, {}, {}, false, false, true, {});
    }
}

void SpeakerRemoval::handleRemoveSpeakerAnswer (const NetworkHelper::Response& response, const juce::String& measurementId,
                                                int channel, int compact, int countBefore)
{
    removal.inFlight = false;
    const int status = response.statusCode;
    // Any status outside 200 to 299 leaves the stored layout, the removal lists and the recordings
    // untouched.
    if (status < 200 || status > 299)
    {
        const auto refusal = readServerRefusal (response);
        host.log (WizardDebugLogger::error, "WebWizard: remove-speaker ch=" + juce::String (channel) + " ccc=" + juce::String (compact)
                                                + " FAILED http=" + juce::String (status)
                                                + (refusal.code.isNotEmpty() ? " code=" + refusal.code : juce::String())
                                                + juce::String::fromUTF8 (" \xe2\x80\x94 nothing changed locally"));
        if (status == 401 || status == 403)
            signalAuthRequired();
        // A gateway status may hide a removal the service did carry out, so it is reported as
        // unanswered. The offline text means the request never left, so there is nothing uncertain
        // to settle and it ends up as refused.
        const bool noResponse = isGatewayStatus (status) && response.error != offlineText;
        return pushSpeakerRemovalResult (false, channel, compact, countBefore, true, {}, refusal.code, refusal.userMessage, false,
                                         noResponse, true, failureKind (status, noResponse, refusal.code));
    }
    // The service has agreed by now, but the local session belongs to another measurement, and
    // pruning it would delete the wrong recordings.
    if (uploadSessionMeasurementId() != measurementId)
        return pushSpeakerRemovalResult (false, channel, compact, countBefore, true, {}, "session_changed", sessionChangedText,
                                         false, false, true, {});

    // The status code has already settled success, so an unreadable body changes only the details
    // reported.
    const auto answer = parseStrictJsonOrVoid (response.body);
    juce::String statusText;
    // Stands unless the service reports a whole number of at least 1: with 6 speakers before, a
    // missing or zero speaker_count gives 5.
    int count = countBefore - 1;
    juce::String deleted, renumbered, geoDeleted;
    if (answer.isObject())
    {
        statusText = answer["status"].toString();
        const auto reported = answer["speaker_count"];
        int value = 0;
        if (readWholeInteger (reported, value) && value >= 1)
            count = value;
        const auto counts = answer["counts"];
        if (counts.isObject())
        {
            deleted = counts["deleted"].toString();
            renumbered = counts["renumbered"].toString();
            geoDeleted = counts["geo_deleted"].toString();
        }
    }
    // The bookkeeping forgets the channel before the prune, which ends in syncs and pushes through
    // the host.
    removal.storedSpeakerLayout = speakerLayoutWithoutChannel (removal.storedSpeakerLayout, channel);
    removal.disabledSpeakerChannels.removeAllInstancesOf (channel);
    removal.unconfirmedSpeakerRemovals.removeAllInstancesOf (channel);
    const bool groupsCleared = pruneSpeakerFromSession (channel, compact);
    host.log (WizardDebugLogger::info, "WebWizard: remove-speaker ch=" + juce::String (channel) + " ccc=" + juce::String (compact) + " status="
                                           + statusText + " speakers=" + juce::String (count) + " deleted=" + deleted
                                           + " renumbered=" + renumbered + " geo_deleted=" + geoDeleted);
    pushSpeakerRemovalResult (true, channel, compact, count, true, statusText, {}, {}, groupsCleared, false, true, {});
}

void SpeakerRemoval::resyncSpeakersFromServer (const juce::Array<juce::var>& args, Completion completion)
{
    int channel = -1;
    if (! args.isEmpty())
        readWholeInteger (args[0], channel);
    // A code that is missing or not a string is taken as empty.
    const auto code = args.size() > 1 && args[1].isString() ? args[1].toString() : juce::String();
    handleResyncSpeakersFromServer (channel, code);
    completion (juce::var());
}

void SpeakerRemoval::handleResyncSpeakersFromServer (int channel, const juce::String& code)
{
    auto resynced = [this] (bool ok) { host.pushToPage ("onSpeakerRemovalResynced", makeVarObject ({ { "ok", ok } })); };
    const auto measurementId = uploadSessionMeasurementId();
    if (measurementId.isEmpty() || removal.inFlight)
        return resynced (false);
    const auto token = host.signInToken();
    if (token.isEmpty())
    {
        signalAuthRequired();
        return resynced (false);
    }
    // The autosaver is idled before the read, so each way out from here has to call
    // syncMetadataAutosaver again.
    if (auto* autosaver = host.metadataAutosaver())
        autosaver->idle();
    // When no read starts the callback never runs, so this branch does the closing steps that
    // applySpeakerResync would have done.
    if (! launchStoredMeasurementRead (measurementId, token, [channel, code] (SpeakerRemoval& c, const StoredMeasurementRead& read) {
            c.applySpeakerResync (read, channel, code);
        }))
    {
        host.syncMetadataAutosaver();
        flushPendingSidecars();
        resynced (false);
    }
}

void SpeakerRemoval::applySpeakerResync (const StoredMeasurementRead& read, int channel, const juce::String& code)
{
    bool ok = false;
    if (read.sameSession && read.outcome == StoredMeasurementRead::Outcome::ok)
    {
        const auto meta = read.parsedBody["meta"];
        // Speakers that are switched off or whose removal is unconfirmed are included, because the
        // service may already have dropped them while the local session still holds their traces.
        juce::Array<int> local;
        const auto& table = wizardState.speakerTable;
        for (int c = 0; c < table.rows(); ++c)
            if (table.enabled[static_cast<std::size_t> (c)] || removal.disabledSpeakerChannels.contains (c)
                || removal.unconfirmedSpeakerRemovals.contains (c))
                local.add (c);

        juce::var rebuilt;
        // Points into the array held by meta, so meta has to stay in scope while names is used.
        const auto* names = meta.isObject() ? meta["speaker_names"].getArray() : nullptr;
        if (names != nullptr && ! names->isEmpty())
        {
            auto channels = varArrayToIntArray (meta["speaker_channels"], names->size());
            // Without usable stored channels the names are paired with the local channels in
            // ascending order: locals 0, 2 and 5 with three names give name 0 to channel 0, name 1
            // to 2 and name 2 to 5. If this comes out empty too, nothing is rebuilt and the resync
            // reports false.
            if (channels.isEmpty())
            {
                juce::Array<juce::var> localValues;
                for (const int c : local)
                    localValues.add (c);
                channels = varArrayToIntArray (juce::var (localValues), names->size());
            }
            if (! channels.isEmpty())
            {
                juce::Array<juce::var> keptNames, keptChannels;
                for (int i = 0; i < channels.size(); ++i)
                {
                    keptNames.add ((*names)[i]);
                    keptChannels.add (channels[i]);
                }
                rebuilt = makeVarObject ({ { "speaker_names", keptNames }, { "speaker_channels", keptChannels } });
            }
        }
        if (rebuilt.isObject())
        {
            // Counted from the old layout, so it has to be read before that layout is replaced
            // below.
            const int previousCount = storedSpeakerCount (removal.storedSpeakerLayout, measuredSpeakerFacts());
            // Judged before the loop, which can change the bookkeeping and the speaker table.
            const auto verdict = trustedStoredVerdict (judgeStoredSpeakerLayout (meta, channel, previousCount), code);
            const auto* storedChannels = rebuilt["speaker_channels"].getArray();
            // Works in one direction only: with locals 0, 1, 2 and stored 0, 1, channel 2 is
            // treated as removed, while a channel only the service knows is not switched on here.
            // The list was built beforehand, so changes to the table do not disturb the walk.
            for (const int c : local)
                if (! storedChannels->contains (juce::var (c)))
                    applyServerSideSpeakerRemoval (c, true, "already_removed");
            // The service still stores the speaker, so its removal did not happen and is no longer
            // in doubt.
            if (verdict == StoredSpeakerVerdict::present)
                removal.unconfirmedSpeakerRemovals.removeAllInstancesOf (channel);
            // Assigned after the loop, so the rebuilt layout is the one that stands when the
            // device sync runs.
            removal.storedSpeakerLayout = rebuilt;
            host.syncSpeakerConfigWithDevice();
            ok = true;
        }
    }
    // Reached on failure as well, since the autosaver was idled before the read and the page waits
    // for an answer either way.
    host.syncMetadataAutosaver();
    flushPendingSidecars();
    host.pushToPage ("onSpeakerRemovalResynced", makeVarObject ({ { "ok", ok } }));
}
} // namespace RezovErizo::Wizard
