/*
 * Erases one speaker from the local session in a single pass, then brings the sidecars, the
 * autosaver, the device configuration and the page into line. pruneSpeakerFromSession first notes
 * what it can only learn while the speaker is still in the table, then edits the host's containers
 * in place through the references it is given, and last raises and flushes the pending sidecar
 * flags. dropStaleLeftReference runs near the end of that pass because it judges by the captures
 * and the Left speaker that remain. The compact index comes from the caller, worked out before
 * anything here changes the layout.
 */
#include "wizard/resume/speaker_removal.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/recorded_position.h"
#include "wizard/geometry/geo_capture_file.h"
#include "wizard/geometry/geo_manifest.h"
#include "wizard/resume/session_prune.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/upload/upload_manager.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
// Every local trace of a speaker whose removal is settled: its recordings in each position
// (the remaining stored names renumbered as the service renumbers them), its nearfield
// captures and arrivals, its place in the groups, the Left timing reference measured at it,
// and its enabled flag. Message thread; nothing here is locked.
namespace
{
// A row outside the vector reads as false, so neither a row of -1 nor a flag list shorter than the
// table leads to an out-of-range access.
bool flagAt (const std::vector<bool>& flags, int row)
{
    return row >= 0 && static_cast<std::size_t> (row) < flags.size() && flags[static_cast<std::size_t> (row)];
}

/** Takes the channel out of the groups; true when an ordinary group's main was the channel,
    which clears every group. */
bool pruneSpeakerGroups (std::vector<WizardState::SpeakerGroup>& groups, int channel)
{
    // Tested over the groups before one is edited. An LFE group whose main is the channel does not
    // count here; it only loses its main below.
    const bool mainOfOrdinary = std::any_of (groups.begin(), groups.end(), [channel] (const auto& group) {
        return ! group.isLfe && group.mainSpeaker == channel;
    });
    if (mainOfOrdinary)
    {
        groups.clear();
        return true;
    }
    // Runs from the last group down, since erasing group g shifts only the groups after it, which
    // have been visited already.
    for (auto g = groups.size(); g-- > 0;)
    {
        auto& group = groups[g];
        auto& support = group.supportSpeakers;
        support.erase (std::remove (support.begin(), support.end(), channel), support.end());
        // An LFE group lives by its supports: with supports {3}, removing channel 3 erases the
        // whole group, while an ordinary group stays even with no support left.
        if (group.isLfe && support.empty())
        {
            groups.erase (groups.begin() + static_cast<std::ptrdiff_t> (g));
            continue;
        }
        if (group.isLfe && group.mainSpeaker == channel)
            group.mainSpeaker = -1;
        if (group.lfeTimingReference == channel)
            group.lfeTimingReference = -1;
    }
    return false;
}
} // namespace

bool SpeakerRemoval::pruneSpeakerFromSession (int channel, int compactIndex)
{
    host.stopPlayback();

    auto& table = wizardState.speakerTable;
    // The speaker the reference was set from wins; the output named Left stands in only when there
    // is none.
    int left = host.leftTimingReferenceChannel();
    if (left < 0)
        left = host.leftOutputChannel();
    // Settled now because the enabled flag is cleared further down. The channel >= 0 test keeps a
    // channel of -1 from matching a Left of -1.
    const bool wasLeftSpeaker = channel >= 0 && channel == left && channel < table.rows() && flagAt (table.enabled, channel)
                                && ! flagAt (table.isSub, channel);

    // Positions.
    juce::StringArray deletedNames, keptNames;
    // Gathered over all positions and applied to the previews in one call after the loop.
    std::vector<std::pair<juce::String, juce::String>> renames;
    int touched = 0;
    auto& positions = host.recordedPositions();
    for (auto& position : positions)
    {
        auto pruned = pruneChannelFromPosition (position, channel, compactIndex);
        if (! pruned.touched)
            continue;
        ++touched;
        if (pruned.deletedFile.isNotEmpty())
            juce::File (pruned.deletedFile).deleteFile(); // one that will not go stays on disk; its entry goes
        if (pruned.deletedName.isNotEmpty())
        {
            deletedNames.add (pruned.deletedName);
            if (uploadManager != nullptr)
                uploadManager->cancelUploadsForPosition (pruned.cancelledUploadKey);
        }
        renames.insert (renames.end(), pruned.renames.begin(), pruned.renames.end());
        keptNames.addArray (pruned.keptNames);
    }
    auto& previews = host.envelopePreviews();
    applyEnvelopeRenames (previews, deletedNames, renames);

    // Arrivals.
    bool arrivalsChanged = false;
    // The call stands left of || so that it runs for each record; the other way round, the first
    // change would short-circuit the rest and leave their arrivals in place.
    for (auto& record : host.positionArrivals())
        arrivalsChanged = dropChannelArrivals (channel, record) || arrivalsChanged;
    auto& geoArrivals = host.geoArrivals();
    for (int i = geoArrivals.size(); --i >= 0;)
    {
        // A void var casts to 0, so a record without parkedChannel is read as -1; otherwise
        // removing speaker 0 would delete it. A record parked at the channel goes whole, another
        // one loses only the channel's arrivals.
        const auto parked = geoArrivals.getReference (i)["parkedChannel"];
        if ((parked.isVoid() ? -1 : static_cast<int> (parked)) == channel)
        {
            geoArrivals.remove (i);
            arrivalsChanged = true;
        }
        else
        {
            arrivalsChanged = dropChannelArrivals (channel, geoArrivals.getReference (i)) || arrivalsChanged;
        }
    }

    // Nearfield captures, their files and their envelope previews.
    auto& geoFiles = host.geoCaptureFiles();
    for (int i = geoFiles.size(); --i >= 0;)
    {
        // A copy, so its path and names stay usable up to the removal that ends the loop body. A
        // match on either the row or the channel is enough.
        const auto file = geoFiles[i];
        if (file.row != channel && file.channel != channel)
            continue;
        if (uploadManager != nullptr)
            uploadManager->cancelUploadsForPosition (file.uploadKey());
        if (file.serverName.isNotEmpty())
            previews.remove (file.serverName);
        // The session's own file only, never through a link.
        if (juce::File::isAbsolutePath (file.path) && ! juce::File (file.path).isSymbolicLink())
            juce::File (file.path).deleteFile();
        geoFiles.remove (i);
    }
    // Keys are collected first and removed afterwards, as the map must not lose entries while the
    // iterator walks it.
    juce::StringArray geoKeys;
    for (juce::HashMap<juce::String, juce::var>::Iterator it (previews); it.next();)
        if (isGeoEnvelopeKeyOfChannel (it.getKey(), channel))
            geoKeys.add (it.getKey());
    for (const auto& key : geoKeys)
        previews.remove (key);
    // The geometry manifest's rows are made from these captures.
    host.geoCaptures().removeIf ([channel] (const GeoCapture& c) { return c.row == channel || c.outputChannel == channel; });

    if (sessionTiming.forgetLeftFiducialAt (channel))
        host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: removed the speaker the Left timing reference was measured at (ch ")
                                               + juce::String (channel)
                                               + juce::String::fromUTF8 (") \xe2\x80\x94 invalidated the fiducial and the cross-session offset; no channel can re-establish them until a Left speaker is configured and its nearfield park re-measured"));

    host.listeningChannels().removeAllInstancesOf (channel);
    host.positionChannels().removeAllInstancesOf (channel);

    const bool groupsCleared = pruneSpeakerGroups (wizardState.speakerGroups, channel);
    // The row is switched off and not taken out, so the other channels keep their indices.
    if (channel >= 0 && channel < table.rows())
        table.enabled[static_cast<std::size_t> (channel)] = false;

    if (uploadManager != nullptr)
    {
        const auto session = uploadManager->sessionState();
        // Without an active session that has an id, no sidecar is marked pending here. With one,
        // the envelopes and the geometry manifest are marked on each prune, the arrivals only when
        // a record changed above.
        if (session.active && session.measurementId.isNotEmpty())
        {
            if (! keptNames.isEmpty())
                uploadManager->addExpectedServerFiles (keptNames);
            removal.envelopesPending = true;
            removal.geoManifestPending = true;
            if (arrivalsChanged)
                removal.arrivalsPending = true;
        }
    }
    flushPendingSidecars();
    host.markKeptMeasurementChanged();

    host.syncMetadataAutosaver();
    host.syncSpeakerConfigWithDevice();
    host.pushSpeakerGroups();
    host.log (WizardDebugLogger::info, "WebWizard: pruned speaker ch=" + juce::String (channel) + " (compact " + juce::String (compactIndex) + ") from "
                                           + juce::String (touched) + "/" + juce::String (positions.size())
                                           + " position(s); " + juce::String (keptNames.size()) + " server wav(s) renumbered locally"
                                           + (groupsCleared ? "; the speaker was a group PRIMARY, so every speaker group was cleared (owner ruling)" : ""));
    dropStaleLeftReference ("speaker removed");
    if (wasLeftSpeaker)
        host.pushSessionRateState();
    return groupsCleared;
}

void SpeakerRemoval::dropStaleLeftReference (const juce::String& reason)
{
    if (! timing.canonicalLeftReferenceHeld)
        return;
    // Read for the log line only; the decision below does not depend on it. A missing left_channel
    // shows as -1, not as channel 0.
    const auto stored = timing.canonicalTimingReference["left_channel"];
    const int storedChannel = stored.isVoid() ? -1 : static_cast<int> (stored);
    // Either the list or the counter is enough: an empty list with a count of 2 still counts as
    // positions held.
    const bool positionsHeld = ! host.recordedPositions().isEmpty() || host.recordedPositionCount() > 0;
    const bool geoHeld = ! host.geoCaptures().isEmpty() || host.recordedGeoCaptureCount() > 0;
    const bool capturesHeld = positionsHeld || geoHeld;
    if (capturesHeld && host.leftTimingReferenceChannel() >= 0)
        return;

    // The reference goes before the offset is worked out again, since the offset is derived from
    // it; in the reverse order the offset would still rest on the dropped reference.
    sessionTiming.forgetCanonicalReference();
    host.applyCrossSessionOffset();
    if (capturesHeld)
        host.log (WizardDebugLogger::warning, "WebWizard: dropped the in-session canonical Left reference (" + reason + ") - its Left speaker (ch "
                                                  + juce::String (storedChannel) + ") is no longer a main speaker");
    else
        host.log (WizardDebugLogger::info, "WebWizard: dropped the in-session canonical Left reference (" + reason + ") - no capture remains");
    host.pushSessionRateState();
}
} // namespace RezovErizo::Wizard
