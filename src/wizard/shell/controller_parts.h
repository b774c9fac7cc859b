#pragma once

// Only the controller's own sources include this header: it holds what the controller owns
// and no other file may reach. The tests reach the collaborators through the probe's
// accessors (tests/support/controller_probe.h), whose one source includes it.

#include "wizard/shell/web_wizard_controller.h"
#include "wizard/clock/clock_gate.h"
#include "wizard/resume/resume_context.h"
#include "wizard/resume/session_prune.h"
#include "wizard/resume/speaker_removal_state.h"
#include "wizard/resume/stored_measurement_read.h"
#include "wizard/resume/arrivals_hydration_host.h"
#include "wizard/bundles/bundle_ingest_host.h"
#include "wizard/geometry_rows/geo_play_state.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/shell/page_navigation_host.h"

#include <memory>

namespace RezovErizo::Wizard
{
class MeasurementBundles;
class StoredArrivalsHydration;
class WizardSignIn;
class PageNavigator;
class DesktopHostGate;
class DesktopHostGateHost;
class LostDeviceReopen;
class LostDeviceReopenHost;
class StartOffsetMeasurement;
class StartOffsetHost;
class LoopbackEngineSetup;
class LoopbackEngineHost;
class TimingReferences;
class TimingReferencesHost;
class JobSubmission;
class JobMonitor;
class JobHost;
class ResumeFlow;
class ImportedPositionsRebuild;
class ImportedPositionsRebuildHost;
class ResumeRecoveryChecks;
class ResumeRecoveryChecksHost;
class ResumeCalibrations;
class ResumeCalibrationsHost;
class ResumeRecordingDownload;
class ResumeRecordingDownloadHost;
class ResumeAdoption;
class ResumeAdoptionHost;
class SessionAdoption;
class SessionAdoptionHost;
class GeoTestSweepStart;
class GeoTestSweepStartHost;
class GeoRowRemeasureShadow;
class GeoRowRemeasureShadowHost;
class GeoRowRollback;
class GeoRowRollbackHost;
class GeoRowTakeCommit;
class GeoRowTakeCommitHost;
class ListeningCapture;
class ListeningCaptureHost;
class CaptureStatusDispatch;
class CaptureStatusHost;
class CaptureGuards;
class CaptureGuardsHost;
class GeoRowFinish;
class GeoRowFinishHost;
class GeoRowStart;
class PageZoom;
class GeoRowStartHost;
class LiveLocalization;
class MeasurementLibrary;
class MeasurementLibraryHost;
class InterruptedUpload;
class InterruptedUploadHost;
class LiveLocalizationHost;
class SpeakerRemoval;
class SpeakerRemovalHost;
class DeviceStateTelemetry;
class DeviceStateTelemetryHost;
class DeviceLossReports;
class DeviceLossReportsHost;
class DeviceUserActions;
class StreamWatch;
class StreamWatchHost;
class RatePanel;
class RatePanelHost;
class SessionRateInfo;
class SessionRateInfoHost;
class CaptureDeletion;
class CaptureDeletionHost;
class MeasurementFlowHold;
class MeasurementFlowHoldHost;
class DeviceUserActionsHost;
class ClockGateRun;
class ClockGateRunHost;
class SessionFiles;
class SessionFilesHost;
class SessionUpload;
class SessionUploadHost;
class MicrophoneInput;
class MicrophoneInputHost;
class MicCalibrationFiles;
class MicCalibrationFilesHost;
class SensitivityTest;
class SensitivityTestHost;
class SpeakerSettings;
class SpeakerSettingsHost;
class SpeakerGroupsPage;
class SpeakerGroupsPageHost;
class ListeningTakeCommit;
class ListeningTakeCommitHost;
class PositionCompletion;
class PositionCompletionHost;
class CaptureUpkeep;
struct GeoTakeJobOutcome;

/** The page controller's collaborators made by its constructor's body, each with the host
    through which it reaches the controller. The controller's members are defined by area, one
    source file each, and so are the collaborators and their hosts: construction
    (web_wizard_controller.cpp), the options, the provider and the native table
    (page_bridge.cpp), the events (page_events.cpp), the idle check (idle_check.cpp),
    the listener callbacks (listener_callbacks.cpp), the periodic poll
    (periodic_timer.cpp), teardown (controller_teardown.cpp), the sign-in natives
    (sign_in_natives.cpp; the sign-in itself is WizardSignIn, sign_in/wizard_sign_in.cpp),
    navigation (page_navigation.cpp; the screen change's rules are PageNavigator,
    page_navigator.cpp), the utility natives (utility_natives.cpp; the page zoom is PageZoom,
    page_zoom.cpp), and the hooks of the session's subsystems: clock gate
    (clock_gate_hooks.cpp; the run and its decision are ClockGateRun, clock_gate_run.cpp and
    clock_gate_decision.cpp; the pair re-entry pair_reentry.cpp), the rate panel (RatePanel, rate_panel.cpp; its host rate_panel_hooks.cpp), the
    session timing (the timing state and the start offset's are SessionTiming, session_timing.cpp;
    a device reopen's end of the Left reference left_timing_reference.cpp), the loopback engine's set-up
    (LoopbackEngineSetup, loopback_engine_setup.cpp, its host loopback_engine_hooks.cpp), the
    timing reference's page functions with the Left reference and the cross-session offset
    (TimingReferences, timing_references.cpp, its host timing_references_hooks.cpp; the start-offset
    measurement is StartOffsetMeasurement, start_offset_measurement.cpp, its host
    start_offset_hooks.cpp), device lists and selection (DeviceSelection, device_selection.cpp;
    its host device_selection_hooks.cpp; the speaker table speaker_config_pushes.cpp,
    pair_failure_texts.cpp), the session sample-rate state and rate information
    (SessionRateInfo, session_rate_info.cpp, its host session_rate_hooks.cpp; the device state
    itself is SessionDevices, session_devices.cpp),
    the desktop host's hold request and the gate before every open (DesktopHostGate, desktop_host_gate.cpp,
    its host desktop_host_gate_hooks.cpp), device recovery (its state is DeviceRecovery, device_recovery.cpp;
    the reopen rules and the lost-device reopen are LostDeviceReopen, device_reopen_rules.cpp,
    lost_device_reopen.cpp and lost_device_reopen_seams.cpp, its host lost_device_reopen_hooks.cpp; the loss step
    device_loss_recovery.cpp; the stream watch with the
    geometry test sweep's playback and end is StreamWatch, stream_watch.cpp, its host
    stream_watch_hooks.cpp, the test sweep's start GeoTestSweepStart, capture_flow/geo_test_sweep_start.cpp,
    its host geo_test_sweep_hooks.cpp; the loss and heal
    reports are DeviceLossReports, the telemetry DeviceStateTelemetry, the no-microphone Retry and
    the driver panel DeviceUserActions, their hosts device_report_hosts.cpp), capture flow (the guards
    every capture start passes are CaptureGuards, capture_guards.cpp, its host capture_flow_hooks.cpp; capture deletion, playback and the
    cue beep are CaptureDeletion, capture_deletion.cpp, its host capture_deletion_hooks.cpp; the measurement
    flow's hold and the fresh session MeasurementFlowHold, measurement_flow_hold.cpp, its host
    measurement_flow_hooks.cpp), capture processing
    (capture_processing_hooks.cpp; the listening position's start, channel loop and stop, with its captures'
    state, are the controller's ListeningCapture,
    listening_capture.cpp, the posted capture status CaptureStatusDispatch, capture_status_dispatch.cpp, their
    hosts listening_capture_hooks.cpp; the channels' saves and take commits ListeningTakeCommit,
    channel_recording_save.cpp, multi_take_commit.cpp and single_take_commit.cpp, its host
    listening_take_commit_hooks.cpp; the position's end and arrivals PositionCompletion,
    position_completion.cpp, its host position_completion_hooks.cpp; its DSP
    jobs dsp_job_hooks.cpp, with the capture memory's upkeep CaptureUpkeep, capture_upkeep.cpp, and the processing paths' attachment points
    capture_path_stand_ins.cpp), the nearfield rows (geo_row_sequence.cpp; their state is GeometryRows, geometry_rows.cpp, the row's start
    GeoRowStart, geo_row_start.cpp, its host capture_flow_hooks.cpp, the row in
    flight and its level control GeoRowCapture, geo_row_capture.cpp, its host geo_row_capture_hooks.cpp,
    a re-measure's shadow GeoRowRemeasureShadow, capture_flow/geo_row_remeasure_shadow.cpp, its host
    geo_row_remeasure_hooks.cpp, the sweep abort and the row's roll-back GeoRowRollback, geo_row_rollback.cpp,
    its host geo_row_rollback_hooks.cpp, the plays' saves and multi-take commit GeoRowTakeCommit,
    geo_multi_take_commit.cpp and geo_recording_save.cpp, its host geo_row_take_commit_hooks.cpp, the
    row's end GeoRowFinish, geo_row_finish.cpp, its host geo_row_sequence.cpp),
    live localization (the page calls localization_hooks.cpp; the starts, the run's state and the
    poll's duties while it runs are LiveLocalization, live_localization.cpp), the session folder with its geometry manifest, sidecars and session_metadata.json (SessionFiles,
    session_files.cpp; what it reaches of the controller session_files_hooks.cpp),
    offline capture and the page calls of measurement bundles (bundle_hooks.cpp; the bundles themselves are MeasurementBundles,
    measurement_bundles.cpp), the uploads (the start, the position queueing, the
    submission and the upload metadata are SessionUpload, session_upload.cpp; what it reaches
    of the controller upload_start_hooks.cpp and upload_metadata_hooks.cpp; the account's measurement library is MeasurementLibrary,
    measurement_library.cpp, and the interrupted upload's offer and resume InterruptedUpload,
    calibration_jobs/interrupted_upload.h; their hosts are measurement_upload_hosts.cpp; the streaming
    upload's create and grid, the interrupted upload's offer and the library's request and quota
    flags are MeasurementUploads, measurement_uploads.cpp; the calibration job's submission is
    JobSubmission, job_submission.cpp), resume and fork (resume_fork_hooks.cpp; the flow's state is ResumeFlow, resume_flow.cpp,
    its start, refusals and endings ResumeAdoption, the rebuild of its imported positions
    ImportedPositionsRebuild, its recovery checks ResumeRecoveryChecks, its calibrations ResumeCalibrations
    and a stored recording's download ResumeRecordingDownload, a stored measurement's adoption as the live
    session and the flow's reset SessionAdoption, session_adoption.cpp, their hosts in the hooks files), speaker
    removal (SpeakerRemoval, speaker_removal.cpp; what it reaches of the controller speaker_removal_host.cpp), the hydration of a
    stored arrivals layout (the page calls arrivals_hooks.cpp; the hydration itself is
    StoredArrivalsHydration, stored_arrivals_hydration.cpp) and the diagnostic captures'
    records (DiagnosticCaptures, diagnostic_captures.cpp).

    The members are made in the constructor's order (web_wizard_controller.cpp) and go in the
    reverse of the order they are declared in, before the controller's own members: each
    collaborator goes while the state, the session objects and the page view it was given are
    still there. A host is declared before its collaborator, so it outlives it. Each host's
    maker (here, defined in the host's file) is the only code that sees the host's type.

    Threads: the message thread only, as for the controller, unless a collaborator's own
    comment says otherwise. */
struct WebWizardController::Parts
{
    Parts();
    ~Parts();

    // The listening channels' save and commit are takeCommit's (ListeningTakeCommit,
    // listening_take_commit.h), the position's completion positionCompletion's (PositionCompletion,
    // position_completion.h); their hosts and the shared create in
    // listening_take_commit_hooks.cpp and position_completion_hooks.cpp.
    struct TakeCommitHost;
    struct CompletionHost;
    static std::unique_ptr<ListeningTakeCommitHost> makeTakeCommitHost (WebWizardController& owner);
    static std::unique_ptr<PositionCompletionHost> makeCompletionHost (WebWizardController& owner);
    std::unique_ptr<ListeningTakeCommitHost> takeCommitHost;
    /** Made by the constructor once the diagnostic captures are. */
    std::unique_ptr<ListeningTakeCommit> takeCommit;
    std::unique_ptr<PositionCompletionHost> completionHost;
    /** Made by the constructor once the diagnostic captures are. */
    std::unique_ptr<PositionCompletion> positionCompletion;
    /** The capture memory's upkeep around the DSP jobs (capture_upkeep.h, its runner's hook
        dsp_job_hooks.cpp); made first by the constructor. */
    std::unique_ptr<CaptureUpkeep> captureUpkeep;
    /** What the sign-in reaches of the controller (sign_in_natives.cpp). */
    struct SignInHostImpl;
    static std::unique_ptr<SignInHost> makeSignInHost (WebWizardController& owner);
    std::unique_ptr<SignInHost> signInHost;
    /** The page's sign-in, the device flow and the server actions' wait for a sign-in;
        made by the constructor. */
    std::unique_ptr<WizardSignIn> signIn;
    /** The page zoom and its delayed save (page_zoom.h); made by the constructor. */
    std::unique_ptr<PageZoom> pageZoom;
    /** What the page navigation reaches of the controller (page_navigation.cpp). */
    struct NavigationHost;
    static std::unique_ptr<PageNavigationHost> makeNavigationHost (WebWizardController& owner);
    std::unique_ptr<PageNavigationHost> navigationHost;
    /** The current screen and the rules of a screen change; made first by the constructor. */
    std::unique_ptr<PageNavigator> navigator;
    /** What the listening position's capture (the controller's listeningCapture) and the posted
        capture status reach of the controller (listening_capture_hooks.cpp); the status is made
        by the constructor. */
    struct ListeningCaptureHostImpl;
    struct CaptureStatusHostImpl;
    static std::unique_ptr<ListeningCaptureHost> makeListeningCaptureHost (WebWizardController& owner);
    static std::unique_ptr<CaptureStatusHost> makeCaptureStatusHost (WebWizardController& owner);
    std::unique_ptr<CaptureStatusHost> captureStatusHost;
    std::unique_ptr<CaptureStatusDispatch> captureStatus;
    /** The guards every capture start shares and what they reach of the controller
        (capture_flow_hooks.cpp); made by the constructor. */
    struct CaptureGuardsHostImpl;
    static std::unique_ptr<CaptureGuardsHost> makeCaptureGuardsHost (WebWizardController& owner);
    std::unique_ptr<CaptureGuardsHost> captureGuardsHost;
    std::unique_ptr<CaptureGuards> captureGuards;
    /** What the geometry test sweep's start reaches of the controller (geo_test_sweep_hooks.cpp). */
    struct GeoTestSweepHost;
    static std::unique_ptr<GeoTestSweepStartHost> makeGeoTestSweepHost (WebWizardController& owner);
    std::unique_ptr<GeoTestSweepStartHost> geoTestSweepHost;
    /** The geometry test sweep's start and the page's stop; made by the constructor after the stream watch. */
    std::unique_ptr<GeoTestSweepStart> geoTestSweep;
    /** What the sweep abort and the row's roll-back reach of the controller (geo_row_rollback_hooks.cpp). */
    struct GeoRowRollbackHostImpl;
    static std::unique_ptr<GeoRowRollbackHost> makeGeoRowRollbackHost (WebWizardController& owner);
    std::unique_ptr<GeoRowRollbackHost> geoRowRollbackHost;
    /** The sweep abort, the row's roll-back and its timing snapshot; made by the constructor after the session files. */
    std::unique_ptr<GeoRowRollback> geoRowRollback;
    /** What the plays' saves and multi-take commit reach of the controller (geo_row_take_commit_hooks.cpp). */
    struct GeoRowTakeCommitHostImpl;
    static std::unique_ptr<GeoRowTakeCommitHost> makeGeoRowTakeCommitHost (WebWizardController& owner);
    std::unique_ptr<GeoRowTakeCommitHost> geoRowTakeCommitHost;
    /** The plays' saves and multi-take commit; made by the constructor after the roll-back. */
    std::unique_ptr<GeoRowTakeCommit> geoRowTakeCommit;
    /** What the row's end reaches of the controller (geo_row_sequence.cpp). */
    struct GeoRowFinishHostImpl;
    static std::unique_ptr<GeoRowFinishHost> makeGeoRowFinishHost (WebWizardController& owner);
    std::unique_ptr<GeoRowFinishHost> geoRowFinishHost;
    /** The row's end, its files' upload queueing and its upload session create; made by the constructor after the take commit. */
    std::unique_ptr<GeoRowFinish> geoRowFinish;
    /** What the row's start reaches of the controller (capture_flow_hooks.cpp). */
    struct GeoRowStartHostImpl;
    static std::unique_ptr<GeoRowStartHost> makeGeoRowStartHost (WebWizardController& owner);
    std::unique_ptr<GeoRowStartHost> geoRowStartHost;
    /** The row's start ("recordGeoPosition"); made by the constructor after the row's end. */
    std::unique_ptr<GeoRowStart> geoRowStart;
    /** What the start-offset measurement reaches of the controller (start_offset_hooks.cpp). */
    struct StartOffsetHostImpl;
    static std::unique_ptr<StartOffsetHost> makeStartOffsetHost (WebWizardController& owner);
    std::unique_ptr<StartOffsetHost> startOffsetHost;
    /** The start-offset measurement's page functions, guards, row set-up and result delivery; made by
        the constructor once the speaker removal is. */
    std::unique_ptr<StartOffsetMeasurement> startOffsetMeasurement;
    /** What the loopback engine's set-up reaches of the controller (loopback_engine_hooks.cpp). */
    struct LoopbackEngineHostImpl;
    static std::unique_ptr<LoopbackEngineHost> makeLoopbackEngineHost (WebWizardController& owner);
    std::unique_ptr<LoopbackEngineHost> loopbackEngineHost;
    /** The loopback engine's attachment, rate, level and channels, its test tone and the stop
        recovery; made by the constructor (the engine itself comes with the measurement stack). */
    std::unique_ptr<LoopbackEngineSetup> loopbackEngine;
    /** What the timing reference's page functions reach of the controller (timing_references_hooks.cpp). */
    struct TimingReferencesHostImpl;
    static std::unique_ptr<TimingReferencesHost> makeTimingReferencesHost (WebWizardController& owner);
    std::unique_ptr<TimingReferencesHost> timingReferencesHost;
    /** The choice between the loopback and the Left timing reference, the channel lists and the
        loopback channels' refusals, which channel is Left, the Left reference's state, record and
        invalidation, and the cross-session offset; made by the constructor once the loopback
        engine's set-up is. */
    std::unique_ptr<TimingReferences> timingReferences;
    /** What the desktop host's gate and the lost-device reopen reach of the controller
        (desktop_host_gate_hooks.cpp, lost_device_reopen_hooks.cpp). */
    struct DesktopHostGateHostImpl;
    struct LostDeviceReopenHostImpl;
    static std::unique_ptr<DesktopHostGateHost> makeDesktopHostGateHost (WebWizardController& owner);
    static std::unique_ptr<LostDeviceReopenHost> makeLostDeviceReopenHost (WebWizardController& owner);
    std::unique_ptr<DesktopHostGateHost> desktopHostGateHost;
    /** The measurement flow's hold request, its answer and the gate before every device open; made by
        the constructor. */
    std::unique_ptr<DesktopHostGate> desktopHostGate;
    std::unique_ptr<LostDeviceReopenHost> lostDeviceReopenHost;
    /** The reopen rules and the lost-device reopen; made by the constructor once the gate is. */
    std::unique_ptr<LostDeviceReopen> lostDeviceReopen;
    /** What the device-state telemetry reads of the controller (device_report_hosts.cpp). */
    struct TelemetryHost;
    static std::unique_ptr<DeviceStateTelemetryHost> makeTelemetryHost (WebWizardController& owner);
    std::unique_ptr<DeviceStateTelemetryHost> telemetryHost;
    /** The device-state telemetry and the dumps device reports carry; made by the constructor. */
    std::unique_ptr<DeviceStateTelemetry> deviceTelemetry;
    /** What the device loss and heal reports reach of the controller (device_report_hosts.cpp). */
    struct LossReportsHost;
    static std::unique_ptr<DeviceLossReportsHost> makeLossReportsHost (WebWizardController& owner);
    std::unique_ptr<DeviceLossReportsHost> lossReportsHost;
    /** The device loss and heal reports; made by the constructor. */
    std::unique_ptr<DeviceLossReports> lossReports;
    /** What the no-microphone Retry and the driver panel reach of the controller (device_report_hosts.cpp). */
    struct UserActionsHost;
    static std::unique_ptr<DeviceUserActionsHost> makeUserActionsHost (WebWizardController& owner);
    std::unique_ptr<DeviceUserActionsHost> userActionsHost;
    /** The no-microphone Retry and the driver panel with its neighbours; made by the constructor. */
    std::unique_ptr<DeviceUserActions> userActions;
    /** What the clock gate's run reaches of the controller (clock_gate_hooks.cpp). */
    struct ClockGateHost;
    static std::unique_ptr<ClockGateRunHost> makeClockGateHost (WebWizardController& owner);
    std::unique_ptr<ClockGateRunHost> clockGateHost;
    /** The clock gate's run, its verdict and its decision, with the gate's state; made by the
        constructor. Other areas read and write that state through its state(). */
    std::unique_ptr<ClockGateRun> clockGate;
    /** What the stream watch reaches of the controller (stream_watch_hooks.cpp). */
    struct StreamWatchHostImpl;
    static std::unique_ptr<StreamWatchHost> makeStreamWatchHost (WebWizardController& owner);
    std::unique_ptr<StreamWatchHost> streamWatchHost;
    /** The stream start last seen and its restarts, the OS listeners, and the geometry test sweep's
        playback; made by the constructor once the clock gate is. Other areas read the stream epoch
        through its streamEpoch(). */
    std::unique_ptr<StreamWatch> streamWatch;
    /** What the rate panel reaches of the controller (rate_panel_hooks.cpp). */
    struct RatePanelHostImpl;
    static std::unique_ptr<RatePanelHost> makeRatePanelHost (WebWizardController& owner);
    std::unique_ptr<RatePanelHost> ratePanelHost;
    /** The rate panel's release, the user's rate check, the reacquire after the panel and the panel's
        state on the page; made by the constructor once the clock gate is. */
    std::unique_ptr<RatePanel> ratePanel;
    /** What the session rate's state and information reach of the controller (session_rate_hooks.cpp). */
    struct SessionRateHost;
    static std::unique_ptr<SessionRateInfoHost> makeSessionRateHost (WebWizardController& owner);
    std::unique_ptr<SessionRateInfoHost> sessionRateHost;
    /** The session-rate state and the rate information on the page, with the device rates last read;
        made by the constructor once the clock gate is. Other areas read the rates through its
        snapshot(). */
    std::unique_ptr<SessionRateInfo> sessionRate;
    /** What capture deletion, playback and the cue beep reach of the controller (capture_deletion_hooks.cpp). */
    struct CaptureDeletionHostImpl;
    static std::unique_ptr<CaptureDeletionHost> makeCaptureDeletionHost (WebWizardController& owner);
    std::unique_ptr<CaptureDeletionHost> captureDeletionHost;
    /** Capture deletion, the replay of a recording and the cue beep with its generation; made by the
        constructor once the session files are. */
    std::unique_ptr<CaptureDeletion> captureDeletion;
    /** What the measurement flow's hold and the fresh session reach of the controller (measurement_flow_hooks.cpp). */
    struct FlowHoldHost;
    static std::unique_ptr<MeasurementFlowHoldHost> makeFlowHoldHost (WebWizardController& owner);
    std::unique_ptr<MeasurementFlowHoldHost> flowHoldHost;
    /** The measurement flow's hold of the desktop host on the page, its retry and cancel, and the fresh
        measurement session; made by the constructor once the session files are. */
    std::unique_ptr<MeasurementFlowHold> flowHold;
    /** The account's stored measurements, calibrations and quota (measurement_library.h), and
        the interrupted upload's offer, discard, resume and resumed submit (interrupted_upload.h),
        with what they reach of the controller (measurement_upload_hosts.cpp); made by the
        constructor's body. */
    struct LibraryHost;
    struct InterruptedUploadHostImpl;
    static std::unique_ptr<MeasurementLibraryHost> makeLibraryHost (WebWizardController& owner);
    static std::unique_ptr<InterruptedUploadHost> makeInterruptedUploadHost (WebWizardController& owner);
    std::unique_ptr<MeasurementLibraryHost> libraryHost;
    std::unique_ptr<MeasurementLibrary> library;
    std::unique_ptr<InterruptedUploadHost> interruptedUploadHost;
    std::unique_ptr<InterruptedUpload> interruptedUpload;
    /** What live localization reaches of the controller (localization_hooks.cpp). */
    struct LocalizationHost;
    static std::unique_ptr<LiveLocalizationHost> makeLocalizationHost (WebWizardController& owner);
    std::unique_ptr<LiveLocalizationHost> localizationHost;
    /** Live localization: its starts, its run and the poll's duties while it runs; made by the
        constructor. */
    std::unique_ptr<LiveLocalization> liveLocate;
    /** What the arrivals layout's hydration reaches of the controller (arrivals_hooks.cpp). */
    struct ArrivalsHost;
    static std::unique_ptr<ArrivalsHydrationHost> makeArrivalsHost (WebWizardController& owner);
    std::unique_ptr<ArrivalsHydrationHost> arrivalsHost;
    /** The download of a stored measurement's arrivals layout; its upload gate is
        sessionFiles->state().arrivalsReady (also known as arrivalsKnown). Made by the constructor. */
    std::unique_ptr<StoredArrivalsHydration> arrivals;
    /** Resume or fork of a stored measurement: what it expects of the new session and what
        its stored positions and files leave for the next captures (the stored positions
        themselves are in capture.recordedPositions, marked imported); made first by the
        constructor. */
    std::unique_ptr<ResumeFlow> resumeFlow;
    /** The resume flow's collaborators, made by the constructor after the session upload, and what each
        reaches of the controller: the rebuild of the imported positions (imported_positions_hooks.cpp),
        the recovery checks (recovery_check_hooks.cpp), the calibrations already made
        (resume_calibration_hooks.cpp), a stored recording's download (resume_download_hooks.cpp), and
        the start, the adoption's refusals and the endings (adoption_hooks.cpp). */
    struct ImportedPositionsHost;
    struct RecoveryChecksHost;
    struct ResumeCalibrationsHostImpl;
    struct ResumeDownloadHost;
    struct AdoptionHost;
    static std::unique_ptr<ImportedPositionsRebuildHost> makeImportedPositionsHost (WebWizardController& owner);
    static std::unique_ptr<ResumeRecoveryChecksHost> makeRecoveryChecksHost (WebWizardController& owner);
    static std::unique_ptr<ResumeCalibrationsHost> makeResumeCalibrationsHost (WebWizardController& owner);
    static std::unique_ptr<ResumeRecordingDownloadHost> makeResumeDownloadHost (WebWizardController& owner);
    static std::unique_ptr<ResumeAdoptionHost> makeAdoptionHost (WebWizardController& owner);
    std::unique_ptr<ImportedPositionsRebuildHost> importedPositionsHost;
    std::unique_ptr<ImportedPositionsRebuild> importedPositions;
    std::unique_ptr<ResumeRecoveryChecksHost> recoveryChecksHost;
    std::unique_ptr<ResumeRecoveryChecks> recoveryChecks;
    std::unique_ptr<ResumeCalibrationsHost> resumeCalibrationsHost;
    std::unique_ptr<ResumeCalibrations> resumeCalibrations;
    std::unique_ptr<ResumeRecordingDownloadHost> resumeDownloadHost;
    std::unique_ptr<ResumeRecordingDownload> resumeDownload;
    std::unique_ptr<ResumeAdoptionHost> adoptionHost;
    std::unique_ptr<ResumeAdoption> resumeAdoption;
    /** A stored measurement made the live session, and the flow's reset, with what they reach of the
        controller (adoption_hooks.cpp); made by the constructor once the speaker removal is. */
    struct SessionAdoptionHostImpl;
    static std::unique_ptr<SessionAdoptionHost> makeSessionAdoptionHost (WebWizardController& owner);
    std::unique_ptr<SessionAdoptionHost> sessionAdoptionHost;
    std::unique_ptr<SessionAdoption> sessionAdoption;
    /** The calibration job's submission: its name, options, the measurement kept for a
        resubmit, the roster of the last submit and the job the page follows with its
        monitoring generations; made first by the constructor. */
    std::unique_ptr<JobSubmission> job;
    /** What the session files reach of the controller (session_files_hooks.cpp). */
    struct FilesHost;
    static std::unique_ptr<SessionFilesHost> makeFilesHost (WebWizardController& owner);
    std::unique_ptr<SessionFilesHost> filesHost;
    /** This run's session folder and session files (the geometry manifest, the sidecars,
        session_metadata.json) and what they are built from; made first by the constructor. */
    std::unique_ptr<SessionFiles> sessionFiles;
    /** What a nearfield row's re-measure shadow reaches of the controller (geo_row_remeasure_hooks.cpp). */
    struct RemeasureShadowHost;
    static std::unique_ptr<GeoRowRemeasureShadowHost> makeRemeasureShadowHost (WebWizardController& owner);
    std::unique_ptr<GeoRowRemeasureShadowHost> remeasureShadowHost;
    /** A re-measured row's snapshot, shadow names, replaced files and re-park record; made after the stream watch. */
    std::unique_ptr<GeoRowRemeasureShadow> geoRemeasureShadow;
    /** What speaker removal reaches of the controller (speaker_removal_host.cpp). */
    struct RemovalHost;
    static std::unique_ptr<SpeakerRemovalHost> makeRemovalHost (WebWizardController& owner);
    std::unique_ptr<SpeakerRemovalHost> removalHost;
    /** Removing a speaker from the measurement, with the removal bookkeeping that every reset
        of the local session clears; made by the constructor. */
    std::unique_ptr<SpeakerRemoval> speakerRemoval;
    /** What the measurement bundles reach of the controller (bundle_hooks.cpp). */
    struct BundleHost;
    static std::unique_ptr<BundleIngestHost> makeBundleHost (WebWizardController& owner);
    std::unique_ptr<BundleIngestHost> bundleHost;
    std::unique_ptr<MeasurementBundles> bundles; // the bundle dialogs and the ingest; made first by the constructor
    /** What the job's monitoring reaches of the controller (job_hooks.cpp). */
    struct JobMonitorHost;
    static std::unique_ptr<JobHost> makeJobHost (WebWizardController& owner);
    std::unique_ptr<JobHost> jobHost;
    /** The job after its submit: monitoring, the status resync, cancel and resubmit, the
        calibration download and a calibration of a stored measurement; made by the
        constructor once the bundles are. */
    std::unique_ptr<JobMonitor> jobMonitor;
    /** What the session's upload reaches of the controller (upload_start_hooks.cpp). */
    struct UploadHost;
    static std::unique_ptr<SessionUploadHost> makeUploadHost (WebWizardController& owner);
    std::unique_ptr<SessionUploadHost> uploadHost;
    /** The page's upload start, the position queueing, the submission and the upload
        metadata with what it reads that no other part holds (session_upload.h); made by the
        constructor after the collaborators it uses. */
    std::unique_ptr<SessionUpload> sessionUpload;
    /** What the microphone page, the sensitivity test and the microphone calibration files reach of
        the controller (microphone_input_hooks.cpp). */
    struct MicrophoneInputHostImpl;
    struct SensitivityTestHostImpl;
    struct MicCalibrationFilesHostImpl;
    static std::unique_ptr<MicrophoneInputHost> makeMicrophoneInputHost (WebWizardController& owner);
    static std::unique_ptr<SensitivityTestHost> makeSensitivityTestHost (WebWizardController& owner);
    static std::unique_ptr<MicCalibrationFilesHost> makeMicCalibrationFilesHost (WebWizardController& owner);
    std::unique_ptr<MicrophoneInputHost> microphoneInputHost;
    /** The headroom, the microphone channel, the page's level monitor with its last input level, the
        permission and the input-level answer; made first by the constructor. Other areas read the
        monitor's flag and the level through its state(). */
    std::unique_ptr<MicrophoneInput> microphoneInput;
    std::unique_ptr<SensitivityTestHost> sensitivityTestHost;
    /** The sensitivity test's run and result; made first by the constructor, after the microphone
        page. Other areas read whether it runs through its state(). */
    std::unique_ptr<SensitivityTest> sensitivityTest;
    std::unique_ptr<MicCalibrationFilesHost> micCalFilesHost;
    /** The microphone calibration files and the resumed submit's parse request (its resumeParse());
        made first by the constructor. */
    std::unique_ptr<MicCalibrationFiles> micCalFiles;
    /** What the loudspeaker page and the groups page reach of the controller (speaker_page_hooks.cpp). */
    struct SpeakerSettingsHostImpl;
    struct SpeakerGroupsPageHostImpl;
    static std::unique_ptr<SpeakerSettingsHost> makeSpeakerSettingsHost (WebWizardController& owner);
    static std::unique_ptr<SpeakerGroupsPageHost> makeSpeakerGroupsPageHost (WebWizardController& owner);
    std::unique_ptr<SpeakerSettingsHost> speakerSettingsHost;
    /** The speaker table's edits, the Left/Right pins and the identify tone; made first by the constructor. */
    std::unique_ptr<SpeakerSettings> speakerSettings;
    std::unique_ptr<SpeakerGroupsPageHost> speakerGroupsHost;
    /** The groups page's edits, the channel order and the THX crossover choice; made first by the constructor. */
    std::unique_ptr<SpeakerGroupsPage> speakerGroups;
};
} // namespace RezovErizo::Wizard
