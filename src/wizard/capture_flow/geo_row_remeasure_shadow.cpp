/*
 * Sets a parked loudspeaker's measured data aside before its row is measured again, names the
 * files for the new captures and removes the old ones after the replacement. The shared state is
 * the geoRowSnapshot and the shadow generation, both held by GeometryRows: snapshotRow fills the
 * first and raises the second, captureFile builds names from the generation, and
 * deleteReplacedSnapshotFiles walks the snapshot. snapshotRow therefore has to run before the
 * row's first shadow file is named, and the deletion after files.geoCaptureFiles holds the new
 * entries. The re-park record is separate and touches just an arrivals row and its sidecar.
 */
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/geo_capture_names.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files_state.h"
#include "wizard/clock/session_timing.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
GeoRowRemeasureShadow::GeoRowRemeasureShadow (Host& hostToUse, GeometryRows& geometryToUse, const TimingState& timingToUse,
                                              SessionFilesState& filesToUse)
    : host (hostToUse), geometry (geometryToUse), timing (timingToUse), files (filesToUse)
{
}

juce::File GeoRowRemeasureShadow::captureFile (int row, int channel, bool shadow)
{
    // The generation is read anew at each call. The collision loop in snapshotRow depends on this:
    // after a raise, the same row and channel must give a new shadow name.
    return host.geoFolder().getChildFile (geoCaptureFileName (row, channel, shadow, geometry.shadowGeneration()));
}

void GeoRowRemeasureShadow::snapshotRow (int parked)
{
    auto& snapshot = geometry.sweepAbort().geoRowSnapshot;
    snapshot.clear();
    snapshot.parkedChannel = parked;

    const auto& t = timing;
    // The timing reference is copied before the check for an empty row, so it is kept even when
    // nothing was measured. hasTimingReference says that the copy was made; whether the reference
    // itself was established is in left.valid.
    auto& left = snapshot.timingReference;
    left.channel = t.leftReferenceChannel;
    left.fiducial = t.leftFiducial;
    left.fiducialArrival = t.leftFiducialArrival;
    left.fiducialSnrDb = t.leftFiducialSnrDb;
    left.valid = t.leftFiducialEstablished;
    left.fiducialEpoch = t.timingReferenceStreamEpoch;
    left.epochKey = t.timingReferenceEpochKey;
    left.mode = t.timingReferenceMode;
    left.offsetValid = t.crossSessionOffsetApplied;
    left.offsetSamples = t.crossSessionOffset;
    left.offsetMethod = t.crossSessionOffsetSource;
    left.offsetUses = t.capturesSinceOffset;
    snapshot.streamEpoch = host.streamEpoch();
    snapshot.hasTimingReference = true;

    for (const auto& record : files.geoCaptures)
        if (record.row == parked)
            snapshot.captures.add (record);
    for (const auto& entry : files.geoCaptureFiles)
        if (entry.row == parked)
            snapshot.files.add (entry);
    // The first speaker row of this channel decides. Without one, measured and standoffMm keep the
    // values that clear() left.
    for (const auto& speaker : files.geoSpeakerRows)
        if (speaker.channel == parked)
        {
            snapshot.measured = speaker.measured;
            snapshot.standoffMm = speaker.standoffMm;
            break;
        }
    // The channel is padded to three digits, so channel 7 gives "geo/007" and does not pick up the
    // previews of channel 70 ("geo/070"). Names and values are added in pairs: the same index in
    // both lists belongs to one preview.
    const auto prefix = juce::String::formatted ("geo/%03d", parked);
    for (juce::HashMap<juce::String, juce::var>::Iterator it (files.envelopePreviews); it.next();)
        if (it.getKey().startsWith (prefix))
        {
            snapshot.envelopeNames.add (it.getKey());
            snapshot.envelopeValues.add (it.getValue());
        }
    for (const auto& row : files.geoArrivals)
        if ((int) row.getProperty ("parkedChannel", -1) == parked)
            snapshot.arrivals.add (row);

    // Envelope previews or arrivals alone do not count as a measured row. This path returns before
    // valid is set and before the generation is raised.
    if (! snapshot.measured && snapshot.captures.isEmpty() && snapshot.files.isEmpty())
    {
        // Nothing to keep: the row's captures take their plain names.
        snapshot.measured = false;
        snapshot.standoffMm = 0.0;
        snapshot.captures.clear();
        snapshot.files.clear();
        snapshot.arrivals.clear();
        return;
    }
    snapshot.valid = true;
    geometry.raiseShadowGeneration();
    // A file left under the next shadow name (a promotion that failed) must not be overwritten.
    for (bool collided = true; collided;)
    {
        // Each raise starts the scan again from the first file, because an entry that was already
        // passed may hold the name of the new generation. The loop ends after one full pass
        // without a match.
        collided = false;
        for (const auto& entry : snapshot.files)
            if (entry.path == captureFile (entry.row, entry.channel, true).getFullPathName())
            {
                geometry.raiseShadowGeneration();
                collided = true;
                break;
            }
    }
    host.log (WizardDebugLogger::info, "WebWizard: GEO re-measure of parked=" + juce::String (parked)
                                           + juce::String::fromUTF8 (" \xe2\x80\x94 snapshotted ") + juce::String (snapshot.captures.size())
                                           + " manifest row(s), " + juce::String (snapshot.files.size()) + " upload(s), "
                                           + juce::String (snapshot.envelopeNames.size()) + " envelope(s), " + juce::String (snapshot.arrivals.size())
                                           + " arrivals row(s); new captures go to shadow WAVs (\"_new" + juce::String (geometry.shadowGeneration())
                                           + "\") and hold their uploads");
}

void GeoRowRemeasureShadow::deleteReplacedSnapshotFiles()
{
    // A snapshot file that a live entry still lists (letter case aside) stays on disk.
    const auto& live = files.geoCaptureFiles;
    for (const auto& entry : geometry.sweepAbort().geoRowSnapshot.files)
    {
        // A new capture may have been written under the same path as the old one; deleting by the
        // snapshot alone would then remove the new recording.
        const bool listed = std::any_of (live.begin(), live.end(), [&] (const GeoCaptureFile& e) { return e.path.equalsIgnoreCase (entry.path); });
        if (listed || entry.path.isEmpty())
            continue;
        if (files.offlineCaptureArmed)
            host.removeOfflineRows (entry.path);
        // Never through a link: only the session's own file goes.
        const juce::File file (entry.path);
        // The stored text is tested, not the File, because a juce::File made from a relative path
        // resolves it to a full one and would hide the difference.
        if (juce::File::isAbsolutePath (entry.path) && ! file.isSymbolicLink())
            file.deleteFile();
    }
}

void GeoRowRemeasureShadow::handleRecordReparkShadow (const juce::Array<juce::var>& args, Completion completion)
{
    if (args.size() > 0 && args[0].isObject())
    {
        const int parked = (int) args[0].getProperty ("parkedChannel", -1);
        for (auto& row : files.geoArrivals)
            if ((int) row.getProperty ("parkedChannel", -1) == parked)
            {
                // getDynamicObject gives the object the row itself refers to, so setting the
                // property changes the entry in files.geoArrivals without storing it back. The
                // sidecar is written after the change, so that it contains the record.
                if (auto* object = row.getDynamicObject())
                {
                    object->setProperty ("repark_shadow", buildReparkShadowRecord (args[0]));
                    host.writeArrivalsSidecar();
                }
                break;
            }
    }
    // The page is answered with an empty value on every path, also when no arrivals row matched.
    completion (juce::var());
}
} // namespace RezovErizo::Wizard
