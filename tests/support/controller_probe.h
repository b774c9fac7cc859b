/*
 * Lets tests read and change the live state of a WebWizardController and run its inner steps with
 * arguments of their own choosing. Some helpers go straight to a member of the controller; the
 * others first fetch a collaborator with one of the Part functions and then ask that. The probe
 * stores nothing, so whatever a test writes through a returned reference is seen by the controller
 * at once. A step called this way skips whatever normally runs before it, so the test has to bring
 * the controller into a fitting state first. Beyond the Part functions nearly everything is a
 * template, which lets this header get by with forward declarations.
 */
#pragma once

#include "wizard/shell/web_wizard_controller.h"
#include "wizard/clock/clock_gate.h"
#include "wizard/resume/resume_context.h"
#include "wizard/resume/session_prune.h"
#include "wizard/resume/speaker_removal_state.h"
#include "wizard/resume/stored_measurement_read.h"
#include "wizard/resume/arrivals_hydration_host.h"
#include "wizard/bundles/bundle_ingest_host.h"
#include "wizard/geometry_rows/geo_play_state.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/shell/page_navigation_host.h"
#include "wizard/shell/safe_timer.h"
#include "wizard/handshake/desktop_host_gate.h"
#include "wizard/device_selection/device_reopen_rules.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/clock/session_timing.h"

namespace RezovErizo::Wizard
{
// The signatures below use these two only behind a shared_ptr and a const reference, neither of
// which needs the full type. A test that makes or reads such a result must include its definition.
struct SweepNoiseResult;
struct GeoTakeJobOutcome;
// A declaration is enough for a function that returns a reference. The declarations must stay in
// the namespace of the real classes: the same name declared elsewhere would be another type, and
// the definitions in controller_probe.cpp would no longer match.
class CaptureDeletion;
class CaptureUpkeep;
class ClockGateRun;
class DesktopHostGate;
class DeviceLossReports;
class DeviceStateTelemetry;
class GeoRowFinish;
class GeoRowRemeasureShadow;
class GeoRowRollback;
class GeoRowTakeCommit;
class ImportedPositionsRebuild;
class JobMonitor;
class JobSubmission;
class ListeningTakeCommit;
class LiveLocalization;
class LoopbackEngineSetup;
class LostDeviceReopen;
class MeasurementBundles;
class MeasurementLibrary;
class MicCalibrationFiles;
class MicrophoneInput;
class PageNavigator;
class PositionCompletion;
class RatePanel;
class ResumeAdoption;
class ResumeFlow;
class SensitivityTest;
class SessionFiles;
class SessionRateInfo;
class SessionUpload;
class SpeakerRemoval;
class StartOffsetMeasurement;
class StoredArrivalsHydration;
class StreamWatch;
class TimingReferences;
class WizardSignIn;
}

namespace RezovErizo::Testing
{
/** Reads and sets the controller's own state, as the session's subsystems do. Message
    thread, like the state itself. */
struct ControllerProbe
{
    using Controller = Wizard::WebWizardController;

    /** The collaborators of the controller's parts (controller_probe.cpp): the only way in to
        them, so that no test includes the controller's own header of its parts. */
    static Wizard::StoredArrivalsHydration& arrivalsPart (const Controller& controller);
    // These accessors are plain functions with their bodies in the source file. As templates they
    // would be instantiated in the test's own source, which would then need the full type of the
    // controller's parts.
    static Wizard::MeasurementBundles& bundlesPart (const Controller& controller);
    static Wizard::CaptureDeletion& captureDeletionPart (const Controller& controller);
    static Wizard::CaptureUpkeep& captureUpkeepPart (const Controller& controller);
    static Wizard::ClockGateRun& clockGatePart (const Controller& controller);
    static Wizard::DesktopHostGate& desktopHostGatePart (const Controller& controller);
    static Wizard::DeviceStateTelemetry& deviceTelemetryPart (const Controller& controller);
    static Wizard::GeoRowRemeasureShadow& geoRemeasureShadowPart (const Controller& controller);
    static Wizard::GeoRowFinish& geoRowFinishPart (const Controller& controller);
    static Wizard::GeoRowRollback& geoRowRollbackPart (const Controller& controller);
    static Wizard::GeoRowTakeCommit& geoRowTakeCommitPart (const Controller& controller);
    static Wizard::ImportedPositionsRebuild& importedPositionsPart (const Controller& controller);
    static Wizard::JobSubmission& jobPart (const Controller& controller);
    static Wizard::JobMonitor& jobMonitorPart (const Controller& controller);
    static Wizard::MeasurementLibrary& libraryPart (const Controller& controller);
    static Wizard::LiveLocalization& liveLocatePart (const Controller& controller);
    static Wizard::LoopbackEngineSetup& loopbackEnginePart (const Controller& controller);
    static Wizard::DeviceLossReports& lossReportsPart (const Controller& controller);
    static Wizard::LostDeviceReopen& lostDeviceReopenPart (const Controller& controller);
    static Wizard::MicCalibrationFiles& micCalFilesPart (const Controller& controller);
    static Wizard::MicrophoneInput& microphoneInputPart (const Controller& controller);
    static Wizard::PageNavigator& navigatorPart (const Controller& controller);
    static Wizard::PositionCompletion& positionCompletionPart (const Controller& controller);
    static Wizard::RatePanel& ratePanelPart (const Controller& controller);
    static Wizard::ResumeAdoption& resumeAdoptionPart (const Controller& controller);
    static Wizard::ResumeFlow& resumeFlowPart (const Controller& controller);
    static Wizard::SensitivityTest& sensitivityTestPart (const Controller& controller);
    static Wizard::SessionFiles& sessionFilesPart (const Controller& controller);
    static Wizard::SessionRateInfo& sessionRatePart (const Controller& controller);
    static Wizard::SessionUpload& sessionUploadPart (const Controller& controller);
    static Wizard::WizardSignIn& signInPart (const Controller& controller);
    static Wizard::SpeakerRemoval& speakerRemovalPart (const Controller& controller);
    static Wizard::StartOffsetMeasurement& startOffsetMeasurementPart (const Controller& controller);
    static Wizard::StreamWatch& streamWatchPart (const Controller& controller);
    static Wizard::ListeningTakeCommit& takeCommitPart (const Controller& controller);
    static Wizard::TimingReferences& timingReferencesPart (const Controller& controller);

    // C is deduced from the argument, so the default is never what decides it. What the template
    // gains is delay: c has a dependent type, so the names after it are looked up when a test uses
    // the helper, not when this header is read. Made into a plain function, a helper that goes
    // through a merely declared part would stop every includer from compiling.
    template <typename C = Controller> static const auto& capture (const C& c) { return c.capture; }
    // capture() gives a read-only view of the controller's own member; this one gives the
    // changeable state held by listeningCapture. Several pairs below follow the same pattern, with
    // State in the name of the writable one.
    template <typename C = Controller> static auto& captureState (C& c) { return c.listeningCapture->state(); }
    // The nearfield row in flight: the caller includes wizard/geometry_rows/geo_row_capture.h.
    template <typename C = Controller> static auto& geoCapture (C& c) { return c.geoRowCapture->state(); }
    // The return type is auto& and not auto: with plain auto the test would get a copy, and its
    // assignments would never reach the controller.
    template <typename C = Controller> static auto& wizardState (C& c) { return c.wizardState; }
    template <typename C = Controller> static const auto& device (const C& c) { return c.device; }
    // Tests write device facts through here, since device() returns a const reference even for a
    // changeable controller.
    template <typename C = Controller> static auto& deviceState (C& c) { return c.sessionDevices->state(); }
    // The resume or fork in force: the caller includes wizard/resume/resume_flow.h.
    template <typename C = Controller> static const auto& resume (const C& c) { return resumeFlowPart (c).resume; }
    // The same object as resume() above without the const, so a value assigned here is what
    // resume() reads next.
    template <typename C = Controller> static auto& resumeState (C& c) { return resumeFlowPart (c).resume; }
    template <typename C = Controller> static const auto& timing (const C& c) { return c.timing; }
    template <typename C = Controller> static auto& timingState (C& c) { return c.sessionTiming->state(); }
    // The clock gate's run: the caller includes wizard/clock/clock_gate_run.h.
    template <typename C = Controller> static const auto& clockGate (const C& c) { return clockGatePart (c).state(); }
    // Reaches the same state() as clockGate(). The const there comes from the return type alone,
    // because clockGatePart hands out a changeable part in either case.
    template <typename C = Controller> static auto& clockGateState (C& c) { return clockGatePart (c).state(); }
    // The nearfield rows: the caller includes wizard/geometry_rows/geometry_rows.h.
    template <typename C = Controller> static auto& geometry (C& c) { return c.geometry->state; }
    // The spectrum state of the microphone input. It is neither the job's monitoring, which is
    // jobMonitoring() below, nor the analyzer object that spectrum() returns.
    template <typename C = Controller> static auto& monitoring (C& c) { return microphoneInputPart (c).spectrum(); }
    // The job the page follows: the caller includes wizard/calibration_jobs/job_submission.h.
    template <typename C = Controller> static auto& jobMonitoring (C& c) { return jobPart (c).monitoring(); }
    // The upload offer and the streaming upload: the caller includes wizard/upload/measurement_uploads.h.
    template <typename C = Controller> static auto& uploadOffer (C& c) { return c.measurementUploads->offer(); }
    template <typename C = Controller> static auto& streamingUpload (C& c) { return c.measurementUploads->streaming(); }
    // The calibration job's submission state: the caller includes wizard/calibration_jobs/job_submission.h.
    template <typename C = Controller> static auto& job (C& c) { return jobPart (c).state; }
    // The session's upload: the caller includes wizard/upload/session_upload.h.
    template <typename C = Controller> static auto& metadataInputs (C& c) { return sessionUploadPart (c).inputs(); }
    template <typename C = Controller> static juce::var buildUploadMetadata (const C& c) { return sessionUploadPart (c).buildUploadMetadata(); }
    template <typename C = Controller> static auto& selection (C& c) { return c.deviceSelection->state(); }
    // The device rates last read: the caller includes wizard/device_selection/session_rate_info.h.
    template <typename C = Controller> static auto& rateSnapshot (C& c) { return sessionRatePart (c).snapshot(); }
    template <typename C = Controller> static auto& pairReopenChain (C& c) { return c.deviceRecovery->pairReopenChain(); }
    template <typename C = Controller> static auto& recovery (C& c) { return c.deviceRecovery->state(); }
    template <typename C = Controller> static auto& speakerRemoval (C& c) { return speakerRemovalPart (c).state(); }
    // The follow-up has two separate entries: this one schedules it, fireHealFollowUp runs the
    // step itself. A test can drive the second alone and pick the generation it is fired with.
    template <typename C = Controller> static void scheduleHealFollowUp (C& c, const juce::var& payload) { lossReportsPart (c).scheduleHealFollowUp (payload); }
    template <typename C = Controller> static void fireHealFollowUp (C& c, unsigned generation) { lossReportsPart (c).fireHealFollowUp (generation); }
    template <typename C = Controller> static void handleDeadStreamClosing (C& c) { lossReportsPart (c).handleDeadStreamClosing(); }
    // This and the two input silence helpers below call the controller itself, while the heal and
    // dead-stream steps above belong to DeviceLossReports. The generation is passed on as given;
    // the probe does not compare it with a current one.
    template <typename C = Controller> static void recoverFromDeviceLoss (C& c, int generation) { c.recoverFromDeviceLoss (generation); }
    template <typename C = Controller> static void armInputSilenceWatch (C& c) { c.armInputSilenceWatch(); }
    template <typename C = Controller> static void handleInputSilenceVerdict (C& c, int generation,
                                           const Wizard::WizardAudioDeviceManager::InputSilentFacts& facts)
    {
        // The facts are a struct the test fills in, so the verdict can be driven with readings
        // that no device delivered.
        c.handleInputSilenceVerdict (generation, facts);
    }
    template <typename C = Controller> static juce::var buildDeviceInventory (C& c) { return deviceTelemetryPart (c).deviceInventory(); }
    template <typename C = Controller> static double lastRecoveryReopenReportMs (const C& c) { return lossReportsPart (c).lastRecoveryReopenReportMs(); }
    // The reports' own statics: the caller includes device_state_telemetry.h or device_loss_reports.h.
    template <typename Telemetry = Wizard::DeviceStateTelemetry> static double telemetryNowMs() { return Telemetry::nowMs(); }
    // With no controller argument to delay the lookup, the class itself is the template parameter,
    // and its static is looked up at the call. Flags takes whatever flags the test passes and
    // forwards them by value, so their number and order are laid down by DeviceLossReports alone;
    // three flags in are three flags out.
    template <typename Reports = Wizard::DeviceLossReports, typename... Flags>
    static juce::String deviceLossReasonText (Flags... flags) { return Reports::deviceLossReasonText (flags...); }
    // cap is handed on unchecked, so a test with zero or a negative number meets the function's
    // own handling of it.
    template <typename Reports = Wizard::DeviceLossReports>
    static juce::var listedNamesForReport (const juce::StringArray& names, int cap) { return Reports::listedNamesForReport (names, cap); }
    template <typename C = Controller> static void sendDeviceStateTelemetry (C& c, const juce::String& event, const juce::String& phase,
                                          const juce::String& detail)
    {
        // The empty braces and false fill send's last two parameters. A test that wants other
        // values there has to call send on deviceTelemetryPart itself.
        deviceTelemetryPart (c).send (event, phase, detail, {}, false);
    }
    // state is a data member in this part but a state() call in others, such as the clock gate. A
    // helper copied from one part to another with the wrong form fails to compile only once a test
    // uses it.
    template <typename C = Controller> static auto& streamWatch (C& c) { return streamWatchPart (c).state; }
    // The old epoch comes first, then the new one: a stream going from 4 to 5 is
    // handleStreamRestart (c, 4, 5). Both are ints, so exchanged numbers still compile.
    template <typename C = Controller> static void handleStreamRestart (C& c, int previousEpoch, int epoch) { streamWatchPart (c).handleStreamRestart (previousEpoch, epoch); }
    // The test decides when the check runs: one call, one check, with no waiting for a timer to
    // reach it.
    template <typename C = Controller> static void geoTestSweepWatchdog (C& c) { streamWatchPart (c).testSweepWatchdog(); }
    template <typename C = Controller> static bool sleptDuringStream (const C& c) { return streamWatchPart (c).sleptDuringStream(); }
    template <typename C = Controller> static void armOsEventWatch (C& c) { streamWatchPart (c).armOsEventWatch(); }
    template <typename C = Controller> static void finishGeoTestSweep (C& c, const juce::String& reason, bool stopped, bool notifyPage)
    {
        // stopped and notifyPage are neighbouring bools with nothing to tell them apart at the
        // call. Passing true, false means stopped without notifying the page; false, true means
        // the reverse.
        streamWatchPart (c).finishTestSweep (reason, stopped, notifyPage);
    }
    // This one can be a plain function: the controller's class is complete through its own header,
    // and the name is a static of that class.
    static juce::String diagRecordBaseName (const Wizard::DiagRecord& record) { return Controller::diagRecordBaseName (record); }
    template <typename C = Controller> static const auto& awakeTickGap (const C& c) { return c.deviceRecovery->awakeTickGap(); }
    template <typename C = Controller> static const auto& continuousTickGap (const C& c) { return c.deviceRecovery->continuousTickGap(); }
    // Goes to the same place as awakeTickGap() but leaves the result writable. The awake and the
    // continuous gap are reached by separate calls, so a test that needs both prepared sets them
    // one by one.
    template <typename C = Controller> static auto& awakeTickGapState (C& c) { return c.deviceRecovery->awakeTickGap(); }
    template <typename C = Controller> static auto& continuousTickGapState (C& c) { return c.deviceRecovery->continuousTickGap(); }
    // Despite the name nothing is added to a report here: the diagnosis comes back as a value, and
    // the test inspects it directly. addPowerEventsDiag below works the same way.
    template <typename C = Controller> static juce::var addTimerGapDiag (const C& c) { return lossReportsPart (c).timerGapDiag(); }
    template <typename C = Controller> static juce::var addPowerEventsDiag (const C& c) { return lossReportsPart (c).powerEventsDiag(); }
    template <typename C = Controller> static int streamEpoch (const C& c) { return streamWatchPart (c).streamEpoch(); }
    // The session files: the caller includes wizard/session_files/session_files.h.
    template <typename C = Controller> static const juce::String& sessionId (const C& c) { return sessionFilesPart (c).state().sessionId; }
    // Looks at the pointer without following it, so it also answers for a controller that has no
    // manager.
    template <typename C = Controller> static bool hasMeasurementManager (const C& c) { return c.measurementManager != nullptr; }
    // Null when the controller has no manager. Ownership stays with the controller: a test must
    // not delete the object, nor keep the pointer past a step that drops or replaces it. The same
    // holds for the other helpers that return get(), such as testTone, localization, loopback and
    // spectrum.
    template <typename C = Controller> static Wizard::MeasurementManager* measurementManager (C& c) { return c.measurementManager.get(); }
    // OutToIn is nested in LoopbackController, so that class must be complete where this signature
    // is read: the template delays only what depends on C. The map is returned by reference, so
    // copy it to compare states before and after a step.
    template <typename C = Controller> static const Wizard::LoopbackController::OutToIn& pairMap (const C& c) { return c.loopbackPairMap; }
    // The pool itself, since a juce::ThreadPool cannot be copied. Its getNumJobs counts running
    // and queued jobs, which tells a test whether any are left.
    template <typename C = Controller> static juce::ThreadPool& dspJobPool (C& c) { return c.dspJobs.pool(); }
    // A std::atomic cannot be copied either, so this must be a reference. A store through it
    // changes the runner's own counter, not a snapshot.
    template <typename C = Controller> static std::atomic<int>& dspGeneration (C& c) { return c.dspJobs.generationCounter(); }
    template <typename C = Controller> static Wizard::DspJobRunner& dspJobs (C& c) { return c.dspJobs; }
    template <typename C = Controller> static void runDspJob (C& c, Wizard::DspJobRunner::Job job, std::function<void()> completion, bool announce)
    {
        // Both callables are moved on, so what they hold travels with them. Anything they capture
        // by reference must stay alive until the job and its completion have run, which may be
        // after this call has returned.
        c.runDspJob (std::move (job), std::move (completion), announce);
    }
    // Sends through pushSweepProcessing; pushSweepAborted further down uses
    // pushSweepProcessingWithReason instead. The two take the same arguments, so pick by the
    // called method.
    template <typename C = Controller> static void pushSweepProcessing (C& c, const juce::String& reason) { c.pushSweepProcessing (reason); }
    template <typename C = Controller> static void startListeningChannelCapture (C& c) { c.listeningCapture->startChannel(); }
    template <typename C = Controller> static void freeCaptureScratchWhenIdle (C& c) { captureUpkeepPart (c).freeCaptureScratchWhenIdle(); }
    template <typename C = Controller> static void discardPendingTakes (C& c) { captureUpkeepPart (c).discardPendingTakes(); }
    // The diagnostic captures' state: the caller includes wizard/capture_processing/diagnostic_captures.h.
    template <typename C = Controller> static auto& diagnostics (C& c) { return c.diagnostics->state; }
    template <typename C = Controller> static void finishPositionRecording (C& c) { positionCompletionPart (c).finishPositionRecording(); }
    // The channel is not range-checked here, so it must be one that listeningCapture accepts. The
    // result is a reference to the live channel state, and writes to it stay in force for later
    // steps.
    template <typename C = Controller> static Wizard::ChannelCaptureState& channelState (C& c, int channel) { return c.listeningCapture->channelState (channel); }
    // The listening channels' commit and the position's completion: the caller includes
    // wizard/listening/listening_take_commit.h or wizard/listening/position_completion.h.
    template <typename C = Controller> static void commitMultiTakeChannel (C& c, int channel) { takeCommitPart (c).commitMultiTakeChannel (channel); }
    template <typename C = Controller> static void saveCurrentChannelRecordingAsync (C& c, int channel, std::function<void()> done)
    {
        // The save is asynchronous, so a test checks its outcome from done and not on the line
        // after the call. done is moved on, and what it captures by reference must live that long.
        takeCommitPart (c).saveCurrentChannelRecordingAsync (channel, std::move (done));
    }
    template <typename C = Controller> static void handleStreamingCreateResult (C& c, int generation, const juce::String& error, const juce::String& id)
    {
        // error stands before id, and both are strings. A call with the two exchanged still
        // compiles and would hand the id over as an error text.
        positionCompletionPart (c).handleStreamingCreateResult (generation, error, id);
    }
    // The sign-in's delayed opening: the caller includes wizard/sign_in/wizard_sign_in.h.
    template <typename C = Controller> static Wizard::SafeTimer& safeTimer (C& c) { return signInPart (c).browserOpenTimer; }
    // The bundles' state: the caller includes wizard/bundles/measurement_bundles.h.
    template <typename C = Controller> static std::shared_ptr<std::atomic<bool>> bundleWorkCancelled (C& c) { return bundlesPart (c).cancelled; }

    // The whole state from which sessionId() reads one field. To give the controller another
    // session id a test assigns it through here, as sessionId() returns it const.
    template <typename C = Controller> static auto& sessionFiles (C& c) { return sessionFilesPart (c).state(); }
    template <typename C = Controller> static Wizard::TestToneGenerator* testTone (C& c) { return c.testToneGenerator.get(); }
    template <typename C = Controller> static Wizard::MetadataAutosaver* metadataAutosaver (C& c) { return c.metadataAutosaver.get(); }
    template <typename C = Controller> static void syncMetadataAutosaver (C& c) { c.syncMetadataAutosaver(); }
    // The sensitivity test: the caller includes wizard/capture_flow/sensitivity_test.h.
    template <typename C = Controller> static void advanceSensitivityTest (C& c) { sensitivityTestPart (c).advance(); }
    // Goes to the same SensitivityTest that advanceSensitivityTest moves on, so a test can prepare
    // the state here, advance, and read the result here again.
    template <typename C = Controller> static auto& sensitivity (C& c) { return sensitivityTestPart (c).state(); }
    template <typename C = Controller> static auto& bundleIngest (C& c) { return bundlesPart (c).ingest; }
    // busy and ingest are two members of the same part. Writing one through its helper leaves the
    // other as it was, so a test that stages a running ingest has to look after both.
    template <typename C = Controller> static auto& bundleIngestBusy (C& c) { return bundlesPart (c).busy; }

    // Upload start, submission and job monitoring: the caller includes wizard/upload/session_upload.h
    // for the first three, wizard/calibration_jobs/job_monitor.h for the rest.
    template <typename C = Controller> static void submitAndConnectWebSocket (C& c) { sessionUploadPart (c).submitAndConnectWebSocket(); }
    template <typename C = Controller> static void pushUploadProgress (C& c) { sessionUploadPart (c).pushUploadProgress(); }
    template <typename C = Controller> static void finalizeResumeIfNeeded (C& c) { sessionUploadPart (c).finalizeResumeIfNeeded(); }
    // The job's monitoring: the caller includes wizard/calibration_jobs/job_monitor.h.
    template <typename C = Controller>
    static void pushJobUpdate (C& c, const juce::String& error, bool authRequired) { jobMonitorPart (c).pushJobUpdate (error, authRequired); }
    template <typename C = Controller>
    static void pushJobWebSocketParams (C& c, const juce::String& jobId, const juce::String& token)
    {
        // The job id goes first and the token second. Both are strings, so the compiler does not
        // notice an exchange.
        jobMonitorPart (c).pushJobWebSocketParams (jobId, token);
    }
    template <typename C = Controller>
    static void cancelJobAnsweredAfterCancel (C& c, Wizard::UploadManager& uploads, const juce::String& jobId,
                                              const juce::String& measurementId, const juce::String& what)
    {
        // uploads comes from the test and not from the controller, so the cancel can go through a
        // manager the test has set up. The strings after it keep a fixed order: job id,
        // measurement id, then what.
        jobMonitorPart (c).cancelJobAnsweredAfterCancel (uploads, jobId, measurementId, what);
    }
    template <typename C = Controller> static void clearOfflineCaptureRows (C& c) { c.clearOfflineCaptureRows(); }
    template <typename C = Controller> static juce::File sessionSubfolder (C& c, const juce::String& name) { return sessionFilesPart (c).getSessionSubfolder (name); }
    template <typename C = Controller> static void writeGeoManifest (C& c) { sessionFilesPart (c).writeGeoManifest(); }
    // The envelopes and the arrivals have separate writers, each with its own force flag, so
    // writing both sidecars takes two calls.
    template <typename C = Controller> static void writeEnvelopesSidecar (C& c, bool force) { sessionFilesPart (c).writeEnvelopesSidecar (force); }
    template <typename C = Controller> static void writeArrivalsSidecar (C& c, bool force) { sessionFilesPart (c).writeArrivalsSidecar (force); }
    // Reading the envelopes back belongs to the session files, like writing them. The arrivals are
    // split: SessionFiles writes their sidecar, but hydrateArrivalsSidecar goes to
    // StoredArrivalsHydration.
    template <typename C = Controller> static bool hydrateEnvelopeSidecar (C& c, const juce::String& id) { return sessionFilesPart (c).hydrateEnvelopeSidecar (id); }
    template <typename C = Controller> static void queueSessionFileUpload (C& c, const juce::File& file, const juce::String& positionId,
                                        const juce::String& channelName, const juce::String& serverBasename)
    {
        // After the file come three strings in fixed order: position id, channel name, and the
        // basename for the server. With a position "p1" and a channel "L" the call is file, "p1",
        // "L", basename.
        sessionFilesPart (c).queueSessionFileUpload (file, positionId, channelName, serverBasename);
    }

    // Resume and fork.
    template <typename C = Controller> static auto& resumeFlow (C& c) { return resumeFlowPart (c).state; }
    template <typename C = Controller> static void clearSessionSampleRate (C& c, const char* reason, bool keep) { c.clearSessionSampleRate (reason, keep); }
    template <typename C = Controller> static void dropPreviousMeasurementCaptures (C& c) { c.dropPreviousMeasurementCaptures(); }
    // The flush is asked of the speaker removal part, although the sidecar writers above belong to
    // the session files.
    template <typename C = Controller> static void flushPendingSidecars (C& c) { speakerRemovalPart (c).flushPendingSidecars(); }
    // The page navigation's state: the caller includes wizard/shell/page_navigator.h.
    template <typename C = Controller> static auto& navigatorState (C& c) { return navigatorPart (c).state; }
    // The sign-in: the caller includes wizard/sign_in/wizard_sign_in.h.
    template <typename C = Controller> static auto& signIn (C& c) { return signInPart (c); }
    // The arrivals layout's hydration: the caller includes wizard/resume/stored_arrivals_hydration.h.
    template <typename C = Controller> static auto& arrivalsHydration (C& c) { return arrivalsPart (c).state; }
    // The rebuild's answer: the caller includes wizard/resume/imported_positions_rebuild.h for its ManifestResult.
    template <typename C = Controller, typename Result> static void applyImportedPositionsManifest (C& c, const Result& result)
    {
        // Result is a template parameter because the real type is nested in
        // ImportedPositionsRebuild, and a nested name cannot be written while that class is only
        // declared. The test's include supplies it.
        importedPositionsPart (c).applyManifest (result);
    }
    using StoredMeasurementReadCallback = std::function<void (Controller&, const Wizard::StoredMeasurementRead&)>;
    // The part calls back with a SpeakerRemoval, while the test's callback wants the controller;
    // the lambda drops the first and puts c in its place. The returned bool is what the launch
    // answered. What was read arrives separately, through the callback.
    template <typename C = Controller> static bool launchStoredMeasurementRead (C& c, const juce::String& id, const juce::String& token,
                                             StoredMeasurementReadCallback callback)
    {
        // The read answers only while the removal lives, and the controller owns it.
        return speakerRemovalPart (c).launchStoredMeasurementRead (
            id, token, [&c, callback = std::move (callback)] (Wizard::SpeakerRemoval&, const Wizard::StoredMeasurementRead& read) {
                callback (c, read);
            });
    }
    // Only the address is stored, so the test's clock must outlive its use by the hydration, or be
    // replaced by another before it is destroyed.
    template <typename C = Controller> static void setHydrationClock (C& c, Wizard::HydrationClock& clock) { arrivalsPart (c).clock = &clock; }
    template <typename C = Controller> static void playbackPosition (C& c, int position, int channel) { c.playbackPosition (position, channel); }
    // channel comes before compact here, in handleRemoveSpeakerAnswer and in
    // pushSpeakerRemovalResult alike. All are plain ints, so keep the order in mind: an exchange
    // compiles.
    template <typename C = Controller> static bool pruneSpeakerFromSession (C& c, int channel, int compact) { return speakerRemovalPart (c).pruneSpeakerFromSession (channel, compact); }
    template <typename C = Controller> static void handleRemoveSpeakerAnswer (C& c, const Wizard::NetworkHelper::Response& response, const juce::String& id,
                                           int channel, int compact, int countBefore)
    {
        // The response is one the test has built, so the handling of any answer, failures
        // included, can be run without the probe sending a request. countBefore is likewise the
        // test's own figure and is not read from the session.
        speakerRemovalPart (c).handleRemoveSpeakerAnswer (response, id, channel, compact, countBefore);
    }
    template <typename C = Controller> static void pushSpeakerRemovalResult (C& c, bool ok, int channel, int compact, int count)
    {
        // Only the first four arguments vary. A call with true, 2, 1, 5 reaches the part as those
        // four values followed by the fixed false, {}, {}, {}, false, false, true, {}. Tests of
        // the other fields need speakerRemovalPart directly.
        speakerRemovalPart (c).pushSpeakerRemovalResult (ok, channel, compact, count, false, {}, {}, {}, false, false, true, {});
    }
    template <typename C = Controller> static bool hydrateArrivalsSidecar (C& c, const juce::String& id, bool reopenPoll)
    {
        return arrivalsPart (c).hydrate (id, reopenPoll);
    }
    /** Hands the hydration a result of the given generation, as a finished worker would. */
    template <typename C = Controller> static void applyArrivalsResult (C& c, int generation, const juce::var& layout)
    {
        // arrivalsPart returns a reference, and a reference type has no nested names, so the
        // reference is stripped before asking for Result. typename is needed because the name
        // depends on C.
        typename std::remove_reference_t<decltype (arrivalsPart (c))>::Result result;
        // Together with status 200 this makes the result a successful answer. The caller cannot
        // change either, so a failed read has to be built and handed to applyResult by the test
        // itself.
        result.outcome.ok = true;
        result.outcome.status = 200;
        result.outcome.layout = layout;
        // The number is the test's choice and is not taken from the hydration, so a result can be
        // handed in under the current generation or under a different one.
        result.generation = generation;
        // Fixed to true, whereas hydrateArrivalsSidecar lets its caller choose.
        result.reopenPoll = true;
        arrivalsPart (c).applyResult (result);
    }
    template <typename C = Controller> static void loadSpeakerMapFromMeta (C& c, const juce::var& meta, const juce::String& context, bool loadGroups,
                                        const juce::Array<int>* fallback)
    {
        // fallback is a plain pointer to the test's own array, passed on without a look at it. The
        // array must stay alive for the call.
        c.loadSpeakerMapFromMeta (meta, context, loadGroups, fallback);
    }

    template <typename C = Controller> static void stopTimerIfIdle (C& c) { c.stopTimerIfIdle(); }
    // Live localization: the caller includes wizard/localization/live_localization.h.
    template <typename C = Controller> static void resetLiveLocateState (C& c) { liveLocatePart (c).reset(); }
    // resetLiveLocateState, this call and liveLocateRun all reach the same LiveLocalization, so a
    // test can reset it, start it and then read the run.
    template <typename C = Controller> static void startLocalization (C& c, const juce::var& request) { liveLocatePart (c).start (request); }
    template <typename C = Controller> static auto& liveLocateRun (C& c) { return liveLocatePart (c).run(); }
    // The LocalizationController held by the controller itself, which is a different object from
    // the LiveLocalization part that startLocalization asks. It can be null.
    template <typename C = Controller> static Wizard::LocalizationController* localization (C& c) { return c.localizationController.get(); }
    template <typename C = Controller> static void stopLocalizationForDeviceReopen (C& c) { c.stopLocalizationForDeviceReopen(); }
    template <typename C = Controller> static void refreshClockGateVerdict (C& c) { clockGatePart (c).refreshVerdict(); }
    // The abort's record is kept by geometry, while abortSweep below acts through GeoRowRollback.
    // Writing to the record here does not call the rollback.
    template <typename C = Controller> static auto& sweepAbort (C& c) { return c.geometry->sweepAbort(); }
    // The sweep abort: the caller includes wizard/geometry_rows/geo_row_rollback.h.
    template <typename C = Controller> static void abortSweep (C& c, const char* reason) { geoRowRollbackPart (c).abortSweep (reason); }
    template <typename C = Controller> static void rollBackGeoRow (C& c) { geoRowRollbackPart (c).rollBackRow(); }
    // Calls the controller's push with a reason and nothing else. A test that wants the abort
    // itself uses abortSweep, which goes to the rollback part.
    template <typename C = Controller> static void pushSweepAborted (C& c, const juce::String& reason) { c.pushSweepProcessingWithReason (reason); }
    template <typename C = Controller> static bool disarmLoopbackTimingRefOnCollision (C& c)
    {
        // Returns the answer of loopbackReferenceUsable unchanged, so read the bool by that name:
        // true stands for a usable reference, not for a collision that was found.
        return liveLocatePart (c).loopbackReferenceUsable();
    }
    template <typename C = Controller> static int effectiveSessionRate (const C& c) { return c.effectiveSessionRate(); }
    // Runs the navigator's pageChanged with all its effects. setCurrentPage below only writes the
    // page number and calls nothing, which suits a test that merely needs to be on a page.
    template <typename C = Controller> static void handlePageChanged (C& c, int page) { navigatorPart (c).pageChanged (page); }
    // The caller includes wizard/shell/page_navigator.h.
    template <typename C = Controller> static void setCurrentPage (C& c, int page) { navigatorPart (c).state.page = page; }
    template <typename C = Controller> static Wizard::LoopbackController* loopback (C& c) { return c.loopbackController.get(); }
    // finalAttempt is stated by the test and not counted from earlier tries, so the last attempt
    // can be run without going through the ones before it.
    template <typename C = Controller> static void runLoopbackStopRecovery (C& c, bool finalAttempt) { loopbackEnginePart (c).runStopRecovery (finalAttempt); }
    // The answer has three parts: the returned bool, and value and mode written through
    // references. Check the bool before relying on the other two, and give value a known start,
    // since a double has none of its own.
    template <typename C = Controller> static bool readTimingReference (const C& c, double& value, juce::String& mode) { return c.sessionTiming->readTimingReference (value, mode); }
    template <typename C = Controller> static bool canMeasureStartOffset (const C& c, bool* offerable) { return timingReferencesPart (c).canMeasureStartOffset (offerable); }
    template <typename C = Controller> static juce::var leftTimingRefState (const C& c)
    {
        // A fresh juce::var is void. It goes in by reference and comes back filled, so a result
        // that is still void shows that the builder wrote nothing.
        juce::var out;
        timingReferencesPart (c).buildLeftTimingRefState (out);
        return out;
    }
    template <typename C = Controller> static int findLeftOutputChannel (const C& c) { return timingReferencesPart (c).findLeftOutputChannel(); }
    template <typename C = Controller> static juce::String outputChannelLabel (const C& c, int channel)
    {
        return timingReferencesPart (c).outputChannelLabel (channel);
    }
    /** The reacquire's target rate for these facts. */
    template <typename C = Controller> static double reacquireTargetRate (const C& c, bool standardRateRequest, double requestedRateHz,
                                       double pairOpenRateHz)
    {
        // The facts are put together from the arguments, so the rule can be asked without a
        // device. A standard-rate request for 48000 Hz with the pair open at 44100 Hz goes in as
        // true, 48000 and 44100. Other fields, if ReacquireFacts has them, stay as its
        // construction leaves them.
        typename std::remove_reference_t<decltype (ratePanelPart (c))>::ReacquireFacts facts;
        facts.standardRateRequest = standardRateRequest;
        facts.requestedRateHz = requestedRateHz;
        facts.pairOpenRateHz = pairOpenRateHz;
        return ratePanelPart (c).reacquireTargetRate (facts);
    }
    template <typename C = Controller> static void postPairReentry (C& c, Controller::ClockGateContext context, double rateHz, double secondRateHz)
    {
        // rateHz goes first and secondRateHz second; both are doubles, so an exchange is not
        // caught by the compiler.
        c.postPairReentry (context, rateHz, secondRateHz);
    }
    // Starts the gate's run for the given context. stopClockGateWindow works on the same part, and
    // clockGate() shows the state in between.
    template <typename C = Controller> static void runClockGate (C& c, Controller::ClockGateContext context) { clockGatePart (c).start (context); }
    template <typename C = Controller> static void stopClockGateWindow (C& c, const char* reason) { clockGatePart (c).stopWindow (reason); }
    // The caller includes wizard/clock/clock_gate_run.h.
    template <typename C = Controller, typename Request>
    static void recordClockGateVerdict (C& c, const Request& request, const Wizard::ClockGate::Verdict& verdict,
                                        const Wizard::ReportedRateNote& note, int restartsUsed)
    {
        // Request is left open because this header does not name its type; the test's include
        // does. Recording is a separate entry from applyClockGateVerdict, which takes a context in
        // place of the request, note and restart count.
        clockGatePart (c).recordVerdict (request, verdict, note, restartsUsed);
    }
    template <typename C = Controller> static void reportStartOffsetResult (C& c, int kind, const juce::String& message, const juce::String& detail)
    {
        startOffsetMeasurementPart (c).reportResult (kind, message, detail);
    }
    template <typename C = Controller> static auto& startOffset (C& c) { return c.sessionTiming->startOffset(); }
    // Despite the short name this is the start offset's row kept by sessionTiming, not the
    // nearfield rows' state that geometry() returns nor the capture from geoCapture().
    template <typename C = Controller> static auto& geoRow (C& c) { return c.sessionTiming->startOffsetRow(); }
    template <typename C = Controller> static auto& timingReferenceHooks (C& c) { return c.sessionTiming->hooks(); }
    template <typename C = Controller> static void completeStartOffsetCapture (C& c, int kind, const juce::String& message, const juce::String& detail,
                                            int countdown)
    {
        // Enters one method of the measurement, completeCapture, with a countdown on top of the
        // kind, message and detail that reportStartOffsetResult passes to reportResult. kind is a
        // bare int and is not checked here.
        startOffsetMeasurementPart (c).completeCapture (kind, message, detail, countdown);
    }
    template <typename C = Controller> static void noteSweepNoticeDelivered (C& c) { startOffsetMeasurementPart (c).noteSweepNoticeDelivered(); }
    template <typename C = Controller> static juce::String clockGateUserMessage (const C& c, int mode) { return clockGatePart (c).userMessage (mode); }
    // The caller includes wizard/clock/clock_gate_run.h.
    template <typename C = Controller>
    static void applyClockGateVerdict (C& c, const Wizard::ClockGate::Verdict& verdict, Controller::ClockGateContext context)
    {
        // The verdict is filled in by the test, so a pass or a failure can be tried out without
        // measuring a clock.
        clockGatePart (c).applyVerdict (verdict, context);
    }
    template <typename C = Controller> static juce::String checkOpenedChannels (C& c, int inputs, int outputs, const juce::String& inputName,
                                             const juce::String& outputName)
    {
        // The channel numbers and names are the test's claims about what was opened. The probe
        // reads none of them from a device.
        return c.deviceSelection->checkOpenedChannels (inputs, outputs, inputName, outputName);
    }
    template <typename C = Controller> static juce::String describePairOpenFailure (C& c, const juce::String& text, int onSampleRateCheck,
                                                 double* switchRate, bool* fixInPanel)
    {
        // switchRate and fixInPanel are pointers through which further answers can come back
        // beside the text. The probe hands them on without looking at them, so point them at
        // variables with known values.
        return c.describePairOpenFailure (text, onSampleRateCheck, switchRate, fixInPanel);
    }
    template <typename C = Controller> static std::vector<double> commonSampleRates (C& c, bool& noCommonRate, bool& ratesKnown)
    {
        // The list is only part of the answer: noCommonRate and ratesKnown are references that the
        // call can set. Read them after the call, together with the list.
        return c.commonSampleRates (noCommonRate, ratesKnown);
    }
    template <typename C = Controller> static void followSelection (C& c, const juce::String& inputName, const juce::String& outputName,
                                 const juce::String& reason, const juce::String& inputId, const juce::String& outputId)
    {
        // Five strings in a row: both names, then the reason, then both ids, with input before
        // output in each pair. The reason in the middle is easy to misplace.
        c.deviceSelection->followSelection (inputName, outputName, reason, inputId, outputId);
    }
    template <typename C = Controller> static void storeClockVerdict (C& c, bool passed, const Wizard::StreamEpoch& epoch)
    {
        // Only pass and epoch are set; the rest of the verdict keeps its defaults. It goes
        // straight into the device manager with no gate run, and the test picks the stream epoch
        // it is stored for.
        Wizard::ClockGate::Verdict verdict;
        verdict.pass = passed;
        verdict.epoch = epoch;
        c.deviceManager.storeClockVerdict (verdict);
    }
    template <typename C = Controller> static void reportSplitSelection (C& c, const juce::String& inputToken, const juce::String& outputToken,
                                      const juce::String& inputName, const juce::String& outputName)
    {
        // The tokens go before the names. The last three arguments are fixed to {}, false and {},
        // so other values need a call on the device selection itself.
        c.deviceSelection->reportSplitSelection (inputToken, outputToken, inputName, outputName, {}, false, {});
    }
    template <typename C = Controller> static void pushSessionRateState (C& c, bool force) { sessionRatePart (c).pushSessionRateState (force); }
    template <typename C = Controller> static void pushSampleRateInfo (C& c, bool force) { sessionRatePart (c).pushSampleRateInfo (force); }

    // The single-take path, the clock records and the position upload queue. The single-take
    // commit is the listening channels' commit's: the caller includes wizard/listening/listening_take_commit.h.
    template <typename C = Controller> static void processLegacySingleTakeCapture (C& c, int channel) { takeCommitPart (c).processLegacySingleTakeCapture (channel); }
    template <typename C = Controller> static void commitSingleTakeSweep (C& c, int channel, std::shared_ptr<const juce::AudioBuffer<float>> recording,
                                       std::int64_t streamStart, int sweep, std::shared_ptr<const Wizard::SweepNoiseResult> result)
    {
        // recording and result are shared pointers to const data: the commit can hold on to them
        // without copying the samples, and a test that keeps its own pointer can compare them
        // afterwards. The moves pass this function's share along.
        takeCommitPart (c).commitSingleTakeSweep (channel, std::move (recording), streamStart, sweep, std::move (result));
    }
    // The caller includes wizard/upload/session_upload.h.
    template <typename C = Controller> static void queuePositionForStreamingUpload (C& c, Wizard::RecordedPosition& position)
    {
        // The position is passed as a changeable reference, not a copy, so queueing may alter the
        // caller's object, which must be alive for the call.
        sessionUploadPart (c).queuePositionForStreamingUpload (position);
    }
    template <typename C = Controller> static void captureOsInputLevel (C& c) { c.captureOsInputLevel(); }
    // The desktop host's hold and gate, the reopen rules and the lost-device reopen: the caller includes
    // wizard/device_selection/lost_device_reopen.h.
    template <typename C = Controller> static void enterVasqFlow (C& c, int page) { desktopHostGatePart (c).enterFlow (page); }
    /** surface: 0 selection, 1 reacquire, 2 the user's reopen, 3 the automatic reopen. */
    template <typename C = Controller> static void beginVasqGate (C& c, int surface, std::function<void()> proceed,
                               std::function<void (const juce::String&)> refused)
    {
        // The cast does no range check, so keep surface within 0 to 3: a 3 becomes the automatic
        // reopen, but a 4 would match no listed surface. Both callbacks are moved into the gate,
        // so what they capture by reference must live until it has answered.
        desktopHostGatePart (c).begin ((Wizard::VasqGateSurface) surface, std::move (proceed), std::move (refused));
    }
    // The resolution comes back by value and is what reopenRefusalText and acceptReboundOpen take,
    // so a test can change a field between resolving and using it.
    template <typename C = Controller> static Wizard::DeviceReopenRules::Resolution resolveDeviceReopenRules (C& c, bool beforeClose)
    {
        return lostDeviceReopenPart (c).resolveRules (beforeClose);
    }
    template <typename C = Controller> static juce::String reopenRefusalText (const C& c, const Wizard::DeviceReopenRules::Resolution& r, bool compact)
    {
        return lostDeviceReopenPart (c).refusalText (r, compact);
    }
    template <typename C = Controller> static bool acceptReboundOpen (C& c, const Wizard::DeviceReopenRules::Resolution& r, const char* title, bool latch)
    {
        return lostDeviceReopenPart (c).acceptReboundOpen (r, title, latch);
    }
    template <typename C = Controller> static auto& lastReopenRefusalKeys (C& c) { return lostDeviceReopenPart (c).lastRefusalKeys; }
    // The second argument of attempt is fixed to nullptr. lostDeviceReopenPending asks the same
    // part whether a reopen is pending afterwards.
    template <typename C = Controller> static void attemptLostDeviceReopen (C& c, bool userInitiated) { lostDeviceReopenPart (c).attempt (userInitiated, nullptr); }
    template <typename C = Controller> static bool lostDeviceReopenPending (const C& c) { return lostDeviceReopenPart (c).pending(); }
    // The capture flow's own members and the signals it plays and analyses.
    // The microphone page's state: the caller includes wizard/capture_flow/microphone_input.h.
    template <typename C = Controller> static auto& microphone (C& c) { return microphoneInputPart (c).state(); }
    // The resumed submit's parse request: the caller includes wizard/capture_flow/mic_calibration_files.h.
    template <typename C = Controller> static auto& resumeMicCalParse (C& c) { return micCalFilesPart (c).resumeParse(); }
    // Capture deletion and the cue beep: the caller includes wizard/capture_flow/capture_deletion.h.
    template <typename C = Controller> static auto& captureDeletion (C& c) { return captureDeletionPart (c).state; }
    template <typename C = Controller> static Wizard::SpectrumAnalyzer* spectrum (C& c) { return c.spectrumAnalyzer.get(); }
    // The measurement library's state (splAnchorEnabled: the caller includes wizard/upload/measurement_uploads.h).
    template <typename C = Controller> static bool& splAnchorEnabled (C& c) { return c.measurementUploads->splAnchor; }
    // A field of the same state that job() returns whole. As a reference it can be assigned, which
    // lets a test choose the measurement directly.
    template <typename C = Controller> static juce::String& selectedMeasurementId (C& c) { return jobPart (c).state.selectedMeasurementId; }
    // The caller includes wizard/resume/measurement_library.h.
    template <typename C = Controller> static void afterSignIn (C& c) { libraryPart (c).afterSignIn(); }
    // The caller includes wizard/resume/resume_adoption.h.
    template <typename C = Controller> static void adoptMeasurementSession (C& c, const juce::var& record, const juce::String& mode, const juce::String& original)
    {
        // After the record come mode and then original, both strings, so their order is not
        // checked by the compiler.
        resumeAdoptionPart (c).adopt (record, mode, original);
    }
    template <typename C = Controller> static void discardGeoCaptures (C& c) { c.discardGeoCaptures(); }
    // The nearfield row's plays: their level control, saves and the row's end.
    template <typename C = Controller> static auto& geoPlay (C& c) { return c.geometry->play(); }
    // The counter itself and not a copy: a number written here is the one geometry holds from then
    // on.
    template <typename C = Controller> static int& geoShadowGeneration (C& c) { return c.geometry->geoShadowGeneration; }
    // row goes before channel. The shadow part is asked for either value of the flag, so with
    // shadow false the path still comes from its captureFile.
    template <typename C = Controller> static juce::File geoCaptureFile (C& c, int row, int channel, bool shadow) { return geoRemeasureShadowPart (c).captureFile (row, channel, shadow); }
    template <typename C = Controller> static void applyCrossSessionOffset (C& c) { timingReferencesPart (c).applyCrossSessionOffset(); }
    // The buffer goes in as a changeable reference, so its samples can be altered in place. A test
    // that compares before and after has to copy it first.
    template <typename C = Controller> static void advanceOntoCanonicalTimeline (C& c, juce::AudioBuffer<float>& b, const char* kind) { timingReferencesPart (c).advanceCaptureOntoCanonicalTimeline (b, kind); }
    template <typename C = Controller> static void snapshotGeoRowForRemeasure (C& c, int parked) { geoRemeasureShadowPart (c).snapshotRow (parked); }
    // The row's end: the caller includes wizard/geometry_rows/geo_row_finish.h.
    template <typename C = Controller> static void finishGeoPositionRecording (C& c) { geoRowFinishPart (c).finishRow(); }
    // Hands the message straight to handleMeasurementError, so the error path runs without a
    // measurement that fails.
    template <typename C = Controller> static void measurementError (C& c, const juce::String& message) { c.handleMeasurementError (message); }
    // Asynchronous like the listening channel's save: look at the file from done, not right after
    // the call.
    template <typename C = Controller> static void saveGeoRecording (C& c, int channel, std::function<void()> done) { geoRowTakeCommitPart (c).saveRecordingAsync (channel, std::move (done)); }
    template <typename C = Controller> static bool runGeoAutoTrimProbe (C& c, int channel) { return c.geoRowCapture->runAutoTrimProbe (channel); }
    // The multi-take judge: the caller includes wizard/geometry_rows/geo_row_take_commit.h.
    template <typename C = Controller> static void judgeGeoMultiTakeCapture (C& c, int channel, const Wizard::GeoTakeJobOutcome& outcome, bool isSub = false)
    {
        // The third argument is fixed to 4800 and only isSub can be varied, false unless given. A
        // test that depends on another value there calls judgeCapture on the part itself.
        geoRowTakeCommitPart (c).judgeCapture (channel, outcome, 4800, isSub);
    }
    // ping is output only: what it held before the call is not read, and the value returned by
    // stampRowPing replaces it.
    template <typename C = Controller> static void stampGeoRowPing (C& c, double& ping) { ping = geoRowFinishPart (c).stampRowPing(); }
};
} // namespace RezovErizo::Testing
