/*
 * Removes captures at three scopes (everything, one nearfield row, one listening position) and
 * plays the short cue beep. Each removal first withdraws queued uploads and offline rows, whose
 * keys are derived from the records still in memory, then deletes the local files, and empties or
 * renumbers the records before the page is told. Server copies are touched only while
 * serverMeasurementLive() holds. The shared state lives in SessionFiles, the host and
 * SessionTiming; the only state owned here is the beep generation, which ties a delayed stop to
 * the beep that scheduled it.
 */
#include "wizard/capture_flow/capture_deletion.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/test_tone_generator.h"
#include "wizard/capture_processing/recorded_position.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::Wizard
{
// Throwing captures away, the replay of a recording and the cue beep (CaptureDeletion).
// Message thread.

namespace
{
// Time from starting the beep to the timer that silences it, in milliseconds.
constexpr int cueBeepStopDelayMs = 110;
constexpr int toneBlockSize = 512;
// Fallback for preparing the tone when the device layer reports a rate of zero or less.
constexpr double rateWithoutDevice = 96000.0;

/** A value as an int, when it is a whole number an int holds (a cast of any other is
    undefined or wraps into some other row). */
std::optional<int> wholeInt (const juce::var& value)
{
    // The three numeric kinds are tested one by one, so strings and booleans yield nullopt instead
    // of being converted to a number.
    if (value.isInt())
        return (int) value;
    if (value.isInt64())
    {
        const auto wide = (juce::int64) value;
        if (wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max())
            return (int) wide;
        return std::nullopt;
    }
    if (value.isDouble())
    {
        // Both int limits are exactly representable as a double, so the range test is exact. NaN
        // and infinity fail isfinite and fall through to nullopt.
        const auto number = (double) value;
        if (std::isfinite (number) && number >= (double) std::numeric_limits<int>::min()
            && number <= (double) std::numeric_limits<int>::max())
            return (int) number;
    }
    return std::nullopt;
}

/** The call's argument as an integer, when it is a number in an int's range. */
std::optional<int> numberArgument (const juce::Array<juce::var>& args, int index)
{
    // A call with too few arguments gives nullopt, which the natives take as nothing to do while
    // still completing the call.
    if (index >= args.size())
        return std::nullopt;
    return wholeInt (args[index]);
}

/** Deletes one file of a capture record: only an absolute path naming a regular file. A
    relative path would resolve against whatever folder the program runs in, and a link
    (which a record read from disk may name) would take its target with it; both stay. */
void deleteCaptureFile (const juce::String& path)
{
    // lstat describes the path itself without following a link, so a link fails S_ISREG. A file
    // that is already gone makes lstat fail, and the function returns quietly, so deleting twice
    // is harmless.
    struct stat info {};
    if (! juce::File::isAbsolutePath (path) || ::lstat (path.toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return;
    ::unlink (path.toRawUTF8());
}

/** The row and output channel a nearfield file's name starts with ("%03d%03d"). */
bool rowAndChannelOf (const juce::String& path, int& row, int& channel)
{
    // Example: "/x/012003.wav" gives the name "012003", so row 12 and channel 3. Text after the
    // six digits is accepted; a shorter name or a non-digit among the first six returns false and
    // leaves row and channel untouched.
    const auto name = juce::File (path).getFileNameWithoutExtension();
    if (name.length() < 6 || ! name.substring (0, 6).containsOnly ("0123456789"))
        return false;
    row = name.substring (0, 3).getIntValue();
    channel = name.substring (3, 6).getIntValue();
    return true;
}

// Upload key of a nearfield file, without padding: row 12, channel 3 gives "geo12_ch3". It must
// match the key the upload was queued under, or cancelling misses it.
juce::String geoPositionKey (int row, int channel)
{
    return "geo" + juce::String (row) + "_ch" + juce::String (channel);
}

// Server name of the same file, padded to three digits each: row 12, channel 3 gives
// "geo/012003.wav". The width is a minimum, so 1000 would take four digits and break the fixed
// layout.
juce::String geoServerName (int row, int channel)
{
    return juce::String::formatted ("geo/%03d%03d.wav", row, channel);
}

// Index of the highest set bit: outputs 0 and 2 active (binary 101) give 2, and an empty mask
// gives -1, which is below every valid channel.
int highestActiveOutput (std::uint64_t bits)
{
    int highest = -1;
    for (int bit = 0; bit < 64; ++bit)
        if ((bits >> bit) & 1u)
            highest = bit;
    return highest;
}
} // namespace

// The timing and streamingUpload members are references into the state of sessionTiming and
// uploads, not copies, so changes made through those objects' operations are seen here at once.
CaptureDeletion::CaptureDeletion (Host& hostToUse, WizardAudioDeviceManager& devicesToUse, UploadManager* uploads,
                                  SessionFiles& files, SessionTiming& timingToUse, MeasurementUploads& uploadsToUse)
    : host (hostToUse),
      devices (devicesToUse),
      uploadManager (uploads),
      sessionFiles (files),
      sessionTiming (timingToUse),
      timing (timingToUse.state()),
      uploads (uploadsToUse),
      streamingUpload (uploadsToUse.streaming())
{
}

CaptureDeletion::~CaptureDeletion() = default;

// ---- Natives ----

void CaptureDeletion::nativeClearAllMeasurements (const juce::Array<juce::var>&,
                                                      Completion completion)
{
    clearAllMeasurements();
    completion (juce::var());
}

void CaptureDeletion::nativeDeleteGeoCapture (const juce::Array<juce::var>& args,
                                                  Completion completion)
{
    // Zero is a valid row, so the optional is tested for presence and the number itself is left to
    // deleteGeoCapture to judge.
    if (const auto parked = numberArgument (args, 0))
        deleteGeoCapture (*parked);
    completion (juce::var());
}

void CaptureDeletion::nativeDeletePosition (const juce::Array<juce::var>& args,
                                                Completion completion)
{
    if (const auto index = numberArgument (args, 0))
        deletePosition (*index);
    completion (juce::var());
}

void CaptureDeletion::nativePlaybackPosition (const juce::Array<juce::var>& args,
                                                  Completion completion)
{
    const auto index = numberArgument (args, 0);
    const auto channel = numberArgument (args, 1);
    // Both numbers are required; there is no default channel.
    if (index.has_value() && channel.has_value())
        host.playbackPosition (*index, *channel);
    completion (juce::var());
}

void CaptureDeletion::nativeStopPlayback (const juce::Array<juce::var>&,
                                              Completion completion)
{
    host.stopPlayback();
    completion (juce::var());
}

void CaptureDeletion::nativePlayMeasurementCueBeep (const juce::Array<juce::var>& args,
                                                        Completion completion)
{
    if (const auto channel = numberArgument (args, 0))
        playMeasurementCueBeep (*channel);
    completion (juce::var());
}

// ---- Shared steps ----

bool CaptureDeletion::serverMeasurementLive() const
{
    // An active session without a measurement id does not count as live, and neither does an id
    // whose session is inactive. Clear-all treats that second case separately when it decides
    // about the upload grid.
    if (uploadManager == nullptr)
        return false;
    const auto session = uploadManager->sessionState();
    return session.active && session.measurementId.isNotEmpty();
}

void CaptureDeletion::dropOfflineRowsForPositionKey (const juce::String& positionKey)
{
    if (! sessionFiles.state().offlineCaptureArmed || positionKey.isEmpty())
        return;
    // drop takes names and a position key; here the names are left empty so that the key alone
    // selects. The by-name variant below does the reverse.
    const auto dropped = sessionFiles.state().offlineCaptureRows.drop ({}, positionKey);
    if (! dropped.isEmpty())
        host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: offline capture \xe2\x80\x94 dropped ")
                                          + juce::String (dropped.size()) + " row(s) for " + positionKey);
}

void CaptureDeletion::dropOfflineRowsByServerName (const juce::StringArray& serverNames)
{
    if (! sessionFiles.state().offlineCaptureArmed || serverNames.isEmpty())
        return;
    const auto dropped = sessionFiles.state().offlineCaptureRows.drop (serverNames, {});
    if (! dropped.isEmpty())
        host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: offline capture \xe2\x80\x94 dropped ")
                                          + juce::String (dropped.size()) + " row(s) by name");
}

void CaptureDeletion::invalidateLeftNearfieldReferenceForDeletion (const juce::String& line)
{
    // The reference is dropped before the session rate state is pushed, so the page is sent the
    // state that holds afterwards.
    host.dropLeftReferenceAndCrossSessionOffset();
    host.log (WizardDebugLogger::info, line);
    host.pushSessionRateState();
}

// ---- Clear-all ----

void CaptureDeletion::clearAllMeasurements()
{
    // 1 .. 3: no held re-measure snapshot, no row in flight, no last row's trims.
    host.endNearfieldRowsForClearAll();

    // 4: the Left reference was measured in a capture that is going.
    if (timing.leftFiducialEstablished)
        invalidateLeftNearfieldReferenceForDeletion (juce::String::fromUTF8 (
            "WebWizard: clear-all \xe2\x80\x94 invalidated the Left nearfield timing reference and the cross-session offset (their capture is being deleted); measure Left again to re-establish them"));

    // 5, 6
    const bool live = serverMeasurementLive();
    // The live flag was read just before this and is kept for the whole run, so the steps below
    // agree on whether a server measurement exists.
    host.clearOfflineCaptureRows();
    host.stopPlayback();

    // 7: nothing of this measurement stays queued; the service deletes every file, and only
    // its confirmation restarts the upload grid (unless a capture was queued meanwhile).
    auto& positions = host.recordedPositions();
    // This has to run before the files and positions are cleared further down, because the upload
    // keys are rebuilt from those very records.
    if (live)
    {
        for (const auto& file : sessionFiles.state().geoCaptureFiles)
        {
            int row = 0, channel = 0;
            if (rowAndChannelOf (file.path, row, channel))
                uploadManager->cancelUploadsForPosition (geoPositionKey (row, channel));
        }
        uploadManager->cancelUploadsForPosition ("geo_manifest");
        // Names and files can differ in length, so the longer list sets the channel range: no
        // names and two files at stable id 7 still cancel "pos7_ch0" and "pos7_ch1". The stable id
        // is used because display numbers shift when a position is deleted.
        for (const auto& position : positions)
            for (int i = 0; i < juce::jmax (position.uploadNames.size(), position.files.size()); ++i)
                uploadManager->cancelUploadsForPosition ("pos" + juce::String (position.stableId) + "_ch" + juce::String (i));

        // The id and the grid's high-water mark are captured now and compared when the answer
        // arrives. With 12 captured, a mark of 14 at confirmation means uploads were added since,
        // and the grid is left alone.
        const auto measurementId = uploadManager->sessionState().measurementId;
        const int gridBefore = streamingUpload.uploadGridHighWater;
        juce::WeakReference<CaptureDeletion> weak (this);
        uploadManager->removeAllServerFiles (measurementId, [weak, measurementId, gridBefore] (bool ok) {
            auto* self = weak.get();
            // A failed delete, a destroyed object, another measurement or a moved grid each cancel
            // the restart. The null test on self must stay ahead of the tests that dereference it.
            if (! ok || self == nullptr || self->uploadManager == nullptr
                || self->uploadManager->sessionState().measurementId != measurementId
                || self->streamingUpload.uploadGridHighWater != gridBefore)
                return;
            self->uploads.restartGrid();
            self->host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: server confirmed clear-all \xe2\x80\x94 upload grid restarts at 0"));
        });
    }

    // 8: the nearfield files and records.
    for (const auto& file : sessionFiles.state().geoCaptureFiles)
        deleteCaptureFile (file.path);
    // Cleared only after the loop above, which needs the paths these records hold.
    sessionFiles.state().geoCaptureFiles.clearQuick();
    sessionFiles.state().geoCaptures.clearQuick();
    sessionFiles.state().geoSpeakerRows.clearQuick();
    host.setRecordedGeoCaptureCount (0);

    // 9, 10: empty sidecars, written and queued again where a measurement takes them.
    ++sessionFiles.state().envelopeHydrateGeneration;
    // Hydration is cancelled before the arrival lists are emptied, so that it does not go on
    // filling lists that are meant to stay empty.
    host.cancelArrivalsHydration();
    sessionFiles.state().envelopePreviews.clear();
    sessionFiles.state().geoArrivals.clearQuick();
    sessionFiles.state().positionArrivals.clearQuick();
    // The stores are already empty here, so what gets written replaces the earlier sidecar
    // contents with nothing.
    if (live || sessionFiles.state().offlineCaptureArmed)
    {
        host.rewriteSidecarsWithNextCapture();
        sessionFiles.writeEnvelopesSidecar (true);
        sessionFiles.writeArrivalsSidecar (true);
    }

    // 11, 12: the positions; without any server measurement the grid restarts now.
    const int positionCount = juce::jmax (host.recordedPositionCount(), positions.size());
    for (const auto& position : positions)
        for (const auto& path : position.files)
            deleteCaptureFile (path);
    positions.clear();
    host.setRecordedPositionCount (0);
    // Three cases: a live measurement waits for the server's confirmation above, an inactive
    // session that still has an id leaves the grid as it is, and no id at all restarts it here.
    if (! live && (uploadManager == nullptr || uploadManager->sessionState().measurementId.isEmpty()))
        uploads.restartGrid();

    // 13 .. 16
    if (uploadManager != nullptr)
        uploadManager->purgeHeldDiagCaptures();
    // The reset runs on every clear-all; the page hears of a stop only when live locate was
    // actually running.
    if (host.resetLiveLocate())
        host.pushToPage ("onLocalizationStopped");
    sessionTiming.forgetLoopbackPositions();
    host.dropStaleLeftReference ("clear-all");
    host.clearSessionSampleRate ("every capture was cleared");

    // 17
    host.markKeptMeasurementChanged();

    // 18
    host.pushToPage ("onAllMeasurementsCleared");
    // The count was taken before the records were cleared, as the larger of the host's number and
    // the list's size; read here it would be 0.
    host.log (WizardDebugLogger::info, "WebWizard: cleared all " + juce::String (positionCount) + " position(s) and every nearfield capture");
}

// ---- One nearfield row ----

void CaptureDeletion::deleteGeoCapture (int parked)
{
    // A negative row is refused first; -1 is also what the host returns when no row is being
    // measured, so it can never pass as a real row.
    if (parked < 0 || parked == host.nearfieldRowInFlight())
        return; // the row being measured stays

    // Playback ends before the files are unlinked, since the recording being played may be one of
    // them.
    host.stopPlayback();

    // 2: its offline rows and server names.
    auto& files = sessionFiles.state().geoCaptureFiles;
    juce::StringArray serverNames;
    juce::StringArray keys;
    for (const auto& file : files)
    {
        int row = 0, channel = 0;
        // The record's row field decides whether a file belongs to this row; its name only
        // supplies the channel. A file whose name cannot be parsed gets no key here but is still
        // deleted locally in step 4.
        if (file.row != parked || ! rowAndChannelOf (file.path, row, channel))
            continue;
        keys.add (geoPositionKey (parked, channel));
        dropOfflineRowsForPositionKey (keys.strings.getLast());
        if (sessionFiles.state().offlineCaptureArmed)
            sessionFiles.removeOfflineRows (file.path);
        // Several recordings of the same channel share one server name, so duplicates are left
        // out.
        serverNames.addIfNotAlreadyThere (geoServerName (parked, channel));
    }
    dropOfflineRowsByServerName (serverNames);

    // 3: the server copies, including those of channels this session never wrote.
    if (serverMeasurementLive())
    {
        for (const auto& key : keys)
            uploadManager->cancelUploadsForPosition (key);
        // Names hold three digits per number, so a row of 1000 or more has no name of this layout
        // to add.
        if (parked < 1000)
        {
            // Channels also stop at 999 for the same reason. With 16 speaker rows and row 2 this
            // adds "geo/002000.wav" to "geo/002015.wav", minus those already listed.
            const int slots = juce::jmin (1000, host.speakerRows());
            for (int c = 0; c < slots; ++c)
                serverNames.addIfNotAlreadyThere (geoServerName (parked, c));
        }
        if (! serverNames.isEmpty())
            uploadManager->removeServerFilesBulk (uploadManager->sessionState().measurementId, serverNames, {});
    }

    // 4: the local files and records.
    for (int i = files.size(); --i >= 0;)
        if (files.getReference (i).row == parked)
        {
            deleteCaptureFile (files.getReference (i).path);
            files.remove (i);
        }
    auto& arrivals = sessionFiles.state().geoArrivals;
    // An arrival whose parkedChannel is not a readable number gives nullopt, which equals no row,
    // so that entry stays.
    for (int i = arrivals.size(); --i >= 0;)
        if (wholeInt (arrivals[i]["parkedChannel"]) == parked)
            arrivals.remove (i);
    const int capturesBefore = sessionFiles.state().geoCaptures.size();
    // The host's counter is lowered by the number of records actually removed: a count of 5 with
    // two captures of this row becomes 3. It is clamped so that it cannot go below 0.
    sessionFiles.state().geoCaptures.removeIf ([parked] (const GeoCapture& c) { return c.row == parked; });
    host.setRecordedGeoCaptureCount (
        juce::jmax (0, host.recordedGeoCaptureCount() - (capturesBefore - sessionFiles.state().geoCaptures.size())));
    // The speaker keeps its entry in the table and only returns to unmeasured.
    for (auto& speaker : sessionFiles.state().geoSpeakerRows)
        if (speaker.channel == parked)
        {
            speaker.measured = false;
            speaker.standoffMm = 0.0;
        }

    // 5: a Left reference measured at this row goes with it.
    if (timing.leftFiducialEstablished && timing.leftReferenceChannel == parked)
        invalidateLeftNearfieldReferenceForDeletion (juce::String::fromUTF8 ("WebWizard: deleted the geo capture the Left timing reference was measured at (parked=")
                                                     + juce::String (parked)
                                                     + juce::String::fromUTF8 (") \xe2\x80\x94 invalidated the fiducial and the cross-session offset; measure Left again to re-establish them"));

    // 6
    host.dropStaleLeftReference ("nearfield row deleted");
    host.markKeptMeasurementChanged();

    // 7: its envelope previews.
    const auto prefix = juce::String::formatted ("geo/%03d", parked);
    // The names are collected first and removed afterwards, because changing a juce::HashMap while
    // iterating over it is not allowed. Row 12 has the prefix "geo/012", which covers all its
    // channels.
    juce::StringArray previews;
    for (juce::HashMap<juce::String, juce::var>::Iterator it (sessionFiles.state().envelopePreviews); it.next();)
        if (it.getKey().startsWith (prefix))
            previews.add (it.getKey());
    for (const auto& name : previews)
        sessionFiles.state().envelopePreviews.remove (name);

    // 8
    if (serverMeasurementLive())
    {
        // Written after every local list has lost the row, so that the manifest and both sidecars
        // describe what remains.
        sessionFiles.writeGeoManifest();
        sessionFiles.writeEnvelopesSidecar (true);
        sessionFiles.writeArrivalsSidecar (true);
    }

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("parkedChannel", parked);
    // The var takes shared ownership of the payload object, so it needs no delete.
    host.pushToPage ("onGeoCaptureDeleted", juce::var (payload));
    host.log (WizardDebugLogger::info, "WebWizard: deleted geo capture parked=" + juce::String (parked));
}

// ---- One listening position ----

void CaptureDeletion::deletePosition (int deleted)
{
    auto& positions = host.recordedPositions();
    // The search goes by display number, not array index. A number that no longer exists, as after
    // a repeated request, returns without touching anything.
    const auto found = std::find_if (positions.begin(), positions.end(), [deleted] (const auto& p) { return p.displayIndex == deleted; });
    if (found == positions.end())
        return;

    host.stopPlayback();

    // Its files' position keys, by their index in the position.
    const auto uploadNames = found->uploadNames;
    juce::StringArray keys;
    // The same key form as in clear-all, built from the stable id and the file's index; the longer
    // of the two lists sets the range.
    for (int i = 0; i < juce::jmax (uploadNames.size(), found->files.size()); ++i)
        keys.add ("pos" + juce::String (found->stableId) + "_ch" + juce::String (i));
    for (const auto& key : keys)
        dropOfflineRowsForPositionKey (key);
    dropOfflineRowsByServerName (uploadNames);

    if (serverMeasurementLive())
    {
        for (const auto& key : keys)
            uploadManager->cancelUploadsForPosition (key);
        // Entries without a server name are skipped, while their keys were still cancelled above
        // by index.
        juce::StringArray names;
        for (const auto& name : uploadNames)
            if (name.isNotEmpty())
                names.add (name);
        if (! names.isEmpty())
            uploadManager->removeServerFilesBulk (uploadManager->sessionState().measurementId, names, {});
    }

    for (const auto& path : found->files)
        deleteCaptureFile (path);
    for (const auto& name : uploadNames)
        sessionFiles.state().envelopePreviews.remove (name);
    sessionFiles.writeEnvelopesSidecar (false);

    // Everything that needs the record, its names, files and stable id, has to happen before this,
    // since removal leaves found pointing at something else.
    positions.remove (found);
    // Closes the gap in the page's numbering: after deleting 2 of 1, 2, 3, 4 the rest become 1, 2,
    // 3.
    for (int i = 0; i < positions.size(); ++i)
        positions.getReference (i).displayIndex = i + 1;
    host.setRecordedPositionCount (positions.size());
    host.dropStaleLeftReference ("position deleted");

    bool arrivalsChanged = false;
    auto& rows = sessionFiles.state().positionArrivals;
    for (int i = rows.size(); --i >= 0;)
    {
        // An unreadable index counts as -1, which neither matches a 1-based position nor lies
        // above it, so that row stays unchanged.
        const int rowIndex = wholeInt (rows[i]["index"]).value_or (-1);
        if (rowIndex == deleted)
        {
            rows.remove (i);
            arrivalsChanged = true;
        }
        else if (rowIndex > deleted)
        {
            // Arrival rows follow the renumbering: with 2 deleted, the row for 3 becomes 2 and the
            // row for 4 becomes 3. Without this they would belong to the wrong positions.
            if (auto* row = rows.getReference (i).getDynamicObject())
                row->setProperty ("index", rowIndex - 1);
            arrivalsChanged = true;
        }
    }
    if (arrivalsChanged)
        sessionFiles.writeArrivalsSidecar (true);
    host.markKeptMeasurementChanged();

    // The page receives the number the position had before the renumbering.
    host.pushToPage ("onPositionDeleted", deleted);
    host.log (WizardDebugLogger::info, "WebWizard: deleted position " + juce::String (deleted) + ", "
                                      + juce::String (host.recordedPositionCount()) + " remaining");
}

// ---- Playback and the cue beep ----

void CaptureDeletion::silenceTestTone()
{
    // The tone may be absent; then there is nothing to stop or to take out of the mixer.
    auto* tone = host.testTone();
    if (tone == nullptr)
        return;
    tone->stop();
    devices.removeAudioSource (tone);
}

void CaptureDeletion::playMeasurementCueBeep (int channel)
{
    if (channel < 0 || host.testTone() == nullptr)
        return;
    host.switchToMonitoringMode();

    const auto facts = devices.hasCurrentDevice() ? devices.openDeviceFacts() : std::nullopt;
    // With outputs 0 and 1 active the highest is 1, so channel 2 is refused. When no device facts
    // are available the check is skipped and the beep goes ahead.
    if (facts.has_value() && highestActiveOutput (facts->activeOutputChannels) < channel)
        return; // no such output: no beep

    // Takes an earlier beep or test tone out of the mixer before the same generator is prepared
    // and added again.
    silenceTestTone();
    host.endSensitivityTest();

    auto& tone = *host.testTone();
    if (facts.has_value())
    {
        const double rate = devices.getCurrentSampleRate();
        // Prepared before it joins the mixer, so the generator knows its rate before it is asked
        // for samples.
        tone.prepareToPlay (toneBlockSize, rate > 0.0 ? rate : rateWithoutDevice);
    }
    devices.addAudioSource (&tone);
    tone.setLevel (juce::jlimit (0.0f, 1.0f, host.headroomGain()));
    tone.playBeep (channel);

    // Example: the first beep gets 1, and a second within 110 ms gets 2. The first timer then
    // finds 2 instead of 1 and leaves the tone alone; the second timer stops it.
    const int generation = ++state.cueBeepGeneration;
    juce::WeakReference<CaptureDeletion> weak (this);
    juce::Timer::callAfterDelay (cueBeepStopDelayMs, [weak, generation] {
        if (auto* self = weak.get())
            self->stopCueBeep (generation);
    });
}

void CaptureDeletion::stopCueBeep (int generation)
{
    if (state.cueBeepGeneration != generation)
        return; // a newer beep owns the tone now
    silenceTestTone();
}
} // namespace RezovErizo::Wizard
