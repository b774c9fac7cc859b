#pragma once

#include "wizard/shell/controller_parts.h"
#include "wizard/shell/safe_timer.h"
#include "wizard/handshake/desktop_host_gate.h"
#include "wizard/device_selection/device_reopen_rules.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/clock/session_timing.h"

namespace RezovErizo::Wizard
{
struct SweepNoiseResult;
}

namespace RezovErizo::Testing
{
/** Reads and sets the controller's own state, as the session's subsystems do. Message
    thread, like the state itself. */
struct ControllerProbe
{
    using Controller = Wizard::WebWizardController;

    template <typename C = Controller> static const auto& capture (const C& c) { return c.capture; }
    template <typename C = Controller> static auto& captureState (C& c) { return c.capture; }
    // The nearfield row in flight: the caller includes wizard/geometry_rows/geo_row_capture.h.
    template <typename C = Controller> static auto& geoCapture (C& c) { return c.geoCapture; }
    template <typename C = Controller> static auto& wizardState (C& c) { return c.wizardState; }
    template <typename C = Controller> static const auto& device (const C& c) { return c.device; }
    template <typename C = Controller> static auto& deviceState (C& c) { return c.device; }
    // The resume or fork in force: the caller includes wizard/resume/resume_flow.h.
    template <typename C = Controller> static const auto& resume (const C& c) { return c.parts->resumeFlow->resume; }
    template <typename C = Controller> static auto& resumeState (C& c) { return c.parts->resumeFlow->resume; }
    template <typename C = Controller> static const auto& timing (const C& c) { return c.timing; }
    template <typename C = Controller> static auto& timingState (C& c) { return c.timing; }
    // The clock gate's run: the caller includes wizard/clock/clock_gate_run.h.
    template <typename C = Controller> static const auto& clockGate (const C& c) { return c.parts->clockGate->state(); }
    template <typename C = Controller> static auto& clockGateState (C& c) { return c.parts->clockGate->state(); }
    // The nearfield rows: the caller includes wizard/geometry_rows/geometry_rows.h.
    template <typename C = Controller> static auto& geometry (C& c) { return c.geometry->state; }
    template <typename C = Controller> static auto& monitoring (C& c) { return c.parts->microphoneInput->spectrum(); }
    // The job the page follows: the caller includes wizard/calibration_jobs/job_submission.h.
    template <typename C = Controller> static auto& jobMonitoring (C& c) { return c.parts->job->monitoring(); }
    template <typename C = Controller> static auto& uploadOffer (C& c) { return c.uploadOffer; }
    template <typename C = Controller> static auto& streamingUpload (C& c) { return c.streamingUpload; }
    // The calibration job's submission state: the caller includes wizard/calibration_jobs/job_submission.h.
    template <typename C = Controller> static auto& job (C& c) { return c.parts->job->state; }
    // The session's upload: the caller includes wizard/upload/session_upload.h.
    template <typename C = Controller> static auto& metadataInputs (C& c) { return c.parts->sessionUpload->inputs(); }
    template <typename C = Controller> static juce::var buildUploadMetadata (const C& c) { return c.parts->sessionUpload->buildUploadMetadata(); }
    template <typename C = Controller> static auto& selection (C& c) { return c.deviceSelection->state(); }
    // The device rates last read: the caller includes wizard/device_selection/session_rate_info.h.
    template <typename C = Controller> static auto& rateSnapshot (C& c) { return c.parts->sessionRate->snapshot(); }
    template <typename C = Controller> static auto& pairReopenChain (C& c) { return c.deviceRecovery->pairReopenChain(); }
    template <typename C = Controller> static auto& recovery (C& c) { return c.recovery; }
    template <typename C = Controller> static auto& speakerRemoval (C& c) { return c.parts->speakerRemoval->state(); }
    template <typename C = Controller> static void scheduleHealFollowUp (C& c, const juce::var& payload) { c.parts->lossReports->scheduleHealFollowUp (payload); }
    template <typename C = Controller> static void fireHealFollowUp (C& c, unsigned generation) { c.parts->lossReports->fireHealFollowUp (generation); }
    template <typename C = Controller> static void handleDeadStreamClosing (C& c) { c.parts->lossReports->handleDeadStreamClosing(); }
    template <typename C = Controller> static void recoverFromDeviceLoss (C& c, int generation) { c.recoverFromDeviceLoss (generation); }
    template <typename C = Controller> static void armInputSilenceWatch (C& c) { c.armInputSilenceWatch(); }
    template <typename C = Controller> static void handleInputSilenceVerdict (C& c, int generation,
                                           const Wizard::WizardAudioDeviceManager::InputSilentFacts& facts)
    {
        c.handleInputSilenceVerdict (generation, facts);
    }
    template <typename C = Controller> static juce::var buildDeviceInventory (C& c) { return c.parts->deviceTelemetry->deviceInventory(); }
    template <typename C = Controller> static double lastRecoveryReopenReportMs (const C& c) { return c.parts->lossReports->lastRecoveryReopenReportMs(); }
    // The reports' own statics: the caller includes device_state_telemetry.h or device_loss_reports.h.
    template <typename Telemetry = Wizard::DeviceStateTelemetry> static double telemetryNowMs() { return Telemetry::nowMs(); }
    template <typename Reports = Wizard::DeviceLossReports, typename... Flags>
    static juce::String deviceLossReasonText (Flags... flags) { return Reports::deviceLossReasonText (flags...); }
    template <typename Reports = Wizard::DeviceLossReports>
    static juce::var listedNamesForReport (const juce::StringArray& names, int cap) { return Reports::listedNamesForReport (names, cap); }
    template <typename C = Controller> static void sendDeviceStateTelemetry (C& c, const juce::String& event, const juce::String& phase,
                                          const juce::String& detail)
    {
        c.parts->deviceTelemetry->send (event, phase, detail, {}, false);
    }
    template <typename C = Controller> static auto& streamWatch (C& c) { return c.parts->streamWatch->state; }
    template <typename C = Controller> static void handleStreamRestart (C& c, int previousEpoch, int epoch) { c.parts->streamWatch->handleStreamRestart (previousEpoch, epoch); }
    template <typename C = Controller> static void geoTestSweepWatchdog (C& c) { c.parts->streamWatch->testSweepWatchdog(); }
    template <typename C = Controller> static bool sleptDuringStream (const C& c) { return c.parts->streamWatch->sleptDuringStream(); }
    template <typename C = Controller> static void armOsEventWatch (C& c) { c.parts->streamWatch->armOsEventWatch(); }
    template <typename C = Controller> static void finishGeoTestSweep (C& c, const juce::String& reason, bool stopped, bool notifyPage)
    {
        c.parts->streamWatch->finishTestSweep (reason, stopped, notifyPage);
    }
    static juce::String diagRecordBaseName (const Wizard::DiagRecord& record) { return Controller::diagRecordBaseName (record); }
    template <typename C = Controller> static const auto& awakeTickGap (const C& c) { return c.deviceRecovery->awakeTickGap(); }
    template <typename C = Controller> static const auto& continuousTickGap (const C& c) { return c.deviceRecovery->continuousTickGap(); }
    template <typename C = Controller> static auto& awakeTickGapState (C& c) { return c.deviceRecovery->awakeTickGap(); }
    template <typename C = Controller> static auto& continuousTickGapState (C& c) { return c.deviceRecovery->continuousTickGap(); }
    template <typename C = Controller> static juce::var addTimerGapDiag (const C& c) { return c.parts->lossReports->timerGapDiag(); }
    template <typename C = Controller> static juce::var addPowerEventsDiag (const C& c) { return c.parts->lossReports->powerEventsDiag(); }
    template <typename C = Controller> static int streamEpoch (const C& c) { return c.parts->streamWatch->streamEpoch(); }
    // The session files: the caller includes wizard/session_files/session_files.h.
    template <typename C = Controller> static const juce::String& sessionId (const C& c) { return c.parts->sessionFiles->state().sessionId; }
    template <typename C = Controller> static bool hasMeasurementManager (const C& c) { return c.measurementManager != nullptr; }
    template <typename C = Controller> static Wizard::MeasurementManager* measurementManager (C& c) { return c.measurementManager.get(); }
    template <typename C = Controller> static const Wizard::LoopbackController::OutToIn& pairMap (const C& c) { return c.loopbackPairMap; }
    template <typename C = Controller> static juce::ThreadPool& dspJobPool (C& c) { return c.dspJobs.pool(); }
    template <typename C = Controller> static std::atomic<int>& dspGeneration (C& c) { return c.dspJobs.generationCounter(); }
    template <typename C = Controller> static Wizard::DspJobRunner& dspJobs (C& c) { return c.dspJobs; }
    template <typename C = Controller> static void runDspJob (C& c, Wizard::DspJobRunner::Job job, std::function<void()> completion, bool announce)
    {
        c.runDspJob (std::move (job), std::move (completion), announce);
    }
    template <typename C = Controller> static void pushSweepProcessing (C& c, const juce::String& reason) { c.pushSweepProcessing (reason); }
    template <typename C = Controller> static void startListeningChannelCapture (C& c) { c.listeningCapture->startChannel(); }
    template <typename C = Controller> static void freeCaptureScratchWhenIdle (C& c) { c.parts->captureUpkeep->freeCaptureScratchWhenIdle(); }
    template <typename C = Controller> static void discardPendingTakes (C& c) { c.parts->captureUpkeep->discardPendingTakes(); }
    // The diagnostic captures' state: the caller includes wizard/capture_processing/diagnostic_captures.h.
    template <typename C = Controller> static auto& diagnostics (C& c) { return c.diagnostics->state; }
    template <typename C = Controller> static void finishPositionRecording (C& c) { c.parts->positionCompletion->finishPositionRecording(); }
    template <typename C = Controller> static Wizard::ChannelCaptureState& channelState (C& c, int channel) { return c.listeningCapture->channelState (channel); }
    // The listening channels' commit and the position's completion: the caller includes
    // wizard/listening/listening_take_commit.h or wizard/listening/position_completion.h.
    template <typename C = Controller> static void commitMultiTakeChannel (C& c, int channel) { c.parts->takeCommit->commitMultiTakeChannel (channel); }
    template <typename C = Controller> static void saveCurrentChannelRecordingAsync (C& c, int channel, std::function<void()> done)
    {
        c.parts->takeCommit->saveCurrentChannelRecordingAsync (channel, std::move (done));
    }
    template <typename C = Controller> static void handleStreamingCreateResult (C& c, int generation, const juce::String& error, const juce::String& id)
    {
        c.parts->positionCompletion->handleStreamingCreateResult (generation, error, id);
    }
    // The sign-in's delayed opening: the caller includes wizard/shell/wizard_sign_in.h.
    template <typename C = Controller> static Wizard::SafeTimer& safeTimer (C& c) { return c.parts->signIn->browserOpenTimer; }
    // The bundles' state: the caller includes wizard/bundles/measurement_bundles.h.
    template <typename C = Controller> static std::shared_ptr<std::atomic<bool>> bundleWorkCancelled (C& c) { return c.parts->bundles->cancelled; }

    template <typename C = Controller> static auto& sessionFiles (C& c) { return c.parts->sessionFiles->state(); }
    template <typename C = Controller> static Wizard::TestToneGenerator* testTone (C& c) { return c.testToneGenerator.get(); }
    template <typename C = Controller> static Wizard::MetadataAutosaver* metadataAutosaver (C& c) { return c.metadataAutosaver.get(); }
    template <typename C = Controller> static void syncMetadataAutosaver (C& c) { c.syncMetadataAutosaver(); }
    // The sensitivity test: the caller includes wizard/capture_flow/sensitivity_test.h.
    template <typename C = Controller> static void advanceSensitivityTest (C& c) { c.parts->sensitivityTest->advance(); }
    template <typename C = Controller> static auto& sensitivity (C& c) { return c.parts->sensitivityTest->state(); }
    template <typename C = Controller> static auto& bundleIngest (C& c) { return c.parts->bundles->ingest; }
    template <typename C = Controller> static auto& bundleIngestBusy (C& c) { return c.parts->bundles->busy; }

    // Upload start, submission and job monitoring: the caller includes wizard/upload/session_upload.h
    // for the first three, wizard/calibration_jobs/job_monitor.h for the rest.
    template <typename C = Controller> static void submitAndConnectWebSocket (C& c) { c.parts->sessionUpload->submitAndConnectWebSocket(); }
    template <typename C = Controller> static void pushUploadProgress (C& c) { c.parts->sessionUpload->pushUploadProgress(); }
    template <typename C = Controller> static void finalizeResumeIfNeeded (C& c) { c.parts->sessionUpload->finalizeResumeIfNeeded(); }
    // The job's monitoring: the caller includes wizard/calibration_jobs/job_monitor.h.
    template <typename C = Controller>
    static void pushJobUpdate (C& c, const juce::String& error, bool authRequired) { c.parts->jobMonitor->pushJobUpdate (error, authRequired); }
    template <typename C = Controller>
    static void pushJobWebSocketParams (C& c, const juce::String& jobId, const juce::String& token)
    {
        c.parts->jobMonitor->pushJobWebSocketParams (jobId, token);
    }
    template <typename C = Controller>
    static void cancelJobAnsweredAfterCancel (C& c, Wizard::UploadManager& uploads, const juce::String& jobId,
                                              const juce::String& measurementId, const juce::String& what)
    {
        c.parts->jobMonitor->cancelJobAnsweredAfterCancel (uploads, jobId, measurementId, what);
    }
    template <typename C = Controller> static void clearOfflineCaptureRows (C& c) { c.clearOfflineCaptureRows(); }
    template <typename C = Controller> static juce::File sessionSubfolder (C& c, const juce::String& name) { return c.parts->sessionFiles->getSessionSubfolder (name); }
    template <typename C = Controller> static void writeGeoManifest (C& c) { c.parts->sessionFiles->writeGeoManifest(); }
    template <typename C = Controller> static void writeEnvelopesSidecar (C& c, bool force) { c.parts->sessionFiles->writeEnvelopesSidecar (force); }
    template <typename C = Controller> static void writeArrivalsSidecar (C& c, bool force) { c.parts->sessionFiles->writeArrivalsSidecar (force); }
    template <typename C = Controller> static bool hydrateEnvelopeSidecar (C& c, const juce::String& id) { return c.parts->sessionFiles->hydrateEnvelopeSidecar (id); }
    template <typename C = Controller> static void queueSessionFileUpload (C& c, const juce::File& file, const juce::String& positionId,
                                        const juce::String& channelName, const juce::String& serverBasename)
    {
        c.parts->sessionFiles->queueSessionFileUpload (file, positionId, channelName, serverBasename);
    }

    // Resume and fork.
    template <typename C = Controller> static auto& resumeFlow (C& c) { return c.parts->resumeFlow->state; }
    template <typename C = Controller> static void clearSessionSampleRate (C& c, const char* reason, bool keep) { c.clearSessionSampleRate (reason, keep); }
    template <typename C = Controller> static void dropPreviousMeasurementCaptures (C& c) { c.dropPreviousMeasurementCaptures(); }
    template <typename C = Controller> static void flushPendingSidecars (C& c) { c.parts->speakerRemoval->flushPendingSidecars(); }
    // The page navigation's state: the caller includes wizard/shell/page_navigator.h.
    template <typename C = Controller> static auto& navigatorState (C& c) { return c.parts->navigator->state; }
    // The sign-in: the caller includes wizard/shell/wizard_sign_in.h.
    template <typename C = Controller> static auto& signIn (C& c) { return *c.parts->signIn; }
    // The arrivals layout's hydration: the caller includes wizard/resume/stored_arrivals_hydration.h.
    template <typename C = Controller> static auto& arrivalsHydration (C& c) { return c.parts->arrivals->state; }
    // The rebuild's answer: the caller includes wizard/resume/imported_positions_rebuild.h for its ManifestResult.
    template <typename C = Controller, typename Result> static void applyImportedPositionsManifest (C& c, const Result& result)
    {
        c.parts->importedPositions->applyManifest (result);
    }
    using StoredMeasurementReadCallback = std::function<void (Controller&, const Wizard::StoredMeasurementRead&)>;
    template <typename C = Controller> static bool launchStoredMeasurementRead (C& c, const juce::String& id, const juce::String& token,
                                             StoredMeasurementReadCallback callback)
    {
        // The read answers only while the removal lives, and the controller owns it.
        return c.parts->speakerRemoval->launchStoredMeasurementRead (
            id, token, [&c, callback = std::move (callback)] (Wizard::SpeakerRemoval&, const Wizard::StoredMeasurementRead& read) {
                callback (c, read);
            });
    }
    template <typename C = Controller> static void setHydrationClock (C& c, Wizard::HydrationClock& clock) { c.parts->arrivals->clock = &clock; }
    template <typename C = Controller> static void playbackPosition (C& c, int position, int channel) { c.playbackPosition (position, channel); }
    template <typename C = Controller> static bool pruneSpeakerFromSession (C& c, int channel, int compact) { return c.parts->speakerRemoval->pruneSpeakerFromSession (channel, compact); }
    template <typename C = Controller> static void handleRemoveSpeakerAnswer (C& c, const Wizard::NetworkHelper::Response& response, const juce::String& id,
                                           int channel, int compact, int countBefore)
    {
        c.parts->speakerRemoval->handleRemoveSpeakerAnswer (response, id, channel, compact, countBefore);
    }
    template <typename C = Controller> static void pushSpeakerRemovalResult (C& c, bool ok, int channel, int compact, int count)
    {
        c.parts->speakerRemoval->pushSpeakerRemovalResult (ok, channel, compact, count, false, {}, {}, {}, false, false, true, {});
    }
    template <typename C = Controller> static bool hydrateArrivalsSidecar (C& c, const juce::String& id, bool reopenPoll)
    {
        return c.parts->arrivals->hydrate (id, reopenPoll);
    }
    /** Hands the hydration a result of the given generation, as a finished worker would. */
    template <typename C = Controller> static void applyArrivalsResult (C& c, int generation, const juce::var& layout)
    {
        typename std::remove_reference_t<decltype (*c.parts->arrivals)>::Result result;
        result.outcome.ok = true;
        result.outcome.status = 200;
        result.outcome.layout = layout;
        result.generation = generation;
        result.reopenPoll = true;
        c.parts->arrivals->applyResult (result);
    }
    template <typename C = Controller> static void loadSpeakerMapFromMeta (C& c, const juce::var& meta, const juce::String& context, bool loadGroups,
                                        const juce::Array<int>* fallback)
    {
        c.loadSpeakerMapFromMeta (meta, context, loadGroups, fallback);
    }

    template <typename C = Controller> static void stopTimerIfIdle (C& c) { c.stopTimerIfIdle(); }
    // Live localization: the caller includes wizard/localization/live_localization.h.
    template <typename C = Controller> static void resetLiveLocateState (C& c) { c.parts->liveLocate->reset(); }
    template <typename C = Controller> static void startLocalization (C& c, const juce::var& request) { c.parts->liveLocate->start (request); }
    template <typename C = Controller> static auto& liveLocateRun (C& c) { return c.parts->liveLocate->run(); }
    template <typename C = Controller> static Wizard::LocalizationController* localization (C& c) { return c.localizationController.get(); }
    template <typename C = Controller> static void stopLocalizationForDeviceReopen (C& c) { c.stopLocalizationForDeviceReopen(); }
    template <typename C = Controller> static void refreshClockGateVerdict (C& c) { c.parts->clockGate->refreshVerdict(); }
    template <typename C = Controller> static auto& sweepAbort (C& c) { return c.geometry->sweepAbort(); }
    // The sweep abort: the caller includes wizard/geometry_rows/geo_row_rollback.h.
    template <typename C = Controller> static void abortSweep (C& c, const char* reason) { c.parts->geoRowRollback->abortSweep (reason); }
    template <typename C = Controller> static void rollBackGeoRow (C& c) { c.parts->geoRowRollback->rollBackRow(); }
    template <typename C = Controller> static void pushSweepAborted (C& c, const juce::String& reason) { c.pushSweepProcessingWithReason (reason); }
    template <typename C = Controller> static bool disarmLoopbackTimingRefOnCollision (C& c)
    {
        return c.parts->liveLocate->loopbackReferenceUsable();
    }
    template <typename C = Controller> static int effectiveSessionRate (const C& c) { return c.effectiveSessionRate(); }
    template <typename C = Controller> static void handlePageChanged (C& c, int page) { c.parts->navigator->pageChanged (page); }
    // The caller includes wizard/shell/page_navigator.h.
    template <typename C = Controller> static void setCurrentPage (C& c, int page) { c.parts->navigator->state.page = page; }
    template <typename C = Controller> static Wizard::LoopbackController* loopback (C& c) { return c.loopbackController.get(); }
    template <typename C = Controller> static void runLoopbackStopRecovery (C& c, bool finalAttempt) { c.parts->loopbackEngine->runStopRecovery (finalAttempt); }
    template <typename C = Controller> static bool readTimingReference (const C& c, double& value, juce::String& mode) { return c.sessionTiming->readTimingReference (value, mode); }
    template <typename C = Controller> static bool canMeasureStartOffset (const C& c, bool* offerable) { return c.parts->timingReferences->canMeasureStartOffset (offerable); }
    template <typename C = Controller> static juce::var leftTimingRefState (const C& c)
    {
        juce::var out;
        c.parts->timingReferences->buildLeftTimingRefState (out);
        return out;
    }
    template <typename C = Controller> static int findLeftOutputChannel (const C& c) { return c.parts->timingReferences->findLeftOutputChannel(); }
    template <typename C = Controller> static juce::String outputChannelLabel (const C& c, int channel)
    {
        return c.parts->timingReferences->outputChannelLabel (channel);
    }
    /** The reacquire's target rate for these facts. */
    template <typename C = Controller> static double reacquireTargetRate (const C& c, bool standardRateRequest, double requestedRateHz,
                                       double pairOpenRateHz)
    {
        typename std::remove_reference_t<decltype (*c.parts->ratePanel)>::ReacquireFacts facts;
        facts.standardRateRequest = standardRateRequest;
        facts.requestedRateHz = requestedRateHz;
        facts.pairOpenRateHz = pairOpenRateHz;
        return c.parts->ratePanel->reacquireTargetRate (facts);
    }
    template <typename C = Controller> static void postPairReentry (C& c, Controller::ClockGateContext context, double rateHz, double secondRateHz)
    {
        c.postPairReentry (context, rateHz, secondRateHz);
    }
    template <typename C = Controller> static void runClockGate (C& c, Controller::ClockGateContext context) { c.parts->clockGate->start (context); }
    template <typename C = Controller> static void stopClockGateWindow (C& c, const char* reason) { c.parts->clockGate->stopWindow (reason); }
    // The caller includes wizard/clock/clock_gate_run.h.
    template <typename C = Controller, typename Request>
    static void recordClockGateVerdict (C& c, const Request& request, const Wizard::ClockGate::Verdict& verdict,
                                        const Wizard::ReportedRateNote& note, int restartsUsed)
    {
        c.parts->clockGate->recordVerdict (request, verdict, note, restartsUsed);
    }
    template <typename C = Controller> static void reportStartOffsetResult (C& c, int kind, const juce::String& message, const juce::String& detail)
    {
        c.parts->startOffsetMeasurement->reportResult (kind, message, detail);
    }
    template <typename C = Controller> static auto& startOffset (C& c) { return c.sessionTiming->startOffset(); }
    template <typename C = Controller> static auto& geoRow (C& c) { return c.sessionTiming->startOffsetRow(); }
    template <typename C = Controller> static auto& timingReferenceHooks (C& c) { return c.sessionTiming->hooks(); }
    template <typename C = Controller> static void completeStartOffsetCapture (C& c, int kind, const juce::String& message, const juce::String& detail,
                                            int countdown)
    {
        c.parts->startOffsetMeasurement->completeCapture (kind, message, detail, countdown);
    }
    template <typename C = Controller> static void noteSweepNoticeDelivered (C& c) { c.parts->startOffsetMeasurement->noteSweepNoticeDelivered(); }
    template <typename C = Controller> static juce::String clockGateUserMessage (const C& c, int mode) { return c.parts->clockGate->userMessage (mode); }
    // The caller includes wizard/clock/clock_gate_run.h.
    template <typename C = Controller>
    static void applyClockGateVerdict (C& c, const Wizard::ClockGate::Verdict& verdict, Controller::ClockGateContext context)
    {
        c.parts->clockGate->applyVerdict (verdict, context);
    }
    template <typename C = Controller> static juce::String checkOpenedChannels (C& c, int inputs, int outputs, const juce::String& inputName,
                                             const juce::String& outputName)
    {
        return c.deviceSelection->checkOpenedChannels (inputs, outputs, inputName, outputName);
    }
    template <typename C = Controller> static juce::String describePairOpenFailure (C& c, const juce::String& text, int onSampleRateCheck,
                                                 double* switchRate, bool* fixInPanel)
    {
        return c.describePairOpenFailure (text, onSampleRateCheck, switchRate, fixInPanel);
    }
    template <typename C = Controller> static std::vector<double> commonSampleRates (C& c, bool& noCommonRate, bool& ratesKnown)
    {
        return c.commonSampleRates (noCommonRate, ratesKnown);
    }
    template <typename C = Controller> static void followSelection (C& c, const juce::String& inputName, const juce::String& outputName,
                                 const juce::String& reason, const juce::String& inputId, const juce::String& outputId)
    {
        c.deviceSelection->followSelection (inputName, outputName, reason, inputId, outputId);
    }
    template <typename C = Controller> static void storeClockVerdict (C& c, bool passed, const Wizard::StreamEpoch& epoch)
    {
        Wizard::ClockGate::Verdict verdict;
        verdict.pass = passed;
        verdict.epoch = epoch;
        c.deviceManager.storeClockVerdict (verdict);
    }
    template <typename C = Controller> static void reportSplitSelection (C& c, const juce::String& inputToken, const juce::String& outputToken,
                                      const juce::String& inputName, const juce::String& outputName)
    {
        c.deviceSelection->reportSplitSelection (inputToken, outputToken, inputName, outputName, {}, false, {});
    }
    template <typename C = Controller> static void pushSessionRateState (C& c, bool force) { c.parts->sessionRate->pushSessionRateState (force); }
    template <typename C = Controller> static void pushSampleRateInfo (C& c, bool force) { c.parts->sessionRate->pushSampleRateInfo (force); }

    // The single-take path, the clock records and the position upload queue. The single-take
    // commit is the listening channels' commit's: the caller includes wizard/listening/listening_take_commit.h.
    template <typename C = Controller> static void processLegacySingleTakeCapture (C& c, int channel) { c.parts->takeCommit->processLegacySingleTakeCapture (channel); }
    template <typename C = Controller> static void commitSingleTakeSweep (C& c, int channel, std::shared_ptr<const juce::AudioBuffer<float>> recording,
                                       std::int64_t streamStart, int sweep, std::shared_ptr<const Wizard::SweepNoiseResult> result)
    {
        c.parts->takeCommit->commitSingleTakeSweep (channel, std::move (recording), streamStart, sweep, std::move (result));
    }
    // The caller includes wizard/upload/session_upload.h.
    template <typename C = Controller> static void queuePositionForStreamingUpload (C& c, Wizard::RecordedPosition& position)
    {
        c.parts->sessionUpload->queuePositionForStreamingUpload (position);
    }
    template <typename C = Controller> static void captureOsInputLevel (C& c) { c.captureOsInputLevel(); }
    // The desktop host's hold and gate, the reopen rules and the lost-device reopen: the caller includes
    // wizard/device_selection/lost_device_reopen.h.
    template <typename C = Controller> static void enterVasqFlow (C& c, int page) { c.parts->desktopHostGate->enterFlow (page); }
    /** surface: 0 selection, 1 reacquire, 2 the user's reopen, 3 the automatic reopen. */
    template <typename C = Controller> static void beginVasqGate (C& c, int surface, std::function<void()> proceed,
                               std::function<void (const juce::String&)> refused)
    {
        c.parts->desktopHostGate->begin ((Wizard::VasqGateSurface) surface, std::move (proceed), std::move (refused));
    }
    template <typename C = Controller> static Wizard::DeviceReopenRules::Resolution resolveDeviceReopenRules (C& c, bool beforeClose)
    {
        return c.parts->lostDeviceReopen->resolveRules (beforeClose);
    }
    template <typename C = Controller> static juce::String reopenRefusalText (const C& c, const Wizard::DeviceReopenRules::Resolution& r, bool compact)
    {
        return c.parts->lostDeviceReopen->refusalText (r, compact);
    }
    template <typename C = Controller> static bool acceptReboundOpen (C& c, const Wizard::DeviceReopenRules::Resolution& r, const char* title, bool latch)
    {
        return c.parts->lostDeviceReopen->acceptReboundOpen (r, title, latch);
    }
    template <typename C = Controller> static auto& lastReopenRefusalKeys (C& c) { return c.parts->lostDeviceReopen->lastRefusalKeys; }
    template <typename C = Controller> static void attemptLostDeviceReopen (C& c, bool userInitiated) { c.parts->lostDeviceReopen->attempt (userInitiated, nullptr); }
    template <typename C = Controller> static bool lostDeviceReopenPending (const C& c) { return c.parts->lostDeviceReopen->pending(); }
    // The capture flow's own members and the signals it plays and analyses.
    // The microphone page's state: the caller includes wizard/capture_flow/microphone_input.h.
    template <typename C = Controller> static auto& microphone (C& c) { return c.parts->microphoneInput->state(); }
    // The resumed submit's parse request: the caller includes wizard/capture_flow/mic_calibration_files.h.
    template <typename C = Controller> static auto& resumeMicCalParse (C& c) { return c.parts->micCalFiles->resumeParse(); }
    // Capture deletion and the cue beep: the caller includes wizard/capture_flow/capture_deletion.h.
    template <typename C = Controller> static auto& captureDeletion (C& c) { return c.parts->captureDeletion->state; }
    template <typename C = Controller> static Wizard::SpectrumAnalyzer* spectrum (C& c) { return c.spectrumAnalyzer.get(); }
    // The measurement library's state.
    template <typename C = Controller> static bool& splAnchorEnabled (C& c) { return c.measurementUploads->splAnchor; }
    template <typename C = Controller> static juce::String& selectedMeasurementId (C& c) { return c.parts->job->state.selectedMeasurementId; }
    // The caller includes wizard/resume/measurement_library.h.
    template <typename C = Controller> static void afterSignIn (C& c) { c.parts->library->afterSignIn(); }
    // The caller includes wizard/resume/resume_adoption.h.
    template <typename C = Controller> static void adoptMeasurementSession (C& c, const juce::var& record, const juce::String& mode, const juce::String& original)
    {
        c.parts->resumeAdoption->adopt (record, mode, original);
    }
    template <typename C = Controller> static void discardGeoCaptures (C& c) { c.discardGeoCaptures(); }
    // The nearfield row's plays: their level control, saves and the row's end.
    template <typename C = Controller> static auto& geoPlay (C& c) { return c.geometry->play(); }
    template <typename C = Controller> static int& geoShadowGeneration (C& c) { return c.geometry->geoShadowGeneration; }
    template <typename C = Controller> static juce::File geoCaptureFile (C& c, int row, int channel, bool shadow) { return c.parts->geoRemeasureShadow->captureFile (row, channel, shadow); }
    template <typename C = Controller> static void applyCrossSessionOffset (C& c) { c.parts->timingReferences->applyCrossSessionOffset(); }
    template <typename C = Controller> static void advanceOntoCanonicalTimeline (C& c, juce::AudioBuffer<float>& b, const char* kind) { c.parts->timingReferences->advanceCaptureOntoCanonicalTimeline (b, kind); }
    template <typename C = Controller> static void snapshotGeoRowForRemeasure (C& c, int parked) { c.parts->geoRemeasureShadow->snapshotRow (parked); }
    // The row's end: the caller includes wizard/geometry_rows/geo_row_finish.h.
    template <typename C = Controller> static void finishGeoPositionRecording (C& c) { c.parts->geoRowFinish->finishRow(); }
    template <typename C = Controller> static void measurementError (C& c, const juce::String& message) { c.handleMeasurementError (message); }
    template <typename C = Controller> static void saveGeoRecording (C& c, int channel, std::function<void()> done) { c.parts->geoRowTakeCommit->saveRecordingAsync (channel, std::move (done)); }
    template <typename C = Controller> static bool runGeoAutoTrimProbe (C& c, int channel) { return c.geoRowCapture->runAutoTrimProbe (channel); }
    // The multi-take judge: the caller includes wizard/geometry_rows/geo_row_take_commit.h.
    template <typename C = Controller> static void judgeGeoMultiTakeCapture (C& c, int channel, const Wizard::GeoTakeJobOutcome& outcome, bool isSub = false)
    {
        c.parts->geoRowTakeCommit->judgeCapture (channel, outcome, 4800, isSub);
    }
    template <typename C = Controller> static void stampGeoRowPing (C& c, double& ping) { ping = c.parts->geoRowFinish->stampRowPing(); }
};
} // namespace RezovErizo::Testing
