#pragma once

#include "wizard/shell/geo_take_job_outcome.h"
#include "wizard/shell/device_loss_reports.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/device_state_telemetry.h"
#include "wizard/shell/measurement_uploads.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/session_files.h"
#include "wizard/shell/session_timing.h"
#include "wizard/shell/speaker_removal.h"
#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Testing
{
/** Reads and sets the controller's own state, as the session's subsystems do. Message
    thread, like the state itself. */
struct ControllerProbe
{
    using Controller = Wizard::WebWizardController;

    static const auto& capture (const Controller& c) { return c.capture; }
    static auto& captureState (Controller& c) { return c.capture; }
    static auto& wizardState (Controller& c) { return c.wizardState; }
    static const auto& device (const Controller& c) { return c.device; }
    static auto& deviceState (Controller& c) { return c.device; }
    // The resume or fork in force: the caller includes wizard/shell/resume_flow.h.
    template <typename C = Controller> static const auto& resume (const C& c) { return c.resumeFlow->resume; }
    template <typename C = Controller> static auto& resumeState (C& c) { return c.resumeFlow->resume; }
    static const auto& timing (const Controller& c) { return c.timing; }
    static auto& timingState (Controller& c) { return c.timing; }
    // The clock gate's run: the caller includes wizard/shell/clock_gate_run.h.
    template <typename C = Controller> static const auto& clockGate (const C& c) { return c.clockGate->state(); }
    template <typename C = Controller> static auto& clockGateState (C& c) { return c.clockGate->state(); }
    // The nearfield rows: the caller includes wizard/shell/geometry_rows.h.
    template <typename C = Controller> static auto& geometry (C& c) { return c.geometry->state; }
    static auto& monitoring (Controller& c) { return c.monitoring; }
    // The job the page follows: the caller includes wizard/shell/job_submission.h.
    template <typename C = Controller> static auto& jobMonitoring (C& c) { return c.job->monitoring(); }
    static auto& uploadOffer (Controller& c) { return c.uploadOffer; }
    static auto& streamingUpload (Controller& c) { return c.streamingUpload; }
    // The calibration job's submission state: the caller includes wizard/shell/job_submission.h.
    template <typename C = Controller> static auto& job (C& c) { return c.job->state; }
    // The session's upload: the caller includes wizard/shell/session_upload.h.
    template <typename C = Controller> static auto& metadataInputs (C& c) { return c.sessionUpload->inputs(); }
    template <typename C = Controller> static juce::var buildUploadMetadata (const C& c) { return c.sessionUpload->buildUploadMetadata(); }
    static auto& selection (Controller& c) { return c.selection; }
    static auto& rateSnapshot (Controller& c) { return c.rateSnapshot; }
    static auto& pairReopenChain (Controller& c) { return c.pairReopenChain; }
    static auto& recovery (Controller& c) { return c.recovery; }
    static auto& speakerRemoval (Controller& c) { return c.speakerRemoval->state(); }
    static void scheduleHealFollowUp (Controller& c, const juce::var& payload) { c.lossReports->scheduleHealFollowUp (payload); }
    static void fireHealFollowUp (Controller& c, unsigned generation) { c.lossReports->fireHealFollowUp (generation); }
    static void handleDeadStreamClosing (Controller& c) { c.lossReports->handleDeadStreamClosing(); }
    static void recoverFromDeviceLoss (Controller& c, int generation) { c.recoverFromDeviceLoss (generation); }
    static void armInputSilenceWatch (Controller& c) { c.armInputSilenceWatch(); }
    static void handleInputSilenceVerdict (Controller& c, int generation,
                                           const Wizard::WizardAudioDeviceManager::InputSilentFacts& facts)
    {
        c.handleInputSilenceVerdict (generation, facts);
    }
    static juce::var buildDeviceInventory (Controller& c) { return c.deviceTelemetry->deviceInventory(); }
    static double lastRecoveryReopenReportMs (const Controller& c) { return c.lossReports->lastRecoveryReopenReportMs(); }
    static double telemetryNowMs() { return Wizard::DeviceStateTelemetry::nowMs(); }
    template <typename... Flags>
    static juce::String deviceLossReasonText (Flags... flags) { return Wizard::DeviceLossReports::deviceLossReasonText (flags...); }
    static juce::var listedNamesForReport (const juce::StringArray& names, int cap) { return Wizard::DeviceLossReports::listedNamesForReport (names, cap); }
    static void sendDeviceStateTelemetry (Controller& c, const juce::String& event, const juce::String& phase,
                                          const juce::String& detail)
    {
        c.sendDeviceStateTelemetry (event, phase, detail, {}, false);
    }
    static auto& streamWatch (Controller& c) { return c.streamWatch; }
    static void handleStreamRestart (Controller& c, int previousEpoch, int epoch) { c.handleStreamRestart (previousEpoch, epoch); }
    static void geoTestSweepWatchdog (Controller& c) { c.geoTestSweepWatchdog(); }
    static bool sleptDuringStream (const Controller& c) { return c.sleptDuringStream(); }
    static void armOsEventWatch (Controller& c) { c.armOsEventWatch(); }
    static void finishGeoTestSweep (Controller& c, const juce::String& reason, bool stopped, bool notifyPage)
    {
        c.finishGeoTestSweep (reason, stopped, notifyPage);
    }
    static juce::String diagRecordBaseName (const Wizard::DiagRecord& record) { return Controller::diagRecordBaseName (record); }
    static const auto& awakeTickGap (const Controller& c) { return c.awakeTickGap; }
    static const auto& continuousTickGap (const Controller& c) { return c.continuousTickGap; }
    static auto& awakeTickGapState (Controller& c) { return c.awakeTickGap; }
    static auto& continuousTickGapState (Controller& c) { return c.continuousTickGap; }
    static juce::var addTimerGapDiag (const Controller& c) { return c.lossReports->timerGapDiag(); }
    static juce::var addPowerEventsDiag (const Controller& c) { return c.lossReports->powerEventsDiag(); }
    static int streamEpoch (const Controller& c) { return c.streamEpoch; }
    static const juce::String& sessionId (const Controller& c) { return c.sessionFiles->state().sessionId; }
    static bool hasMeasurementManager (const Controller& c) { return c.measurementManager != nullptr; }
    static Wizard::MeasurementManager* measurementManager (Controller& c) { return c.measurementManager.get(); }
    static const Wizard::LoopbackController::OutToIn& pairMap (const Controller& c) { return c.loopbackPairMap; }
    static juce::ThreadPool& dspJobPool (Controller& c) { return c.dspJobs.pool(); }
    static std::atomic<int>& dspGeneration (Controller& c) { return c.dspJobs.generationCounter(); }
    static Wizard::DspJobRunner& dspJobs (Controller& c) { return c.dspJobs; }
    static void runDspJob (Controller& c, Wizard::DspJobRunner::Job job, std::function<void()> completion, bool announce)
    {
        c.runDspJob (std::move (job), std::move (completion), announce);
    }
    static void pushSweepProcessing (Controller& c, const juce::String& reason) { c.pushSweepProcessing (reason); }
    static void startListeningChannelCapture (Controller& c) { c.startListeningChannelCapture(); }
    static void freeCaptureScratchWhenIdle (Controller& c) { c.freeCaptureScratchWhenIdle(); }
    static void discardPendingTakes (Controller& c) { c.discardPendingTakes(); }
    // The diagnostic captures' state: the caller includes wizard/shell/diagnostic_captures.h.
    template <typename C = Controller> static auto& diagnostics (C& c) { return c.diagnostics->state; }
    static void finishPositionRecording (Controller& c) { c.finishPositionRecording(); }
    static Wizard::ChannelCaptureState& channelState (Controller& c, int channel) { return c.channelCaptureState (channel); }
    static void commitMultiTakeChannel (Controller& c, int channel) { c.commitMultiTakeChannel (channel); }
    static void saveCurrentChannelRecordingAsync (Controller& c, int channel, std::function<void()> done)
    {
        c.saveCurrentChannelRecordingAsync (channel, std::move (done));
    }
    static void handleStreamingCreateResult (Controller& c, int generation, const juce::String& error, const juce::String& id)
    {
        c.handleStreamingCreateResult (generation, error, id);
    }
    // The sign-in's delayed opening: the caller includes wizard/shell/wizard_sign_in.h.
    template <typename C = Controller> static Wizard::SafeTimer& safeTimer (C& c) { return c.signIn->browserOpenTimer; }
    // The bundles' state: the caller includes wizard/shell/measurement_bundles.h.
    template <typename C = Controller> static std::shared_ptr<std::atomic<bool>> bundleWorkCancelled (C& c) { return c.bundles->cancelled; }

    static auto& sessionFiles (Controller& c) { return c.sessionFiles->state(); }
    static Wizard::TestToneGenerator* testTone (Controller& c) { return c.testToneGenerator.get(); }
    static Wizard::MetadataAutosaver* metadataAutosaver (Controller& c) { return c.metadataAutosaver.get(); }
    static void syncMetadataAutosaver (Controller& c) { c.syncMetadataAutosaver(); }
    static void advanceSensitivityTest (Controller& c) { c.advanceSensitivityTest(); }
    template <typename C = Controller> static auto& bundleIngest (C& c) { return c.bundles->ingest; }
    template <typename C = Controller> static auto& bundleIngestBusy (C& c) { return c.bundles->busy; }

    // Upload start, submission and job monitoring: the caller includes wizard/shell/session_upload.h
    // for the first three, wizard/shell/job_monitor.h for the rest.
    template <typename C = Controller> static void submitAndConnectWebSocket (C& c) { c.sessionUpload->submitAndConnectWebSocket(); }
    template <typename C = Controller> static void pushUploadProgress (C& c) { c.sessionUpload->pushUploadProgress(); }
    template <typename C = Controller> static void finalizeResumeIfNeeded (C& c) { c.sessionUpload->finalizeResumeIfNeeded(); }
    // The job's monitoring: the caller includes wizard/shell/job_monitor.h.
    template <typename C = Controller>
    static void pushJobUpdate (C& c, const juce::String& error, bool authRequired) { c.jobMonitor->pushJobUpdate (error, authRequired); }
    template <typename C = Controller>
    static void pushJobWebSocketParams (C& c, const juce::String& jobId, const juce::String& token)
    {
        c.jobMonitor->pushJobWebSocketParams (jobId, token);
    }
    template <typename C = Controller>
    static void cancelJobAnsweredAfterCancel (C& c, Wizard::UploadManager& uploads, const juce::String& jobId,
                                              const juce::String& measurementId, const juce::String& what)
    {
        c.jobMonitor->cancelJobAnsweredAfterCancel (uploads, jobId, measurementId, what);
    }
    static void clearOfflineCaptureRows (Controller& c) { c.clearOfflineCaptureRows(); }
    static juce::File sessionSubfolder (Controller& c, const juce::String& name) { return c.sessionFiles->getSessionSubfolder (name); }
    static void writeGeoManifest (Controller& c) { c.sessionFiles->writeGeoManifest(); }
    static void writeEnvelopesSidecar (Controller& c, bool force) { c.sessionFiles->writeEnvelopesSidecar (force); }
    static void writeArrivalsSidecar (Controller& c, bool force) { c.sessionFiles->writeArrivalsSidecar (force); }
    static bool hydrateEnvelopeSidecar (Controller& c, const juce::String& id) { return c.sessionFiles->hydrateEnvelopeSidecar (id); }
    static void queueSessionFileUpload (Controller& c, const juce::File& file, const juce::String& positionId,
                                        const juce::String& channelName, const juce::String& serverBasename)
    {
        c.sessionFiles->queueSessionFileUpload (file, positionId, channelName, serverBasename);
    }

    // Resume and fork.
    template <typename C = Controller> static auto& resumeFlow (C& c) { return c.resumeFlow->state; }
    static void clearSessionSampleRate (Controller& c, const char* reason, bool keep) { c.clearSessionSampleRate (reason, keep); }
    static void dropPreviousMeasurementCaptures (Controller& c) { c.dropPreviousMeasurementCaptures(); }
    static void flushPendingSidecars (Controller& c) { c.speakerRemoval->flushPendingSidecars(); }
    // The page navigation's state: the caller includes wizard/shell/page_navigator.h.
    template <typename C = Controller> static auto& navigatorState (C& c) { return c.navigator->state; }
    // The sign-in: the caller includes wizard/shell/wizard_sign_in.h.
    template <typename C = Controller> static auto& signIn (C& c) { return *c.signIn; }
    // The arrivals layout's hydration: the caller includes wizard/shell/stored_arrivals_hydration.h.
    template <typename C = Controller> static auto& arrivalsHydration (C& c) { return c.arrivals->state; }
    using ManifestResult = Controller::ImportedPositionsManifestResult;
    static void applyImportedPositionsManifest (Controller& c, const ManifestResult& result)
    {
        c.applyImportedPositionsManifest (result);
    }
    using StoredMeasurementReadCallback = std::function<void (Controller&, const Wizard::StoredMeasurementRead&)>;
    static bool launchStoredMeasurementRead (Controller& c, const juce::String& id, const juce::String& token,
                                             StoredMeasurementReadCallback callback)
    {
        // The read answers only while the removal lives, and the controller owns it.
        return c.speakerRemoval->launchStoredMeasurementRead (
            id, token, [&c, callback = std::move (callback)] (Wizard::SpeakerRemoval&, const Wizard::StoredMeasurementRead& read) {
                callback (c, read);
            });
    }
    template <typename C = Controller> static void setHydrationClock (C& c, Wizard::HydrationClock& clock) { c.arrivals->clock = &clock; }
    static void playbackPosition (Controller& c, int position, int channel) { c.playbackPosition (position, channel); }
    static bool pruneSpeakerFromSession (Controller& c, int channel, int compact) { return c.speakerRemoval->pruneSpeakerFromSession (channel, compact); }
    static void handleRemoveSpeakerAnswer (Controller& c, const Wizard::NetworkHelper::Response& response, const juce::String& id,
                                           int channel, int compact, int countBefore)
    {
        c.speakerRemoval->handleRemoveSpeakerAnswer (response, id, channel, compact, countBefore);
    }
    static void pushSpeakerRemovalResult (Controller& c, bool ok, int channel, int compact, int count)
    {
        c.speakerRemoval->pushSpeakerRemovalResult (ok, channel, compact, count, false, {}, {}, {}, false, false, true, {});
    }
    template <typename C = Controller> static bool hydrateArrivalsSidecar (C& c, const juce::String& id, bool reopenPoll)
    {
        return c.arrivals->hydrate (id, reopenPoll);
    }
    /** Hands the hydration a result of the given generation, as a finished worker would. */
    template <typename C = Controller> static void applyArrivalsResult (C& c, int generation, const juce::var& layout)
    {
        typename std::remove_reference_t<decltype (*c.arrivals)>::Result result;
        result.outcome.ok = true;
        result.outcome.status = 200;
        result.outcome.layout = layout;
        result.generation = generation;
        result.reopenPoll = true;
        c.arrivals->applyResult (result);
    }
    static void loadSpeakerMapFromMeta (Controller& c, const juce::var& meta, const juce::String& context, bool loadGroups,
                                        const juce::Array<int>* fallback)
    {
        c.loadSpeakerMapFromMeta (meta, context, loadGroups, fallback);
    }

    static void stopTimerIfIdle (Controller& c) { c.stopTimerIfIdle(); }
    // Live localization: the caller includes wizard/shell/live_localization.h.
    template <typename C = Controller> static void resetLiveLocateState (C& c) { c.liveLocate->reset(); }
    template <typename C = Controller> static void startLocalization (C& c, const juce::var& request) { c.liveLocate->start (request); }
    template <typename C = Controller> static auto& liveLocateRun (C& c) { return c.liveLocate->run(); }
    static Wizard::LocalizationController* localization (Controller& c) { return c.localizationController.get(); }
    static void stopLocalizationForDeviceReopen (Controller& c) { c.stopLocalizationForDeviceReopen(); }
    static void refreshClockGateVerdict (Controller& c) { c.refreshClockGateVerdict(); }
    template <typename C = Controller> static auto& sweepAbort (C& c) { return c.geometry->sweepAbort(); }
    static void abortSweep (Controller& c, const char* reason) { c.abortSweep (reason); }
    static void rollBackGeoRow (Controller& c) { c.rollBackGeoRow(); }
    static void pushSweepAborted (Controller& c, const juce::String& reason) { c.pushSweepProcessingWithReason (reason); }
    template <typename C = Controller> static bool disarmLoopbackTimingRefOnCollision (C& c)
    {
        return c.liveLocate->loopbackReferenceUsable();
    }
    static int effectiveSessionRate (const Controller& c) { return c.effectiveSessionRate(); }
    static void handlePageChanged (Controller& c, int page) { c.handlePageChanged (page); }
    // The caller includes wizard/shell/page_navigator.h.
    template <typename C = Controller> static void setCurrentPage (C& c, int page) { c.navigator->state.page = page; }
    static Wizard::LoopbackController* loopback (Controller& c) { return c.loopbackController.get(); }
    static void runLoopbackStopRecovery (Controller& c, bool finalAttempt) { c.runLoopbackStopRecovery (finalAttempt); }
    static bool readTimingReference (const Controller& c, double& value, juce::String& mode) { return c.readTimingReference (value, mode); }
    static bool canMeasureStartOffset (const Controller& c, bool* offerable) { return c.canMeasureStartOffset (offerable); }
    static juce::var leftTimingRefState (const Controller& c)
    {
        juce::var out;
        c.buildLeftTimingRefState (out);
        return out;
    }
    static int findLeftOutputChannel (const Controller& c) { return c.findLeftOutputChannel(); }
    static juce::String outputChannelLabel (const Controller& c, int channel) { return c.outputChannelLabel (channel); }
    /** The reacquire's target rate for these facts. */
    static double reacquireTargetRate (const Controller& c, bool standardRateRequest, double requestedRateHz,
                                       double pairOpenRateHz)
    {
        Controller::ReacquireFacts facts;
        facts.standardRateRequest = standardRateRequest;
        facts.requestedRateHz = requestedRateHz;
        facts.pairOpenRateHz = pairOpenRateHz;
        return c.reacquireTargetRate (facts);
    }
    static void postPairReentry (Controller& c, Controller::ClockGateContext context, double rateHz, double secondRateHz)
    {
        c.postPairReentry (context, rateHz, secondRateHz);
    }
    static void runClockGate (Controller& c, Controller::ClockGateContext context) { c.runClockGate (context); }
    static void stopClockGateWindow (Controller& c, const char* reason) { c.stopClockGateWindow (reason); }
    // The caller includes wizard/shell/clock_gate_run.h.
    template <typename C = Controller, typename Request>
    static void recordClockGateVerdict (C& c, const Request& request, const Wizard::ClockGate::Verdict& verdict,
                                        const Wizard::ReportedRateNote& note, int restartsUsed)
    {
        c.clockGate->recordVerdict (request, verdict, note, restartsUsed);
    }
    static void reportStartOffsetResult (Controller& c, int kind, const juce::String& message, const juce::String& detail)
    {
        c.reportStartOffsetResult (kind, message, detail);
    }
    static auto& startOffset (Controller& c) { return c.startOffset; }
    static auto& geoRow (Controller& c) { return c.geoRow; }
    static auto& timingReferenceHooks (Controller& c) { return c.timingReferenceHooks; }
    static void completeStartOffsetCapture (Controller& c, int kind, const juce::String& message, const juce::String& detail,
                                            int countdown)
    {
        c.completeStartOffsetCapture (kind, message, detail, countdown);
    }
    static void noteSweepNoticeDelivered (Controller& c) { c.noteSweepNoticeDelivered(); }
    static juce::String clockGateUserMessage (const Controller& c, int mode) { return c.clockGateUserMessage (mode); }
    // The caller includes wizard/shell/clock_gate_run.h.
    template <typename C = Controller>
    static void applyClockGateVerdict (C& c, const Wizard::ClockGate::Verdict& verdict, Controller::ClockGateContext context)
    {
        c.clockGate->applyVerdict (verdict, context);
    }
    static juce::String checkOpenedChannels (Controller& c, int inputs, int outputs, const juce::String& inputName,
                                             const juce::String& outputName)
    {
        return c.checkOpenedChannels (inputs, outputs, inputName, outputName);
    }
    static juce::String describePairOpenFailure (Controller& c, const juce::String& text, int onSampleRateCheck,
                                                 double* switchRate, bool* fixInPanel)
    {
        return c.describePairOpenFailure (text, onSampleRateCheck, switchRate, fixInPanel);
    }
    static std::vector<double> commonSampleRates (Controller& c, bool& noCommonRate, bool& ratesKnown)
    {
        return c.commonSampleRates (noCommonRate, ratesKnown);
    }
    static void followSelection (Controller& c, const juce::String& inputName, const juce::String& outputName,
                                 const juce::String& reason, const juce::String& inputId, const juce::String& outputId)
    {
        c.followSelection (inputName, outputName, reason, inputId, outputId);
    }
    static void storeClockVerdict (Controller& c, bool passed, const Wizard::StreamEpoch& epoch)
    {
        Wizard::ClockGate::Verdict verdict;
        verdict.pass = passed;
        verdict.epoch = epoch;
        c.deviceManager.storeClockVerdict (verdict);
    }
    static void reportSplitSelection (Controller& c, const juce::String& inputToken, const juce::String& outputToken,
                                      const juce::String& inputName, const juce::String& outputName)
    {
        c.reportSplitSelection (inputToken, outputToken, inputName, outputName, {}, false, {});
    }
    static void pushSessionRateState (Controller& c, bool force) { c.pushSessionRateState (force); }
    static void pushSampleRateInfo (Controller& c, bool force) { c.pushSampleRateInfo (force); }

    // The single-take path, the clock records and the position upload queue.
    static void processLegacySingleTakeCapture (Controller& c, int channel) { c.processLegacySingleTakeCapture (channel); }
    static void commitSingleTakeSweep (Controller& c, int channel, std::shared_ptr<const juce::AudioBuffer<float>> recording,
                                       std::int64_t streamStart, int sweep, std::shared_ptr<const Wizard::SweepNoiseResult> result)
    {
        c.commitSingleTakeSweep (channel, std::move (recording), streamStart, sweep, std::move (result));
    }
    // The caller includes wizard/shell/session_upload.h.
    template <typename C = Controller> static void queuePositionForStreamingUpload (C& c, Wizard::RecordedPosition& position)
    {
        c.sessionUpload->queuePositionForStreamingUpload (position);
    }
    static void captureOsInputLevel (Controller& c) { c.captureOsInputLevel(); }
    // The desktop host's hold and gate, the reopen rules and the lost-device reopen.
    static void enterVasqFlow (Controller& c, int page) { c.enterVasqFlow (page); }
    /** surface: 0 selection, 1 reacquire, 2 the user's reopen, 3 the automatic reopen. */
    static void beginVasqGate (Controller& c, int surface, std::function<void()> proceed,
                               std::function<void (const juce::String&)> refused)
    {
        c.beginVasqGate ((Controller::VasqGateSurface) surface, std::move (proceed), std::move (refused));
    }
    static Wizard::DeviceReopenRules::Resolution resolveDeviceReopenRules (Controller& c, bool beforeClose)
    {
        return c.resolveDeviceReopenRules (beforeClose);
    }
    static juce::String reopenRefusalText (const Controller& c, const Wizard::DeviceReopenRules::Resolution& r, bool compact)
    {
        return c.reopenRefusalText (r, compact);
    }
    static bool acceptReboundOpen (Controller& c, const Wizard::DeviceReopenRules::Resolution& r, const char* title, bool latch)
    {
        return c.acceptReboundOpen (r, title, latch);
    }
    static auto& lastReopenRefusalKeys (Controller& c) { return c.lastReopenRefusalKeys; }
    static void attemptLostDeviceReopen (Controller& c, bool userInitiated) { c.attemptLostDeviceReopen (userInitiated, nullptr); }
    static bool lostDeviceReopenPending (const Controller& c) { return c.lostDeviceReopenPending(); }
    // The capture flow's own members and the signals it plays and analyses.
    static auto& captureFlow (Controller& c) { return c.captureFlow; }
    static Wizard::SpectrumAnalyzer* spectrum (Controller& c) { return c.spectrumAnalyzer.get(); }
    // The measurement library's state.
    static bool& splAnchorEnabled (Controller& c) { return c.measurementUploads->splAnchor; }
    template <typename C = Controller> static juce::String& selectedMeasurementId (C& c) { return c.job->state.selectedMeasurementId; }
    // The caller includes wizard/shell/measurement_library.h.
    template <typename C = Controller> static void afterSignIn (C& c) { c.library->afterSignIn(); }
    static void adoptMeasurementSession (Controller& c, const juce::var& record, const juce::String& mode, const juce::String& original)
    {
        c.adoptMeasurementSession (record, mode, original);
    }
    static void discardGeoCaptures (Controller& c) { c.discardGeoCaptures(); }
    // The nearfield row's plays: their level control, saves and the row's end.
    template <typename C = Controller> static auto& geoPlay (C& c) { return c.geometry->play(); }
    template <typename C = Controller> static int& geoShadowGeneration (C& c) { return c.geometry->geoShadowGeneration; }
    static juce::File geoCaptureFile (Controller& c, int row, int channel, bool shadow) { return c.geoCaptureFile (row, channel, shadow); }
    static void applyCrossSessionOffset (Controller& c) { c.applyCrossSessionOffset(); }
    static void advanceOntoCanonicalTimeline (Controller& c, juce::AudioBuffer<float>& b, const char* kind) { c.advanceCaptureOntoCanonicalTimeline (b, kind); }
    static void snapshotGeoRowForRemeasure (Controller& c, int parked) { c.snapshotGeoRowForRemeasure (parked); }
    static void finishGeoPositionRecording (Controller& c) { c.finishGeoPositionRecording(); }
    static void measurementError (Controller& c, const juce::String& message) { c.handleMeasurementError (message); }
    static void saveGeoRecording (Controller& c, int channel, std::function<void()> done) { c.saveCurrentGeoRecordingAsync (channel, std::move (done)); }
    static bool runGeoAutoTrimProbe (Controller& c, int channel) { return c.runGeoAutoTrimProbe (channel); }
    static void judgeGeoMultiTakeCapture (Controller& c, int channel, const Wizard::GeoTakeJobOutcome& outcome, bool isSub = false)
    {
        c.judgeGeoMultiTakeCapture (channel, outcome, 4800, isSub);
    }
    static void stampGeoRowPing (Controller& c, double& ping) { c.stampGeoRowPing (ping); }
};
} // namespace RezovErizo::Testing
