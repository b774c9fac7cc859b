#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/calibration_jobs/autosave_snapshot.h"
#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/capture_flow/geo_test_sweep_start.h"
#include "wizard/shell/capture_deletion.h"
#include "wizard/shell/capture_guards.h"
#include "wizard/shell/capture_status_dispatch.h"
#include "wizard/shell/listening_capture.h"
#include "wizard/shell/measurement_flow_hold.h"
#include "wizard/shell/clock_gate_run.h"
#include "wizard/shell/device_loss_reports.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/desktop_host_gate.h"
#include "wizard/shell/device_selection.h"
#include "wizard/shell/lost_device_reopen.h"
#include "wizard/shell/device_state_telemetry.h"
#include "wizard/shell/device_user_actions.h"
#include "wizard/shell/diagnostic_captures.h"
#include "wizard/shell/geo_row_capture.h"
#include "wizard/shell/geo_row_rollback.h"
#include "wizard/shell/geo_row_finish.h"
#include "wizard/shell/geo_row_take_commit.h"
#include "wizard/shell/geometry_rows.h"
#include "wizard/shell/job_monitor.h"
#include "wizard/shell/job_submission.h"
#include "wizard/shell/live_localization.h"
#include "wizard/shell/listening_take_commit.h"
#include "wizard/shell/loopback_engine_setup.h"
#include "wizard/shell/measurement_bundles.h"
#include "wizard/shell/measurement_library.h"
#include "wizard/shell/measurement_uploads.h"
#include "wizard/shell/mic_calibration_files.h"
#include "wizard/shell/microphone_input.h"
#include "wizard/shell/sensitivity_test.h"
#include "wizard/shell/speaker_groups_page.h"
#include "wizard/shell/speaker_settings.h"
#include "wizard/shell/page_navigator.h"
#include "wizard/shell/position_completion.h"
#include "wizard/shell/rate_panel.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/imported_positions_rebuild.h"
#include "wizard/shell/resume_adoption.h"
#include "wizard/shell/session_adoption.h"
#include "wizard/shell/resume_calibrations.h"
#include "wizard/shell/resume_flow.h"
#include "wizard/shell/resume_recording_download.h"
#include "wizard/shell/resume_recovery_checks.h"
#include "wizard/shell/session_files.h"
#include "wizard/shell/session_housekeeping.h"
#include "wizard/shell/session_rate_info.h"
#include "wizard/shell/session_upload.h"
#include "wizard/shell/speaker_removal.h"
#include "wizard/shell/start_offset_measurement.h"
#include "wizard/shell/stream_watch.h"
#include "wizard/shell/session_timing.h"
#include "wizard/shell/stored_arrivals_hydration.h"
#include "wizard/shell/timing_references.h"
#include "wizard/shell/wizard_sign_in.h"

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
bool webViewAvailable = true;

const char* const webViewMissingText = "WebView is not available.\nInstall the system's WebKitGTK 4.1 package, then try again.";
constexpr float errorLabelFontHeight = 17.0f;
} // namespace

void WebWizardController::setWebViewAvailableForTesting (bool available)
{
    webViewAvailable = available;
}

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
      startOffset (sessionTiming->startOffset()),
      geoRow (sessionTiming->startOffsetRow()),
      timingReferenceHooks (sessionTiming->hooks()),
      geoRowCaptureHost (makeGeoRowCaptureHost()),
      geoRowCapture (std::make_unique<GeoRowCapture> (*geoRowCaptureHost, *geometry, startOffset)),
      geoCapture (geoRowCapture->state()),
      sessionDevices (std::make_unique<SessionDevices>()),
      device (sessionDevices->state()),
      deviceRecovery (std::make_unique<DeviceRecovery>()),
      recovery (deviceRecovery->state()),
      awakeTickGap (deviceRecovery->awakeTickGap()),
      continuousTickGap (deviceRecovery->continuousTickGap()),
      measurementUploads (std::make_unique<MeasurementUploads>()),
      uploadOffer (measurementUploads->offer()),
      streamingUpload (measurementUploads->streaming()),
      pairReopenChain (deviceRecovery->pairReopenChain()),
      selectionHost (makeSelectionHost()),
      deviceSelection (std::make_unique<DeviceSelection> (*selectionHost, deviceManager, wizardState, device, timing,
                                                          pairReopenChain, logger)),
      selection (deviceSelection->state())
{
    // The order is part of the contract: each step may rely on the ones before it.
    microphoneInputHost = makeMicrophoneInputHost();
    microphoneInput = std::make_unique<MicrophoneInput> (*microphoneInputHost, wizardState, capture.headroomGain, logger);
    sensitivityTestHost = makeSensitivityTestHost();
    sensitivityTest = std::make_unique<SensitivityTest> (*sensitivityTestHost, wizardState, *microphoneInput);
    micCalFilesHost = makeMicCalibrationFilesHost();
    micCalFiles = std::make_unique<MicCalibrationFiles> (*micCalFilesHost);
    speakerSettingsHost = makeSpeakerSettingsHost();
    speakerSettings = std::make_unique<SpeakerSettings> (*speakerSettingsHost, wizardState, device, capture.headroomGain);
    speakerGroupsHost = makeSpeakerGroupsPageHost();
    speakerGroups = std::make_unique<SpeakerGroupsPage> (*speakerGroupsHost, wizardState);
    filesHost = makeFilesHost();
    sessionFiles = std::make_unique<SessionFiles> (*filesHost, authService, uploadManager, logger);
    job = std::make_unique<JobSubmission>();
    resumeFlow = std::make_unique<ResumeFlow>();
    telemetryHost = makeTelemetryHost();
    deviceTelemetry = std::make_unique<DeviceStateTelemetry> (*telemetryHost, deviceManager, wizardState, *sessionDevices);
    lossReportsHost = makeLossReportsHost();
    lossReports = std::make_unique<DeviceLossReports> (*lossReportsHost, deviceManager, wizardState, *sessionDevices,
                                                       *deviceRecovery, *deviceTelemetry);
    userActionsHost = makeUserActionsHost();
    userActions = std::make_unique<DeviceUserActions> (*userActionsHost, deviceManager, wizardState, *sessionDevices,
                                                       *deviceRecovery, logger);
    clockGateHost = makeClockGateHost();
    clockGate = std::make_unique<ClockGateRun> (*clockGateHost, deviceManager, pairReopenChain, device);
    streamWatchHost = makeStreamWatchHost();
    streamWatch = std::make_unique<StreamWatch> (*streamWatchHost, deviceManager, wizardState, *geometry, clockGate->state(),
                                                 *deviceRecovery);
    geoTestSweepHost = makeGeoTestSweepHost();
    geoTestSweep = std::make_unique<GeoTestSweepStart> (*geoTestSweepHost, *geometry);
    remeasureShadowHost = makeRemeasureShadowHost();
    geoRemeasureShadow = std::make_unique<GeoRowRemeasureShadow> (*remeasureShadowHost, *geometry, timing, sessionFiles->state());
    geoRowRollbackHost = makeGeoRowRollbackHost();
    geoRowRollback = std::make_unique<GeoRowRollback> (*geoRowRollbackHost, *geometry, geoCapture, capture, *sessionFiles, *sessionTiming);
    geoRowTakeCommitHost = makeGeoRowTakeCommitHost();
    geoRowTakeCommit = std::make_unique<GeoRowTakeCommit> (*geoRowTakeCommitHost, *geometry, *geoRowCapture, *sessionFiles, *sessionTiming);
    listeningCaptureHost = makeListeningCaptureHost();
    listeningCapture = std::make_unique<ListeningCapture> (*listeningCaptureHost, capture, geoCapture);
    captureStatusHost = makeCaptureStatusHost();
    captureStatus = std::make_unique<CaptureStatusDispatch> (*captureStatusHost, *listeningCapture, geoCapture);
    captureGuardsHost = makeCaptureGuardsHost();
    captureGuards = std::make_unique<CaptureGuards> (*captureGuardsHost, wizardState, device, timing, capture);
    geoRowFinishHost = makeGeoRowFinishHost();
    geoRowFinish = std::make_unique<GeoRowFinish> (*geoRowFinishHost, *geometry, *geoRowCapture, *sessionFiles, startOffset,
                                                   streamingUpload);
    ratePanelHost = makeRatePanelHost();
    ratePanel = std::make_unique<RatePanel> (*ratePanelHost, deviceManager, wizardState, device, timing, clockGate->state(),
                                             pairReopenChain);
    sessionRateHost = makeSessionRateHost();
    sessionRate = std::make_unique<SessionRateInfo> (*sessionRateHost, deviceManager, wizardState, device, recovery, timing,
                                                     clockGate->state());
    desktopHostGateHost = makeDesktopHostGateHost();
    desktopHostGate = std::make_unique<DesktopHostGate> (*desktopHostGateHost, *sessionDevices, recovery, applicationVersion);
    lostDeviceReopenHost = makeLostDeviceReopenHost();
    lostDeviceReopen = std::make_unique<LostDeviceReopen> (*lostDeviceReopenHost, deviceManager, wizardState, device, recovery,
                                                           selection, *desktopHostGate);
    navigationHost = makeNavigationHost();
    navigator = std::make_unique<PageNavigator> (*navigationHost); // the callbacks below may ask for the page
    bundleHost = makeBundleHost();
    bundles = std::make_unique<MeasurementBundles> (*bundleHost, uploadManager);
    jobHost = makeJobHost();
    jobMonitor = std::make_unique<JobMonitor> (*jobHost, *job, *bundles, authService, uploadManager, logger, applicationVersion);
    arrivalsHost = makeArrivalsHost();
    arrivals = std::make_unique<StoredArrivalsHydration> (*arrivalsHost, authService, logger);
    localizationHost = makeLocalizationHost();
    liveLocate = std::make_unique<LiveLocalization> (*localizationHost, deviceManager, timing, wizardState);
    libraryHost = makeLibraryHost();
    library = std::make_unique<MeasurementLibrary> (*libraryHost, authService, uploadManager, logger, *measurementUploads, *job);
    interruptedUploadHost = makeInterruptedUploadHost();
    interruptedUpload = std::make_unique<InterruptedUpload> (*interruptedUploadHost, authService, uploadManager, logger,
                                                             *measurementUploads, *job);
    uploadHost = makeUploadHost();
    sessionUpload = std::make_unique<SessionUpload> (*uploadHost, wizardState, authService, uploadManager, logger,
                                                     *measurementUploads, *job, *jobMonitor, *bundles, *resumeFlow,
                                                     *sessionFiles);
    importedPositionsHost = makeImportedPositionsHost();
    importedPositions = std::make_unique<ImportedPositionsRebuild> (*importedPositionsHost, *resumeFlow, wizardState, logger);
    recoveryChecksHost = makeRecoveryChecksHost();
    recoveryChecks = std::make_unique<ResumeRecoveryChecks> (*recoveryChecksHost, *resumeFlow, wizardState, logger);
    resumeCalibrationsHost = makeResumeCalibrationsHost();
    resumeCalibrations = std::make_unique<ResumeCalibrations> (*resumeCalibrationsHost, *resumeFlow);
    resumeDownloadHost = makeResumeDownloadHost();
    resumeDownload = std::make_unique<ResumeRecordingDownload> (*resumeDownloadHost, *resumeFlow);
    adoptionHost = makeAdoptionHost();
    resumeAdoption = std::make_unique<ResumeAdoption> (*adoptionHost, applicationVersion);
    testToneGenerator = sessionParts.makeTestToneGenerator();
    localizationController = sessionParts.makeLocalizationController (deviceManager, logger);
    signInHost = makeSignInHost();
    signIn = std::make_unique<WizardSignIn> (*signInHost, authService, uploadManager, logger);
    removalHost = makeRemovalHost();
    speakerRemoval = std::make_unique<SpeakerRemoval> (*removalHost, wizardState, timing, uploadManager, logger);
    sessionAdoptionHost = makeSessionAdoptionHost();
    sessionAdoption = std::make_unique<SessionAdoption> (*sessionAdoptionHost, *resumeFlow, wizardState, capture, *sessionTiming,
                                                         *measurementUploads, uploadManager, speakerRemoval->state(), *job,
                                                         device, sessionFiles->state(), sessionUpload->inputs());
    startOffsetHost = makeStartOffsetHost();
    startOffsetMeasurement = std::make_unique<StartOffsetMeasurement> (*startOffsetHost, *sessionTiming, wizardState, *geometry,
                                                                       sessionFiles->state(), speakerRemoval->state());
    loopbackEngineHost = makeLoopbackEngineHost();
    loopbackEngine = std::make_unique<LoopbackEngineSetup> (*loopbackEngineHost, deviceManager, timing);
    timingReferencesHost = makeTimingReferencesHost();
    timingReferences = std::make_unique<TimingReferences> (*timingReferencesHost, deviceManager, wizardState, *sessionTiming,
                                                           *loopbackEngine, device, sessionFiles->state());
    captureDeletionHost = makeCaptureDeletionHost();
    captureDeletion = std::make_unique<CaptureDeletion> (*captureDeletionHost, deviceManager, uploadManager, *sessionFiles,
                                                         timing, streamingUpload);
    flowHoldHost = makeFlowHoldHost();
    flowHold = std::make_unique<MeasurementFlowHold> (*flowHoldHost, *sessionDevices, recovery, *sessionFiles, timing);
    installDspJobHooks();

    installDeviceCallbacks();
    streamWatch->adoptCurrentStream();
    installStreamRestartCallback();
    deviceManager.startLivenessWatch();
    if (deviceManager.getMasterCallback().streamRestartPending())
        startTimer (pollIntervalMs);

    if (sweepResources != nullptr)
        buildMeasurementStack();
    wireLoopbackController();
    installBusyStateCallback();
    createPlaybackManager();
    if (uploadManager != nullptr)
        uploadManager->addListener (this);
    diagInit();
    takeCommitHost = makeTakeCommitHost();
    takeCommit = std::make_unique<ListeningTakeCommit> (*takeCommitHost, capture, timing, *diagnostics);
    completionHost = makeCompletionHost();
    positionCompletion = std::make_unique<PositionCompletion> (*completionHost, capture, timing, *measurementUploads,
                                                               *sessionFiles, *diagnostics);
    createMetadataAutosaver();
    startSessionHousekeeping();

    log (WizardDebugLogger::info, "WebWizardController: Constructor started, logger is valid");
    createPageView();
}

void WebWizardController::installDeviceCallbacks()
{
    // The loss, dead-stream, heal and silence callbacks may come from any thread: they
    // only post, and the post does nothing once the controller is gone.
    juce::Component::SafePointer<WebWizardController> safe (this);
    deviceManager.onDeviceListChanged = [this] { handleDeviceListChanged(); };
    deviceManager.onDeviceChanging = [this] { streamWatch->handleDeviceReopened(); };
    deviceManager.onDeviceLost = [safe] {
        juce::MessageManager::callAsync ([safe] {
            if (safe != nullptr)
                safe->lossReports->handleDeviceLoss();
        });
    };
    // The heal is reported on the message thread: the loss generation is read there.
    deviceManager.onStreamHealed = [safe] {
        const int generation = safe != nullptr ? safe->recovery.lossGeneration : 0;
        juce::MessageManager::callAsync ([safe, generation] {
            if (safe != nullptr)
                safe->lossReports->handleStreamHealed (generation);
        });
    };
    deviceManager.onDeadStreamClosing = [safe] {
        juce::MessageManager::callAsync ([safe] {
            if (safe != nullptr)
                safe->lossReports->handleDeadStreamClosing();
        });
    };
    // Raised on the message thread: the watch generation is read there.
    deviceManager.onInputSilent = [safe] (const WizardAudioDeviceManager::InputSilentFacts& facts) {
        const int generation = safe != nullptr ? safe->recovery.silenceWatchGeneration : 0;
        juce::MessageManager::callAsync ([safe, facts, generation] {
            if (safe != nullptr)
                safe->handleInputSilenceVerdict (generation, facts);
        });
    };
}

void WebWizardController::installStreamRestartCallback()
{
    deviceManager.onStreamRestarted = [this] { streamWatch->followStreamStart(); };
}

void WebWizardController::buildMeasurementStack()
{
    // The manager and the processor log their own creation.
    auto manager = sessionParts.makeMeasurementManager (deviceManager, logger);

    const auto& settings = sessionParts.settings();
    MeasurementProcessorSettings processorSettings;
    processorSettings.ringBufferSize = settings.ringBufferSize();
    processorSettings.preRollSeconds = settings.preRollDurationSeconds();
    processorSettings.postRollSeconds = settings.postRollDurationSeconds();
    auto processor = sessionParts.makeMeasurementAudioProcessor (manager->getDeviceLayer(), logger, sweepResources, processorSettings);

    if (! processor->hasPairClock())
    {
        pairClock = sessionParts.makeDeviceManagerPairClock (deviceManager);
        processor->setPairClock (pairClock.get());
    }
    manager->setProcessor (std::move (processor));

    exportManager = sessionParts.makeOptimizedExportManager (logger);
    log (WizardDebugLogger::info, WizardDebugLogger::exportFiles, "OptimizedExportManager created");

    measurementManager = std::move (manager);
    measurementManager->setStatusListener (this);
    // Its facts are filled in when the session's headroom is first set.
    measurementManager->setSessionMetadata (std::make_unique<SessionMetadata>());
    // Captures meter into the device manager's own monitor, which outlives this controller.
    measurementManager->setInputMonitor (&deviceManager.getInputMonitor());
}

void WebWizardController::wireLoopbackController()
{
    loopbackController = sessionParts.makeLoopbackController();
    loopbackPairMap.deviceManager = &deviceManager;
    loopbackController->setOutToIn (&loopbackPairMap);
}

void WebWizardController::installBusyStateCallback()
{
    juce::Component::SafePointer<WebWizardController> safe (this);
    sessionParts.handshakeSession().onBusyChanged = [safe] (bool busy) {
        if (safe == nullptr || ! safe->device.vasqFlowEntered)
            return;
        safe->log (WizardDebugLogger::info,
                   juce::String ("WebWizard: Tessaly Desktop ")
                       + (busy ? "is busy (an insert action) - the hold waits" : "is no longer busy - Release sent again"));
        safe->desktopHostGate->pushHoldState (busy ? "busy" : "pending", {});
    };
}

void WebWizardController::createPlaybackManager()
{
    playbackManager = sessionParts.makePlaybackManager (logger);
    log (WizardDebugLogger::info, WizardDebugLogger::audio, "PlaybackManager created");
    playbackManager->setDeviceManager (&deviceManager);
    playbackManager->addListener (this);
}

// What the diagnostic captures reach of the controller.
struct WebWizardController::DiagHost final : DiagnosticCaptureHost
{
    explicit DiagHost (WebWizardController& controller) : owner (controller) {}
    bool offlineCaptureArmed() const override;
    std::optional<DiagLane> diagLane() const override;
    std::optional<SweepFacts> sweepFacts() const override;
    juce::File sessionSubfolder (const juce::String& name) override;
    int nextCaptureSequence() override;
    WebWizardController& owner;
};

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
        sink.routeRecord (record.wavFile, record.jsonFile, diagRecordBaseName (record), record.measurementId, record.diagEpoch);
    });

    juce::Component::SafePointer<WebWizardController> safe (this);
    uploadManager->setDiagLaneStoppedCallback ([safe] {
        juce::MessageManager::callAsync ([safe] {
            if (safe == nullptr)
                return;
            safe->diagnostics->laneStopped();
        });
    });
}

bool WebWizardController::DiagHost::offlineCaptureArmed() const { return owner.sessionFiles->state().offlineCaptureArmed; }

std::optional<DiagnosticCaptureHost::DiagLane> WebWizardController::DiagHost::diagLane() const
{
    const auto* uploads = owner.uploadManager;
    if (uploads == nullptr)
        return std::nullopt;
    DiagLane lane;
    lane.measurementActive = uploads->hasActiveMeasurement();
    lane.enabled = uploads->isDiagLaneEnabled();
    if (lane.measurementActive)
        lane.measurementId = uploads->getMeasurementId();
    lane.epoch = uploads->getDiagEpoch();
    return lane;
}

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

juce::File WebWizardController::DiagHost::sessionSubfolder (const juce::String& name) { return owner.sessionFiles->getSessionSubfolder (name); }

int WebWizardController::DiagHost::nextCaptureSequence() { return owner.capture.captureSequence++; }

juce::String WebWizardController::diagRecordBaseName (const DiagRecord& record)
{
    // The archiver writes the record as this label plus ".wav" and ".json".
    return Wizard::diagRecordBaseName (record);
}

void WebWizardController::createMetadataAutosaver()
{
    MetadataAutosaver::Setup setup;
    setup.serviceBaseUrl = uploadManager != nullptr ? uploadManager->getServiceBaseUrl() : juce::String();
    setup.authService = &authService;
    setup.metadataProvider = [this] { return autosaveSnapshot (sessionUpload->buildUploadMetadata()); };
    setup.stateCallback = [this] (MetadataAutosaver::State state, const juce::String& message) {
        if (state == MetadataAutosaver::State::Failed || state == MetadataAutosaver::State::NoResponse)
            log (WizardDebugLogger::warning, "MetadataAutosaver: " + message);
    };
    setup.logger = logger;
    setup.debounceMs = metadataDebounceMs;
    metadataAutosaver = sessionParts.makeMetadataAutosaver (setup);
}

void WebWizardController::startSessionHousekeeping()
{
    auto& sessionId = sessionFiles->state().sessionId;
    sessionId = juce::Uuid().toDashedString();
    // Detached: it touches only the file system and its own copies, and never reports.
    juce::Thread::launch ([root = sessionTemporaryRoot(), id = sessionId] {
        runSessionHousekeeping (root, id, juce::Time::currentTimeMillis());
    });
}

void WebWizardController::createPageView()
{
    auto options = buildOptions();
    if (! webViewAvailable || ! juce::WebBrowserComponent::areOptionsSupported (options))
    {
        log (WizardDebugLogger::error, "WebWizardController: WebView options NOT supported!");
        errorLabel = std::make_unique<juce::Label> ("error", webViewMissingText);
        errorLabel->setJustificationType (juce::Justification::centred);
        errorLabel->setFont (juce::FontOptions (errorLabelFontHeight));
        addAndMakeVisible (*errorLabel);
        return;
    }

    const auto& root = juce::WebBrowserComponent::getResourceProviderRoot();
    log (WizardDebugLogger::info, "WebWizardController: Resource provider root = " + root);
    browser = std::make_unique<velko::GuardedWebBrowser> (options, [logger = logger] (const juce::String& line) {
        if (logger != nullptr)
            logger->log (WizardDebugLogger::warning, WizardDebugLogger::ui, "WebWizardController: " + line);
    });
    addAndMakeVisible (*browser);
    browser->goToURL (root);
    log (WizardDebugLogger::info, "WebWizardController: Browser created and navigating to " + root);
    signIn->listenToSignInService();
}

void WebWizardController::log (int level, const juce::String& text) const
{
    log (level, WizardDebugLogger::ui, text);
}

void WebWizardController::log (int level, int channel, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, channel, text);
}

bool WebWizardController::LoopbackPairMap::isPaired() const
{
    return deviceManager != nullptr && deviceManager->isPairRunning();
}

bool WebWizardController::LoopbackPairMap::mapOutputToInput (std::int64_t outputPosition, double& inputPosition) const
{
    if (deviceManager == nullptr)
        return false;

    PairSampleMap map;
    fits.computeLoopbackPairMap (map, cache, *deviceManager);
    if (! map.noMap)
    {
        inputPosition = map.inputPosition (static_cast<double> (outputPosition));
        return true;
    }

    // Without a fit, the streams' own counters: offset 0 unless a pair's second stream runs.
    std::int64_t offset = 0;
    if (deviceManager->isPairRunning())
        offset = deviceManager->getPairInputCallback().streamPosition() - deviceManager->getMasterCallback().streamPosition();
    inputPosition = static_cast<double> (outputPosition + offset);
    return true;
}

void WebWizardController::setScriptTargetForTesting (std::function<void (const juce::String&)> target)
{
    scriptTarget = std::move (target);
}
} // namespace RezovErizo::Wizard
