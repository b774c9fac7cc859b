/*
 * Turns a stored measurement's JSON record into the state of the live session, and clears that
 * state when a resume or fork ends. The adoption first fills the flow's record and the timing
 * reference, then works out the stored file names, the upload numbering, the speaker map and the
 * positions, and last pushes the resume events and starts the sidecar downloads. Later steps use
 * earlier results: the file names move the numbering, and the channel map goes into each position.
 * The reset clears shared members one by one, so a member newly set by the adoption needs its own
 * line there.
 */
#include "wizard/resume/session_adoption.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/calibration_jobs/metadata_sources.h"
#include "wizard/capture_processing/recorded_position.h"
#include "wizard/resume/imported_positions.h"
#include "wizard/resume/os_input_level_record.h"
#include "wizard/resume/resume_context.h"
#include "wizard/resume/stored_meta_values.h"
#include "wizard/resume/stored_speaker_channels.h"
#include "wizard/resume/stored_sweep_profile.h"
#include "wizard/device_selection/channel_name_formatter.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files_state.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/upload/upload_manager.h"

namespace RezovErizo::Wizard
{
// A stored measurement adopted as the live session, and the flow's reset (SessionAdoption).
// Message thread; the upload manager's adopt blocks for its one request.
namespace
{
/** The most stored recordings named by number alone; a larger count names none. */
constexpr int maxUnnamedStoredFiles = 10000;

// Reads a field of the record that may be missing or of another type: whatever readWholeInteger
// turns down becomes the caller's fallback, so no field read this way can stop an adoption
// halfway.
int wholeOr (const juce::var& value, int otherwise)
{
    int number = 0;
    return readWholeInteger (value, number) ? number : otherwise;
}

juce::String defaultChannelName (int output, bool asSub)
{
    return ChannelNameFormatter::getDefaultChannelName (output, asSub ? ChannelNameFormatter::ChannelType::sub
                                                                       : ChannelNameFormatter::ChannelType::speaker);
}

// Gives the page an object in every case, so a record without the field arrives as an empty object
// instead of a void value.
juce::var objectOrEmpty (const juce::var& value) { return value.isObject() ? value : juce::var (new juce::DynamicObject()); }
} // namespace

SessionAdoption::SessionAdoption (Host& hostToUse, ResumeFlow& flow, WizardState& state, ListeningCaptureState& captureState,
                                  SessionTiming& timingToUse, MeasurementUploads& uploads, UploadManager* uploadManagerToUse,
                                  SpeakerRemovalState& removalState, JobSubmission& jobToUse, DeviceState& deviceState,
                                  SessionFilesState& filesState, MetadataSources& inputs)
    : host (hostToUse),
      resumeFlow (flow),
      wizardState (state),
      capture (captureState),
      sessionTiming (timingToUse),
      measurementUploads (uploads),
      uploadManager (uploadManagerToUse),
      removal (removalState),
      job (jobToUse),
      device (deviceState),
      files (filesState),
      metadataInputs (inputs)
{
}

// The record is read leniently: missing fields become empty texts, zeros or empty lists, and
// nothing here returns early. The caller must therefore have decided already that this measurement
// may be adopted, because the previous session is dropped near the top.
void SessionAdoption::adoptMeasurementSession (const juce::var& record, const juce::String& mode,
                                               const juce::String& originalMeasurementId, const StoredSweepProfile& sweep)
{
    const auto& meta = record["meta"];
    const auto measurementId = record["measurement_id"].toString();
    // A single-sweep session passes null even if the stored sweep carries a profile, so no
    // multi-take profile stays frozen from the session before.
    host.freezeMultiTakeProfile (sweep.multiTake ? sweep.profile : nullptr);

    host.dropPreviousMeasurementCaptures();
    // This is a reference to the flow's own record, so each assignment below changes the flow at
    // once. The record is pushed to the page only after it is filled.
    auto& resume = resumeFlow.beginAdoption();
    resume.mode = mode;
    resume.originalMeasurementId = originalMeasurementId;
    resume.newMeasurementId = measurementId;
    resume.baseName = record["measurement_name"].toString();
    const auto& storedCount = record["existing_file_count"];
    // The count is kept in two forms: the whole number here, which is 0 when the value cannot be
    // read as one, and the raw value in storedCount, which the range test further down needs.
    resume.existingFileCount = wholeOr (storedCount, 0);

    resume.expectedSampleRate = wholeOr (meta["sampling_rate"], 0);
    host.clearSessionSampleRate ("a resume/fork started");
    // The mode lives in the capture state and is also given to the host; the two must change
    // together, as they do in the reset.
    capture.multiTakeSessionMode = sweep.multiTake;
    host.setMultiTakeSessionMode (sweep.multiTake);
    // Takes held for a commit belong to the session being replaced.
    host.discardPendingTakes();
    host.log (WizardDebugLogger::info,
         juce::String ("WebWizard: resume/fork session format = ") + (sweep.multiTake ? "multi-take" : "legacy single-sweep"));

    // Device identity; the stored session's timing reference is never inherited as armed.
    const auto& deviceInfo = meta["device_info"];
    const bool haveDeviceInfo = deviceInfo.isObject();
    resume.originalDeviceName = stringPropertyOrEmpty (deviceInfo, "interface");
    resume.originalInputDeviceName = stringPropertyOrEmpty (deviceInfo, "input_device");
    resume.originalOutputDeviceName = stringPropertyOrEmpty (deviceInfo, "output_device");
    resume.originalDeviceUid = stringPropertyOrEmpty (deviceInfo, "interface_uid");
    resume.originalInputDeviceUid = stringPropertyOrEmpty (deviceInfo, "input_device_uid");
    resume.originalOutputDeviceUid = stringPropertyOrEmpty (deviceInfo, "output_device_uid");
    resume.originalDriver = stringPropertyOrEmpty (deviceInfo, "driver");
    // The two fallbacks differ: -1 means the record has no device_info at all, while 0 means
    // device_info is there but holds no usable count. The output count is also handed to the
    // speaker healing below.
    resume.expectedInputCount = haveDeviceInfo ? wholeOr (deviceInfo["input_channels"], 0) : -1;
    resume.expectedOutputCount = haveDeviceInfo ? wholeOr (deviceInfo["output_channels"], 0) : -1;
    // The stored session's reference becomes the canonical record this session's Left is
    // compared with ("original" is the stored session's own history, not a reference).
    juce::var storedReference;
    // An array is ruled out because removeProperty needs a dynamic object behind the value. The
    // clone keeps the removal of "original" from changing the caller's record, which shares its
    // objects by reference.
    if (haveDeviceInfo && deviceInfo["timing_reference"].isObject() && ! deviceInfo["timing_reference"].isArray())
    {
        storedReference = deviceInfo["timing_reference"].clone();
        storedReference.getDynamicObject()->removeProperty ("original");
    }
    // Without a stored reference this passes a void value, so the call is made for every adoption
    // and not just for records that carry one.
    sessionTiming.adoptStoredReference (storedReference);
    sessionTiming.clearCrossSessionOffset();
    host.invalidateLeftTimingReference ("a resume/fork adopted a new session (R_this must be measured by this session, not inherited)");
    host.pushSessionRateState();

    // For the input the key alone counts as known. The gain must also be a finite number, so a
    // "mic_gain_db" of null is treated as not known.
    resume.preflightMicInputKnown = haveDeviceInfo && deviceInfo.getDynamicObject()->hasProperty ("selected_input");
    resume.preflightMicGainKnown = haveDeviceInfo && deviceInfo.getDynamicObject()->hasProperty ("mic_gain_db")
                                   && isFiniteNumber (deviceInfo["mic_gain_db"]);
    resume.preflightCalMic = haveDeviceInfo ? normalizeSingleLineText (stringPropertyOrEmpty (deviceInfo, "mic_name")) : juce::String();

    // The recordings the service holds, named or (for older measurements) only counted.
    juce::StringArray serverFiles;
    // This is set by the presence of a list, not by its contents. If a position has an empty
    // "wav_filenames" and the count says 6, no names are made up from the count; serverFiles stays
    // empty and the list is marked unknown below.
    bool anyNamedList = false;
    if (const auto* positions = record["positions"].getArray())
        for (const auto& position : *positions)
            if (const auto* names = position["wav_filenames"].getArray())
            {
                anyNamedList = true;
                for (const auto& name : *names)
                    serverFiles.addIfNotAlreadyThere (name.toString());
            }
    // A count past any real measurement (or no number at all) names nothing: naming that
    // many files would stall the message thread, and the list is then unknown.
    const bool numericCount = storedCount.isInt() || storedCount.isInt64() || storedCount.isDouble();
    // The limit itself still passes: 10000 names "1.wav" to "10000.wav", while 10001 names none.
    // The double comparison works on the raw value, so a number too large for an int is caught as
    // well. A missing count is not unusable; it simply yields no names.
    const bool countUnusable = numericCount && (! isFiniteNumber (storedCount) || static_cast<double> (storedCount) > maxUnnamedStoredFiles);
    if (! anyNamedList && ! countUnusable)
        for (int n = 1; n <= resume.existingFileCount; ++n)
            serverFiles.add (juce::String (n) + ".wav");
    if (uploadManager != nullptr)
    {
        // The second argument is true when the adopted id differs from the original one, as for a
        // fork, and false for a resume under the same id. A failed adopt is logged and the
        // adoption carries on, expected files included.
        if (const auto adopted = uploadManager->adoptExistingMeasurement (measurementId, measurementId != originalMeasurementId);
            adopted.failed())
            host.log (WizardDebugLogger::error, "WebWizard: adoptExistingMeasurement failed: " + adopted.getErrorMessage());
        uploadManager->addExpectedServerFiles (serverFiles);
    }
    // The restart has to come before the keepGridPast calls; done afterwards, it would throw away
    // the numbers they reserve, and new captures could take the numbers of stored recordings.
    measurementUploads.restartGrid();
    bool anyNumbered = false;
    for (const auto& name : serverFiles)
        if (const int number = parseGeoCaptureIndex (name); number >= 0)
        {
            anyNumbered = true;
            measurementUploads.keepGridPast (number);
        }
    // Two cases make the list unknown: the service counts recordings but no name gave a number, or
    // the count was unusable. A count of 0 with no names is a known, empty list.
    resumeFlow.setServerFileListUnknown ((resume.existingFileCount > 0 && ! anyNumbered) || countUnusable);

    // The physical output of each stored speaker, healed from the nearfield list when absent.
    const auto& speakerNames = meta["speaker_names"];
    const int speakerCount = speakerNames.isArray() ? speakerNames.size() : 0;
    auto channelMap = varArrayToIntArray (meta["speaker_channels"], speakerCount);
    // Only an empty map is healed; stored channels take precedence. If healing brings nothing
    // either, the map stays empty and the positions below fall back to counting outputs from 0.
    if (channelMap.isEmpty())
    {
        const auto healed = healSpeakerChannels (speakerNames, record["geo_measured_channels"], resume.expectedOutputCount,
                                                 defaultChannelName);
        if (healed.refusal.isNotEmpty())
            host.log (WizardDebugLogger::warning,
                 juce::String::fromUTF8 ("WebWizard: refused to heal the physical speaker map from the server's nearfield channel "
                                         "list \xe2\x80\x94 ")
                     + healed.refusal + "; falling back to the legacy compact-==-physical restore");
        else if (! healed.channels.isEmpty())
            host.log (WizardDebugLogger::info,
                 juce::String::fromUTF8 ("WebWizard: meta has no speaker_channels \xe2\x80\x94 healed the physical speaker map from "
                                         "the server's nearfield channel list (")
                     + juce::String (speakerCount) + " speakers, max channel " + juce::String (healed.channels.getLast()) + ")");
        channelMap = healed.channels;
    }

    // Stored positions, numbered 1, 2, ... in stored order.
    auto& positions = capture.recordedPositions;
    positions.clear();
    capture.recordedPositionCount = 0;
    if (const auto* stored = record["positions"].getArray())
        for (const auto& position : *stored)
        {
            RecordedPosition facts;
            // Both numbers are taken before the position is added, so the first one gets 1 and not
            // 0.
            facts.displayIndex = facts.stableId = positions.size() + 1;
            facts.type = position.hasProperty ("type") ? position["type"].toString() : juce::String ("main");
            // With three speakers and the map 2, 3, 6 the position gets channels 2, 3, 6; with an
            // empty map it gets 0, 1, 2.
            for (int k = 0; k < speakerCount; ++k)
                facts.channels.add (k < channelMap.size() ? channelMap[k] : k);
            if (const auto* names = position["wav_filenames"].getArray())
                for (const auto& name : *names)
                {
                    facts.uploadNames.add (name.toString());
                    if (const int number = parseGeoCaptureIndex (name.toString()); number >= 0)
                    {
                        // The first numbered name gives the position its ordinal, and later ones
                        // leave it alone: names numbered 7, 8 and 9 give 7. Names without a number
                        // are still kept in uploadNames.
                        if (facts.uploadOrdinal < 0)
                            facts.uploadOrdinal = number;
                        measurementUploads.keepGridPast (number);
                    }
                }
            facts.imported = true;
            positions.add (std::move (facts));
        }
    capture.recordedPositionCount = positions.size();
    // The counter equals the highest id given out: after four stored positions, ids 1 to 4 are
    // taken and it stands at 4.
    capture.positionSidCounter = positions.size();

    // This runs before the layout is built, because the loop below reads the speaker table and
    // must see it as this call leaves it.
    host.loadSpeakerMapFromMeta (meta, measurementId, channelMap);
    juce::var layoutNames, layoutChannels;
    if (const auto* names = speakerNames.getArray())
    {
        const auto& table = wizardState.speakerTable;
        int next = 0;
        // Names are paired with enabled outputs in ascending order: three names with outputs 0, 1
        // and 4 enabled give the channels 0, 1, 4. The walk stops when either side runs out, so
        // both lists keep the same length.
        for (int output = 0; output < table.rows() && next < names->size(); ++output)
            if (table.enabled[static_cast<std::size_t> (output)])
            {
                layoutNames.append (names->getReference (next++));
                layoutChannels.append (output);
            }
    }
    // The bookkeeping is cleared before storedSpeakerLayout is assigned, so the clearing cannot
    // wipe the new layout.
    host.clearStoredSpeakerBookkeeping();
    auto* layout = new juce::DynamicObject();
    // The two values are void until the first append turns them into arrays. When nothing was
    // paired, an empty array is stored instead, so readers of the layout find arrays in both
    // properties.
    layout->setProperty ("speaker_names", layoutNames.isArray() ? layoutNames : juce::var (juce::Array<juce::var>()));
    layout->setProperty ("speaker_channels", layoutChannels.isArray() ? layoutChannels : juce::var (juce::Array<juce::var>()));
    removal.storedSpeakerLayout = juce::var (layout);

    job.selectMeasurement (measurementId);
    job.setCalibrationName ({});
    device.leftPinChannel = device.rightPinChannel = -1;
    host.pushSessionRateState();
    pushResumeState (resume, [this] (const juce::String& event, const juce::var& payload) { host.pushToPage (event, payload); });
    pushResumePositions (positions, [this] (const juce::String& event, const juce::var& payload) { host.pushToPage (event, payload); });

    // The previous measurement's sidecar downloads are superseded before the new ones start.
    ++files.envelopeHydrateGeneration;
    files.envelopeReaskInFlight = false;
    files.envelopePreviews.clear();
    files.envelopeLatchedMeasurementId.clear();
    files.envelopesReady = false;
    files.flowMeasurementId = measurementId;
    host.hydrateEnvelopeSidecar (measurementId);
    // The arrivals follow the same order: cancel the old download, empty the lists and the ready
    // flag, then start the new one.
    host.cancelArrivalsHydration();
    files.geoArrivals.clearQuick();
    files.positionArrivals.clearQuick();
    files.arrivalsReady = false;
    host.hydrateArrivals (measurementId);

    juce::Array<juce::var> geoChannels;
    // An entry that is no whole number becomes 0 rather than being skipped, so the pushed list is
    // as long as the stored one. A missing list is pushed as an empty array.
    if (const auto* listed = record["geo_measured_channels"].getArray())
        for (const auto& channel : *listed)
            geoChannels.add (wholeOr (channel, 0));
    host.pushToPage ("onResumeGeoPositions", juce::var (geoChannels));
    resumeFlow.setHasGeoMeasuredChannels (! geoChannels.isEmpty());
    host.pushToPage ("onResumeMicCalUsable", objectOrEmpty (record["existing_mic_cal_usable"]));
    host.pushToPage ("onResumeMicCalFiles", objectOrEmpty (record["existing_mic_cal"]));
    // Only the removal marks are dropped here and the rest of each slot stays, unlike in the
    // reset, which empties the slots entirely.
    for (auto& slot : metadataInputs.micCal)
        slot.removal = false;
    host.pushToPage ("onResumeReady", true);
}

// Every ending of a resume or fork runs this (ResumeAdoption's endings, the interrupted upload's
// local release).
void SessionAdoption::resetResumeOrForkFlow()
{
    // The held diagnostic records are final before the session they belong to is let go.
    host.archiveHeldDiagnosticRecords();
    if (uploadManager != nullptr)
        uploadManager->releaseLocalSession(); // the server measurement stays as it is
    host.bumpCaptureSessionGeneration(); // a measurement create still in flight lands stale
    measurementUploads.stopWaitingForCreate();
    host.clearStoredSpeakerBookkeeping();

    resumeFlow.end();

    // A fresh measurement starts as multi-take with no frozen profile. Without these lines the
    // mode of an adopted single-sweep session would carry over into the next measurement.
    capture.multiTakeSessionMode = true;
    host.setMultiTakeSessionMode (true);
    host.freezeMultiTakeProfile (nullptr);
    host.discardPendingTakes();
    host.freeCaptureScratchWhenIdle();
    host.pushSessionRateState();

    capture.recordedPositions.clear();
    resetOsInputLevelRecord (wizardState.osInputLevel);
    capture.positionRecordingFiles.clear(); // the recordings on disk stay
    // The count and the id counter go back to 0 together with the cleared list, so that the three
    // agree, as they do after an adoption.
    capture.recordedPositionCount = 0;
    capture.positionSidCounter = 0;
    host.clearSessionSampleRate ("the resume/fork ended");

    // No keepGridPast follows this restart, so the numbers reserved for the stored recordings are
    // given up along with the session.
    measurementUploads.restartGrid();
    resumeFlow.setServerFileListUnknown (false);
    resumeFlow.dropPositionRebuild(); // a manifest fetch still running lands stale
    // Both microphone calibration slots, with their removal marks.
    for (auto& slot : metadataInputs.micCal)
        slot = {};
    host.resetSpeakerGroups();
}
} // namespace RezovErizo::Wizard
