/*
 * Takes back a capture that is in flight and leaves the session lists, timing reference and page
 * as they stood before it. The abort entry points all lead to abortSweep, which stops the engine,
 * calls rollBackRow when a nearfield row is running and then clears the listening capture.
 * rollBackRow works from the snapshot and the list of new files held in the geometry rows' sweep
 * abort state. The timing part of that snapshot comes from snapshotTimingReferenceForRow, which
 * must run before the row changes the reference. Each part of the snapshot is used up by one
 * rollback, so a second one finds nothing to restore.
 */
#include "wizard/geometry_rows/geo_row_rollback.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/localization/live_locate_run.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace RezovErizo::Wizard
{
namespace
{
/** True when file lies inside folder and neither it nor a folder between them is a link:
    only then may the rollback delete it. */
bool isOwnFileInside (const juce::File& file, const juce::File& folder)
{
    // The descendant check also makes the loop below end: walking up from a child of folder is
    // bound to reach folder.
    if (folder == juce::File() || ! file.isAChildOf (folder))
        return false;
    // For s/geo/a.wav inside s this tests a.wav and then geo; the loop stops at s itself, which
    // the return tests.
    for (auto f = file; f != folder; f = f.getParentDirectory())
        if (f.isSymbolicLink())
            return false;
    return ! folder.isSymbolicLink();
}

// Row 7 gives "geo/007", the start shared by the names of that row's captures.
juce::String rowPrefix (int row)
{
    return "geo/" + juce::String (row).paddedLeft ('0', 3);
}

/** Calls f (live field, saved field) for each field of the Left timing reference and the
    cross-session offset, so that the snapshot and its restore copy the same fields. */
template <typename Timing, typename Copy, typename F>
void forEachLeftReferenceField (Timing& t, Copy& saved, F&& f)
{
    f (t.leftReferenceChannel, saved.channel);
    f (t.leftFiducial, saved.fiducial);
    f (t.leftFiducialArrival, saved.fiducialArrival);
    f (t.leftFiducialSnrDb, saved.fiducialSnrDb);
    f (t.leftFiducialEstablished, saved.valid);
    f (t.timingReferenceStreamEpoch, saved.fiducialEpoch);
    f (t.timingReferenceEpochKey, saved.epochKey);
    f (t.timingReferenceMode, saved.mode);
    f (t.crossSessionOffsetApplied, saved.offsetValid);
    f (t.crossSessionOffset, saved.offsetSamples);
    f (t.crossSessionOffsetSource, saved.offsetMethod);
    // The use count travels with the offset, so uses counted during an aborted row are taken back
    // too.
    f (t.capturesSinceOffset, saved.offsetUses);
}
} // namespace

// The three timing references are bound once here, so the session timing must keep handing out the
// same objects for as long as this one lives.
GeoRowRollback::GeoRowRollback (Host& hostToUse, GeometryRows& geometryToUse, GeoRowCaptureState& rowToUse,
                                ListeningCaptureState& listeningToUse, SessionFiles& filesToUse, SessionTiming& timingToUse)
    : host (hostToUse),
      geometry (geometryToUse),
      rowState (rowToUse),
      listening (listeningToUse),
      sessionFiles (filesToUse),
      timing (timingToUse.state()),
      startOffset (timingToUse.startOffset()),
      offsetRow (timingToUse.startOffsetRow())
{
}

void GeoRowRollback::snapshotTimingReferenceForRow()
{
    auto& snapshot = geometry.sweepAbort().geoRowSnapshot;
    forEachLeftReferenceField (timing, snapshot.timingReference, [] (const auto& live, auto& saved) { saved = live; });
    snapshot.hasTimingReference = true;
    // rollBackRow compares this with the count at the abort: saved at 4 and aborted at 5, the
    // reference is restored and then invalidated.
    snapshot.streamEpoch = host.streamStartCount();
}

void GeoRowRollback::nativeAbortSweep (const juce::Array<juce::var>&, Completion completion)
{
    // The null reason gives a running start-offset capture outcome 12 and the page an empty
    // reason. The call completes only after the whole abort has run.
    abortSweep (nullptr);
    completion (juce::var());
}

void GeoRowRollback::abortSweep (const char* reason)
{
    host.log (WizardDebugLogger::info, "WebWizard: abortSweep");
    // The engine stops first, because the steps below delete the files and clear the state that a
    // running play uses.
    host.stopMeasurement();
    auto& c = listening;
    // Read before rollBackRow clears the flag; the choice of lanes to trim further down still
    // needs it.
    const bool geoRowWasActive = rowState.geoRowInProgress;
    if (geoRowWasActive)
    {
        // Has to be set before rollBackRow, whose last step reports this code and resets it.
        if (startOffset.running)
            startOffset.outcomeKind = reason != nullptr ? 5 /* deviceState */ : 12 /* aborted */;
        rollBackRow();
    }
    // The old index is kept while the field is cleared, since it decides below whether the
    // listening lanes are trimmed.
    const int listeningChannel = std::exchange (c.listeningChannelIndex, -1);
    c.recordingPositionIndex = -1;
    host.disarmInputSilenceWatch();
    c.listeningChannels.clear();
    host.discardPendingTakes();
    // Each trim waits for the jobs that may still read the lanes.
    if (geoRowWasActive)
        host.trimGeoLanes();
    else if (listeningChannel >= 0)
        host.trimListeningLanes();
    // Entries that are empty or relative are skipped, so no file is looked up against the working
    // directory.
    for (const auto& path : c.positionRecordingFiles)
        if (juce::File::isAbsolutePath (path))
            juce::File (path).deleteFile();
    c.positionRecordingFiles.clear();
    host.switchToMonitoringMode();
    host.stopTimerIfIdle();
    host.pushSweepProcessing (reason != nullptr ? juce::String (reason) : juce::String());
}

void GeoRowRollback::abortCaptureInFlight (const char* reason)
{
    // Either index at 0 or above counts as a listening position in flight; both stand at -1 when
    // idle.
    const bool position = listening.recordingPositionIndex >= 0 || listening.listeningChannelIndex >= 0;
    const bool nearfieldRow = rowState.geoRowInProgress;
    if (! position && ! nearfieldRow)
        return;
    host.log (WizardDebugLogger::warning,
         juce::String ("WebWizard: aborting the ") + (nearfieldRow ? "nearfield row" : "listening position") + " in flight - "
             + reason);
    abortSweep (reason);
}

juce::String GeoRowRollback::noSoundMessageFor (int kind, int channel) const
{
    if (kind != 2 && kind != 3)
        return {};
    return "No sound was detected from " + host.speakerName (channel) + ". Please check to make sure that it's connected and turned on.";
}

void GeoRowRollback::restoreRowEnvelopes (int row)
{
    auto& previews = sessionFiles.state().envelopePreviews;
    const auto prefix = rowPrefix (row);
    // The names are gathered first and removed afterwards, because removing from the map while
    // iterating over it would upset the iterator.
    juce::StringArray stale;
    for (juce::HashMap<juce::String, juce::var>::Iterator it (previews); it.next();)
        if (it.getKey().startsWith (prefix))
            stale.add (it.getKey());
    for (const auto& name : stale)
        previews.remove (name);
    // Reads the snapshot, so callers must run this before snapshot.clear(). A name without a
    // matching value gets an empty var.
    const auto& snapshot = geometry.sweepAbort().geoRowSnapshot;
    for (int i = 0; i < snapshot.envelopeNames.size(); ++i)
        previews.set (snapshot.envelopeNames[i], i < snapshot.envelopeValues.size() ? snapshot.envelopeValues[i] : juce::var());
}

// The steps depend on their order: the live state is cleared first, files go before the lists are
// restored, and the start-offset report comes last because its callback should see a finished
// rollback.
void GeoRowRollback::rollBackRow()
{
    auto& s = geometry.sweepAbort();
    auto& snapshot = s.geoRowSnapshot;
    auto& files = sessionFiles.state().geoCaptureFiles;

    // 1: live localization ends with the row.
    host.endLiveLocatingWithRow();

    // 2: the row's progress.
    rowState.geoRowInProgress = false;
    host.disarmInputSilenceWatch();
    rowState.geoPlayIndex = -1;
    rowState.geoPlays.clear();
    rowState.geoPlayIsSub.clear();
    rowState.geoProgressHighWater = 0.0;

    // The row's take analysis and level control go with it (the analysis is deferred
    // while a job may read it).
    host.resetTakeAnalysisState();
    geometry.play().startPlay (0.0f, false);
    geometry.play().startOffsetLevelStep = 0;
    geometry.play().combinedTakeBuffer.setSize (0, 0);
    geometry.play().rowEnvelope = juce::var();
    geometry.play().playEnvelopes.clear();
    geometry.play().rowCaptureNames.clear();
    startOffset.levelOffsetDb = 0.0f;
    // The takes of other captures are final now.
    host.archiveOtherRecordsAsAccepted();

    // 4: the files the row wrote, unless already queued for upload. Only this session's own
    // files are deleted, never through a link.
    const auto sessionFolder = sessionFiles.getSessionSubfolder ("geo").getParentDirectory();
    for (const auto& path : s.geoRowNewFiles)
    {
        // A queued file is still needed by the upload, so both the file and its entry stay.
        const bool queued = std::any_of (files.begin(), files.end(), [&] (const GeoCaptureFile& e) { return e.path == path && e.queued; });
        if (queued)
            continue;
        const juce::File file (path);
        if (sessionFiles.state().offlineCaptureArmed)
            sessionFiles.removeOfflineRows (path);
        if (juce::File::isAbsolutePath (path) && isOwnFileInside (file, sessionFolder))
            file.deleteFile();
        else
            host.log (WizardDebugLogger::warning, "WebWizard: GEO row aborted - left " + path + " in place: it is not a file of this session's folder");
        // The entry goes even when the file was left on disk.
        files.removeIf ([&] (const GeoCaptureFile& e) { return e.path == path; });
    }
    s.geoRowNewFiles.clear();

    // 5: a start-offset capture parks at its own row.
    const int rowParked = std::exchange (rowState.geoParkedChannel, -1);
    // Both parked channels are cleared whichever kind of capture ran. The one picked below only
    // serves the no-sound message; the restore uses the snapshot's own channel.
    const int offsetParked = std::exchange (offsetRow.parkedChannel, -1);
    const int parkedChannel = startOffset.running ? offsetParked : rowParked;

    // 6: the Left timing reference as it was before the row.
    if (snapshot.hasTimingReference)
    {
        const auto& r = snapshot.timingReference;
        auto& t = timing;
        // Compared before the restore overwrites the live values. It only decides whether to log;
        // the restore itself is unconditional.
        const bool changed = t.leftFiducialEstablished != r.valid
                             || ! (t.leftFiducialArrival == r.fiducialArrival) // a NaN counts as changed
                             || t.crossSessionOffsetApplied != r.offsetValid || t.crossSessionOffset != r.offsetSamples;
        forEachLeftReferenceField (t, r, [] (auto& live, const auto& saved) { live = saved; });
        snapshot.hasTimingReference = false;
        if (changed)
            host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: GEO row aborted \xe2\x80\x94 rolled the Left timing reference back to ")
                                              + (r.valid ? "arrival " + juce::String (r.fiducialArrival, 3) : juce::String ("INVALID"))
                                              + ", cross-session offset "
                                              + (r.offsetValid ? juce::String (r.offsetSamples, 3) + " samples" : juce::String ("INVALID")));
        host.pushSessionRateState();
        // The restored arrival was measured on a stream that has since been restarted, so it is
        // recorded and then invalidated instead of being used on the new one.
        if (snapshot.streamEpoch != host.streamStartCount())
        {
            host.recordCanonicalLeftReference();
            host.invalidateLeftTimingReference ("the aborted nearfield row's timing snapshot was taken on an earlier audio stream (epoch "
                                           + juce::String (snapshot.streamEpoch) + ")");
        }
    }

    // A valid snapshot means a re-measure, restored below. Without one, a row of 0 or above is
    // dropped as a first measurement, and -1 touches no list.
    const int row = snapshot.parkedChannel;
    if (snapshot.valid)
    {
        // 7: the row's previous capture, put back as it was (its records move last).
        sessionFiles.state().geoCaptures.removeIf ([row] (const GeoCapture& c) { return c.row == row; });
        sessionFiles.state().geoCaptures.addArray (snapshot.captures);
        files.removeIf ([row] (const GeoCaptureFile& e) { return e.row == row; });
        files.addArray (snapshot.files);
        restoreRowEnvelopes (row);
        // An arrival without a parkedChannel reads as -1 and so is kept for every row from 0 up.
        sessionFiles.state().geoArrivals.removeIf ([row] (const juce::var& a) { return static_cast<int> (a.getProperty ("parkedChannel", -1)) == row; });
        sessionFiles.state().geoArrivals.addArray (snapshot.arrivals);
        sessionFiles.refreshSpeakerRoles(); // the row's speaker has its row before it is restored
        for (auto& speaker : sessionFiles.state().geoSpeakerRows)
            if (speaker.channel == row)
            {
                speaker.measured = snapshot.measured;
                speaker.standoffMm = snapshot.standoffMm;
            }

        juce::Array<juce::var> playEnvelopes;
        juce::var own;
        // The row number appears twice, as in "geo/007007.wav" for row 7; the envelope of that
        // name is sent to the page as the row's own.
        const auto ownName = "geo/" + juce::String (row).paddedLeft ('0', 3) + juce::String (row).paddedLeft ('0', 3) + ".wav";
        for (int i = 0; i < snapshot.envelopeNames.size(); ++i)
        {
            const auto value = i < snapshot.envelopeValues.size() ? snapshot.envelopeValues[i] : juce::var();
            playEnvelopes.add (makeVarObject ({ { "name", snapshot.envelopeNames[i] }, { "env", value } }));
            if (snapshot.envelopeNames[i] == ownName)
                own = value;
        }
        host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: GEO row aborted \xe2\x80\x94 restored the previous capture of parked=")
                                          + juce::String (row) + " (" + juce::String (snapshot.captures.size()) + " manifest row(s), "
                                          + juce::String (snapshot.files.size()) + " upload(s), measured=" + (snapshot.measured ? "1" : "0") + ")");
        if (snapshot.measured)
            host.pushToPage ("onGeoRowRestored", makeVarObject ({ { "parkedChannel", row },
                                                           { "standoffMm", snapshot.standoffMm },
                                                           { "envelope", own },
                                                           { "playEnvelopes", playEnvelopes } }));
        // Cleared only now, since the log line and the page event above still read it.
        snapshot.clear();
        if (host.uploadSessionActive())
        {
            sessionFiles.writeGeoManifest();
            sessionFiles.writeEnvelopesSidecar (false);
            sessionFiles.writeArrivalsSidecar (false);
        }
    }
    else if (row >= 0)
    {
        // 8: a first measurement of the row leaves nothing of it but what is already queued.
        sessionFiles.state().geoCaptures.removeIf ([row] (const GeoCapture& c) { return c.row == row; });
        restoreRowEnvelopes (row);
        files.removeIf ([row] (const GeoCaptureFile& e) { return e.row == row && ! e.queued; });
        snapshot.clear();
    }

    // 9.
    host.stopTimerIfIdle();
    host.switchToMonitoringMode();

    // 10: a start-offset capture reports after the abort notices ahead of it.
    if (startOffset.running)
    {
        // Stays set until here because the choice of parked channel above depends on it.
        startOffset.running = false;
        // Takes the code and puts 11 back for the next capture. After a device abort the code is
        // 5, so the message is empty; 9 gives the no-sound text and 13 the detail.
        const int code = std::exchange (startOffset.outcomeKind, 11);
        host.completeStartOffsetCapture (code, code == 9 ? noSoundMessageFor (2, parkedChannel) : code == 13 ? startOffset.detail : juce::String(),
                                         startOffset.detail,
                                         host.queuedSweepNotices());
        // Cleared after the report, which still passes it on.
        startOffset.detail.clear();
    }
}
} // namespace RezovErizo::Wizard
