/*
 * Builds the controller behind the wizard's page and connects it to the device manager, the upload
 * manager, the handshake session and the web view. The constructor first makes the objects that
 * own the session's state, then the parts that work on that state, then the callbacks, the
 * measurement stack, the diagnostics and last the page. Parts share state by reference, so an
 * object has to exist before its state is handed to another. Device events come back through
 * callbacks that forward to the parts. If the web view's child ends, the page is started again, up
 * to a fixed number of starts. The loopback pair map turns output positions into input positions
 * for the timing code.
 */
#include "wizard/shell/controller_parts.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/calibration_jobs/autosave_snapshot.h"
#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/capture_flow/geo_test_sweep_start.h"
#include "wizard/capture_flow/capture_deletion.h"
#include "wizard/capture_flow/capture_guards.h"
#include "wizard/capture_processing/capture_upkeep.h"
#include "wizard/listening/capture_status_dispatch.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/capture_flow/measurement_flow_hold.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/handshake/desktop_host_gate.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/lost_device_reopen.h"
#include "wizard/device_selection/device_state_telemetry.h"
#include "wizard/device_selection/device_user_actions.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/geometry_rows/geo_row_finish.h"
#include "wizard/geometry_rows/geo_row_start.h"
#include "wizard/geometry_rows/geo_row_take_commit.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/calibration_jobs/job_monitor.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/localization/live_localization.h"
#include "wizard/listening/listening_take_commit.h"
#include "wizard/clock/loopback_engine_setup.h"
#include "wizard/bundles/measurement_bundles.h"
#include "wizard/resume/measurement_library.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/capture_flow/mic_calibration_files.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/shell/page_zoom.h"
#include "wizard/capture_flow/sensitivity_test.h"
#include "wizard/capture_flow/speaker_groups_page.h"
#include "wizard/capture_flow/speaker_settings.h"
#include "wizard/shell/page_navigator.h"
#include "wizard/listening/position_completion.h"
#include "wizard/device_selection/rate_panel.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/resume/imported_positions_rebuild.h"
#include "wizard/resume/resume_adoption.h"
#include "wizard/resume/session_adoption.h"
#include "wizard/resume/resume_calibrations.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/resume/resume_recording_download.h"
#include "wizard/resume/resume_recovery_checks.h"
#include "wizard/session_files/session_files.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/upload/session_upload.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/clock/start_offset_measurement.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/stored_arrivals_hydration.h"
#include "wizard/clock/timing_references.h"
#include "wizard/sign_in/wizard_sign_in.h"

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// One switch for the whole process, not one per controller. It is read at each page start, so a
// change leaves a page that is already up alone.
bool webViewAvailable = true;

// Shown in two cases: when no web view can be made at all, and when the page has used up its
// starts.
const char* const webViewMissingText = "WebView is not available.\nInstall the system's WebKitGTK 4.1 package, then try again.";
constexpr float errorLabelFontHeight = 17.0f;
} // namespace

// Constructor and destructor are defined here, below the includes of the part classes, because
// destroying a unique_ptr needs the complete type it points to.
WebWizardController::Parts::Parts() = default;
WebWizardController::Parts::~Parts() = default;

// Passing false forces the error label at the next page start. Passing true only lifts that block:
// the web view's own check of the options still decides.
void WebWizardController::setWebViewAvailableForTesting (bool available)
{
    webViewAvailable = available;
}

// The upload manager, the sweep resources and the logger may be null; the reference arguments have
// to outlive the controller. Members are initialised in the order the class declares them,
// whatever the order of this list, and several are references into objects made just before them:
// timing needs sessionTiming, geoCapture needs geoRowCapture. Moving a declaration can therefore
// bind a reference through a pointer that is not set yet. Hosts made in the list receive a
// controller whose parts do not exist yet.
WebWizardController::WebWizardController (WizardAudioDeviceManager& deviceManagerToUse,
                                          AuthenticationService& authServiceToUse,
                                          WizardState& wizardStateToUse,
                                          UploadManager* uploadManagerToUse,
                                          SweepResourceManager* sweepResourcesToUse,
                                          WizardDebugLogger* loggerToUse,
                                          WizardSessionFactory& sessionPartsToUse)
    : deviceManager (deviceManagerToUse),
      authService (authServiceToUse),
      wizardState (wizardStateToUse),
      uploadManager (uploadManagerToUse),
      sweepResources (sweepResourcesToUse),
      logger (loggerToUse),
      sessionParts (sessionPartsToUse),
      geometry (std::make_unique<GeometryRows>()),
      sessionTiming (std::make_unique<SessionTiming>()),
      timing (sessionTiming->state()),
      geoRowCaptureHost (makeGeoRowCaptureHost()),
      geoRowCapture (std::make_unique<GeoRowCapture> (*geoRowCaptureHost, *geometry, sessionTiming->startOffset())),
      geoCapture (geoRowCapture->state()),
      listeningCaptureHost (Parts::makeListeningCaptureHost (*this)),
      listeningCapture (std::make_unique<ListeningCapture> (*listeningCaptureHost, geoCapture)),
      capture (listeningCapture->state()),
      sessionDevices (std::make_unique<SessionDevices>()),
      device (sessionDevices->state()),
      deviceRecovery (std::make_unique<DeviceRecovery>()),
      recovery (deviceRecovery->state()),
      measurementUploads (std::make_unique<MeasurementUploads>()),
      uploadOffer (measurementUploads->offer()),
      streamingUpload (measurementUploads->streaming()),
      selectionHost (makeSelectionHost()),
      deviceSelection (std::make_unique<DeviceSelection> (*selectionHost, deviceManager, wizardState, sessionDevices->state(), *sessionTiming,
                                                          deviceRecovery->pairReopenChain(), logger)),
      parts (std::make_unique<Parts>())
{
    // The order is part of the contract: each step may rely on the ones before it.
    parts->captureUpkeep = std::make_unique<CaptureUpkeep> (dspJobs, listeningCapture->state(), geoRowCapture->state());
    parts->pageZoom = std::make_unique<PageZoom> (sessionParts, logger);
    // The pattern of the lines below: the host is made first because the part is given a reference
    // to it. The host is the part's way back to the controller, so the part needs no knowledge of
    // the controller class.
    parts->microphoneInputHost = Parts::makeMicrophoneInputHost (*this);
    parts->microphoneInput = std::make_unique<MicrophoneInput> (*parts->microphoneInputHost, wizardState, listeningCapture->state().headroomGain, logger);
    parts->sensitivityTestHost = Parts::makeSensitivityTestHost (*this);
    parts->sensitivityTest = std::make_unique<SensitivityTest> (*parts->sensitivityTestHost, wizardState, *parts->microphoneInput);
    parts->micCalFilesHost = Parts::makeMicCalibrationFilesHost (*this);
    parts->micCalFiles = std::make_unique<MicCalibrationFiles> (*parts->micCalFilesHost);
    parts->speakerSettingsHost = Parts::makeSpeakerSettingsHost (*this);
    parts->speakerSettings = std::make_unique<SpeakerSettings> (*parts->speakerSettingsHost, wizardState, sessionDevices->state(), listeningCapture->state().headroomGain);
    parts->speakerGroupsHost = Parts::makeSpeakerGroupsPageHost (*this);
    parts->speakerGroups = std::make_unique<SpeakerGroupsPage> (*parts->speakerGroupsHost, wizardState);
    parts->filesHost = Parts::makeFilesHost (*this);
    // Made early because the re-measure shadow, the rollback, the take commit, the row finish and
    // later parts receive this object or its state.
    parts->sessionFiles = std::make_unique<SessionFiles> (*parts->filesHost, authService, uploadManager, logger);
    // The job and the resume flow need no host. They are made ahead of the library, the uploads
    // and the resume parts, which are all given references to them.
    parts->job = std::make_unique<JobSubmission>();
    parts->resumeFlow = std::make_unique<ResumeFlow>();
    parts->telemetryHost = Parts::makeTelemetryHost (*this);
    // Has to precede the loss reports, which are built on it.
    parts->deviceTelemetry = std::make_unique<DeviceStateTelemetry> (*parts->telemetryHost, deviceManager, wizardState, *sessionDevices);
    parts->lossReportsHost = Parts::makeLossReportsHost (*this);
    parts->lossReports = std::make_unique<DeviceLossReports> (*parts->lossReportsHost, deviceManager, wizardState, *sessionDevices,
                                                       *deviceRecovery, *parts->deviceTelemetry);
    parts->userActionsHost = Parts::makeUserActionsHost (*this);
    parts->userActions = std::make_unique<DeviceUserActions> (*parts->userActionsHost, deviceManager, wizardState, *sessionDevices,
                                                       *deviceRecovery, logger);
    parts->clockGateHost = Parts::makeClockGateHost (*this);
    // The stream watch, the rate panel and the session rate are given this object's state, so it
    // comes before all three.
    parts->clockGate = std::make_unique<ClockGateRun> (*parts->clockGateHost, deviceManager, deviceRecovery->pairReopenChain(), sessionDevices->state());
    parts->streamWatchHost = Parts::makeStreamWatchHost (*this);
    parts->streamWatch = std::make_unique<StreamWatch> (*parts->streamWatchHost, deviceManager, wizardState, *geometry, parts->clockGate->state(),
                                                 *deviceRecovery);
    parts->geoTestSweepHost = Parts::makeGeoTestSweepHost (*this);
    parts->geoTestSweep = std::make_unique<GeoTestSweepStart> (*parts->geoTestSweepHost, *geometry);
    parts->remeasureShadowHost = Parts::makeRemeasureShadowHost (*this);
    parts->geoRemeasureShadow = std::make_unique<GeoRowRemeasureShadow> (*parts->remeasureShadowHost, *geometry, sessionTiming->state(), parts->sessionFiles->state());
    parts->geoRowRollbackHost = Parts::makeGeoRowRollbackHost (*this);
    parts->geoRowRollback = std::make_unique<GeoRowRollback> (*parts->geoRowRollbackHost, *geometry, geoRowCapture->state(), listeningCapture->state(), *parts->sessionFiles, *sessionTiming);
    parts->geoRowTakeCommitHost = Parts::makeGeoRowTakeCommitHost (*this);
    parts->geoRowTakeCommit = std::make_unique<GeoRowTakeCommit> (*parts->geoRowTakeCommitHost, *geometry, *geoRowCapture, *parts->sessionFiles, *sessionTiming);
    parts->captureStatusHost = Parts::makeCaptureStatusHost (*this);
    parts->captureStatus = std::make_unique<CaptureStatusDispatch> (*parts->captureStatusHost, *listeningCapture, geoRowCapture->state());
    parts->captureGuardsHost = Parts::makeCaptureGuardsHost (*this);
    // Made before the row start, which takes the guards themselves and not just their state.
    parts->captureGuards = std::make_unique<CaptureGuards> (*parts->captureGuardsHost, wizardState, sessionDevices->state(), sessionTiming->state(), listeningCapture->state());
    parts->geoRowFinishHost = Parts::makeGeoRowFinishHost (*this);
    parts->geoRowFinish = std::make_unique<GeoRowFinish> (*parts->geoRowFinishHost, *geometry, *geoRowCapture, *parts->sessionFiles, sessionTiming->startOffset(),
                                                   *measurementUploads);
    parts->geoRowStartHost = Parts::makeGeoRowStartHost (*this);
    parts->geoRowStart = std::make_unique<GeoRowStart> (*parts->geoRowStartHost, *parts->captureGuards, *geoRowCapture, *geometry, wizardState,
                                                 listeningCapture->state(), sessionTiming->state(), sessionTiming->startOffset());
    parts->ratePanelHost = Parts::makeRatePanelHost (*this);
    parts->ratePanel = std::make_unique<RatePanel> (*parts->ratePanelHost, deviceManager, wizardState, sessionDevices->state(), sessionTiming->state(), parts->clockGate->state(),
                                             deviceRecovery->pairReopenChain());
    parts->sessionRateHost = Parts::makeSessionRateHost (*this);
    parts->sessionRate = std::make_unique<SessionRateInfo> (*parts->sessionRateHost, deviceManager, wizardState, sessionDevices->state(), deviceRecovery->state(), sessionTiming->state(),
                                                     parts->clockGate->state());
    parts->desktopHostGateHost = Parts::makeDesktopHostGateHost (*this);
    // The reopening of a lost device is built on this gate, so the gate comes first.
    parts->desktopHostGate = std::make_unique<DesktopHostGate> (*parts->desktopHostGateHost, *sessionDevices, deviceRecovery->state(), applicationVersion);
    parts->lostDeviceReopenHost = Parts::makeLostDeviceReopenHost (*this);
    parts->lostDeviceReopen = std::make_unique<LostDeviceReopen> (*parts->lostDeviceReopenHost, deviceManager, wizardState, sessionDevices->state(), deviceRecovery->state(),
                                                           deviceSelection->state(), *parts->desktopHostGate);
    parts->navigationHost = Parts::makeNavigationHost (*this);
    parts->navigator = std::make_unique<PageNavigator> (*parts->navigationHost); // the callbacks below may ask for the page
    parts->bundleHost = Parts::makeBundleHost (*this);
    // Precedes the job monitor and the session upload, which both use the bundles.
    parts->bundles = std::make_unique<MeasurementBundles> (*parts->bundleHost, uploadManager);
    parts->jobHost = Parts::makeJobHost (*this);
    parts->jobMonitor = std::make_unique<JobMonitor> (*parts->jobHost, *parts->job, *parts->bundles, authService, uploadManager, logger, applicationVersion);
    parts->arrivalsHost = Parts::makeArrivalsHost (*this);
    parts->arrivals = std::make_unique<StoredArrivalsHydration> (*parts->arrivalsHost, authService, logger);
    parts->localizationHost = Parts::makeLocalizationHost (*this);
    parts->liveLocate = std::make_unique<LiveLocalization> (*parts->localizationHost, deviceManager, sessionTiming->state(), wizardState);
    parts->libraryHost = Parts::makeLibraryHost (*this);
    parts->library = std::make_unique<MeasurementLibrary> (*parts->libraryHost, authService, uploadManager, logger, *measurementUploads, *parts->job);
    parts->interruptedUploadHost = Parts::makeInterruptedUploadHost (*this);
    parts->interruptedUpload = std::make_unique<InterruptedUpload> (*parts->interruptedUploadHost, authService, uploadManager, logger,
                                                             *measurementUploads, *parts->job);
    parts->uploadHost = Parts::makeUploadHost (*this);
    // Needs the job monitor, the bundles, the resume flow and the session files from above. The
    // session adoption further down takes this object's inputs, and the autosaver builds its
    // metadata through it.
    parts->sessionUpload = std::make_unique<SessionUpload> (*parts->uploadHost, wizardState, authService, uploadManager, logger,
                                                     *measurementUploads, *parts->job, *parts->jobMonitor, *parts->bundles, *parts->resumeFlow,
                                                     *parts->sessionFiles);
    parts->importedPositionsHost = Parts::makeImportedPositionsHost (*this);
    parts->importedPositions = std::make_unique<ImportedPositionsRebuild> (*parts->importedPositionsHost, *parts->resumeFlow, wizardState, logger);
    parts->recoveryChecksHost = Parts::makeRecoveryChecksHost (*this);
    parts->recoveryChecks = std::make_unique<ResumeRecoveryChecks> (*parts->recoveryChecksHost, *parts->resumeFlow, wizardState, logger);
    parts->resumeCalibrationsHost = Parts::makeResumeCalibrationsHost (*this);
    parts->resumeCalibrations = std::make_unique<ResumeCalibrations> (*parts->resumeCalibrationsHost, *parts->resumeFlow);
    parts->resumeDownloadHost = Parts::makeResumeDownloadHost (*this);
    parts->resumeDownload = std::make_unique<ResumeRecordingDownload> (*parts->resumeDownloadHost, *parts->resumeFlow);
    parts->adoptionHost = Parts::makeAdoptionHost (*this);
    parts->resumeAdoption = std::make_unique<ResumeAdoption> (*parts->adoptionHost, applicationVersion);
    // The tone generator and the localization controller come from the session factory, so whoever
    // supplies the factory decides which implementations are used.
    testToneGenerator = sessionParts.makeTestToneGenerator();
    localizationController = sessionParts.makeLocalizationController (deviceManager, logger);
    parts->signInHost = Parts::makeSignInHost (*this);
    parts->signIn = std::make_unique<WizardSignIn> (*parts->signInHost, authService, uploadManager, logger);
    parts->removalHost = Parts::makeRemovalHost (*this);
    // The session adoption and the start offset measurement share this object's state and
    // therefore follow it.
    parts->speakerRemoval = std::make_unique<SpeakerRemoval> (*parts->removalHost, wizardState, *sessionTiming, uploadManager, logger);
    parts->sessionAdoptionHost = Parts::makeSessionAdoptionHost (*this);
    parts->sessionAdoption = std::make_unique<SessionAdoption> (*parts->sessionAdoptionHost, *parts->resumeFlow, wizardState, listeningCapture->state(), *sessionTiming,
                                                         *measurementUploads, uploadManager, parts->speakerRemoval->state(), *parts->job,
                                                         sessionDevices->state(), parts->sessionFiles->state(), parts->sessionUpload->inputs());
    parts->startOffsetHost = Parts::makeStartOffsetHost (*this);
    parts->startOffsetMeasurement = std::make_unique<StartOffsetMeasurement> (*parts->startOffsetHost, *sessionTiming, wizardState, *geometry,
                                                                       parts->sessionFiles->state(), parts->speakerRemoval->state());
    parts->loopbackEngineHost = Parts::makeLoopbackEngineHost (*this);
    // The timing references are built on this engine set-up, so the two lines cannot change
    // places.
    parts->loopbackEngine = std::make_unique<LoopbackEngineSetup> (*parts->loopbackEngineHost, deviceManager, sessionTiming->state());
    parts->timingReferencesHost = Parts::makeTimingReferencesHost (*this);
    parts->timingReferences = std::make_unique<TimingReferences> (*parts->timingReferencesHost, deviceManager, wizardState, *sessionTiming,
                                                           *parts->loopbackEngine, sessionDevices->state(), parts->sessionFiles->state());
    parts->captureDeletionHost = Parts::makeCaptureDeletionHost (*this);
    parts->captureDeletion = std::make_unique<CaptureDeletion> (*parts->captureDeletionHost, deviceManager, uploadManager, *parts->sessionFiles,
                                                         *sessionTiming, *measurementUploads);
    parts->flowHoldHost = Parts::makeFlowHoldHost (*this);
    parts->flowHold = std::make_unique<MeasurementFlowHold> (*parts->flowHoldHost, *sessionDevices, deviceRecovery->state(), *parts->sessionFiles, *sessionTiming);
    installDspJobHooks();

    // Only now, with the parts made: the handlers go through parts->streamWatch and
    // parts->lossReports without a null check.
    installDeviceCallbacks();
    // Sits between the two callback installers, so the stream watch has dealt with the current
    // stream before restarts are reported to it.
    parts->streamWatch->adoptCurrentStream();
    installStreamRestartCallback();
    // Started after the callbacks are in place, so that what the watch finds has somewhere to go.
    deviceManager.startLivenessWatch();
    // A restart may already be pending when the controller is built. The poll timer is started
    // here only in that case.
    if (deviceManager.getMasterCallback().streamRestartPending())
        startTimer (pollIntervalMs);

    // Without sweep resources there is no measurement manager and no export manager. Code that
    // uses them has to allow for null, as sweepFacts does.
    if (sweepResources != nullptr)
        buildMeasurementStack();
    wireLoopbackController();
    installBusyStateCallback();
    createPlaybackManager();
    if (uploadManager != nullptr)
        uploadManager->addListener (this);
    // Creates the diagnostics object that the take commit and the position completion below
    // dereference, so it cannot move down.
    diagInit();
    parts->takeCommitHost = Parts::makeTakeCommitHost (*this);
    // Made this late, apart from the other parts, because it needs the diagnostics object.
    parts->takeCommit = std::make_unique<ListeningTakeCommit> (*parts->takeCommitHost, listeningCapture->state(), *sessionTiming, *diagnostics);
    parts->completionHost = Parts::makeCompletionHost (*this);
    parts->positionCompletion = std::make_unique<PositionCompletion> (*parts->completionHost, listeningCapture->state(), *sessionTiming, *measurementUploads,
                                                               *parts->sessionFiles, *diagnostics);
    // Its metadata provider goes through parts->sessionUpload, which exists by now.
    createMetadataAutosaver();
    startSessionHousekeeping();

    log (WizardDebugLogger::info, "WebWizardController: Constructor started, logger is valid");
    // Last, because a page that is up can call into the controller, and by now everything it may
    // reach has been built.
    createPageView();
}

// Two kinds of handler are set. Those that capture this run inside the device manager's own call
// and are valid only while the controller lives; those that capture the SafePointer post to the
// message thread and check it again there, since the controller may go between the post and the
// call.
void WebWizardController::installDeviceCallbacks()
{
    // The loss, dead-stream, heal and silence callbacks may come from any thread: they
    // only post, and the post does nothing once the controller is gone.
    juce::Component::SafePointer<WebWizardController> safe (this);
    deviceManager.onDeviceListChanged = [this] { handleDeviceListChanged(); };
    // Runs at once and is not posted, so the stream watch hears of the change while the device
    // manager is still in the call that reports it.
    deviceManager.onDeviceChanging = [this] { parts->streamWatch->handleDeviceReopened(); };
    deviceManager.onDeviceLost = [safe] {
        juce::MessageManager::callAsync ([safe] {
            if (safe != nullptr)
                safe->parts->lossReports->handleDeviceLoss();
        });
    };
    // The heal is reported on the message thread: the loss generation is read there.
    deviceManager.onStreamHealed = [safe] {
        // The number is taken now and not in the posted call. If the heal is raised at generation
        // 3 and another loss raises the count to 4 before the post runs, the handler is still
        // given 3 and can tell that the heal belongs to the earlier loss. The 0 for a missing
        // controller is never used, because the posted call then does nothing.
        const int generation = safe != nullptr ? safe->recovery.lossGeneration : 0;
        juce::MessageManager::callAsync ([safe, generation] {
            if (safe != nullptr)
                safe->parts->lossReports->handleStreamHealed (generation);
        });
    };
    // Carries no generation. As the report is posted, the device manager does not wait for it
    // before it goes on closing the stream.
    deviceManager.onDeadStreamClosing = [safe] {
        juce::MessageManager::callAsync ([safe] {
            if (safe != nullptr)
                safe->parts->lossReports->handleDeadStreamClosing();
        });
    };
    // Raised on the message thread: the watch generation is read there.
    deviceManager.onInputSilent = [safe] (const WizardAudioDeviceManager::InputSilentFacts& facts) {
        // Stamped for the same reason as the heal: a verdict must be matched to the watch it was
        // raised under, not to one begun while the post was waiting.
        const int generation = safe != nullptr ? safe->recovery.silenceWatchGeneration : 0;
        // The facts arrive by reference but are copied into the posted call, which runs after the
        // caller's object may be gone.
        juce::MessageManager::callAsync ([safe, facts, generation] {
            if (safe != nullptr)
                safe->handleInputSilenceVerdict (generation, facts);
        });
    };
}

// Kept apart from installDeviceCallbacks so that the constructor can adopt the current stream
// between the two.
void WebWizardController::installStreamRestartCallback()
{
    deviceManager.onStreamRestarted = [this] { parts->streamWatch->followStreamStart(); };
}

// Builds the manager, then a processor on the manager's device layer, then hands the processor
// over. The member measurementManager is set only after that, so it is never seen without its
// processor.
void WebWizardController::buildMeasurementStack()
{
    // The manager and the processor log their own creation.
    auto manager = sessionParts.makeMeasurementManager (deviceManager, logger);

    // The values are copied once, here. A later change of the settings does not reach this
    // processor.
    const auto& settings = sessionParts.settings();
    MeasurementProcessorSettings processorSettings;
    processorSettings.ringBufferSize = settings.ringBufferSize();
    processorSettings.preRollSeconds = settings.preRollDurationSeconds();
    processorSettings.postRollSeconds = settings.postRollDurationSeconds();
    // Needs the manager first, for its device layer. The sweep resources are not null here,
    // because the constructor calls this method only when they are set.
    auto processor = sessionParts.makeMeasurementAudioProcessor (manager->getDeviceLayer(), logger, sweepResources, processorSettings);

    // A processor that brings its own pair clock keeps it; the clock based on the device manager
    // is only the fallback.
    if (! processor->hasPairClock())
    {
        // The controller owns the clock and the processor gets a bare pointer, so the clock has to
        // live as long as the processor uses it.
        pairClock = sessionParts.makeDeviceManagerPairClock (deviceManager);
        processor->setPairClock (pairClock.get());
    }
    // After this move the local pointer is empty, which is why the pair clock is set above. From
    // here on the processor is reached through the manager.
    manager->setProcessor (std::move (processor));

    exportManager = sessionParts.makeOptimizedExportManager (logger);
    log (WizardDebugLogger::info, WizardDebugLogger::exportFiles, "OptimizedExportManager created");

    measurementManager = std::move (manager);
    // The manager is given the controller itself as its listener, so it must not report after the
    // controller has gone.
    measurementManager->setStatusListener (this);
    // Its facts are filled in when the session's headroom is first set.
    measurementManager->setSessionMetadata (std::make_unique<SessionMetadata>());
    // Captures meter into the device manager's own monitor, which outlives this controller.
    measurementManager->setInputMonitor (&deviceManager.getInputMonitor());
}

// The loopback controller is given the address of a member of this object, so the map lives
// exactly as long as the controller does.
void WebWizardController::wireLoopbackController()
{
    loopbackController = sessionParts.makeLoopbackController();
    // Set before the map is handed over: without a device manager the map reports no pair and
    // refuses to map.
    loopbackPairMap.deviceManager = &deviceManager;
    loopbackController->setOutToIn (&loopbackPairMap);
}

// The handshake session belongs to the factory's side and may outlive the controller, hence the
// SafePointer. The call is not posted, so it has to arrive on the message thread.
void WebWizardController::installBusyStateCallback()
{
    juce::Component::SafePointer<WebWizardController> safe (this);
    sessionParts.handshakeSession().onBusyChanged = [safe] (bool busy) {
        // Until the flow has been entered there is no hold to report on, so changes of the busy
        // state are dropped and not kept for later.
        if (safe == nullptr || ! safe->device.vasqFlowEntered)
            return;
        safe->log (WizardDebugLogger::info,
                   juce::String ("WebWizard: Tessaly Desktop ")
                       + (busy ? "is busy (an insert action) - the hold waits" : "is no longer busy - Release sent again"));
        // The end of the busy state gives "pending", not a finished hold: the release has only
        // been sent again and its answer is still to come.
        safe->parts->desktopHostGate->pushHoldState (busy ? "busy" : "pending", {});
    };
}

void WebWizardController::createPlaybackManager()
{
    // The device manager is set before the controller starts listening, so the first event comes
    // from a manager that is fully set up.
    playbackManager = sessionParts.makePlaybackManager (logger);
    log (WizardDebugLogger::info, WizardDebugLogger::audio, "PlaybackManager created");
    playbackManager->setDeviceManager (&deviceManager);
    playbackManager->addListener (this);
}

// What the diagnostic captures reach of the controller.
struct WebWizardController::DiagHost final : DiagnosticCaptureHost
{
    // Keeps a reference and copies nothing, so each answer reflects the controller at the moment
    // of the question.
    explicit DiagHost (WebWizardController& controller) : owner (controller) {}
    bool offlineCaptureArmed() const override;
    std::optional<DiagLane> diagLane() const override;
    std::optional<SweepFacts> sweepFacts() const override;
    juce::File sessionSubfolder (const juce::String& name) override;
    int nextCaptureSequence() override;
    WebWizardController& owner;
};

// Makes the host, then the captures that refer to it. With no upload manager it stops there:
// records are still archived but no callback passes them on.
void WebWizardController::diagInit()
{
    diagHost = std::make_unique<DiagHost> (*this);
    diagnostics = std::make_unique<DiagnosticCaptures> (*diagHost, sessionParts.makeDiagArchiver (logger));
    if (uploadManager == nullptr)
        return;

    // On the archiver's worker: the upload manager may go meanwhile (the sink holds it off
    // until a route is over), the controller is not asked. The record is routed by the
    // measurement and lane epoch stamped when it was recorded, not by the session found now.
    diagnostics->archiver()->setRecordCallback ([sink = uploadManager->diagRecordSink()] (const DiagRecord& record) {
        // The base name comes from a static member, so the callback needs no controller and
        // captures only the sink.
        sink.routeRecord (record.wavFile, record.jsonFile, diagRecordBaseName (record), record.measurementId, record.diagEpoch);
    });

    juce::Component::SafePointer<WebWizardController> safe (this);
    // The upload manager can outlive the controller, so the callback holds a SafePointer and
    // posts. The diagnostics pointer needs no check of its own, because it is set before this
    // callback is installed.
    uploadManager->setDiagLaneStoppedCallback ([safe] {
        juce::MessageManager::callAsync ([safe] {
            if (safe == nullptr)
                return;
            safe->diagnostics->laneStopped();
        });
    });
}

bool WebWizardController::DiagHost::offlineCaptureArmed() const { return owner.parts->sessionFiles->state().offlineCaptureArmed; }

// Two kinds of "no" are kept apart: an empty result means there is no upload manager, while a lane
// with measurementActive false means there is one but no measurement is running.
std::optional<DiagnosticCaptureHost::DiagLane> WebWizardController::DiagHost::diagLane() const
{
    const auto* uploads = owner.uploadManager;
    if (uploads == nullptr)
        return std::nullopt;
    DiagLane lane;
    lane.measurementActive = uploads->hasActiveMeasurement();
    lane.enabled = uploads->isDiagLaneEnabled();
    // The id is read only while a measurement is active; otherwise the field keeps its default
    // value.
    if (lane.measurementActive)
        lane.measurementId = uploads->getMeasurementId();
    // Read whether or not a measurement is active, because records are stamped with it and routed
    // by it later.
    lane.epoch = uploads->getDiagEpoch();
    return lane;
}

// Joins the sweep's timing, held by the manager, with the start frame, held by the processor.
// Empty when the measurement stack was not built.
std::optional<DiagnosticCaptureHost::SweepFacts> WebWizardController::DiagHost::sweepFacts() const
{
    if (owner.measurementManager == nullptr)
        return std::nullopt;
    const auto timing = owner.measurementManager->getSweepTiming();
    SweepFacts facts;
    facts.sampleRate = timing.sampleRate;
    facts.totalSamples = timing.totalSamples;
    facts.preSilenceSamples = timing.preSilenceSamples;
    facts.captureStartFrame = owner.measurementManager->getProcessor().getCaptureStartFrame();
    return facts;
}

juce::File WebWizardController::DiagHost::sessionSubfolder (const juce::String& name) { return owner.parts->sessionFiles->getSessionSubfolder (name); }

// Draws from the listening capture's counter and keeps none of its own, so both kinds of capture
// share one sequence.
int WebWizardController::DiagHost::nextCaptureSequence() { return owner.listeningCapture->nextCaptureSequence(); }

// The call below has to keep its namespace: without it the name would find this member again and
// recurse without end.
juce::String WebWizardController::diagRecordBaseName (const DiagRecord& record)
{
    // The archiver writes the record as this label plus ".wav" and ".json".
    return Wizard::diagRecordBaseName (record);
}

void WebWizardController::createMetadataAutosaver()
{
    MetadataAutosaver::Setup setup;
    // Stays empty when there is no upload manager; the autosaver is created all the same.
    setup.serviceBaseUrl = uploadManager != nullptr ? uploadManager->getServiceBaseUrl() : juce::String();
    setup.authService = &authService;
    // Called when the autosaver wants the metadata, so a save holds the session as it is then and
    // not as it was at construction.
    setup.metadataProvider = [this] { return autosaveSnapshot (parts->sessionUpload->buildUploadMetadata()); };
    setup.stateCallback = [this] (MetadataAutosaver::State state, const juce::String& message) {
        // Only these two outcomes are logged, as warnings; the other states pass without a trace.
        if (state == MetadataAutosaver::State::Failed || state == MetadataAutosaver::State::NoResponse)
            log (WizardDebugLogger::warning, "MetadataAutosaver: " + message);
    };
    setup.logger = logger;
    setup.debounceMs = metadataDebounceMs;
    metadataAutosaver = sessionParts.makeMetadataAutosaver (setup);
}

void WebWizardController::startSessionHousekeeping()
{
    // A reference on purpose: the assignment below writes the id into the session files' own
    // state.
    auto& sessionId = parts->sessionFiles->state().sessionId;
    // A fresh id for each controller. It is set before the thread starts, because the thread takes
    // a copy of it.
    sessionId = juce::Uuid().toDashedString();
    // Detached: it touches only the file system and its own copies, and never reports.
    juce::Thread::launch ([root = sessionTemporaryRoot(), id = sessionId] {
        // The root and the id are fixed when the thread is launched, while the time is read on the
        // thread itself.
        runSessionHousekeeping (root, id, juce::Time::currentTimeMillis());
    });
}

// Used by the constructor for the first page and by restartPageView for the later ones, so each
// step has to bear being repeated.
void WebWizardController::createPageView()
{
    auto options = buildOptions();
    // With the test switch off, the platform is not asked at all.
    if (! webViewAvailable || ! juce::WebBrowserComponent::areOptionsSupported (options))
    {
        log (WizardDebugLogger::error, "WebWizardController: WebView options NOT supported!");
        errorLabel = std::make_unique<juce::Label> ("error", webViewMissingText);
        errorLabel->setJustificationType (juce::Justification::centred);
        errorLabel->setFont (juce::FontOptions (errorLabelFontHeight));
        addAndMakeVisible (*errorLabel);
        // Leaves browser null and does not count a start, and the sign-in service is not listened
        // to.
        return;
    }

    const auto& root = juce::WebBrowserComponent::getResourceProviderRoot();
    log (WizardDebugLogger::info, "WebWizardController: Resource provider root = " + root);
    // Counted before the browser is made, so the number includes the start in progress: 1 after
    // the first page, 2 after one restart.
    ++pageStarts;
    // The logger's pointer is copied into the callback, so writing a line does not go through the
    // controller.
    browser = std::make_unique<velko::GuardedWebBrowser> (options, [logger = logger] (const juce::String& line) {
        if (logger != nullptr)
            logger->log (WizardDebugLogger::warning, WizardDebugLogger::ui, "WebWizardController: " + line);
    });
    // The handler destroys the very browser that raised the event and may put a new one in its
    // place.
    browser->onChildEnded = [this] { restartPageView(); };
    addAndMakeVisible (*browser);
    // Gives the browser its bounds before the page is loaded into it.
    resized();
    browser->goToURL (root);
    log (WizardDebugLogger::info, "WebWizardController: Browser created and navigating to " + root);
    // Reached at each successful page start, so it is called again after a restart.
    parts->signIn->listenToSignInService();
}

// Drops the ended browser, then either starts a new page or gives up for good with the error
// label.
void WebWizardController::restartPageView()
{
    // The component is taken off the parent while the object still exists; the reset below deletes
    // it.
    if (browser != nullptr)
        removeChildComponent (browser.get());
    browser.reset();
    // The first page counts as a start. With a limit of 3, the first and second end each bring a
    // new page, and the third end, at pageStarts 3, shows the label. The count is not reset here,
    // however long a page has run.
    if (pageStarts >= maxPageStarts)
    {
        log (WizardDebugLogger::error, "WebWizardController: the web view's child ended again: the page is given up after "
                                           + juce::String (pageStarts) + " starts");
        errorLabel = std::make_unique<juce::Label> ("error", webViewMissingText);
        errorLabel->setJustificationType (juce::Justification::centred);
        errorLabel->setFont (juce::FontOptions (errorLabelFontHeight));
        addAndMakeVisible (*errorLabel);
        // Lays the new label out at once, as nothing else here would give it bounds.
        resized();
        return;
    }
    log (WizardDebugLogger::warning, "WebWizardController: the web view's child ended: a new page is started");
    createPageView();
}

void WebWizardController::log (int level, const juce::String& text) const
{
    log (level, WizardDebugLogger::ui, text);
}

// The one place here where the controller's own lines check for a missing logger: with none, they
// are dropped without a word, so callers need no check.
void WebWizardController::log (int level, int channel, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, channel, text);
}

// Also false when no device manager has been set, so armingPosition can ask without a check of its
// own.
bool WebWizardController::LoopbackPairMap::isPaired() const
{
    return deviceManager != nullptr && deviceManager->isPairRunning();
}

// Returns false only without a device manager, and then leaves inputPosition untouched. Otherwise
// there is always an answer, from the fitted map if there is one and else from the stream
// counters.
bool WebWizardController::LoopbackPairMap::mapOutputToInput (std::int64_t outputPosition, double& inputPosition) const
{
    if (deviceManager == nullptr)
        return false;

    // Uses up the map kept by armingPosition, if there is one.
    const auto map = currentMap();
    if (! map.noMap)
    {
        inputPosition = map.inputPosition (static_cast<double> (outputPosition));
        return true;
    }

    // Without a fit, the streams' own counters: offset 0 unless a pair's second stream runs.
    std::int64_t offset = 0;
    // The difference of the two counters at this moment. With the input at 47520 and the master at
    // 48000 the offset is -480, so output position 100000 maps to 99520.
    if (deviceManager->isPairRunning())
        offset = deviceManager->getPairInputCallback().streamPosition() - deviceManager->getMasterCallback().streamPosition();
    inputPosition = static_cast<double> (outputPosition + offset);
    return true;
}

// Hands out the map kept at arming once, then computes a new one at each call. It uses the device
// manager without a check, so the caller has to have made one.
PairSampleMap WebWizardController::LoopbackPairMap::currentMap() const
{
    const auto epoch = deviceManager->currentEpoch();
    // The exchange empties held even when the epoch no longer matches. A map from an earlier epoch
    // is thus thrown away, not kept for a later call.
    if (auto taken = std::exchange (held, std::nullopt); taken.has_value() && heldEpoch == epoch)
        return *taken;
    PairSampleMap map;
    fits.computeLoopbackPairMap (map, cache, *deviceManager);
    return map;
}

// Returns the master stream's position for arming and, for a pair, computes the map beforehand so
// that the next mapping can use it directly. Without a device manager it returns 0.
std::int64_t WebWizardController::LoopbackPairMap::armingPosition() const
{
    if (deviceManager == nullptr)
        return 0;
    // Clears what an earlier arming left unused, also when no pair runs now.
    held.reset();
    if (isPaired())
    {
        // Read before the map is computed: if the stream changes meanwhile, the stored epoch is
        // the old one and currentMap rejects the map.
        heldEpoch = deviceManager->currentEpoch();
        PairSampleMap map;
        fits.computeLoopbackPairMap (map, cache, *deviceManager);
        held = map;
    }
    // Read last, after the map's computation, so that the time spent on it does not make the
    // position old.
    return deviceManager->getMasterCallback().streamPosition();
}

// Takes the target over by move and replaces the one set before.
void WebWizardController::setScriptTargetForTesting (std::function<void (const juce::String&)> target)
{
    scriptTarget = std::move (target);
}
} // namespace RezovErizo::Wizard
