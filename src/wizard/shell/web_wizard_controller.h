#pragma once

#include "common/auth/authentication_service.h"
#include "common/auth/device_flow_authenticator.h"
#include "common/web/guarded_web_browser.h"
#include "wizard/capture_processing/dsp_job_runner.h"
#include "wizard/calibration_jobs/metadata_sources.h"
#include "wizard/clock/clock_gate.h"
#include "wizard/resume/resume_context.h"
#include "wizard/resume/session_prune.h"
#include "wizard/resume/speaker_groups.h"
#include "wizard/resume/speaker_map_from_meta.h"
#include "wizard/resume/speaker_removal_state.h"
#include "wizard/resume/stored_measurement_read.h"
#include "wizard/shell/safe_timer.h"
#include "wizard/shell/geo_play_state.h"
#include "wizard/shell/listening_capture_state.h"
#include "wizard/shell/bundle_ingest_host.h"
#include "wizard/shell/diagnostic_capture_host.h"
#include "wizard/shell/arrivals_hydration_host.h"
#include "wizard/shell/sign_in_host.h"
#include "wizard/shell/page_navigation_host.h"
#include "wizard/shell/clock_gate_outcome.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/shell/wizard_session_factory.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class WizardDebugLogger;
class MeasurementBundles;
class DiagnosticCaptures;
class StoredArrivalsHydration;
class WizardSignIn;
class PageNavigator;
class SessionTiming;
class SessionDevices;
struct DeviceState;
class DeviceRecovery;
struct RecoveryState;
class DesktopHostGate;
class DesktopHostGateHost;
class LostDeviceReopen;
class LostDeviceReopenHost;
struct TickGap;
struct PairReopenChain;
struct TimingState;
struct StartOffsetState;
struct StartOffsetRow;
struct TimingReferenceHooks;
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
class GeometryRows;
class GeoTestSweepStart;
class GeoTestSweepStartHost;
class GeoRowCapture;
class GeoRowRemeasureShadow;
class GeoRowRemeasureShadowHost;
class GeoRowCaptureHost;
struct GeoRowCaptureState;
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
class LiveLocalization;
class MeasurementUploads;
struct InterruptedUploadOffer;
struct StreamingUploadState;
class MeasurementLibrary;
class MeasurementLibraryHost;
class InterruptedUpload;
class InterruptedUploadHost;
struct SubmitRequest;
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
class DeviceSelection;
class DeviceSelectionHost;
struct SelectionState;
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
struct GeoTakeJobOutcome;

/** Ondrel's main component: the content of the main window and the owner of the
    embedded wizard page (a velko::GuardedWebBrowser) and of the page's bridge. The page
    calls the native functions that buildOptions registers; native code raises events in
    the page with pushToJS.

    Its members are defined by area, one source file each: construction
    (web_wizard_controller.cpp), the options, the provider and the native table
    (page_bridge.cpp), the events (page_events.cpp), the idle check (idle_check.cpp),
    the listener callbacks (listener_callbacks.cpp), the periodic poll
    (periodic_timer.cpp), teardown (controller_teardown.cpp), the sign-in natives
    (sign_in_natives.cpp; the sign-in itself is WizardSignIn, wizard_sign_in.cpp),
    navigation (page_navigation.cpp; the screen change's rules are PageNavigator,
    page_navigator.cpp), the utility natives (utility_natives.cpp), and the hooks of the session's subsystems: clock gate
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
    the driver panel DeviceUserActions, their hosts device_report_hosts.cpp), capture flow (capture_flow_hooks.cpp; the guards
    every capture start passes are CaptureGuards, capture_guards.cpp, its host capture_flow_hooks.cpp; capture deletion, playback and the
    cue beep are CaptureDeletion, capture_deletion.cpp, its host capture_deletion_hooks.cpp; the measurement
    flow's hold and the fresh session MeasurementFlowHold, measurement_flow_hold.cpp, its host
    measurement_flow_hooks.cpp), capture processing
    (capture_processing_hooks.cpp; the listening position's start, channel loop and stop are ListeningCapture,
    listening_capture.cpp, the posted capture status CaptureStatusDispatch, capture_status_dispatch.cpp, their
    hosts listening_capture_hooks.cpp; the channels' saves and take commits ListeningTakeCommit,
    channel_recording_save.cpp, multi_take_commit.cpp and single_take_commit.cpp, its host
    listening_take_commit_hooks.cpp; the position's end and arrivals PositionCompletion,
    position_completion.cpp, its host position_completion_hooks.cpp; its DSP
    jobs dsp_job_hooks.cpp and the processing paths' attachment points
    capture_path_stand_ins.cpp), the nearfield rows (geo_row_sequence.cpp; their state is GeometryRows, geometry_rows.cpp, the row in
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

    Construction builds the measurement session's objects, wires them to each other and to
    the controller, installs the controller's callbacks on its neighbours and starts the
    page; the objects of the wizard's other parts come from a WizardSessionFactory
    (sessionObjectFactory by default). The destructor cuts every path back into the
    controller and stops or bounds its running work before the members go, the page view
    last.

    Threads: the message thread only, for every member, unless a member says otherwise.
    The measurement and playback callbacks may come from any thread; they touch no
    state but post their work. The sign-in's "checkAuth" worker and the backend probe's
    thread never touch the controller; they post their answers back with a weak reference. The
    crash-report upload's thread touches only the sign-in service, while it is counted
    there. The collaborators are the application's and outlive the controller. */
class WebWizardController : public juce::Component,
                            public WizardAudioDeviceManager::InputLevelListener,
                            public MeasurementManager::StatusListener,
                            public PlaybackManager::Listener,
                            public UploadManager::Listener,
                            public juce::Timer
{
public:
    static constexpr const char* applicationVersion = "1.0.0341";
    static constexpr const char* pageRootAddress = "juce://juce.backend/";
    static constexpr int browserOpenDelayMs = SignInHost::browserOpenDelayMs;
    static constexpr int pollIntervalMs = 33;
    static constexpr int metadataDebounceMs = 250;

    /** The allowed development origin of the page provider, when this build has one. */
    static std::optional<juce::String> developmentOrigin();

    /** One entry of the page's native functions: a handler of the controller, or a call
        that hands the page's call to the collaborator that answers it (viaCollaborator).
        Both null means the function is registered and completes with no value until its
        subsystem provides a body. */
    using NativeHandler = void (WebWizardController::*) (const juce::Array<juce::var>&,
                                                        juce::WebBrowserComponent::NativeFunctionCompletion);
    using NativeCall = void (*) (WebWizardController&, const juce::Array<juce::var>&,
                                 juce::WebBrowserComponent::NativeFunctionCompletion);
    struct NativeEntry
    {
        const char* name;
        NativeHandler handler;
        NativeCall call = nullptr;
    };

    /** The native functions in registration order (142). */
    static const std::vector<NativeEntry>& nativeTable();

    /** The whole page (one UTF-8 document with a byte-order mark) for any path, as
        "text/html". Reads constant data only; any thread. */
    static std::optional<juce::WebBrowserComponent::Resource> pageResource (const juce::String& path);

    /** The script that raises an event in the page: the handler of that name on
        window.nativeBridge, called with the payload as one-line JSON (numbers with at
        most 15 decimals), or without an argument. Nothing happens in a page without
        that handler. */
    static juce::String eventScript (const juce::String& function, const juce::var& payload);
    static juce::String eventScript (const juce::String& function);

    /** Test seam: while false the constructor makes no web view, as when the platform's
        view cannot honour the options (Linux's WebKitGTK view always can), and shows its
        message instead. */
    static void setWebViewAvailableForTesting (bool available);

    WebWizardController (WizardAudioDeviceManager& deviceManager, AuthenticationService& authService,
                         WizardState& wizardState, UploadManager* uploadManager,
                         SweepResourceManager* sweepResources, WizardDebugLogger* logger,
                         WizardSessionFactory& sessionParts = sessionObjectFactory());
    ~WebWizardController() override;

    juce::WebBrowserComponent::Options buildOptions();

    void pushToJS (const juce::String& function, const juce::var& payload);
    void pushToJS (const juce::String& function);

    /** Sends "onAuthStateChanged": "success" with the user name when signed in, else "idle". */
    void pushAuthState();

    /** The link rule's opening, refusals logged as warnings. */
    void openExternalLink (const juce::String& url);

    velko::GuardedWebBrowser* getBrowser() const noexcept { return browser.get(); }
    juce::Label* getErrorLabel() const noexcept { return errorLabel.get(); }
    DeviceFlowAuthenticator& deviceFlow() noexcept;
    bool isAwaitingSignIn() const noexcept;
    /** The screen the page reported last; 0 before the first. */
    int getCurrentPage() const noexcept;

    /** A server request of the controller was refused with HTTP 401 and the page was
        told: a sign-in is awaited. */
    void noteSignInRequired() noexcept;

    /** Test seam: the events' scripts go to this function as if it were the page
        (null: to the web view again). */
    void setScriptTargetForTesting (std::function<void (const juce::String&)> target);

    // juce::Component
    void resized() override;

    // MeasurementManager::StatusListener: any thread.
    void measurementStarted (int channel) override;
    void measurementProgress (double fraction, double unused) override;
    void measurementCompleted (int channel) override;
    void measurementStopped() override;
    void measurementError (const juce::String& message) override;

    // PlaybackManager::Listener: any thread. Start and progress keep the empty defaults.
    void playbackFinished() override;

    // UploadManager::Listener. uploadCompleted keeps the empty default.
    void uploadProgressChanged (const juce::String& positionId, const UploadManager::UploadProgress& progress) override;
    void jobStatusChanged (const UploadManager::JobInfo& job) override;
    void allUploadsCompleted() override;
    void authenticationRequired() override;

    // WizardAudioDeviceManager::InputLevelListener
    void inputLevelChanged (float rms, float peak) override;

    // juce::Timer: the poll that runs while some activity needs it.
    void timerCallback() override;

    /** Output-to-input stream positions for the loopback controller: through the clock
        fit of the stream epoch when there is one, else through the two streams' sample
        counters. Called on the thread that maps positions; the fit's cache is its own. */
    class LoopbackPairMap final : public LoopbackController::OutToIn
    {
    public:
        explicit LoopbackPairMap (WizardSessionFactory& fitter) : fits (fitter) {}

        /** The device layer runs two devices as a pair. */
        bool isPaired() const override;
        bool mapOutputToInput (std::int64_t outputPosition, double& inputPosition) const override;

        WizardAudioDeviceManager* deviceManager = nullptr; // null until the loopback controller exists

    private:
        WizardSessionFactory& fits;         // computeLoopbackPairMap
        mutable PairSampleMapCache cache; // the epoch's last fresh map
    };

    /** The start count of the stream the master callback leads (following its partner
        links); forwards to StreamWatch::startCount (stream_watch_hooks.cpp). */
    static int currentStreamStartCount (WizardAudioDeviceManager& devices);

    using ClockGateContext = Wizard::ClockGateContext; // clock_gate_outcome.h

    using ClockGateOutcome = Wizard::ClockGateOutcome; // clock_gate_outcome.h

private:
    friend struct Testing::ControllerProbe;

    /** The native table's call into a collaborator: owner names the controller's pointer to
        it, method the collaborator's handler, which takes the page's arguments and completion. */
    template <auto owner, auto method>
    static void viaCollaborator (WebWizardController& controller, const juce::Array<juce::var>& args,
                                 juce::WebBrowserComponent::NativeFunctionCompletion completion)
    {
        ((*(controller.*owner)).*method) (args, std::move (completion));
    }

    void log (int level, const juce::String& text) const; // on the page channel
    void log (int level, int channel, const juce::String& text) const;

    // Construction's steps.
    void installDeviceCallbacks();
    void installStreamRestartCallback();
    void buildMeasurementStack();
    void wireLoopbackController();
    void installBusyStateCallback();
    void createPlaybackManager();
    void diagInit();
    void createMetadataAutosaver();
    void startSessionHousekeeping();
    void createPageView();
    bool hasPage() const noexcept;
    /** Hands an event's script to the page (the test target when set). */
    void sendToPage (const juce::String& script);

    // Sign-in natives, which signIn answers (sign_in_natives.cpp).
    void nativeLogin (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeCheckAuth (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeLogout (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeRetryAuth (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeCancelAuth (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeUserActivity (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeWebDebugLog (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);

    // Navigation: the page call, which navigator answers, and what the screens start with.
    void nativePageChanged (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void handlePageChanged (int page);
    void runWelcomePageActions();
    void releaseStaleResume();
    void maybeOfferInterruptedUpload();
    void enterSampleRateCheck();
    void leaveMeasurementFlow();
    void takeDeviceRateSnapshot();
    /** Posts the lost-device reopen once; the post does nothing once the controller is gone. */
    void postLostDeviceReopen();

    // Idle check: stops the poll once nothing needs it.
    void stopTimerIfIdle();
    /** The session's sample rate in Hz: a resume's stored rate, else the latched rate
        once the session has or takes captures; 0 when there is none. */
    int effectiveSessionRate() const;
    /** Forwards to sessionRate (session_rate_hooks.cpp). */
    bool deviceUsableIndication() const;

    // The poll's duties, in the order a tick runs them.
    void recordTickGaps();
    void anchorNewStreamEpoch();
    void pollSessionRate();
    void repushSessionRateState();
    void reactivateAfterRatePanel();
    void pushLoopbackMeters();
    void continueLoopbackStopRecovery();
    void pushInputLevelAndSpectrum();
    void guardMonitoringMode();
    void pollCaptureCompletion();

    // Utility natives.
    void nativeOpenUrl (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeReopenAuthBrowser (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeGetAppVersion (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeGetInstallerVersionPlatform (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeGetCrashConsent (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeSetCrashConsent (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeGetZoom (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeSetZoom (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeProbeBackend (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    /** The delayed zoom save: writes the settings when a zoom change is still unsaved. */
    void saveZoomIfPending();
    /** Uploads the pending crash reports on a detached thread counted by the sign-in service. */
    void startCrashReportUpload();

    // Clock gate (clockGate; its host and these forwards in clock_gate_hooks.cpp).
    /** The user text of the last recorded verdict (mode 1 the Sample Rate Check page, 0 the device
        selection); empty without one. */
    juce::String clockGateUserMessage (int mode) const;
    /** Reopens the pair one message-loop turn later: the rate panel's reacquire on the Sample Rate Check
        page, else the split selection with the remembered tokens (at rateHz when above 0, else at the
        remembered rate). Dropped when the controller goes or the chain moves on first. */
    void postPairReentry (ClockGateContext context, double rateHz, double secondRateHz);
    void pushClockGateState (const juce::String& state);

    // Device selection and recovery.
    // What the device layer's callbacks do (message thread; the loss, dead-stream, heal and
    // silence callbacks post them).
    void handleDeviceListChanged();
    /** The input-silent hook's body, with the watch generation current when it was raised. */
    void handleInputSilenceVerdict (int generation, const WizardAudioDeviceManager::InputSilentFacts& facts);
    /** A capture arms the input-silence watch for its stimulus, and disarms it when it ends. */
    void armInputSilenceWatch();
    void disarmInputSilenceWatch();
    // The loss step (device_loss_recovery.cpp); the loss and heal reports are lossReports'.
    void recoverFromDeviceLoss (int postedLossGeneration);
    static juce::String diagRecordBaseName (const DiagRecord& record);
    // Forwards to sessionRate (session_rate_hooks.cpp).
    void pushSessionRateState (bool force);
    void pushSampleRateInfo (bool force);
    void readPairStreamRates (double& inputHz, double& outputHz) const;
    bool isDeviceOffSessionRate() const;
    /** Forwards to geoRowRollback (geo_row_rollback_hooks.cpp). */
    void abortCaptureInFlight (const char* reason);
    /** Forwards to streamWatch (stream_watch_hooks.cpp). */
    void finishGeoTestSweep (const juce::String& reason, bool stopped, bool notifyPage);

    // The reopen rules, the lost-device reopen and its entries for the recovery steps are
    // lostDeviceReopen's (lost_device_reopen.h).
    void runLoopbackStopRecovery (bool finalAttempt);
    /** Hands the event to deviceTelemetry; kept for the many areas that report (device_report_hosts.cpp). */
    void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                   const juce::var& extra, bool withSides);
    /** Forwards to ratePanel (rate_panel_hooks.cpp). */
    void handleReacquireDeviceAfterRatePanel (bool userInitiated, double inputHz, double outputHz);
    /** Forwards to ratePanel (rate_panel_hooks.cpp). */
    void pushRatePanelDeviceState (const juce::String& state, const juce::String& error);
    void pushRatePanelDeviceStateFull (const juce::String& state, const juce::String& message, const juce::String& error,
                                       bool refusal, bool fixInPanel, double switchRateHz);
    void pushSpeakerGroups();
    void runClockGate (ClockGateContext context);
    void stopClockGateWindow (const char* reason);
    void syncSpeakerConfigWithDevice();

    // The loudspeaker page with the identify tone and the loudspeaker groups are speakerSettings' and
    // speakerGroups' (speaker_settings.h, speaker_groups_page.h; their hosts and this forward
    // speaker_page_hooks.cpp); the geometry test sweep's start is geoTestSweep's
    // (capture_flow/geo_test_sweep_start.h).
    /** Forwards to speakerSettings: stops the test tone and takes it out of the playback mixer. */
    void releaseTestTone();

    // Device lists, single-device and split selection and the open's result are deviceSelection's
    // (device_selection.h; its host and these forwards device_selection_hooks.cpp); the speaker table
    // (speaker_config_pushes.cpp), the pair failure text (pair_failure_texts.cpp).
    void handleRefreshDevices();
    void storeDeviceInfoInState (bool deviceOpen);
    void pushMicChannels();
    void relatchChannelCountsFromDevice();
    void handleSelectSplitDevices (const juce::String& inputToken, const juce::String& outputToken, double requestedHz);
    void followSelection (const juce::String& inputName, const juce::String& outputName, const juce::String& reason,
                          const juce::String& inputId, const juce::String& outputId);
    void resetSpeakerGroups();
    /** Cuts or extends every per-row list to count rows (new rows disabled); names only grow. */
    static void resizeSpeakerTable (WizardState::SpeakerTable& table, int count);
    /** The rates both selected devices can run at (the session's alone when one applies). */
    std::vector<double> commonSampleRates (bool& noCommonRate, bool& ratesKnown);
    /** The user text of a failed open of a separate input and output device, with the rate to suggest
        and whether the system's audio settings can fix it. Either out pointer may be null. */
    juce::String describePairOpenFailure (const juce::String& text, int onSampleRateCheck, double* switchRateOut,
                                          bool* fixInPanelOut);
    void showWizardAlert (const juce::String& title, const juce::String& message);

    // The desktop host's hold request, its answer and the gate before every open are desktopHostGate's
    // (desktop_host_gate.h).

    // The rate panel's release, the user's rate check and the reacquire are ratePanel's (rate_panel.h).
    /** Forwards to ratePanel: closes the device for the rate panel unless the measurement's rate is
        fixed; whether it is released (rate_panel_hooks.cpp). */
    bool releaseDeviceForRatePanel();

    // The session timing reference and the Left timing reference state: forwards to sessionTiming
    // and timingReferences (timing_references_hooks.cpp).
    bool readTimingReference (double& value, juce::String& mode) const;
    bool canMeasureStartOffset (bool* offerable) const;
    void buildLeftTimingRefState (juce::var& out) const;
    int leftTimingReferenceChannel() const;
    int findLeftOutputChannel() const;

    // The session sample-rate state and rate information are sessionRate's (session_rate_info.h);
    // these forward to it (session_rate_hooks.cpp).
    void refreshDeviceRateSnapshot();
    bool clockGatePassMissing() const;
    bool isTwoDevicePair() const;


    // The microphone page, the sensitivity test and the microphone calibration files are
    // microphoneInput's, sensitivityTest's and micCalFiles' (microphone_input.h, sensitivity_test.h,
    // mic_calibration_files.h; their hosts microphone_input_hooks.cpp).

    // Capture flow: the nearfield row's start (capture_flow_hooks.cpp); the listening position's
    // start is listeningCapture's.
    void nativeRecordGeoPosition (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void handleRecordGeoPosition (const juce::Array<juce::var>& args);
    // The guards every capture start shares are captureGuards'; these forward to it
    // (capture_flow_hooks.cpp).
    bool refuseCaptureIfDeviceUnusable (const juce::String& what);
    bool refuseWhileBusy (const char* native);
    bool leftNearfieldTimingRefInUse() const;
    void latchSessionRateAtFirstCapture();
    int requiredLeftChannel() const;
    void appendGeoPlay (int channel);
    /** The loopback marker of a capture start: scheduled for a position, a ping for a row;
        the ping's position, or -1. */
    std::int64_t placeLoopbackMarkerAtCaptureStart (bool geoRow);

    // Capture processing: the posted capture status, the dispatcher, the listening loop
    // and the DSP jobs (capture_processing_hooks.cpp, listening_capture_hooks.cpp,
    // dsp_job_hooks.cpp).
    void syncMetadataAutosaver();
    /** A capture was deleted or pruned, or a position recorded: a measurement kept for a
        resubmit no longer matches. */
    void markKeptMeasurementChanged();
    // The posted capture status is captureStatus', the listening position listeningCapture's; these
    // forward to them (listening_capture_hooks.cpp).
    void handleMeasurementStopped();
    void handleMeasurementError (const juce::String& message);
    void stopListeningPosition();
    void dispatchGeoCapture (int channel);
    /** The recording band high-pass of a geo capture at the play's lower band edge. */
    void applyRecordingBandHighPass();
    void startListeningChannelCapture();
    void checkPositionComplete();
    ChannelCaptureState& channelCaptureState (int channel);
    /** DSP jobs: the job on the pool, then its completion here unless cancelled. */
    void installDspJobHooks();
    void runDspJob (DspJobRunner::Job job, std::function<void()> completion, bool announce);
    void freeCaptureScratchWhenIdle();
    void discardPendingTakes();
    void resetTakeAnalysisState();
    void trimListeningLanes();
    void trimGeoLanes();
    /** The sweep-end notice: held while jobs run or notices wait, else sent now. Also known as
        reportSweepAbort. */
    void pushSweepProcessing (const juce::String& reason);
    /** Sends "onSweepAborted" (with the reason when there is one), then a start-offset result
        whose turn has come. Also known as pushSweepAborted. */
    void pushSweepProcessingWithReason (const juce::String& reason);
    /** Where the later processing paths attach; each records its call (and, until the
        path exists, completes its channel or play). The listening ones forward to takeCommit
        (listening_take_commit_hooks.cpp). */
    void processMultiTakeCapture (int channel);
    void processLegacySingleTakeCapture (int channel);
    /** Forward to geoRowTakeCommit (geo_row_take_commit_hooks.cpp). */
    void processGeoMultiTakeCapture (int channel);
    void saveCurrentGeoRecordingAsync (int channel, std::function<void()> continuation);
    /** Forwards to geoRowCapture (geo_row_sequence.cpp). */
    void startGeoChannelCapture();
    /** Forwards to positionCompletion (position_completion_hooks.cpp). */
    void finishPositionRecording();
    /** Folds the OS input level of the measurement microphone into the session's tally. */
    void captureOsInputLevel();

    // The listening channels' save and commit are takeCommit's (ListeningTakeCommit,
    // listening_take_commit.h), the position's completion positionCompletion's (PositionCompletion,
    // position_completion.h); their hosts, these forwards and the shared create in
    // listening_take_commit_hooks.cpp and position_completion_hooks.cpp.
    struct TakeCommitHost;
    struct CompletionHost;
    std::unique_ptr<ListeningTakeCommitHost> makeTakeCommitHost();
    std::unique_ptr<PositionCompletionHost> makeCompletionHost();
    std::unique_ptr<ListeningTakeCommitHost> takeCommitHost;
    /** Made by the constructor once the diagnostic captures are. */
    std::unique_ptr<ListeningTakeCommit> takeCommit;
    std::unique_ptr<PositionCompletionHost> completionHost;
    /** Made by the constructor once the diagnostic captures are. */
    std::unique_ptr<PositionCompletion> positionCompletion;
    /** Copies of the engine's two-stream capture; all empty without one. Forwards to takeCommit. */
    void makeCaptureSnapshots (std::shared_ptr<const juce::AudioBuffer<float>>& recording,
                               std::shared_ptr<const MultiTakeProcessor::CaptureAlign>& align,
                               std::shared_ptr<const MultiTakeProcessor::CaptureIntegrity>& integrity);
    /** Runs the upload manager's measurement create on a one-off worker; the result comes back
        on the message thread while the controller lives (the in-flight flag is cleared when the
        manager went away first). */
    using UploadCreateResult = std::function<void (WebWizardController&, int generation, const juce::String& error, const juce::String& id)>;
    void launchUploadCreate (UploadCreateResult onResult, const char* launchFailure);
    /** A new capture session: a create still in flight belongs to the old one. */
    void bumpCaptureSessionGeneration();
    // Seam of what a later capture step provides: the canonical timeline shift.
    void advanceCaptureOntoCanonicalTimeline (juce::AudioBuffer<float>& buffer, const char* kind);
    /** The session clock fields of an arrivals object ("offset_class", "stream_offset_frames",
        on a pair "clock_map"), read from the device layer (capture_clock_hooks.cpp). */
    void appendClockRecordFields (juce::DynamicObject& object, WizardAudioDeviceManager& devices, bool twoStream);
    /** The clock fields of a listening position's or a nearfield row's arrivals object: the
        session clock fields and, on an open pair, the alignment verdict over the clock-map
        entries of the captures' records (capture_clock_hooks.cpp). */
    void appendCaptureClockFields (juce::DynamicObject& object, bool twoStream, const juce::var* captureRecords, int count);
    // Forwards to geoRemeasureShadow (geo_row_remeasure_hooks.cpp).
    void snapshotGeoRowForRemeasure (int parkedChannel);
    void deleteReplacedSnapshotFiles();

    // The nearfield row's forwards (geo_row_sequence.cpp); the row itself is geoRowCapture's,
    // geoRowTakeCommit's, geoRowFinish's and geoRemeasureShadow's (see the class comment).
    /** The row's capture file, a shadow name while a re-measure keeps the old row (geoRemeasureShadow's). */
    juce::File geoCaptureFile (int row, int channel, bool shadow);
    /** Stops live locating with the row's end, telling the page when it was running. */
    void endLiveLocatingWithRow();
    /** A start-offset capture ends with this outcome; the roll-back reports it. */
    void failStartOffsetCapture (int code, const juce::String& text);

    // Live localization's page calls, which liveLocate answers (localization_hooks.cpp).
    void nativeStartLocalization (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeStopLocalization (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);

    // The loopback engine's set-up and its test tone are loopbackEngine's; its host and these
    // forwards (loopback_engine_hooks.cpp).
    void attachLoopbackController();
    void syncLoopbackEngineRate();

    // The timing reference's choice and channel lists are timingReferences' (timing_references_hooks.cpp).
    // The start-offset measurement is startOffsetMeasurement's; its host and these forwards
    // (start_offset_hooks.cpp).
    void completeStartOffsetCapture (int kind, const juce::String& message, const juce::String& detail, int countdown);
    /** Called after each queued sweep-processing notice reaches the page (the held result's part of
        pushSweepAborted). */
    void noteSweepNoticeDelivered();
    /** A listening position or a geometry row was recorded in this session. */
    bool hasSessionCaptures() const;
    void reportStartOffsetResult (int kind, const juce::String& message, const juce::String& detail);

    /** A device reopen: ends a geo test sweep and live localization, keeps the Left reference
        as the canonical record where it can and invalidates it (left_timing_reference.cpp). */
    void stopLocalizationForDeviceReopen();
    // Forwards to timingReferences and sessionTiming (timing_references_hooks.cpp).
    void recordCanonicalLeftReference();
    void invalidateLeftTimingReference (const juce::String& reason);
    void dropLeftReferenceAndCrossSessionOffset();
    void clearCrossSessionOffset();
    /** Tells the page the reopened pair's clock-gate state; starts a clock check on the sample-rate page
        (forwarded to clockGate, clock_gate_hooks.cpp). */
    void refreshClockGateVerdict();
    /** Forwards to geoRowRollback (geo_row_rollback_hooks.cpp). */
    void rollBackGeoRow();

    // The upload, its metadata and its submission are sessionUpload's (session_upload.h).
    /** The upload metadata's facts that only the controller holds (upload_metadata_hooks.cpp). */
    void addUploadSessionFacts (MetadataSources& sources) const;
    // The job's errors, socket and late cancel as the upload areas call them: they go to
    // jobMonitor (job_hooks.cpp).
    void pushJobUpdate (const juce::String& error, bool authRequired);
    void pushJobWebSocketParams (const juce::String& jobId, const juce::String& token);
    void cancelJobAnsweredAfterCancel (UploadManager& uploads, const juce::String& jobId, const juce::String& measurementId,
                                       const juce::String& what);
    /** The access token after a refresh when due; empty when none can be had. Blocks. */
    juce::String accessTokenIfUsable();

    // A resubmit's answer, as sessionUpload's launchSubmit hands it back: jobMonitor weighs it (job_hooks.cpp).
    void handleResubmitAnswer (const SubmitRequest& request, const juce::String& error);

    // Offline capture, and the page calls of measurement bundles, which bundles answers
    // (bundle_hooks.cpp).
    void nativeOfflineSessionArm (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeSaveMeasurementBundle (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeChooseMeasurementBundle (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeIngestMeasurementBundle (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeSaveRecipeCopyAs (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void clearOfflineCaptureRows();
    void clearStoredSpeakerBookkeeping();

    // Resume, fork and speaker removal (resume_fork_hooks.cpp).
    /** Forgets the latched session rate and the rate facts that belong to it; the
        remembered rate is kept (updated) only when keepRememberedRate. */
    void clearSessionSampleRate (const char* reason, bool keepRememberedRate);
    /** Drops what the previous measurement left: positions, nearfield captures, the local
        upload session (the server measurement stays) and their bookkeeping. */
    void dropPreviousMeasurementCaptures();
    /** Ends a held re-measure snapshot of a nearfield row: its files that no live capture
        file entry lists are deleted (and their offline rows dropped). */
    void discardGeoCaptures();
    // The start, the refusals and the endings of a resume or fork, the adoption and the flow's reset, the rebuild
    // of the imported positions, the recovery checks, the calibrations already made and a stored recording's download
    // are the resume flow's collaborators (resumeAdoption, sessionAdoption, importedPositions, recoveryChecks,
    // resumeCalibrations, resumeDownload).
    /** Forwards to importedPositions (imported_positions_hooks.cpp). */
    void handleRebuildResumeImportedPositions();
    // The page's calls about the stored arrivals layout's hydration, which arrivals answers
    // (arrivals_hooks.cpp).
    void nativeRetryArrivalsHydrate (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeCancelArrivalsHydrate (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeArrivalsLayoutUnavailable (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    /** The service's base address: the upload manager's, else the setting. */
    juce::String serviceBaseAddress() const;
    /** The current access token after a refresh when needed; empty when none is usable. */
    juce::String signInTokenOrEmpty();
    /** The cross-session offset worked out again from the canonical Left reference; none without one. */
    void applyCrossSessionOffset();
    /** Plays the local recording of one output of one position (resume_download_hooks.cpp). */
    void playbackPosition (int positionIndex, int outputChannel);

    // Teardown's steps that decide something.
    void closeUploadSession();
    void deletePendingTakeFiles();

    // Collaborators, kept and not owned.
    WizardAudioDeviceManager& deviceManager;
    AuthenticationService& authService;
    WizardState& wizardState;
    UploadManager* uploadManager;
    SweepResourceManager* sweepResources;
    WizardDebugLogger* logger;
    WizardSessionFactory& sessionParts;

    // Owned: the page, sign-in and the session's objects (null until made). Declared in
    // the reverse of the order they must go in: the worker pool first (its jobs use the
    // rest), the page view last, so that page calls made while the rest goes still land.
    std::unique_ptr<velko::GuardedWebBrowser> browser; // null when no web view could be made
    std::unique_ptr<juce::Label> errorLabel;           // only without a web view
    std::unique_ptr<TestToneGenerator> testToneGenerator;
    std::unique_ptr<MetadataAutosaver> metadataAutosaver;
    std::unique_ptr<LocalizationController> localizationController;
    std::unique_ptr<MeasurementAudioProcessor::PairClock> pairClock;  // lent to the manager's processor
    std::unique_ptr<OptimizedExportManager> exportManager;           // only with sweep resources
    std::unique_ptr<MeasurementManager> measurementManager; // only with sweep resources
    LoopbackPairMap loopbackPairMap { sessionParts };         // outlives the loopback controller that asks it
    std::unique_ptr<LoopbackController> loopbackController;
    std::unique_ptr<SpectrumAnalyzer> spectrumAnalyzer { sessionParts.makeSpectrumAnalyzer() };
    /** What the diagnostic captures reach of the controller (web_wizard_controller.cpp). */
    struct DiagHost;
    std::unique_ptr<DiagnosticCaptureHost> diagHost;
    std::unique_ptr<DiagnosticCaptures> diagnostics; // the diagnostic records and their archiver; made by diagInit
    std::unique_ptr<PlaybackManager> playbackManager;
    DspJobRunner dspJobs { logger }; // its "Pool" runs DSP jobs one at a time, in order; also holds dspGeneration
    SafeTimer zoomSaveTimer; // the delayed save of the page zoom
    std::shared_ptr<int> pairReentryToken = std::make_shared<int> (0); // generation of the pair re-entry chain
    std::function<void (const juce::String&)> scriptTarget;

    /** What the sign-in reaches of the controller (sign_in_natives.cpp). */
    struct SignInHostImpl;
    std::unique_ptr<SignInHost> makeSignInHost();
    std::unique_ptr<SignInHost> signInHost;
    /** The page's sign-in, the device flow and the server actions' wait for a sign-in;
        made by the constructor. */
    std::unique_ptr<WizardSignIn> signIn;

    /** What the page navigation reaches of the controller (page_navigation.cpp). */
    struct NavigationHost;
    std::unique_ptr<PageNavigationHost> makeNavigationHost();
    std::unique_ptr<PageNavigationHost> navigationHost;
    /** The current screen and the rules of a screen change; made first by the constructor. */
    std::unique_ptr<PageNavigator> navigator;

    /** The listening-position captures (the nearfield row's are geoCapture). */
    ListeningCaptureState capture;
    /** The listening position's start, channel loop, end, abort and stop over capture, then the posted
        capture status, with what they reach of the controller (listening_capture_hooks.cpp); made by
        the constructor. */
    struct ListeningCaptureHostImpl;
    struct CaptureStatusHostImpl;
    std::unique_ptr<ListeningCaptureHost> makeListeningCaptureHost();
    std::unique_ptr<CaptureStatusHost> makeCaptureStatusHost();
    std::unique_ptr<ListeningCaptureHost> listeningCaptureHost;
    std::unique_ptr<ListeningCapture> listeningCapture;
    std::unique_ptr<CaptureStatusHost> captureStatusHost;
    std::unique_ptr<CaptureStatusDispatch> captureStatus;
    /** The guards every capture start shares and what they reach of the controller
        (capture_flow_hooks.cpp); made by the constructor. */
    struct CaptureGuardsHostImpl;
    std::unique_ptr<CaptureGuardsHost> makeCaptureGuardsHost();
    std::unique_ptr<CaptureGuardsHost> captureGuardsHost;
    std::unique_ptr<CaptureGuards> captureGuards;

    /** The nearfield (geometry) rows: the test sweep, the row's current play, what an abort
        and a roll-back keep, the shadow names' generation; made by the constructor's first
        initializer. */
    std::unique_ptr<GeometryRows> geometry;
    /** What the geometry test sweep's start reaches of the controller (geo_test_sweep_hooks.cpp). */
    struct GeoTestSweepHost;
    std::unique_ptr<GeoTestSweepStartHost> makeGeoTestSweepHost();
    std::unique_ptr<GeoTestSweepStartHost> geoTestSweepHost;
    /** The geometry test sweep's start and the page's stop; made by the constructor after the stream watch. */
    std::unique_ptr<GeoTestSweepStart> geoTestSweep;

    /** The session's timing: the loopback and Left timing references, the cross-session offset,
        the start-offset capture and its row, and the pair request (session_timing.h); made
        by the constructor's initializers, after the geometry rows. The areas that read and write that state reach
        it through the references below, which name the collaborator's parts. */
    std::unique_ptr<SessionTiming> sessionTiming;
    TimingState& timing;
    StartOffsetState& startOffset; // also known as startOffsetCaptureState
    StartOffsetRow& geoRow;        // the nearfield row a start-offset measurement set up
    TimingReferenceHooks& timingReferenceHooks;
    /** What the nearfield row's capture reaches of the controller (geo_row_capture_hooks.cpp). */
    struct GeoRowCaptureHostImpl;
    std::unique_ptr<GeoRowCaptureHost> makeGeoRowCaptureHost();
    std::unique_ptr<GeoRowCaptureHost> geoRowCaptureHost;
    /** The nearfield row in flight, its plays' start and level; made by the constructor's initializers.
        The areas that read and write the row's state reach it through the reference below. */
    std::unique_ptr<GeoRowCapture> geoRowCapture;
    GeoRowCaptureState& geoCapture;
    /** What the sweep abort and the row's roll-back reach of the controller (geo_row_rollback_hooks.cpp). */
    struct GeoRowRollbackHostImpl;
    std::unique_ptr<GeoRowRollbackHost> makeGeoRowRollbackHost();
    std::unique_ptr<GeoRowRollbackHost> geoRowRollbackHost;
    /** The sweep abort, the row's roll-back and its timing snapshot; made by the constructor after the session files. */
    std::unique_ptr<GeoRowRollback> geoRowRollback;
    /** What the plays' saves and multi-take commit reach of the controller (geo_row_take_commit_hooks.cpp). */
    struct GeoRowTakeCommitHostImpl;
    std::unique_ptr<GeoRowTakeCommitHost> makeGeoRowTakeCommitHost();
    std::unique_ptr<GeoRowTakeCommitHost> geoRowTakeCommitHost;
    /** The plays' saves and multi-take commit; made by the constructor after the roll-back. */
    std::unique_ptr<GeoRowTakeCommit> geoRowTakeCommit;
    /** What the row's end reaches of the controller (geo_row_sequence.cpp). */
    struct GeoRowFinishHostImpl;
    std::unique_ptr<GeoRowFinishHost> makeGeoRowFinishHost();
    std::unique_ptr<GeoRowFinishHost> geoRowFinishHost;
    /** The row's end, its files' upload queueing and its upload session create; made by the constructor after the take commit. */
    std::unique_ptr<GeoRowFinish> geoRowFinish;
    /** What the start-offset measurement reaches of the controller (start_offset_hooks.cpp). */
    struct StartOffsetHostImpl;
    std::unique_ptr<StartOffsetHost> makeStartOffsetHost();
    std::unique_ptr<StartOffsetHost> startOffsetHost;
    /** The start-offset measurement's page functions, guards, row set-up and result delivery; made by
        the constructor once the speaker removal is. */
    std::unique_ptr<StartOffsetMeasurement> startOffsetMeasurement;
    /** What the loopback engine's set-up reaches of the controller (loopback_engine_hooks.cpp). */
    struct LoopbackEngineHostImpl;
    std::unique_ptr<LoopbackEngineHost> makeLoopbackEngineHost();
    std::unique_ptr<LoopbackEngineHost> loopbackEngineHost;
    /** The loopback engine's attachment, rate, level and channels, its test tone and the stop
        recovery; made by the constructor (the engine itself comes with the measurement stack). */
    std::unique_ptr<LoopbackEngineSetup> loopbackEngine;
    /** What the timing reference's page functions reach of the controller (timing_references_hooks.cpp). */
    struct TimingReferencesHostImpl;
    std::unique_ptr<TimingReferencesHost> makeTimingReferencesHost();
    std::unique_ptr<TimingReferencesHost> timingReferencesHost;
    /** The choice between the loopback and the Left timing reference, the channel lists and the
        loopback channels' refusals, which channel is Left, the Left reference's state, record and
        invalidation, and the cross-session offset; made by the constructor once the loopback
        engine's set-up is. */
    std::unique_ptr<TimingReferences> timingReferences;

    /** The device, the session rate and the measurement flow's hold of the desktop host
        (session_devices.h); made by the constructor's initializers. The areas that read and
        write that state reach it through the reference below. */
    std::unique_ptr<SessionDevices> sessionDevices;
    DeviceState& device;

    /** Device loss, the heal follow-up and the lost-device reopen, the poll's gaps between ticks and the pair reopen
        chain (device_recovery.h); made by the constructor's initializers. The areas that read
        and write that state reach it through the references below and pairReopenChain. */
    std::unique_ptr<DeviceRecovery> deviceRecovery;
    RecoveryState& recovery;
    TickGap& awakeTickGap;
    TickGap& continuousTickGap;
    /** What the desktop host's gate and the lost-device reopen reach of the controller
        (desktop_host_gate_hooks.cpp, lost_device_reopen_hooks.cpp). */
    struct DesktopHostGateHostImpl;
    struct LostDeviceReopenHostImpl;
    std::unique_ptr<DesktopHostGateHost> makeDesktopHostGateHost();
    std::unique_ptr<LostDeviceReopenHost> makeLostDeviceReopenHost();
    std::unique_ptr<DesktopHostGateHost> desktopHostGateHost;
    /** The measurement flow's hold request, its answer and the gate before every device open; made by
        the constructor. */
    std::unique_ptr<DesktopHostGate> desktopHostGate;
    std::unique_ptr<LostDeviceReopenHost> lostDeviceReopenHost;
    /** The reopen rules and the lost-device reopen; made by the constructor once the gate is. */
    std::unique_ptr<LostDeviceReopen> lostDeviceReopen;

    /** What the device-state telemetry reads of the controller (device_report_hosts.cpp). */
    struct TelemetryHost;
    std::unique_ptr<DeviceStateTelemetryHost> makeTelemetryHost();
    std::unique_ptr<DeviceStateTelemetryHost> telemetryHost;
    /** The device-state telemetry and the dumps device reports carry; made by the constructor. */
    std::unique_ptr<DeviceStateTelemetry> deviceTelemetry;
    /** What the device loss and heal reports reach of the controller (device_report_hosts.cpp). */
    struct LossReportsHost;
    std::unique_ptr<DeviceLossReportsHost> makeLossReportsHost();
    std::unique_ptr<DeviceLossReportsHost> lossReportsHost;
    /** The device loss and heal reports; made by the constructor. */
    std::unique_ptr<DeviceLossReports> lossReports;
    /** What the no-microphone Retry and the driver panel reach of the controller (device_report_hosts.cpp). */
    struct UserActionsHost;
    std::unique_ptr<DeviceUserActionsHost> makeUserActionsHost();
    std::unique_ptr<DeviceUserActionsHost> userActionsHost;
    /** The no-microphone Retry and the driver panel with its neighbours; made by the constructor. */
    std::unique_ptr<DeviceUserActions> userActions;
    /** What the clock gate's run reaches of the controller (clock_gate_hooks.cpp). */
    struct ClockGateHost;
    std::unique_ptr<ClockGateRunHost> makeClockGateHost();
    std::unique_ptr<ClockGateRunHost> clockGateHost;
    /** The clock gate's run, its verdict and its decision, with the gate's state; made by the
        constructor. Other areas read and write that state through its state(). */
    std::unique_ptr<ClockGateRun> clockGate;
    /** What the stream watch reaches of the controller (stream_watch_hooks.cpp). */
    struct StreamWatchHostImpl;
    std::unique_ptr<StreamWatchHost> makeStreamWatchHost();
    std::unique_ptr<StreamWatchHost> streamWatchHost;
    /** The stream start last seen and its restarts, the OS listeners, and the geometry test sweep's
        playback; made by the constructor once the clock gate is. Other areas read the stream epoch
        through its streamEpoch(). */
    std::unique_ptr<StreamWatch> streamWatch;
    /** What the rate panel reaches of the controller (rate_panel_hooks.cpp). */
    struct RatePanelHostImpl;
    std::unique_ptr<RatePanelHost> makeRatePanelHost();
    std::unique_ptr<RatePanelHost> ratePanelHost;
    /** The rate panel's release, the user's rate check, the reacquire after the panel and the panel's
        state on the page; made by the constructor once the clock gate is. */
    std::unique_ptr<RatePanel> ratePanel;
    /** What the session rate's state and information reach of the controller (session_rate_hooks.cpp). */
    struct SessionRateHost;
    std::unique_ptr<SessionRateInfoHost> makeSessionRateHost();
    std::unique_ptr<SessionRateInfoHost> sessionRateHost;
    /** The session-rate state and the rate information on the page, with the device rates last read;
        made by the constructor once the clock gate is. Other areas read the rates through its
        snapshot(). */
    std::unique_ptr<SessionRateInfo> sessionRate;
    /** What capture deletion, playback and the cue beep reach of the controller (capture_deletion_hooks.cpp). */
    struct CaptureDeletionHostImpl;
    std::unique_ptr<CaptureDeletionHost> makeCaptureDeletionHost();
    std::unique_ptr<CaptureDeletionHost> captureDeletionHost;
    /** Capture deletion, the replay of a recording and the cue beep with its generation; made by the
        constructor once the session files are. */
    std::unique_ptr<CaptureDeletion> captureDeletion;
    /** What the measurement flow's hold and the fresh session reach of the controller (measurement_flow_hooks.cpp). */
    struct FlowHoldHost;
    std::unique_ptr<MeasurementFlowHoldHost> makeFlowHoldHost();
    std::unique_ptr<MeasurementFlowHoldHost> flowHoldHost;
    /** The measurement flow's hold of the desktop host on the page, its retry and cancel, and the fresh
        measurement session; made by the constructor once the session files are. */
    std::unique_ptr<MeasurementFlowHold> flowHold;

    /** The streaming upload's create and grid, the interrupted upload's offer and the
        measurement library's request and quota flags (measurement_uploads.h); made by the
        constructor's initializers. The areas that read and write the two records reach them
        through the references below. */
    std::unique_ptr<MeasurementUploads> measurementUploads;
    InterruptedUploadOffer& uploadOffer;
    StreamingUploadState& streamingUpload;

    /** The account's stored measurements, calibrations and quota (measurement_library.h), and
        the interrupted upload's offer, discard, resume and resumed submit (interrupted_upload.h),
        with what they reach of the controller (measurement_upload_hosts.cpp); made by the
        constructor's body. */
    struct LibraryHost;
    struct InterruptedUploadHostImpl;
    std::unique_ptr<MeasurementLibraryHost> makeLibraryHost();
    std::unique_ptr<InterruptedUploadHost> makeInterruptedUploadHost();
    std::unique_ptr<MeasurementLibraryHost> libraryHost;
    std::unique_ptr<MeasurementLibrary> library;
    std::unique_ptr<InterruptedUploadHost> interruptedUploadHost;
    std::unique_ptr<InterruptedUpload> interruptedUpload;

    /** The input spectrum. */
    struct MonitoringState
    {
        bool spectrumEnabled = false;
        std::atomic<bool> spectrumReady { false }; // the analyser published new bins
        juce::SpinLock spectrumLock;                // guards spectrumBins
        std::vector<float> spectrumBins;
    } monitoring;

    /** What live localization reaches of the controller (localization_hooks.cpp). */
    struct LocalizationHost;
    std::unique_ptr<LiveLocalizationHost> makeLocalizationHost();
    std::unique_ptr<LiveLocalizationHost> localizationHost;
    /** Live localization: its starts, its run and the poll's duties while it runs; made by the
        constructor. */
    std::unique_ptr<LiveLocalization> liveLocate;


    /** What the arrivals layout's hydration reaches of the controller (arrivals_hooks.cpp). */
    struct ArrivalsHost;
    std::unique_ptr<ArrivalsHydrationHost> makeArrivalsHost();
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
    std::unique_ptr<ImportedPositionsRebuildHost> makeImportedPositionsHost();
    std::unique_ptr<ResumeRecoveryChecksHost> makeRecoveryChecksHost();
    std::unique_ptr<ResumeCalibrationsHost> makeResumeCalibrationsHost();
    std::unique_ptr<ResumeRecordingDownloadHost> makeResumeDownloadHost();
    std::unique_ptr<ResumeAdoptionHost> makeAdoptionHost();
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
    std::unique_ptr<SessionAdoptionHost> makeSessionAdoptionHost();
    std::unique_ptr<SessionAdoptionHost> sessionAdoptionHost;
    std::unique_ptr<SessionAdoption> sessionAdoption;

    /** The calibration job's submission: its name, options, the measurement kept for a
        resubmit, the roster of the last submit and the job the page follows with its
        monitoring generations; made first by the constructor. */
    std::unique_ptr<JobSubmission> job;

    PairReopenChain& pairReopenChain; // deviceRecovery's
    /** What the device selection reaches of the controller (device_selection_hooks.cpp). */
    struct SelectionHost;
    std::unique_ptr<DeviceSelectionHost> makeSelectionHost();
    std::unique_ptr<DeviceSelectionHost> selectionHost;
    /** The device lists, the single-device and split selection and what an open leaves in the wizard
        state (device_selection.h); made by the constructor's initializers. The areas that read and
        write the selection's memory reach it through the reference below. */
    std::unique_ptr<DeviceSelection> deviceSelection;
    SelectionState& selection;

    /** What the session files reach of the controller (session_files_hooks.cpp). */
    struct FilesHost;
    std::unique_ptr<SessionFilesHost> makeFilesHost();
    std::unique_ptr<SessionFilesHost> filesHost;
    /** This run's session folder and session files (the geometry manifest, the sidecars,
        session_metadata.json) and what they are built from; made first by the constructor. */
    std::unique_ptr<SessionFiles> sessionFiles;
    /** What a nearfield row's re-measure shadow reaches of the controller (geo_row_remeasure_hooks.cpp). */
    struct RemeasureShadowHost;
    std::unique_ptr<GeoRowRemeasureShadowHost> makeRemeasureShadowHost();
    std::unique_ptr<GeoRowRemeasureShadowHost> remeasureShadowHost;
    /** A re-measured row's snapshot, shadow names, replaced files and re-park record; made after the stream watch. */
    std::unique_ptr<GeoRowRemeasureShadow> geoRemeasureShadow;

    /** What speaker removal reaches of the controller (speaker_removal_host.cpp). */
    struct RemovalHost;
    std::unique_ptr<SpeakerRemovalHost> makeRemovalHost();
    std::unique_ptr<SpeakerRemovalHost> removalHost;
    /** Removing a speaker from the measurement, with the removal bookkeeping that every reset
        of the local session clears; made by the constructor. */
    std::unique_ptr<SpeakerRemoval> speakerRemoval;

    /** What a stored measurement's speaker map is loaded into: the wizard state's speaker
        table, groups, microphone facts and OS input level record, and the sweep level
        (speaker_map_hooks.cpp). Message thread. */
    struct SpeakerMapHost final : SpeakerMapTarget
    {
        explicit SpeakerMapHost (WebWizardController& controller) : owner (controller) {}
        const std::vector<SpeakerOutput>& speakerTable() const override;
        void setSpeakerTable (std::vector<SpeakerOutput> table) override;
        void setSpeakerGroups (std::vector<SpeakerGroup> groups) override;
        void pushSpeakerGroups() override;
        int selectedInputChannel() const override;
        void setMicrophone (int selectedInputChannel, double gainDb, const juce::String& name) override;
        void setOsInputLevelRecord (const OsInputLevelRecord& record) override;
        void applyHeadroom (double headroomDb, float level) override;
        int expectedOutputCount() const override;
        void pushToPage (const juce::String& event, const juce::var& payload) override;
        void log (int level, const juce::String& message) override;
        WebWizardController& owner;
        mutable std::vector<SpeakerOutput> tableView; // the wizard state's table as outputs, rebuilt per read
    };
    SpeakerMapHost speakerMapHost { *this };
    /** Loads a stored measurement's speakers, groups, microphone facts, OS input level
        record and headroom into the session (fallbackChannels may be null). */
    void loadSpeakerMapFromMeta (const juce::var& meta, const juce::String& context, bool loadGroups,
                                 const juce::Array<int>* fallbackChannels);

    /** What the measurement bundles reach of the controller (bundle_hooks.cpp). */
    struct BundleHost;
    std::unique_ptr<BundleIngestHost> makeBundleHost();
    std::unique_ptr<BundleIngestHost> bundleHost;
    std::unique_ptr<MeasurementBundles> bundles; // the bundle dialogs and the ingest; made first by the constructor
    /** What the job's monitoring reaches of the controller (job_hooks.cpp). */
    struct JobMonitorHost;
    std::unique_ptr<JobHost> makeJobHost();
    std::unique_ptr<JobHost> jobHost;
    /** The job after its submit: monitoring, the status resync, cancel and resubmit, the
        calibration download and a calibration of a stored measurement; made by the
        constructor once the bundles are. */
    std::unique_ptr<JobMonitor> jobMonitor;
    /** What the session's upload reaches of the controller (upload_start_hooks.cpp). */
    struct UploadHost;
    std::unique_ptr<SessionUploadHost> makeUploadHost();
    std::unique_ptr<SessionUploadHost> uploadHost;
    /** The page's upload start, the position queueing, the submission and the upload
        metadata with what it reads that no other part holds (session_upload.h); made by the
        constructor after the collaborators it uses. */
    std::unique_ptr<SessionUpload> sessionUpload;

    bool zoomSavePending = false; // a zoom change waits for zoomSaveTimer's save

    /** What the microphone page, the sensitivity test and the microphone calibration files reach of
        the controller (microphone_input_hooks.cpp). */
    struct MicrophoneInputHostImpl;
    struct SensitivityTestHostImpl;
    struct MicCalibrationFilesHostImpl;
    std::unique_ptr<MicrophoneInputHost> makeMicrophoneInputHost();
    std::unique_ptr<SensitivityTestHost> makeSensitivityTestHost();
    std::unique_ptr<MicCalibrationFilesHost> makeMicCalibrationFilesHost();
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
    std::unique_ptr<SpeakerSettingsHost> makeSpeakerSettingsHost();
    std::unique_ptr<SpeakerGroupsPageHost> makeSpeakerGroupsPageHost();
    std::unique_ptr<SpeakerSettingsHost> speakerSettingsHost;
    /** The speaker table's edits, the Left/Right pins and the identify tone; made first by the constructor. */
    std::unique_ptr<SpeakerSettings> speakerSettings;
    std::unique_ptr<SpeakerGroupsPageHost> speakerGroupsHost;
    /** The groups page's edits, the channel order and the THX crossover choice; made first by the constructor. */
    std::unique_ptr<SpeakerGroupsPage> speakerGroups;

    JUCE_DECLARE_WEAK_REFERENCEABLE (WebWizardController)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebWizardController)
};
} // namespace RezovErizo::Wizard
