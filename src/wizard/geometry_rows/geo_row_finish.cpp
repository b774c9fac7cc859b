/*
 * Closes a nearfield row whose plays have been captured. finishRow marks the parked speaker
 * measured, moves re-measured captures over the ones they replace, stamps the loopback ping,
 * clears the row state it shares with GeoRowCapture, then feeds the uploads and reports to the
 * page. Where no upload session is open it asks for one, and handleCreateResult later queues the
 * files from the same session list. Values that the reports need are copied out before the row is
 * cleared.
 */
#include "wizard/geometry_rows/geo_row_finish.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/geo_capture_names.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/clock/timing_reference_state.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace RezovErizo::Wizard
{
// The end of a nearfield row: re-measured captures replace the old ones, the row's loopback
// ping is stamped, the page is told and the row's files go to the upload queue. Message thread.

namespace
{
// The log texts hold a dash as raw UTF-8 bytes, while juce::String's plain const char* constructor
// expects ASCII, so those literals are converted here.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// handleCreateResult compares the whole error string with this text, so the wording must match the
// raised error exactly; otherwise a superseded create is handled as an ordinary failure.
constexpr const char* geoCreateSupersededText = "Measurement create superseded: the session it was launched for has ended";

/** Moves a capture over its target: a rename first (atomic over an existing target), else a
    copy through a temporary beside the target renamed over it, so the old capture stays
    until the new one is complete. */
bool renameOver (const juce::File& from, const juce::File& to)
{
    // std::rename returns 0 on success and cannot move a file between file systems, a case that
    // the copy in promoteFile covers.
    return std::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
}

// On false the source is still in place and the caller can go on using its path; byCopy is true
// only when the copy route succeeded.
bool promoteFile (const juce::File& from, const juce::File& to, bool& byCopy)
{
    byCopy = false;
    if (! from.existsAsFile())
        return false;
    if (renameOver (from, to))
        return true;
    // The temporary sits in the target's own folder, so the closing rename stays on one file
    // system.
    const auto temporary = to.getSiblingFile (to.getFileName() + ".promote");
    if (! from.copyFileTo (temporary) || ! renameOver (temporary, to))
    {
        temporary.deleteFile();
        return false;
    }
    // The source goes last, once the target holds the complete capture.
    from.deleteFile();
    byCopy = true;
    return true;
}
} // namespace

GeoRowFinish::GeoRowFinish (Host& hostToUse, GeometryRows& geometryToUse, GeoRowCapture& rowCaptureToUse, SessionFiles& filesToUse,
                            StartOffsetState& startOffsetToUse, MeasurementUploads& uploadsToUse)
    : host (hostToUse),
      geometry (geometryToUse),
      rowCapture (rowCaptureToUse),
      row (rowCaptureToUse.state()),
      sessionFiles (filesToUse),
      startOffset (startOffsetToUse),
      uploads (uploadsToUse)
{
}

// Returns the ping offset in samples, or NaN when none was armed or the marker is refused. At
// 48000 Hz the window is 0 to 24000 samples: offset 1200 with ncc 0.45 is stamped, 30000 with the
// same ncc is refused as out of range, and 1200 with ncc 0.2 counts as not returned.
double GeoRowFinish::stampRowPing()
{
    double ping = std::numeric_limits<double>::quiet_NaN();
    if (! host.rowPingArmed())
        return ping;
    // Starting from zero, a call that fills in neither value still fails the 0.3 correlation test.
    double offset = 0.0, ncc = 0.0;
    const bool ok = host.consumeRowPing (offset, ncc);
    const double rate = host.deviceRateHz();
    juce::String suffix;
    if (rate > 0.0 && std::isfinite (offset) && offset >= 0.0 && offset <= rate / 2.0 && ok && ncc >= 0.3)
    {
        ping = offset;
        suffix = " loopback ping " + juce::String (offset, 1) + " samples (ncc " + juce::String (ncc, 3)
                 + ") - the loopback delay THIS park was measured through, stamped on the row";
    }
    else if (! ok || ncc < 0.3)
        suffix = " - the loopback marker did not return; no ping stamped and live locate falls back to the session-wide reference for this speaker";
    else if (rate > 0.0)
        suffix = " - the loopback marker returned " + juce::String (offset, 1) + " samples, outside the [0, " + juce::String (rate / 2.0, 1)
                 + "] samples the wide marker window could have produced at " + juce::String (rate)
                 + " Hz; that is a false correlation peak, not this park's delay, so no ping is stamped and live locate falls back to the session-wide reference for this speaker";
    else
        suffix = " - the loopback marker returned " + juce::String (offset, 1) + " samples, but the device sample rate reads "
                 + juce::String (rate, 1)
                 + " Hz here, so there is no window to bound it against; no ping is stamped and live locate falls back to the session-wide reference for this speaker";
    host.log (WizardDebugLogger::info, "WebWizard: GEO row parked=" + juce::String (row.geoParkedChannel) + suffix);
    return ping;
}

// parked and ping come in as arguments because finishRow calls this after clearRow; the arrivals
// are still read from the geometry's play state, so they must not be cleared before this runs.
juce::var GeoRowFinish::buildRowArrivals (int parked, double ping)
{
    // The var below takes a reference on the object, which keeps this raw pointer valid while
    // result lives.
    auto* object = new juce::DynamicObject();
    juce::var result (object);
    object->setProperty ("parkedChannel", parked);
    juce::Array<juce::var> arrivals (geometry.play().rowArrivals);
    object->setProperty ("arrivals", arrivals);
    const auto epochKey = host.timingEpochKey();
    object->setProperty ("epoch_key", epochKey);
    const bool twoStream = host.twoDevicePair();
    object->setProperty ("single_clock", ! twoStream);
    object->setProperty ("onset_rule_version", 3);
    object->setProperty ("refusal_rule_version", 3);
    // The row's captures on this clock epoch: a capture of an earlier stream says nothing of it.
    juce::Array<juce::var> rowRecords;
    for (const auto& record : sessionFiles.state().geoCaptures)
        if (record.row == parked && captureClockMapHasEpoch (record.multiTakeInfo, epochKey))
            rowRecords.add (record.multiTakeInfo);
    host.appendCaptureClockFields (*object, twoStream, rowRecords.begin(), rowRecords.size());
    // A NaN ping becomes an empty var, so the key is present without a number; JSON has no NaN.
    object->setProperty ("loopback_ping_samples", std::isfinite (ping) ? juce::var (ping) : juce::var());
    return result;
}

// The order matters: promotion must settle each entry's path before queuePendingUploads reads it,
// because an entry is passed over once it is marked queued.
void GeoRowFinish::finishRow()
{
    auto& g = geometry.play();
    auto& files = sessionFiles.state().geoCaptureFiles;
    auto& snapshot = geometry.sweepAbort().geoRowSnapshot;
    if (startOffset.running)
    {
        host.log (WizardDebugLogger::error, "WebWizard: start-offset capture reached finishGeoPositionRecording - nothing is written; the capture fails");
        startOffset.outcomeKind = 11;
        startOffset.detail = "the row's finish was reached";
        host.rollBackRow();
        host.pushSweepProcessing ({});
        return;
    }

    const int parked = row.geoParkedChannel;
    sessionFiles.refreshSpeakerRoles();
    for (auto& speaker : sessionFiles.state().geoSpeakerRows)
        if (speaker.channel == parked)
        {
            speaker.measured = true;
            speaker.standoffMm = row.geoStandoffMm;
        }

    // On a re-measure the snapshot's parked channel selects the entries to release and promote;
    // without a valid snapshot, or with a negative channel in it, the row's own is used.
    const int parkedRow = snapshot.valid && snapshot.parkedChannel >= 0 ? snapshot.parkedChannel : parked;
    // queuePendingUploads skips held entries, so the row's captures could not be queued without
    // this release.
    for (auto& entry : files)
        if (entry.row == parkedRow)
            entry.held = false;

    if (snapshot.valid)
    {
        for (auto& entry : files)
        {
            if (entry.row != parkedRow)
                continue;
            const auto target = host.captureFile (parkedRow, entry.channel, false);
            const juce::File shadow (entry.path);
            // The entry already carries its final name, so there is nothing to move.
            if (entry.path == target.getFullPathName())
                continue;
            bool byCopy = false;
            if (promoteFile (shadow, target, byCopy))
            {
                if (byCopy)
                    host.log (WizardDebugLogger::warning, "WebWizard: could not rename geo capture " + shadow.getFileName() + " to "
                                                         + target.getFileName() + utf8 (" \xe2\x80\x94 promoted by copy instead"));
                // An offline row recorded for the shadow name follows the capture, so the
                // bundle carries the new file rather than a name that is gone.
                if (sessionFiles.state().offlineCaptureArmed)
                    sessionFiles.state().offlineCaptureRows.repointPath (entry.path, target.getFullPathName());
                // Changed after repointPath, which needs the old path to find the offline row.
                entry.path = target.getFullPathName();
            }
            else
            {
                host.log (WizardDebugLogger::error, "WebWizard: could not promote geo capture " + shadow.getFileName() + " to " + target.getFileName()
                                                   + utf8 (" \xe2\x80\x94 it stays under the shadow name (uploaded normally; the next re-measure of this park uses a new shadow generation so it cannot be overwritten)"));
            }
        }
        // Runs after the promotions and before snapshot.clear() drops the record of the replaced
        // row.
        host.deleteReplacedSnapshotFiles();
        host.log (WizardDebugLogger::info, "WebWizard: GEO re-measure of parked=" + juce::String (snapshot.parkedChannel)
                                          + utf8 (" completed \xe2\x80\x94 previous capture replaced"));
    }
    snapshot.clear();

    // Kept ahead of clearRow, which resets the trims.
    row.geoLastRowParkedChannel = parked;
    row.geoLastRowSuggestedTrimDb = row.geoSuggestedTrimDb;

    const int playsRecorded = row.geoPlays.size();
    juce::Array<juce::var> played;
    for (const int channel : row.geoPlays)
        played.add (channel);
    // This copy keeps its value when g.rowEnvelope is reset below, so the page payload can still
    // carry it.
    const auto envelope = g.rowEnvelope;
    juce::Array<juce::var> playEnvelopes (g.playEnvelopes);
    if (parked >= 0 && envelope.isArray())
        sessionFiles.state().envelopePreviews.set (geoCaptureName (parked, parked), envelope);

    // Must precede clearRow, since the log line in stampRowPing reads the row's parked channel.
    const double ping = stampRowPing();
    host.endLiveLocatingWithRow();
    rowCapture.clearRow();
    geometry.sweepAbort().geoRowNewFiles.clear();
    g.rowCaptureNames.clear();
    g.rowEnvelope = juce::var();
    g.playEnvelopes.clear();
    row.geoStandoffMm = 0.0;
    host.resetTakeAnalysisState();
    host.stopTimerIfIdle();
    host.switchToMonitoringMode();

    if (host.uploadsAvailable())
    {
        // With an offline capture or an open session the files are queued now. Otherwise a create
        // is started, unless one is in flight; its result queues whatever the list holds by then,
        // this row included.
        if (sessionFiles.state().offlineCaptureArmed || host.uploadSessionActive())
        {
            queuePendingUploads();
            sessionFiles.writeGeoManifest();
            sessionFiles.writeEnvelopesSidecar (false);
        }
        else if (! uploads.streaming().uploadCreateInFlight)
        {
            uploads.beginCreate();
            host.startRowUploadCreate();
        }
    }

    if (! g.rowArrivals.isEmpty())
    {
        const auto arrivals = buildRowArrivals (parked, ping);
        host.pushToPage ("onGeoArrivals", arrivals);
        // Keeps one arrivals record per parked channel: a re-measure of channel 3 drops the old
        // record for 3 before the new one is added.
        sessionFiles.state().geoArrivals.removeIf ([parked] (const juce::var& a) { return (int) a.getProperty ("parkedChannel", -1) == parked; });
        sessionFiles.state().geoArrivals.add (arrivals);
        sessionFiles.writeArrivalsSidecar (false);
    }

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("parkedChannel", parked);
    payload->setProperty ("playsRecorded", playsRecorded);
    payload->setProperty ("playedChannels", played);
    payload->setProperty ("envelope", envelope);
    payload->setProperty ("playEnvelopes", playEnvelopes);
    host.pushToPage ("onGeoPositionRecorded", juce::var (payload));
    host.pushToPage ("onMeasurementProgress", 100);
    host.log (WizardDebugLogger::info, "WebWizard: GEO row done parked=" + juce::String (parked) + " plays=" + juce::String (playsRecorded));
}

// Both finishRow and handleCreateResult walk the same list, and the queued flag keeps a second
// pass from sending an entry twice.
void GeoRowFinish::queuePendingUploads()
{
    if (! sessionFiles.state().offlineCaptureArmed && ! host.uploadSessionActive())
        return;
    for (auto& entry : sessionFiles.state().geoCaptureFiles)
    {
        if (entry.queued || entry.held)
            continue;
        const juce::File file (entry.path);
        // Set before the path is checked, so an entry with an empty, relative or missing file is
        // skipped by later passes too while the flag stands.
        entry.queued = true;
        if (entry.path.isEmpty() || ! juce::File::isAbsolutePath (entry.path) || ! file.existsAsFile())
            continue;
        // A capture still under its shadow name is sent under its regular one: row 2, channel 5
        // gets the id geo2_ch5 and, with no serverName, the name geoCaptureName (2, 5).
        const auto serverName = entry.serverName.isNotEmpty() ? entry.serverName : geoCaptureName (entry.row, entry.channel);
        sessionFiles.queueSessionFileUpload (file, "geo" + juce::String (entry.row) + "_ch" + juce::String (entry.channel),
                                              juce::String (entry.channel), serverName);
    }
}

// Takes up the create that finishRow started; generation tells whether the capture session it was
// launched for is still the current one.
void GeoRowFinish::handleCreateResult (int generation, const juce::String& error, const juce::String& measurementId)
{
    const auto& streamingUpload = uploads.streaming();
    // A stale result returns before endCreate, so it leaves the current session's create state
    // alone.
    if (streamingUpload.captureSessionGeneration != generation)
    {
        host.logDroppedCreate (error, "geo row");
        return;
    }
    uploads.endCreate();
    if (error == geoCreateSupersededText)
    {
        host.logDroppedCreate (error, "geo row");
        // If an upload was waiting on this create, the wait is ended and the page told, since no
        // result will come to release it; otherwise the drop is just logged.
        if (streamingUpload.uploadWaitsForCreate)
        {
            uploads.stopWaitingForCreate();
            auto* payload = new juce::DynamicObject();
            payload->setProperty ("status", "error");
            payload->setProperty ("error", "Could not start the upload. Please try again.");
            host.pushToPage ("onJobUpdate", juce::var (payload));
        }
        return;
    }
    // Nothing has been queued at this point, so the entries stay available to a later pass.
    if (error.isNotEmpty())
    {
        host.log (WizardDebugLogger::error, utf8 ("WebWizard: geo \xe2\x80\x94 failed to create upload session: ") + error);
        return;
    }
    if (host.uploadSessionActive())
        host.queuePositionsForStreamingUpload();
    queuePendingUploads();
    // finishRow skips the manifest and the envelopes sidecar when it has to start a create, so
    // they are written here.
    sessionFiles.writeGeoManifest();
    sessionFiles.writeEnvelopesSidecar (false);
    sessionFiles.writeArrivalsSidecar (false);
    if (host.uploadsAvailable())
        host.flushHeldDiagCaptures (measurementId);
}
} // namespace RezovErizo::Wizard
