#pragma once

#include "common/auth/authentication_service.h"
#include "common/auth/device_flow_authenticator.h"
#include "common/web/guarded_web_browser.h"
#include "wizard/capture_processing/dsp_job_runner.h"
#include "wizard/calibration_jobs/metadata_sources.h"
#include "wizard/resume/speaker_groups.h"
#include "wizard/resume/speaker_map_from_meta.h"
#include "wizard/capture_processing/diagnostic_capture_host.h"
#include "wizard/sign_in/sign_in_host.h"
#include "wizard/clock/clock_gate_outcome.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/shell/wizard_session_factory.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <cstdint>
#include <functional>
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
class DiagnosticCaptures;
class SessionTiming;
class SessionDevices;
struct DeviceState;
class DeviceRecovery;
struct RecoveryState;
struct TickGap;
struct PairReopenChain;
struct TimingState;
struct StartOffsetState;
struct StartOffsetRow;
struct TimingReferenceHooks;
class GeometryRows;
class GeoRowCapture;
class GeoRowCaptureHost;
struct GeoRowCaptureState;
class ListeningCapture;
class ListeningCaptureHost;
struct ListeningCaptureState;
class MeasurementUploads;
struct InterruptedUploadOffer;
struct StreamingUploadState;
struct SubmitRequest;
class DeviceSelection;
class DeviceSelectionHost;
struct SelectionState;

/** Ondrel's main component: the content of the main window and the owner of the
    embedded wizard page (a velko::GuardedWebBrowser) and of the page's bridge. The page
    calls the native functions that buildOptions registers; native code raises events in
    the page with pushToJS.

    Its members are defined by area, one source file each; the collaborators it owns, with
    the files of each and of the host through which each reaches the controller, are listed
    with WebWizardController::Parts (controller_parts.h), which only the controller's own
    sources include.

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

        /** The output stream's position to arm a loopback marker at (0 without a device
            layer). On a pair the map is fitted first and held for the arming's one mapping,
            and the position is read after it: a fit over the epoch's clock history can take
            longer than the marker's lead, and a marker armed for a position the stream has
            already played is never heard. */
        std::int64_t armingPosition() const;

        WizardAudioDeviceManager* deviceManager = nullptr; // null until the loopback controller exists

    private:
        /** The map of the current epoch: the held one (taken) when it is of that epoch, else fitted now. */
        PairSampleMap currentMap() const;

        WizardSessionFactory& fits;         // computeLoopbackPairMap
        mutable PairSampleMapCache cache; // the epoch's last fresh map
        mutable std::optional<PairSampleMap> held; // fitted by armingPosition for the next mapping
        mutable StreamEpoch heldEpoch;             // the epoch it was fitted in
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
    /** The same for a collaborator of parts: owner names its pointer in Parts. */
    template <auto owner, auto method>
    static void viaPart (WebWizardController& controller, const juce::Array<juce::var>& args,
                         juce::WebBrowserComponent::NativeFunctionCompletion completion)
    {
        ((*((*controller.parts).*owner)).*method) (args, std::move (completion));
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
    /** The page view's child ended (it stopped taking the page's events, or went): a new view
        with a fresh page takes its place, up to maxPageStarts views in a run; then the error
        label. */
    void restartPageView();
    static constexpr int maxPageStarts = 4;
    bool hasPage() const noexcept;
    /** Hands an event's script to the page (the test target when set). */
    void sendToPage (const juce::String& script, const juce::String& function = {});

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
    void nativeProbeBackend (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    /** Uploads the pending crash reports on a detached thread counted by the sign-in service. */
    void startCrashReportUpload();

    // The clock gate is clockGate's (its host clock_gate_hooks.cpp).
    /** Reopens the pair one message-loop turn later: the rate panel's reacquire on the Sample Rate Check
        page, else the split selection with the remembered tokens (at rateHz when above 0, else at the
        remembered rate). Dropped when the controller goes or the chain moves on first. */
    void postPairReentry (ClockGateContext context, double rateHz, double secondRateHz);

    // Device selection and recovery. The lists, the selection and the open's result are
    // deviceSelection's, the rate panel ratePanel's, the session rate sessionRate's, the desktop
    // host's gate desktopHostGate's and the lost-device reopen lostDeviceReopen's (each with its
    // host in its hooks file). What the device layer's callbacks do (message thread; the loss,
    // dead-stream, heal and silence callbacks post them):
    void handleDeviceListChanged();
    /** The input-silent hook's body, with the watch generation current when it was raised. */
    void handleInputSilenceVerdict (int generation, const WizardAudioDeviceManager::InputSilentFacts& facts);
    /** A capture arms the input-silence watch for its stimulus, and disarms it when it ends. */
    void armInputSilenceWatch();
    void disarmInputSilenceWatch();
    // The loss step (device_loss_recovery.cpp); the loss and heal reports are lossReports'.
    void recoverFromDeviceLoss (int postedLossGeneration);
    static juce::String diagRecordBaseName (const DiagRecord& record);
    /** The rates both selected devices can run at (the session's alone when one applies). */
    std::vector<double> commonSampleRates (bool& noCommonRate, bool& ratesKnown);
    /** The user text of a failed open of a separate input and output device, with the rate to suggest
        and whether the system's audio settings can fix it (pair_failure_texts.cpp). Either out
        pointer may be null. */
    juce::String describePairOpenFailure (const juce::String& text, int onSampleRateCheck, double* switchRateOut,
                                          bool* fixInPanelOut);
    void showWizardAlert (const juce::String& title, const juce::String& message);

    // The speaker table and groups (speaker_config_pushes.cpp); the loudspeaker page with the
    // identify tone and the groups page are speakerSettings' and speakerGroups' (their hosts
    // speaker_page_hooks.cpp), the microphone page, the sensitivity test and the calibration files
    // microphoneInput's, sensitivityTest's and micCalFiles' (microphone_input_hooks.cpp).
    void pushSpeakerGroups();
    /** Sends the speaker table as it is ("onSpeakerConfig"). */
    void pushSpeakerConfig();
    /** Sizes the speaker table to the open device's outputs (a resume or fork keeps its own),
        then sends it. */
    void syncSpeakerConfigWithDevice();
    void resetSpeakerGroups();
    /** Cuts or extends every per-row list to count rows (new rows disabled); names only grow. */
    static void resizeSpeakerTable (WizardState::SpeakerTable& table, int count);

    // Capture flow: the guards every start shares are captureGuards', the nearfield row's start
    // geoRowStart's, the listening position's listeningCapture's (capture_flow_hooks.cpp,
    // listening_capture_hooks.cpp).
    /** The loopback marker of a capture start: scheduled for a position, a ping for a row;
        the ping's position, or -1. */
    std::int64_t placeLoopbackMarkerAtCaptureStart (bool geoRow);

    // Capture processing: the metadata autosaver's sync, the engine's error, the DSP jobs and the
    // sweep-end notice (capture_processing_hooks.cpp, geo_row_capture_hooks.cpp, dsp_job_hooks.cpp);
    // the posted capture status is captureStatus', the capture memory's upkeep captureUpkeep's.
    void syncMetadataAutosaver();
    void handleMeasurementError (const juce::String& message);
    /** DSP jobs: the job on the pool, then its completion here unless cancelled. */
    void installDspJobHooks();
    void runDspJob (DspJobRunner::Job job, std::function<void()> completion, bool announce);
    /** The sweep-end notice: held while jobs run or notices wait, else sent now. Also known as
        reportSweepAbort. */
    void pushSweepProcessing (const juce::String& reason);
    /** Sends "onSweepAborted" (with the reason when there is one), then a start-offset result
        whose turn has come. Also known as pushSweepAborted. */
    void pushSweepProcessingWithReason (const juce::String& reason);
    /** Folds the OS input level of the measurement microphone into the session's tally. */
    void captureOsInputLevel();

    /** Runs the upload manager's measurement create on a one-off worker; the result comes back
        on the message thread while the controller lives (the in-flight flag is cleared when the
        manager went away first). */
    using UploadCreateResult = std::function<void (WebWizardController&, int generation, const juce::String& error, const juce::String& id)>;
    void launchUploadCreate (UploadCreateResult onResult, const char* launchFailure);
    /** The session clock fields of an arrivals object ("offset_class", "stream_offset_frames",
        on a pair "clock_map"), read from the device layer (capture_clock_hooks.cpp). */
    void appendClockRecordFields (juce::DynamicObject& object, WizardAudioDeviceManager& devices, bool twoStream);
    /** The clock fields of a listening position's or a nearfield row's arrivals object: the
        session clock fields and, on an open pair, the alignment verdict over the clock-map
        entries of the captures' records (capture_clock_hooks.cpp). */
    void appendCaptureClockFields (juce::DynamicObject& object, bool twoStream, const juce::var* captureRecords, int count);

    // The nearfield rows (geo_row_sequence.cpp); the row itself is geoRowStart's, geoRowCapture's,
    // geoRowTakeCommit's, geoRowFinish's, geoRowRollback's and geoRemeasureShadow's.
    /** Stops live locating with the row's end, telling the page when it was running. */
    void endLiveLocatingWithRow();
    /** A start-offset capture ends with this outcome; the roll-back reports it. */
    void failStartOffsetCapture (int code, const juce::String& text);

    // Live localization's page calls, which liveLocate answers (localization_hooks.cpp).
    void nativeStartLocalization (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeStopLocalization (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);

    // Timing: the loopback engine's set-up is loopbackEngine's, the timing reference's choice and
    // the Left reference timingReferences', the start-offset measurement startOffsetMeasurement's
    // (their hosts in loopback_engine_hooks.cpp, timing_references_hooks.cpp, start_offset_hooks.cpp).
    /** A listening position or a geometry row was recorded in this session. */
    bool hasSessionCaptures() const;
    /** A device reopen: ends a geo test sweep and live localization, keeps the Left reference
        as the canonical record where it can and invalidates it (left_timing_reference.cpp). */
    void stopLocalizationForDeviceReopen();

    // The upload, its metadata and its submission are sessionUpload's, the job's monitoring
    // jobMonitor's (session_upload.h, job_monitor.h).
    /** The upload metadata's facts that only the controller holds (upload_metadata_hooks.cpp). */
    void addUploadSessionFacts (MetadataSources& sources) const;
    /** The access token after a refresh when due; empty when none can be had. Blocks. */
    juce::String accessTokenIfUsable();
    /** A resubmit's answer, as sessionUpload's launchSubmit hands it back: jobMonitor weighs it (job_hooks.cpp). */
    void handleResubmitAnswer (const SubmitRequest& request, const juce::String& error);

    // Offline capture, and the page call that chooses a measurement bundle (bundle_hooks.cpp);
    // the other bundle calls go straight to bundles.
    void nativeOfflineSessionArm (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeChooseMeasurementBundle (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void clearOfflineCaptureRows();

    // Resume, fork and speaker removal (resume_fork_hooks.cpp). The start, the refusals and the
    // endings of a resume or fork, the adoption and the flow's reset, the rebuild of the imported
    // positions, the recovery checks, the calibrations already made and a stored recording's
    // download are the resume flow's collaborators (resumeAdoption, sessionAdoption,
    // importedPositions, recoveryChecks, resumeCalibrations, resumeDownload).
    /** Forgets the latched session rate and the rate facts that belong to it; the
        remembered rate is kept (updated) only when keepRememberedRate. */
    void clearSessionSampleRate (const char* reason, bool keepRememberedRate);
    /** Drops what the previous measurement left: positions, nearfield captures, the local
        upload session (the server measurement stays) and their bookkeeping. */
    void dropPreviousMeasurementCaptures();
    /** Ends a held re-measure snapshot of a nearfield row: its files that no live capture
        file entry lists are deleted (and their offline rows dropped). */
    void discardGeoCaptures();
    // The page's calls about the stored arrivals layout's hydration, which arrivals answers
    // (arrivals_hooks.cpp).
    void nativeRetryArrivalsHydrate (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeCancelArrivalsHydrate (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    void nativeArrivalsLayoutUnavailable (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    /** The service's base address: the upload manager's, else the setting. */
    juce::String serviceBaseAddress() const;
    /** The current access token after a refresh when needed; empty when none is usable. */
    juce::String signInTokenOrEmpty();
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
    int pageStarts = 0;                                // page views created in this run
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
    std::shared_ptr<int> pairReentryToken = std::make_shared<int> (0); // generation of the pair re-entry chain
    std::function<void (const juce::String&)> scriptTarget;

    /** The nearfield (geometry) rows: the test sweep, the row's current play, what an abort
        and a roll-back keep, the shadow names' generation; made by the constructor's first
        initializer. */
    std::unique_ptr<GeometryRows> geometry;

    /** The session's timing: the loopback and Left timing references, the cross-session offset,
        the start-offset capture and its row, and the pair request (session_timing.h); made
        by the constructor's initializers, after the geometry rows. The areas read the timing state through the
        reference below and change it through sessionTiming's operations; the start-offset capture, its row and
        the timing hooks they ask of sessionTiming. */
    std::unique_ptr<SessionTiming> sessionTiming;
    const TimingState& timing;
    /** What the nearfield row's capture reaches of the controller (geo_row_capture_hooks.cpp). */
    struct GeoRowCaptureHostImpl;
    std::unique_ptr<GeoRowCaptureHost> makeGeoRowCaptureHost();
    std::unique_ptr<GeoRowCaptureHost> geoRowCaptureHost;
    /** The nearfield row in flight, its plays' start and level; made by the constructor's initializers.
        The areas read the row's state through the reference below and change it through
        geoRowCapture's operations. */
    std::unique_ptr<GeoRowCapture> geoRowCapture;
    const GeoRowCaptureState& geoCapture;

    /** What the listening position's capture reaches of the controller (listening_capture_hooks.cpp). */
    std::unique_ptr<ListeningCaptureHost> listeningCaptureHost;
    /** The listening position's start, channel loop, end, abort and stop, with the listening-position
        captures (the nearfield row's are geoCapture); made by the constructor's initializers, after the
        row capture. The areas read those captures through the reference below and change them through
        listeningCapture's operations. */
    std::unique_ptr<ListeningCapture> listeningCapture;
    const ListeningCaptureState& capture;

    /** The device, the session rate and the measurement flow's hold of the desktop host
        (session_devices.h); made by the constructor's initializers. The areas read that state
        through the reference below and change it through sessionDevices' operations. */
    std::unique_ptr<SessionDevices> sessionDevices;
    const DeviceState& device;

    /** Device loss, the heal follow-up and the lost-device reopen, the poll's gaps between ticks and the pair reopen
        chain (device_recovery.h); made by the constructor's initializers. The areas read that
        state through the reference below and change it through deviceRecovery's operations; the
        pair reopen chain and the poll's gaps they ask of deviceRecovery too. */
    std::unique_ptr<DeviceRecovery> deviceRecovery;
    const RecoveryState& recovery;

    /** The streaming upload's create and grid, the interrupted upload's offer and the
        measurement library's request and quota flags (measurement_uploads.h); made by the
        constructor's initializers. The areas read the two records through the references below
        and change them through measurementUploads' operations. */
    std::unique_ptr<MeasurementUploads> measurementUploads;
    const InterruptedUploadOffer& uploadOffer;
    const StreamingUploadState& streamingUpload;

    /** What the device selection reaches of the controller (device_selection_hooks.cpp). */
    struct SelectionHost;
    std::unique_ptr<DeviceSelectionHost> makeSelectionHost();
    std::unique_ptr<DeviceSelectionHost> selectionHost;
    /** The device lists, the single-device and split selection and what an open leaves in the wizard
        state (device_selection.h); made by the constructor's initializers. The areas that need the
        selection's memory ask it. */
    std::unique_ptr<DeviceSelection> deviceSelection;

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

    /** The collaborators made by the constructor's body, with their hosts (controller_parts.h);
        made by the last initializer and, declared last, the first to go. */
    struct Parts;
    std::unique_ptr<Parts> parts;

    JUCE_DECLARE_WEAK_REFERENCEABLE (WebWizardController)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebWizardController)
};
} // namespace RezovErizo::Wizard
