/*
 * Turns the takes of a finished listening position into one RecordedPosition and passes it on to
 * upload, diagnostics, sidecars and page. finishPositionRecording gathers the saved channels from
 * the shared capture state, then either queues the files at once or has launchUploadCreate make a
 * server measurement on a worker thread. The worker's answer comes back on the message thread in
 * handleStreamingCreateResult, which queues the positions that have no upload names yet. The
 * shared streamingUpload state ties the two halves together: an in-flight flag holds back a second
 * create, and a generation number tells an answer for an ended session from a current one.
 */
#include "wizard/shell/session_timing.h"
#include "wizard/shell/session_files.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/session_upload.h"
#include "wizard/shell/measurement_uploads.h"
#include "wizard/shell/live_localization.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/diagnostic_captures.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The end of a listening position: its channels folded into one recorded position on the
// upload grid, its files queued (or a server measurement created for them first), its
// diagnostic records stamped, the sidecars rewritten and the page told.

namespace
{
constexpr int uploadGridPositions = 99; // ordinals 0..98: "%03d%03d.wav"
constexpr int loopbackTimerMs = 33;
// Compared as a whole string with the error createMeasurement returns, so both texts have to stay
// identical for a superseded create to be recognised.
constexpr const char* createSupersededText = "Measurement create superseded: the session it was launched for has ended";

juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// The space after \x94 matters: a hex escape takes in every hex digit that follows it, so a letter
// from a to f directly behind it would change the character.
juce::String fullGridText()
{
    return utf8 ("This measurement is full \xe2\x80\x94 it can't hold any more positions. Upload what you have, then start a new measurement for the rest.");
}
} // namespace

void WebWizardController::bumpCaptureSessionGeneration()
{
    measurementUploads->newCaptureSession();
}

// Reached before the position is counted or given a stable id or upload ordinal, so a refusal
// leaves no gap in the numbering and recordedPositions is untouched. The per-position arrays are
// emptied here because the normal path, which would empty them, is left early.
void WebWizardController::refuseFinishedPositionForFullGrid()
{
    auto& c = capture;
    log (WizardDebugLogger::error, utf8 ("WebWizard: discarding finished position \xe2\x80\x94 upload grid exhausted (highWater=")
                                       + juce::String (streamingUpload.uploadGridHighWater) + ")");
    discardPendingTakes();
    diagnostics->archiveListeningRecords (DiagDisposition::listeningGridExhausted);
    c.positionRecordingFiles.clear();
    c.positionEnvelopes.clear();
    c.positionArrivals.clear();
    c.positionCaptureRecords.clear();
    c.positionStreamStarts.clear();
    pushSweepProcessing ({});
    pushToJS ("onMeasurementRefused", fullGridText());
}

// Works in a fixed order: stop listening, check the grid, collect the channel states, build and
// store the position, empty the working arrays, then upload and report. The later steps read the
// local position and the arrivals copy, since by then the working arrays are empty.
void WebWizardController::finishPositionRecording()
{
    auto& c = capture;
    c.listeningChannelIndex = -1;
    disarmInputSilenceWatch();
    captureOsInputLevel();
    stopTimerIfIdle();
    if (measurementManager != nullptr)
        measurementManager->switchToMonitoringMode();

    // Checked before anything is numbered. A high-water mark of 98 still lets this position
    // through; at 99 it is refused.
    if (streamingUpload.uploadGridHighWater >= uploadGridPositions)
    {
        refuseFinishedPositionForFullGrid();
        return;
    }
    ++c.recordedPositionCount;

    // The saved channels, in capture order; a channel whose save wrote nothing adds nothing.
    juce::Array<int> fileSlots;
    // Files, stream starts, envelopes and capture records grow together, one entry per saved
    // channel, while fileSlots remembers which channel slot each came from. With channels {3, 5,
    // 7} and no save for 5, there are two files and fileSlots is {0, 2}.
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
        // A void analysis is left out, so positionArrivals can be shorter than the file list and
        // must not be indexed by file.
        if (! state.recordingAnalysis.isVoid())
            c.positionArrivals.add (state.recordingAnalysis);
    }
    // The files stay on disk; the states and the take lanes go.
    c.channelCaptureStates.clear();
    clearTakeLanes (c.listeningLanes);

    RecordedPosition position;
    position.displayIndex = c.recordedPositionCount;
    // The counter is raised first and its new value used. This id links the position to its
    // capture records and to the loopback recovery below.
    position.stableId = ++c.positionSidCounter;
    position.uploadOrdinal = measurementUploads->takeGridOrdinal();
    position.type = c.positionType;
    position.channels = c.positionChannels;
    position.files = c.positionRecordingFiles;
    // The sizes differ if positionRecordingFiles already held entries before the loop. The slot
    // map then stays unset, and the envelope loop further down takes the file index as the slot.
    if (fileSlots.size() == position.files.size())
        position.fileChannelIndexes = fileSlots;
    position.envelopes = c.positionEnvelopes;
    // A var holding a DynamicObject shares it by reference count, so the stamp also shows in every
    // other var that refers to the same object. Records that are not objects are passed over.
    for (auto& record : c.positionCaptureRecords)
        if (auto* object = record.getDynamicObject())
            object->setProperty ("position_stable_id", position.stableId);
    position.captureRecords = c.positionCaptureRecords;
    position.streamStarts = c.positionStreamStarts;
    position.streamEpoch = deviceManager.currentEpoch().generation;
    position.imported = false;
    // The array keeps its own copy. Anything changed on the stored element from here on does not
    // reach the local position, and the other way round.
    c.recordedPositions.add (position);
    timing.recordedPositionEpochs.push_back (position.streamEpoch);

    // The loopback stop marker: its drift fit of this position runs from the timer.
    if (loopbackController != nullptr && timing.useLoopback && liveLocate->loopbackReferenceUsable())
    {
        runLoopbackStopRecovery (true); // closes an earlier position's recovery still pending
        loopbackController->scheduleStopMarker (deviceManager.getMasterCallback().streamPosition());
        // There is one set of recovery fields, so the earlier recovery has to be closed before its
        // stable id and tick count are overwritten here.
        timing.loopbackRecoverySid = position.stableId;
        timing.loopbackRecoveryArmed = true;
        timing.loopbackRecoveryTicks = 0;
        startTimer (loopbackTimerMs);
    }

    // Copied because the arrivals are not part of RecordedPosition and are still needed for the
    // page and the sidecar after the working arrays are cleared.
    const auto arrivals = c.positionArrivals;
    c.positionRecordingFiles.clear();
    c.positionEnvelopes.clear();
    c.positionArrivals.clear();
    c.positionCaptureRecords.clear();
    c.positionStreamStarts.clear();

    // Three cases: with offline capture armed or an active measurement the position is queued now;
    // with neither and no create running, one is started; with a create already running nothing
    // happens here. In the last two the position waits with empty uploadNames, so two positions
    // finished during one create are both queued when it succeeds.
    if (uploadManager != nullptr)
    {
        if (sessionFiles->state().offlineCaptureArmed || uploadManager->hasActiveMeasurement())
            sessionUpload->queuePositionForStreamingUpload (c.recordedPositions.getReference (c.recordedPositions.size() - 1));
        else if (! streamingUpload.uploadCreateInFlight)
        {
            // Set before the launch, because launchUploadCreate clears the flag when no thread
            // could be started. Setting it afterwards would leave it stuck on true and block later
            // creates.
            streamingUpload.uploadCreateInFlight = true;
            startStreamingCreate();
        }
    }

    diagnostics->stampPositionRecords (position, c.positionRoundSeq);

    sessionFiles->writeEnvelopesSidecar (false);
    markKeptMeasurementChanged(); // a measurement kept for a resubmit lacks this position

    // The page gets one envelope per channel, so the list starts with a void for each and only
    // saved channels are filled in. With channels {3, 5, 7} and slots {0, 2} it becomes first
    // envelope, void, second envelope.
    juce::Array<juce::var> envelopes;
    for (int i = 0; i < position.channels.size(); ++i)
        envelopes.add (juce::var());
    for (int i = 0; i < position.envelopes.size(); ++i)
    {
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
    pushToJS ("onPositionRecorded", recorded);

    if (! arrivals.isEmpty())
    {
        const auto object = buildPositionArrivals (arrivals, position.captureRecords);
        pushToJS ("onPositionArrivals", object);
        auto& rows = sessionFiles->state().positionArrivals;
        // Walks backwards so that removing a row does not shift the ones still to be looked at.
        // Dropping rows with this index first keeps one arrivals row per position when an index is
        // used again.
        for (int i = rows.size(); --i >= 0;)
        {
            const auto index = rows[i].hasProperty ("index") ? (int) rows[i]["index"] : -1;
            if (index == c.recordedPositionCount)
                rows.remove (i);
        }
        rows.add (object);
        sessionFiles->writeArrivalsSidecar (false);
    }

    pushToJS ("onMeasurementProgress", 100);
    log (WizardDebugLogger::info, "WebWizard: position " + juce::String (c.recordedPositionCount) + " recorded (type=" + c.positionType + ")");
}


// Index and type come from the capture state, not from the arguments, so this has to run while
// recordedPositionCount and positionType still describe the position the arrivals belong to.
juce::var WebWizardController::buildPositionArrivals (const juce::Array<juce::var>& arrivals, const juce::Array<juce::var>& captureRecords)
{
    const bool twoStream = isTwoDevicePair(); // also known as isTwoStreamCapture
    juce::var result (new juce::DynamicObject());
    // A plain pointer is enough here, as result owns the object until the return.
    auto* o = result.getDynamicObject();
    o->setProperty ("index", capture.recordedPositionCount);
    o->setProperty ("type", capture.positionType);
    o->setProperty ("arrivals", arrivals);
    o->setProperty ("out_ch_space", "physical");
    o->setProperty ("epoch_key", deviceManager.timingEpochKey());
    o->setProperty ("single_clock", ! twoStream);
    o->setProperty ("onset_rule_version", 3);
    o->setProperty ("refusal_rule_version", 3);
    appendCaptureClockFields (*o, twoStream, captureRecords.begin(), captureRecords.size());
    return result;
}

void WebWizardController::startStreamingCreate()
{
    launchUploadCreate ([] (WebWizardController& controller, int generation, const juce::String& error, const juce::String& id) {
        controller.handleStreamingCreateResult (generation, error, id);
    }, "WebWizard: could not start the streaming session create");
}

// Needs a non-null uploadManager, which it uses without a check. onResult runs later on the
// message thread, and only if the thread started and the controller still exists; a failed launch
// is logged and does not call it.
void WebWizardController::launchUploadCreate (UploadCreateResult onResult, const char* launchFailure)
{
    juce::WeakReference<WebWizardController> self (this);
    // Registered while the manager surely exists: its destructor waits for the create,
    // which therefore may use it throughout (a weak reference cannot be read off the
    // message thread).
    auto* target = uploadManager;
    // Both numbers are read on the message thread at launch, so the worker carries the values of
    // the session it was started for, even if it gets to run after a change.
    const int generation = streamingUpload.captureSessionGeneration;
    const auto sessionEpoch = target->getCreateGeneration();
    target->registerDetachedWorker();
    const bool launched = juce::Thread::launch ([self, target, generation, sessionEpoch, onResult] {
        const auto error = target->createMeasurement (sessionEpoch);
        // The id has to be read before the worker unregisters, since after that the manager's
        // destructor no longer waits for it.
        const auto id = error.isEmpty() ? target->getMeasurementId() : juce::String();
        target->unregisterDetachedWorker();
        juce::MessageManager::callAsync ([self, generation, error, id, onResult] {
            if (auto* controller = self.get())
                onResult (*controller, generation, error, id);
        });
    });
    if (! launched)
    {
        // The worker body never ran, so its registration is taken back here; otherwise the
        // manager's destructor would wait for a worker that does not exist. Clearing the flag lets
        // the next finished position try again.
        target->unregisterDetachedWorker();
        streamingUpload.uploadCreateInFlight = false;
        log (WizardDebugLogger::error, launchFailure);
    }
}

void WebWizardController::handleStreamingCreateResult (int generation, const juce::String& error, const juce::String& measurementId)
{
    auto& c = capture;
    // Leaves before the in-flight flag is touched, as by now that flag may belong to a create of
    // the newer session.
    if (generation != streamingUpload.captureSessionGeneration)
    {
        // The reset that moved the generation on cleared the in-flight flag.
        logDroppedCreate (logger, error, "listening position");
        return;
    }
    streamingUpload.uploadCreateInFlight = false;
    // Tells the page of a failure only when an upload is waiting for this create, and ends that
    // wait. A create started in the background by a finished position fails with a log entry
    // alone.
    const auto failPageUpload = [&] (const juce::String& text) {
        if (! streamingUpload.uploadWaitsForCreate)
            return;
        streamingUpload.uploadWaitsForCreate = false;
        juce::var payload (new juce::DynamicObject());
        payload.getDynamicObject()->setProperty ("status", "error");
        payload.getDynamicObject()->setProperty ("error", text);
        pushToJS ("onJobUpdate", payload);
    };
    if (error == createSupersededText)
    {
        logDroppedCreate (logger, error, "listening position");
        failPageUpload ("Could not start the upload. Please try again.");
        return;
    }
    if (error.isNotEmpty())
    {
        log (WizardDebugLogger::error, "WebWizard: Failed to create streaming session: " + error);
        failPageUpload (error);
        return;
    }
    // Takes in every position finished while the create was running. Positions that already have
    // upload names are skipped so they are not queued twice, and imported ones are left out.
    if (uploadManager != nullptr && uploadManager->hasActiveMeasurement())
        for (auto& position : c.recordedPositions)
            if (position.uploadNames.isEmpty() && ! position.imported)
                sessionUpload->queuePositionForStreamingUpload (position);
    sessionFiles->writeEnvelopesSidecar (false);
    if (uploadManager != nullptr)
        uploadManager->flushHeldDiagCaptures (measurementId);
}
} // namespace RezovErizo::Wizard
