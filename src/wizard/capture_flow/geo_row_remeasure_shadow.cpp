#include "wizard/shell/session_timing.h"
#include "wizard/shell/session_files.h"
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/geo_capture_names.h"
#include "wizard/shell/geometry_rows.h"
#include "wizard/shell/stream_watch.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
// A nearfield row measured again keeps the previous row until the new one completes: the
// row start copies what belongs to the parked loudspeaker into the row's snapshot, and the
// new captures go to shadow files of a fresh generation. Also the page's re-park record.
// Message thread.

juce::File WebWizardController::geoCaptureFile (int row, int channel, bool shadow)
{
    return sessionFiles->getSessionSubfolder ("Geo").getChildFile (geoCaptureFileName (row, channel, shadow, geometry->shadowGeneration()));
}

void WebWizardController::snapshotGeoRowForRemeasure (int parked)
{
    auto& snapshot = geometry->sweepAbort().geoRowSnapshot;
    snapshot.clear();
    snapshot.parkedChannel = parked;

    const auto& t = timing;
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
    snapshot.streamEpoch = streamWatch->streamEpoch();
    snapshot.hasTimingReference = true;

    for (const auto& record : sessionFiles->state().geoCaptures)
        if (record.row == parked)
            snapshot.captures.add (record);
    for (const auto& entry : sessionFiles->state().geoCaptureFiles)
        if (entry.row == parked)
            snapshot.files.add (entry);
    for (const auto& speaker : sessionFiles->state().geoSpeakerRows)
        if (speaker.channel == parked)
        {
            snapshot.measured = speaker.measured;
            snapshot.standoffMm = speaker.standoffMm;
            break;
        }
    const auto prefix = juce::String::formatted ("geo/%03d", parked);
    for (juce::HashMap<juce::String, juce::var>::Iterator it (sessionFiles->state().envelopePreviews); it.next();)
        if (it.getKey().startsWith (prefix))
        {
            snapshot.envelopeNames.add (it.getKey());
            snapshot.envelopeValues.add (it.getValue());
        }
    for (const auto& row : sessionFiles->state().geoArrivals)
        if ((int) row.getProperty ("parkedChannel", -1) == parked)
            snapshot.arrivals.add (row);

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
    geometry->raiseShadowGeneration();
    // A file left under the next shadow name (a promotion that failed) must not be overwritten.
    for (bool collided = true; collided;)
    {
        collided = false;
        for (const auto& entry : snapshot.files)
            if (entry.path == geoCaptureFile (entry.row, entry.channel, true).getFullPathName())
            {
                geometry->raiseShadowGeneration();
                collided = true;
                break;
            }
    }
    log (WizardDebugLogger::info, "WebWizard: GEO re-measure of parked=" + juce::String (parked)
                                      + juce::String::fromUTF8 (" \xe2\x80\x94 snapshotted ") + juce::String (snapshot.captures.size())
                                      + " manifest row(s), " + juce::String (snapshot.files.size()) + " upload(s), "
                                      + juce::String (snapshot.envelopeNames.size()) + " envelope(s), " + juce::String (snapshot.arrivals.size())
                                      + " arrivals row(s); new captures go to shadow WAVs (\"_new" + juce::String (geometry->shadowGeneration())
                                      + "\") and hold their uploads");
}

void WebWizardController::deleteReplacedSnapshotFiles()
{
    // A snapshot file that a live entry still lists (letter case aside) stays on disk.
    const auto& live = sessionFiles->state().geoCaptureFiles;
    for (const auto& entry : geometry->sweepAbort().geoRowSnapshot.files)
    {
        const bool listed = std::any_of (live.begin(), live.end(), [&] (const GeoCaptureFile& e) { return e.path.equalsIgnoreCase (entry.path); });
        if (listed || entry.path.isEmpty())
            continue;
        if (sessionFiles->state().offlineCaptureArmed)
            sessionFiles->removeOfflineRows (entry.path);
        // Never through a link: only the session's own file goes.
        const juce::File file (entry.path);
        if (juce::File::isAbsolutePath (entry.path) && ! file.isSymbolicLink())
            file.deleteFile();
    }
}

void WebWizardController::nativeRecordReparkShadow (const juce::Array<juce::var>& args,
                                                    juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    if (args.size() > 0 && args[0].isObject())
    {
        const int parked = (int) args[0].getProperty ("parkedChannel", -1);
        for (auto& row : sessionFiles->state().geoArrivals)
            if ((int) row.getProperty ("parkedChannel", -1) == parked)
            {
                if (auto* object = row.getDynamicObject())
                {
                    object->setProperty ("repark_shadow", buildReparkShadowRecord (args[0]));
                    sessionFiles->writeArrivalsSidecar (false);
                }
                break;
            }
    }
    completion (juce::var());
}
} // namespace RezovErizo::Wizard
