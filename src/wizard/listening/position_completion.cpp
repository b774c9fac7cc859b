/*
 * Finishing a position runs straight through on one call: stop the capture, check the grid, fold
 * the per-channel states into a RecordedPosition, then hand that record to upload, sidecars and
 * page. The per-position lists in ListeningCaptureState are working storage, filled from the
 * channel states, copied into the record and emptied before the method ends. When no server
 * measurement exists yet, the position stays in recordedPositions without upload names, and
 * handleStreamingCreateResult queues it once the create succeeds. The create's generation and the
 * in-flight flag keep a late result from acting on a newer session.
 */
#include "wizard/listening/position_completion.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/recorded_position.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"

#include <cmath>
#include <utility>

namespace RezovErizo::Wizard
{
// The end of a listening position: its channels folded into one recorded position on the
// upload grid, its files queued (or a server measurement created for them first), its
// diagnostic records stamped, the sidecars rewritten and the page told.

namespace
{
// Compared with the high water before an ordinal is taken: 98 still admits a position, 99 refuses
// it.
constexpr int uploadGridPositions = 99; // ordinals 0..98: "%03d%03d.wav"
constexpr int loopbackTimerMs = 33;
// Matched by exact comparison in handleStreamingCreateResult, so it must equal the reported error
// word for word. A mismatch would send this internal text to the page as an ordinary failure.
constexpr const char* createSupersededText = "Measurement create superseded: the session it was launched for has ended";

// A juce::String built straight from a char pointer expects plain ASCII, so literals with escaped
// UTF-8 bytes, such as the dash, go through here.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

juce::String fullGridText()
{
    return utf8 ("This measurement is full \xe2\x80\x94 it can't hold any more positions. Upload what you have, then start a new measurement for the rest.");
}
} // namespace

// std::as_const selects the const access to the timing state, so this class can read through
// timing but has to make changes through sessionTiming.
PositionCompletion::PositionCompletion (Host& hostToUse, ListeningCaptureState& captureToUse, SessionTiming& timingToUse,
                                        MeasurementUploads& uploadsToUse, SessionFiles& filesToUse,
                                        DiagnosticCaptures& diagnosticsToUse)
    : host (hostToUse),
      capture (captureToUse),
      sessionTiming (timingToUse),
      timing (std::as_const (timingToUse).state()),
      uploads (uploadsToUse),
      files (filesToUse),
      diagnostics (diagnosticsToUse)
{
}

// Runs before the position count, the stable id and the upload ordinal advance, so a refused
// position uses up none of them. The working lists are emptied so that the next position starts
// without leftovers.
void PositionCompletion::refuseFinishedPositionForFullGrid()
{
    auto& c = capture;
    host.log (WizardDebugLogger::error, utf8 ("WebWizard: discarding finished position \xe2\x80\x94 upload grid exhausted (highWater=")
                                            + juce::String (uploads.streaming().uploadGridHighWater) + ")");
    host.discardPendingTakes();
    diagnostics.archiveListeningRecords (DiagDisposition::listeningGridExhausted);
    c.positionRecordingFiles.clear();
    c.positionEnvelopes.clear();
    c.positionArrivals.clear();
    c.positionCaptureRecords.clear();
    c.positionStreamStarts.clear();
    host.pushSweepProcessing ({});
    host.pushToPage ("onMeasurementRefused", fullGridText());
}

void PositionCompletion::finishPositionRecording()
{
    auto& c = capture;
    const auto& streamingUpload = uploads.streaming();
    // A negative index means no channel is being listened to. The single-take commits test for it
    // and return, so a DSP result arriving after this point cannot change the finished position.
    c.listeningChannelIndex = -1;
    host.disarmInputSilenceWatch();
    host.captureOsInputLevel();
    host.stopTimerIfIdle();
    host.switchToMonitoringMode();

    // Checked before anything is counted or folded, because a position without a free ordinal
    // could not be named on the grid.
    if (streamingUpload.uploadGridHighWater >= uploadGridPositions)
    {
        refuseFinishedPositionForFullGrid();
        return;
    }
    ++c.recordedPositionCount;

    // The saved channels, in capture order; a channel whose save wrote nothing adds nothing.
    juce::Array<int> fileSlots;
    // Files, envelopes, capture records and stream starts grow together, one entry per saved
    // channel, while fileSlots remembers where each channel sat in positionChannels. With channels
    // [3, 5, 7] and nothing saved for 5, two files result and fileSlots is [0, 2].
    for (int slot = 0; slot < c.positionChannels.size(); ++slot)
    {
        const auto found = c.channelCaptureStates.find (c.positionChannels[slot]);
        if (found == c.channelCaptureStates.end() || found->second == nullptr || ! found->second->recordingSaved)
            continue;
        const auto& state = *found->second;
        c.positionRecordingFiles.add (state.savedRecordingPath);
        fileSlots.add (slot);
        c.positionStreamStarts.add (state.captureStreamStart);
        c.positionEnvelopes.add (state.recordingPeaks);
        c.positionCaptureRecords.add (state.captureRecord);
        // Void analyses are left out, so unlike the other lists positionArrivals cannot be matched
        // to files by index.
        if (! state.recordingAnalysis.isVoid())
            c.positionArrivals.add (state.recordingAnalysis);
    }
    // The files stay on disk; the states and the take lanes go.
    c.channelCaptureStates.clear();
    clearTakeLanes (c.listeningLanes);

    RecordedPosition position;
    position.displayIndex = c.recordedPositionCount;
    // The stable id has its own counter, apart from the display index, and ties the capture
    // records and the loopback stop recovery to this position.
    position.stableId = ++c.positionSidCounter;
    position.uploadOrdinal = uploads.takeGridOrdinal();
    position.type = c.positionType;
    position.channels = c.positionChannels;
    position.files = c.positionRecordingFiles;
    // The map is kept only when it covers each file. If positionRecordingFiles already held
    // entries before the loop, the sizes differ, the map stays empty and the envelope placement
    // below falls back to the file's own index.
    if (fileSlots.size() == position.files.size())
        position.fileChannelIndexes = fileSlots;
    position.envelopes = c.positionEnvelopes;
    // A var holding a DynamicObject shares it by reference count, so the id is written into the
    // object itself and shows through each var that refers to it. Records that are not objects are
    // passed over.
    for (auto& record : c.positionCaptureRecords)
        if (auto* object = record.getDynamicObject())
            object->setProperty ("position_stable_id", position.stableId);
    position.captureRecords = c.positionCaptureRecords;
    position.streamStarts = c.positionStreamStarts;
    position.streamEpoch = host.streamEpochGeneration();
    position.imported = false;
    // The array stores a copy. The local position remains usable for the sidecar and page steps
    // below, but changes made to the stored one do not reach it.
    c.recordedPositions.add (position);
    sessionTiming.recordPositionEpoch (position.streamEpoch);

    // The loopback stop marker: its drift fit of this position runs from the timer.
    if (timing.useLoopback && host.loopbackReferenceUsable())
    {
        // An earlier position's recovery is closed before this one's is armed. The poll is started
        // again because stopTimerIfIdle may have stopped it above.
        host.closePendingLoopbackRecovery();
        host.scheduleLoopbackStopMarker();
        sessionTiming.armStopRecovery (position.stableId);
        host.startPoll (loopbackTimerMs);
    }

    // Copied before the lists are emptied, since RecordedPosition is not given the arrivals and
    // they are still needed for the page and the sidecar.
    const auto arrivals = c.positionArrivals;
    c.positionRecordingFiles.clear();
    c.positionEnvelopes.clear();
    c.positionArrivals.clear();
    c.positionCaptureRecords.clear();
    c.positionStreamStarts.clear();

    if (host.uploadsAvailable())
    {
        // The stored element is queued, not the local copy, because the later check for missing
        // upload names looks at recordedPositions. Without a measurement, the first position
        // launches the create; a second one finishing while that is in flight does nothing here,
        // and the create's result queues both.
        if (files.state().offlineCaptureArmed || host.hasActiveMeasurement())
            host.queuePositionForUpload (c.recordedPositions.getReference (c.recordedPositions.size() - 1));
        else if (! streamingUpload.uploadCreateInFlight)
        {
            uploads.beginCreate();
            host.launchStreamingCreate();
        }
    }

    diagnostics.stampPositionRecords (position, c.positionRoundSeq);

    files.writeEnvelopesSidecar (false);
    host.markKeptMeasurementChanged(); // a measurement kept for a resubmit lacks this position

    // The page gets one envelope slot per channel, void where no file was saved, so its envelopes
    // and channels arrays line up.
    juce::Array<juce::var> envelopes;
    for (int i = 0; i < position.channels.size(); ++i)
        envelopes.add (juce::var());
    for (int i = 0; i < position.envelopes.size(); ++i)
    {
        // With file indexes [0, 2] and three channels, envelope 0 goes to slot 0 and envelope 1 to
        // slot 2, leaving slot 1 void.
        const int k = i < position.fileChannelIndexes.size() ? position.fileChannelIndexes[i] : i;
        if (k >= 0 && k < envelopes.size())
            envelopes.set (k, position.envelopes[i]);
    }
    juce::Array<juce::var> channels;
    for (const int channel : position.channels)
        channels.add (channel);
    juce::var recorded (new juce::DynamicObject());
    recorded.getDynamicObject()->setProperty ("index", c.recordedPositionCount);
    recorded.getDynamicObject()->setProperty ("type", c.positionType);
    recorded.getDynamicObject()->setProperty ("channels", channels);
    recorded.getDynamicObject()->setProperty ("envelopes", envelopes);
    host.pushToPage ("onPositionRecorded", recorded);

    if (! arrivals.isEmpty())
    {
        const auto object = buildPositionArrivals (arrivals, position.captureRecords);
        host.pushToPage ("onPositionArrivals", object);
        files.keepPositionArrivals (c.recordedPositionCount, object);
        files.writeArrivalsSidecar (false);
    }

    host.pushToPage ("onMeasurementProgress", 100);
    host.log (WizardDebugLogger::info, "WebWizard: position " + juce::String (c.recordedPositionCount) + " recorded (type=" + c.positionType + ")");
}


// Index and type are read from the live capture state, so this must run before another position
// changes them. The capture records come in as an argument because the working list has already
// been emptied by then.
juce::var PositionCompletion::buildPositionArrivals (const juce::Array<juce::var>& arrivals, const juce::Array<juce::var>& captureRecords)
{
    const bool twoStream = host.twoDevicePair(); // also known as isTwoStreamCapture
    juce::var result (new juce::DynamicObject());
    auto* o = result.getDynamicObject();
    o->setProperty ("index", capture.recordedPositionCount);
    o->setProperty ("type", capture.positionType);
    o->setProperty ("arrivals", arrivals);
    o->setProperty ("out_ch_space", "physical");
    o->setProperty ("epoch_key", host.timingEpochKey());
    o->setProperty ("single_clock", ! twoStream);
    o->setProperty ("onset_rule_version", 3);
    o->setProperty ("refusal_rule_version", 3);
    host.appendCaptureClockFields (*o, twoStream, captureRecords.begin(), captureRecords.size());

    return result;
}

void PositionCompletion::handleStreamingCreateResult (int generation, const juce::String& error, const juce::String& measurementId)
{
    auto& c = capture;
    const auto& streamingUpload = uploads.streaming();
    // Tested before endCreate, which would otherwise end a create that the newer session may have
    // in flight.
    if (generation != streamingUpload.captureSessionGeneration)
    {
        // The reset that moved the generation on cleared the in-flight flag.
        logDroppedCreate (host.logger(), error, "listening position");
        return;
    }
    uploads.endCreate();
    // Reports a failure to the page only if an upload there is waiting for this create. The wait
    // is ended first, so one wait yields one error.
    const auto failPageUpload = [&] (const juce::String& text) {
        if (! streamingUpload.uploadWaitsForCreate)
            return;
        uploads.stopWaitingForCreate();
        juce::var payload (new juce::DynamicObject());
        payload.getDynamicObject()->setProperty ("status", "error");
        payload.getDynamicObject()->setProperty ("error", text);
        host.pushToPage ("onJobUpdate", payload);
    };
    // The page gets a general message here, as the superseded text is meant for the log.
    if (error == createSupersededText)
    {
        logDroppedCreate (host.logger(), error, "listening position");
        failPageUpload ("Could not start the upload. Please try again.");
        return;
    }
    if (error.isNotEmpty())
    {
        host.log (WizardDebugLogger::error, "WebWizard: Failed to create streaming session: " + error);
        failPageUpload (error);
        return;
    }
    // Catches up on positions finished while the create was running. Those that already have
    // upload names are skipped so they are not queued twice, and imported ones are left out.
    if (host.uploadsAvailable() && host.hasActiveMeasurement())
        for (auto& position : c.recordedPositions)
            if (position.uploadNames.isEmpty() && ! position.imported)
                host.queuePositionForUpload (position);
    files.writeEnvelopesSidecar (false);
    if (host.uploadsAvailable())
        host.flushHeldDiagCaptures (measurementId);
}
} // namespace RezovErizo::Wizard
