/*
 * Settles the outcome of a speaker removal and reports it to the page. A refusal for a channel
 * whose earlier answer was lost is held back while the stored measurement is read; the read's
 * callback then calls the push again with reconciling turned off, so one refusal leads to at most
 * one read. Channels switched back on while still unconfirmed take a second path, which judges
 * them together and ends in a summary event. Both paths share the removal state, whose lists must
 * be updated before an event that reports them is built.
 */
#include "wizard/resume/speaker_removal.h"

#include "wizard/calibration_jobs/upload_metadata.h"
#include "wizard/capture_processing/recorded_position.h"
#include "wizard/resume/stored_meta_values.h"
#include "wizard/device_selection/channel_name_formatter.h"
#include "wizard/shell/wizard_neighbours.h"

namespace RezovErizo::Wizard
{
// Every speaker-removal outcome reaches the page through one event, which also keeps the
// book of removals whose answer was lost; those are settled by reading what the service
// stores. Message thread, except the read's worker.
namespace
{
const char* const sessionChangedText = "The measurement changed while the speaker was being removed. Reload this measurement and try again.";
const char* const signedOutText = "You are signed out. Sign in again, then try removing the speaker.";

juce::var intList (const juce::Array<int>& values)
{
    juce::Array<juce::var> list;
    for (const int value : values)
        list.add (value);
    return list;
}

// Outcomes of reconciling re-enabled speakers. The numbers stay inside this code: the summary
// event turns them into separate flags, and both gone and ok count as success there.
enum ReconcileOutcome : int
{
    noResponse = 0,
    signInRequired = 1,
    unreadable = 2,
    gone = 3,
    ok = 4,
};
} // namespace

// Updates the unconfirmed list first, then builds the event from it. A success clears the channel,
// a lost answer may add it, and a refusal of an unconfirmed channel may start a read, in which
// case no event is sent yet. If that read cannot be started, the original refusal is reported at
// once.
void SpeakerRemoval::pushSpeakerRemovalResult (bool ok, int channel, int compactIndex, int speakerCount, bool serverSynced,
                                               const juce::String& status, const juce::String& code,
                                               const juce::String& message, bool groupsCleared, bool noResponse,
                                               bool allowReconcile, const juce::String& kind)
{
    if (ok)
    {
        removal.unconfirmedSpeakerRemovals.removeAllInstancesOf (channel);
    }
    else if (noResponse)
    {
        // A lost answer is recorded for a channel that is switched off in this session; for
        // another channel the list stays as it is.
        if (removal.disabledSpeakerChannels.contains (channel))
            removal.unconfirmedSpeakerRemovals.addIfNotAlreadyThere (channel);
    }
    else if (allowReconcile && code != "removal_in_flight" && code != "measurement_active" && compactIndex >= 0
             && removal.unconfirmedSpeakerRemovals.contains (channel)
             && reconcileUnconfirmedSpeakerRemoval (channel, compactIndex, speakerCount, code, message, kind))
    {
        return; // the reconciliation reports later
    }

    const auto& table = wizardState.speakerTable;
    juce::String name;
    if (channel >= 0)
    {
        // The table can be shorter than the channel number or hold an empty name; both cases fall
        // back to the default name.
        name = channel < table.names.size() ? table.names[channel] : juce::String();
        if (name.isEmpty())
            name = juce::String (ChannelNameFormatter::getDefaultChannelName (channel, ChannelNameFormatter::ChannelType::speaker));
    }
    juce::Array<juce::var> positions;
    for (const auto& position : host.recordedPositions())
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("index", position.displayIndex);
        entry->setProperty ("stableId", position.stableId);
        entry->setProperty ("channels", intList (position.channels));
        juce::Array<juce::var> names;
        for (const auto& wav : position.uploadNames)
            names.add (wav);
        entry->setProperty ("wav_filenames", names);
        positions.add (juce::var (entry));
    }
    auto* event = new juce::DynamicObject();
    event->setProperty ("ok", ok);
    event->setProperty ("physicalChannel", channel);
    event->setProperty ("speakerName", name);
    event->setProperty ("groupsCleared", groupsCleared);
    event->setProperty ("compactIndex", compactIndex);
    event->setProperty ("speakerCount", speakerCount);
    event->setProperty ("positionCount", host.recordedPositions().size());
    event->setProperty ("serverSynced", serverSynced);
    event->setProperty ("status", status);
    event->setProperty ("code", code);
    event->setProperty ("kind", ok ? juce::String() : (kind.isNotEmpty() ? kind : juce::String ("refused")));
    event->setProperty ("message", message);
    event->setProperty ("noResponse", noResponse);
    // Read after the list was updated above, so a lost answer for a switched-off channel gives
    // true and a success gives false.
    event->setProperty ("unconfirmed", removal.unconfirmedSpeakerRemovals.contains (channel));
    event->setProperty ("positions", positions);
    host.pushToPage ("onSpeakerRemovalResult", juce::var (event));
    if (! ok)
        flushPendingSidecars();
}

// Applies a removal the service has already made and reports it as a success. The compact index
// and the count are worked out first, because the lines after them take the channel out of the
// data they come from. Returns whether the prune cleared groups.
bool SpeakerRemoval::applyServerSideSpeakerRemoval (int channel, bool serverSynced, const juce::String& status)
{
    int compactIndex = -1, count = 0;
    const auto& layout = removal.storedSpeakerLayout;
    const auto* names = layout.isObject() ? layout["speaker_names"].getArray() : nullptr;
    const auto stored = names != nullptr ? varArrayToIntArray (layout["speaker_channels"], names->size()) : juce::Array<int>();
    // The stored order wins over the table. With stored channels 0, 2, 5 and channel 2, the index
    // is 1 and the count 3, so the page is told that 2 speakers remain. A channel found in neither
    // source keeps -1 and 0.
    if (stored.contains (channel))
    {
        compactIndex = stored.indexOf (channel);
        count = stored.size();
    }
    else if (channel >= 0 && channel < wizardState.speakerTable.rows())
    {
        // Passing the channel as the one being removed counts it even when it is neither enabled
        // nor listed as switched off.
        const auto facts = measuredSpeakerFacts();
        compactIndex = compactSpeakerIndex (facts, channel, channel);
        count = measuredSpeakerCount (facts, channel);
    }
    // Replacing the layout can free the array that names points into, so names must not be read
    // after this.
    removal.storedSpeakerLayout = speakerLayoutWithoutChannel (removal.storedSpeakerLayout, channel);
    removal.disabledSpeakerChannels.removeAllInstancesOf (channel);
    removal.unconfirmedSpeakerRemovals.removeAllInstancesOf (channel);
    const bool groupsCleared = pruneSpeakerFromSession (channel, compactIndex);
    pushSpeakerRemovalResult (true, channel, compactIndex, count < 2 ? 0 : count - 1, serverSynced, status, {}, {}, groupsCleared,
                              false, true, {});
    return groupsCleared;
}

// Starts a read of the stored measurement to learn what became of a removal whose answer was lost.
// True means the callback will report; false means no read is running and the caller must report
// the refusal itself.
bool SpeakerRemoval::reconcileUnconfirmedSpeakerRemoval (int channel, int compactIndex, int speakerCount,
                                                         const juce::String& code, const juce::String& message,
                                                         const juce::String& kind)
{
    const auto measurementId = uploadSessionMeasurementId();
    if (measurementId.isEmpty())
        return false;
    const auto token = host.signInToken();
    if (token.isEmpty())
    {
        signalAuthRequired();
        return false;
    }
    // The refusal is captured by value because the read answers later and may have to report it
    // unchanged.
    return launchStoredMeasurementRead (measurementId, token, [channel, compactIndex, speakerCount, code, message, kind] (
                                                                  SpeakerRemoval& c, const StoredMeasurementRead& read) {
        // Checked before the lists are touched: the channel and index belong to the session that
        // asked, and the lists may now describe another one.
        if (! read.sameSession)
            return c.pushSpeakerRemovalResult (false, channel, compactIndex, speakerCount, false, {}, "session_changed",
                                               sessionChangedText, false, false, false, {});
        using Outcome = StoredMeasurementRead::Outcome;
        auto verdict = StoredSpeakerVerdict::unknown;
        if (read.outcome == Outcome::ok)
            verdict = trustedStoredVerdict (judgeStoredSpeakerLayout (read.parsedBody["meta"], channel, speakerCount), code);
        auto& book = c.removal;
        // Two kinds of gone are tested here, the read's outcome and the verdict on the channel.
        // Either one settles the removal as done.
        if (read.outcome != Outcome::gone && verdict != StoredSpeakerVerdict::gone)
        {
            // Present ends the doubt, so the channel leaves the list; unknown leaves it there for
            // a later attempt. The original refusal is reported in both cases.
            if (verdict == StoredSpeakerVerdict::present)
                book.unconfirmedSpeakerRemovals.removeAllInstancesOf (channel);
            return c.pushSpeakerRemovalResult (false, channel, compactIndex, speakerCount, true, {}, code, message, false, false,
                                               false, kind);
        }
        book.storedSpeakerLayout = speakerLayoutWithoutChannel (book.storedSpeakerLayout, channel);
        book.disabledSpeakerChannels.removeAllInstancesOf (channel);
        book.unconfirmedSpeakerRemovals.removeAllInstancesOf (channel);
        const bool groupsCleared = c.pruneSpeakerFromSession (channel, compactIndex);
        const bool isGone = read.outcome == Outcome::gone;
        // One less than the old count stands when the read's outcome is gone or the body has no
        // name array; otherwise the number of stored names is sent.
        int count = speakerCount - 1;
        if (! isGone)
            if (const auto* names = read.parsedBody["meta"]["speaker_names"].getArray())
                count = names->size();
        c.pushSpeakerRemovalResult (true, channel, compactIndex, count, ! isGone, isGone ? juce::String() : juce::String ("already_removed"),
                                    {}, {}, groupsCleared, false, true, {});
    });
}

// Channels whose removal is in doubt but which are no longer switched off. The result is a copy,
// so callers can take entries out of the unconfirmed list while looping over it.
juce::Array<int> SpeakerRemoval::reenabledUnconfirmedChannels() const
{
    juce::Array<int> channels;
    for (const int channel : removal.unconfirmedSpeakerRemovals)
        if (! removal.disabledSpeakerChannels.contains (channel))
            channels.add (channel);
    return channels;
}

// The completion carries no result; the outcome goes to the page as the onSpeakerRemovalReconciled
// event, which may come before or after it.
void SpeakerRemoval::reconcileReenabledSpeakers (const juce::Array<juce::var>&, Completion completion)
{
    handleReconcileReenabledSpeakers();
    completion (juce::var());
}

// Decides without the network where it can, otherwise starts one read for all waiting channels. A
// path that returns without a running read sends the summary event itself.
void SpeakerRemoval::handleReconcileReenabledSpeakers()
{
    const auto channels = reenabledUnconfirmedChannels();
    if (channels.isEmpty())
        return pushSpeakerRemovalReconciled (ok, {}, {}, {}, false, {});
    const auto measurementId = uploadSessionMeasurementId();
    if (measurementId.isEmpty())
    {
        // Without a measurement there is nothing stored to compare with, so the doubt is dropped
        // before the autosaver is synced.
        for (const int channel : channels)
            removal.unconfirmedSpeakerRemovals.removeAllInstancesOf (channel);
        host.syncMetadataAutosaver();
        flushPendingSidecars();
        return pushSpeakerRemovalReconciled (ok, {}, {}, {}, false, {});
    }
    // A removal under way could change the layout while it is being read, so the channels stay
    // unconfirmed and the page gets the unreadable outcome.
    if (removal.inFlight)
        return pushSpeakerRemovalReconciled (unreadable, {}, {}, {}, false, {});
    const auto token = host.signInToken();
    if (token.isEmpty())
    {
        signalAuthRequired();
        return pushSpeakerRemovalReconciled (signInRequired, {}, {}, {}, false, signedOutText);
    }
    if (! launchStoredMeasurementRead (measurementId, token,
                                       [] (SpeakerRemoval& c, const StoredMeasurementRead& read) { c.applyReenabledReconciliation (read); }))
        pushSpeakerRemovalReconciled (unreadable, {}, {}, {}, false, {});
}

// Works all or nothing: the verdicts are collected before the first change, so a single unknown
// returns with the lists untouched.
void SpeakerRemoval::applyReenabledReconciliation (const StoredMeasurementRead& read)
{
    if (! read.sameSession)
        return pushSpeakerRemovalReconciled (ok, {}, {}, {}, false, {});
    // Worked out again because a channel may have been switched off or settled while the read ran.
    const auto channels = reenabledUnconfirmedChannels();
    if (channels.isEmpty())
        return pushSpeakerRemovalReconciled (ok, {}, {}, {}, false, {});
    // Taken before a channel is applied, since applying one shortens the stored layout that the
    // count comes from.
    const int previousCount = storedSpeakerCount (removal.storedSpeakerLayout, measuredSpeakerFacts());

    using Outcome = StoredMeasurementRead::Outcome;
    juce::Array<int> removed, kept;
    switch (read.outcome)
    {
        case Outcome::noResponse:
            return pushSpeakerRemovalReconciled (noResponse, {}, {}, {}, false, {});
        case Outcome::signInRequired:
            return pushSpeakerRemovalReconciled (signInRequired, {}, {}, {}, false, readServerRefusal (read.response).userMessage);
        case Outcome::unreadable:
            return pushSpeakerRemovalReconciled (unreadable, {}, {}, {}, false, {});
        case Outcome::gone:
            removed = channels;
            break;
        case Outcome::ok:
        {
            const auto meta = read.parsedBody["meta"];
            const auto* names = meta.isObject() ? meta["speaker_names"].getArray() : nullptr;
            if (names != nullptr && ! names->isEmpty())
            {
                // The check below looks at the full unconfirmed list, not just the re-enabled
                // channels. With two in doubt, 6 speakers before and 5 names now show that one
                // went, but not which.
                const auto storedChannels = varArrayToIntArray (meta["speaker_channels"], names->size());
                // Without the stored channels a count tells one removal apart, not several.
                if (removal.unconfirmedSpeakerRemovals.size() > 1 && storedChannels.isEmpty())
                    return pushSpeakerRemovalReconciled (unreadable, {}, {}, {}, false, {});
            }
            for (const int channel : channels)
            {
                const auto verdict = judgeStoredSpeakerLayout (meta, channel, previousCount);
                if (verdict == StoredSpeakerVerdict::unknown)
                    return pushSpeakerRemovalReconciled (unreadable, {}, {}, {}, false, {});
                (verdict == StoredSpeakerVerdict::present ? kept : removed).add (channel);
            }
            break;
        }
    }

    const bool isGone = read.outcome == Outcome::gone;
    juce::Array<int> addBack;
    bool groupsCleared = false;
    for (const int channel : removed)
    {
        const auto& table = wizardState.speakerTable;
        // Read before the removal is applied, because the prune works on the session this flag
        // belongs to.
        const bool wasEnabled = channel >= 0 && channel < table.rows() && table.enabled[static_cast<std::size_t> (channel)];
        // The call stands left of the || so that it runs for each removed channel even after an
        // earlier one has set the flag. It also sends that channel's own result event, ahead of
        // the summary.
        groupsCleared = applyServerSideSpeakerRemoval (channel, ! isGone, isGone ? juce::String() : juce::String ("already_removed"))
                        || groupsCleared;
        if (wasEnabled)
            addBack.add (channel);
    }
    if (! kept.isEmpty())
    {
        for (const int channel : kept)
            removal.unconfirmedSpeakerRemovals.removeAllInstancesOf (channel);
        host.syncMetadataAutosaver();
        flushPendingSidecars();
    }
    pushSpeakerRemovalReconciled (isGone ? gone : ok, removed, addBack, kept, groupsCleared, {});
}

void SpeakerRemoval::pushSpeakerRemovalReconciled (int outcome, const juce::Array<int>& removed, const juce::Array<int>& addBack,
                                                   const juce::Array<int>& kept, bool groupsCleared, const juce::String& message)
{
    auto* event = new juce::DynamicObject();
    event->setProperty ("ok", outcome == gone || outcome == ok);
    event->setProperty ("noResponse", outcome == noResponse);
    event->setProperty ("authRequired", outcome == signInRequired);
    event->setProperty ("layoutUnreadable", outcome == unreadable);
    event->setProperty ("gone", outcome == gone);
    event->setProperty ("removed", intList (removed));
    event->setProperty ("addBack", intList (addBack));
    event->setProperty ("kept", intList (kept));
    // Taken live from the list, so settled channels must be removed from it before this call. It
    // can include channels that are still switched off.
    event->setProperty ("unknownRemaining", intList (removal.unconfirmedSpeakerRemovals));
    event->setProperty ("groupsCleared", groupsCleared);
    event->setProperty ("message", message);
    host.pushToPage ("onSpeakerRemovalReconciled", juce::var (event));
}
} // namespace RezovErizo::Wizard
