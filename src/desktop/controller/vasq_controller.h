#pragma once

#include "desktop/audio/core_audio_helpers.h"
#include "desktop/audio/device_watcher.h"
#include "desktop/audio/routing_matrix.h"
#include "desktop/audio/tap_stream_log.h"
#include "desktop/loader/loader_host.h"
#include "desktop/midi/midi_control.h"
#include "desktop/settings/row_checks.h"
#include "desktop/settings/settings.h"
#include "desktop/telemetry/vasq_telemetry.h"
#include "desktop/update/update_check.h"
#include "desktop/wizard_hold/wizard_hold.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace velko::vasq
{
class Engine;

/** The desktop host's one controller: it owns the settings, the engine, the two routing
    matrices, the loader host, the wizard hold, MIDI control and the update status, and keeps
    the engine running from its 500 ms tick (timerCallback): first start, retries on the
    engine's schedule, rebuild and tap restarts, the wizard's lease watch and the periodic
    chores (insert status, loader state, update check).

    Threads: every member lives on the message thread; the tick, the page calls, the device
    watcher, the engine's permission callbacks and the posted bodies all run there. Bodies
    posted to the message thread hold a weak reference to aliveToken and do nothing once the
    controller is gone (the tap restart also once shuttingDown is set). The update check runs
    on its own thread and hands its result back on the message thread. */
class VasqController : public juce::Timer
{
public:
    enum class AsioPanelState : int { normal = 0, waitingForPanelCall = 1, panelReturned = 2, otherWindowInFront = 3 };

    /** Retry delays of the backoff and slow-poll policies, indexed 0..4. */
    static constexpr juce::uint32 retryDelaysMs[5] = { 1000, 2000, 5000, 10000, 30000 };
    static constexpr juce::uint32 missingOutputRetryMs = 500; // while the server has no output device
    static constexpr int tickPeriodMs = 500;
    static constexpr juce::uint32 restartLoopWindowMs = 600000;
    static constexpr juce::uint32 tapStuckAfterMs = 300000;

    explicit VasqController (const juce::File& settingsFile);
    ~VasqController() override;

    void startup();
    void createWizardHold();

    void attemptStart();
    void restartNow (bool forAsio);
    void applyStoredMatrices (const juce::String& routingKey);

    bool updateTapNeed();
    juce::var insertStatus();
    void refreshDeviceList();
    struct DeviceInfo
    {
        juce::String uid;
        juce::String name;
    };
    static juce::var deviceEntryVar (const DeviceInfo& device, int channels, bool isDefault);
    void restoreDeviceRates();

    void timerCallback() override;
    void asioPanelEvent (int event, const juce::String& why);
    void endAsioPanelRelease (const juce::String& why, bool restart);
    void maybeCheckForUpdates (bool force);
    void shutdownController();

    const UpdateStatus& updateStatus() const noexcept { return updateChecks.status(); }

    // The page's view of the host, its settings edits and the telemetry link.
    juce::var getState();
    /** The routing explanation of the page: per row what it resolves to, its drivers and status. */
    juce::var audioPathState (const juce::var& engineStatus) const;
    juce::var resolvedRowVar (const RowCheck& check, bool isOutput) const;
    juce::var setSettings (const juce::var& edits);
    struct RoutingBefore
    {
        juce::String hwInputId, captureDeviceId, audioInDeviceId;
        SystemAudioMode mode = SystemAudioMode::off;
        Settings::ChoiceMap inputChoices;
    };
    RoutingBefore captureRoutingBefore() const;
    /** One row command's edit of the live settings. */
    using RowEditFn = std::function<Settings::RowEdit (Settings&)>;
    /** Runs a row edit and its follow-up; answers {ok, reason}. */
    juce::var applyRowEdit (const RowEditFn& edit);
    // The page's row commands, each through applyRowEdit.
    juce::var addInput (const juce::var& row);
    juce::var setInput (const juce::String& id, const juce::var& patch);
    juce::var removeInput (const juce::String& id);
    juce::var setOutput (const juce::var& patch);
    void applySettingsChange (const juce::StringArray& changedKeys, const RoutingBefore& before, bool rowFollowsDefault);
    void setTelemetry (telemetry::VasqTelemetry* telemetryToUse);
    juce::var telemetryStatus (const telemetry::VasqTelemetry* from) const;
    juce::var engineStatusProvider() const;
    static constexpr const char* selfTestRefusal =
        "Not in a self-test: the system audio mode, start-on-login and Performance mode cannot be changed.";

    // The constructor's callbacks (also reached by the tests through the engine and watcher).
    void deviceListChanged();
    void deviceRatesRecorded();
    void tapPermissionSettled();
    void microphonePermission (bool granted);
    void midiPersist (const juce::var& midiObject);

    //==============================================================================
    std::function<void()> onStateChanged;
    juce::File settingsFile;
    Settings settings;
    juce::String settingsStatus, settingsDetail;
    /** The settings file could be neither read nor copied at start: no save replaces it until
        Settings::keepAsideBeforeSave succeeds. */
    bool settingsFileKept = false;
    juce::String lastSavedText; // the text the settings file was last written with, to save once per change
    bool settingsSavesFailing = false; // the last save failed (its failure was logged)
    LoaderHost loader;
    RoutingMatrix inputMatrix;
    RoutingMatrix outputMatrix;
    /** The audio engine, owned; sources that use it include desktop/audio/engine.h. */
    std::unique_ptr<Engine> ownedEngine;
    Engine& engine;
    UpdateCheckScheduler updateChecks; // holds the update status
    juce::var deviceListVar;
    juce::var insertStatusVar;
    juce::var lastInsertAction;
    bool insertActionRunning = false;
    std::shared_ptr<int> aliveToken = std::make_shared<int> (0);
    bool started = false;
    bool shuttingDown = false;
    std::int32_t tickCount = 0;
    juce::uint32 nextAttemptMs = 0;
    std::int32_t backoffStep = 0;
    telemetry::VasqTelemetry* telemetry = nullptr;
    std::int32_t startAttempts = 0;
    std::int32_t startFailures = 0;
    std::int32_t maxBackoffStep = 0;
    juce::NamedValueSet restartsByReason;
    juce::uint32 engineStartedMs = 0;
    bool startFailureReported = false;
    juce::uint32 tapWaitStartedMs = 0;
    bool tapStuckReported = false;
    std::int32_t slowPollStep = 2;
    bool retryPending = false;
    juce::uint32 tapRestartDueMs = 0;
    bool tapRestartPosted = false;
    juce::String lastInsertLine;
    juce::String lastKeepAliveLine;
    juce::String lastCorrectionLine;               // the correction's state the log last told of
    const void* lastConfiguration = nullptr;       // the configuration whose neutral stages were logged
    double lastLoggedLatencyMs = -1.0; // the added latency the log last told of, while the engine runs
    TapStreamLog tapStreamLog;         // the tap's streams' shape and dropouts, as the log told them
    bool saveSettingsPending = false;
    juce::NamedValueSet asioBufferSizes;
    juce::String asioProbeDriver;
    bool asioProbeLogged = false;
    AsioPanelState asioPanelState = AsioPanelState::normal;
    bool asioPanelRetriesStart = false;
    juce::String asioPanelError;
    bool windowShown = false;
    bool restartOwedForAsio = false;
    bool selfTestMode = false;
    juce::String autoInstallText, autoInstallEndpointId, insertEndpointId;
    bool restartOwed = false;
    std::int32_t insertFastPollUntilTick = 0;
    juce::String lastLoaderState;
    std::unique_ptr<MidiControl> midi;
    std::unique_ptr<WizardHold> wizardHold;
    bool holdLogged = false;
    juce::String autostartError;
    juce::String startupTimings;
    bool midiApplying = false, midiEdited = false, midiStarted = false;
    juce::String wizardTestTag;
    bool performanceActive = false;
    bool heldSelection = false;
    juce::String insertDeviceName;
    bool uiVisible = false;
    std::function<void()> onLoaderNotice;

    //==============================================================================
    // Seams for tests: the millisecond counter, the monotonic clock of the silent-tap check, the
    // lease probe, the running executable and this process's id.
    std::function<juce::uint32()> clockMs = [] { return juce::Time::getMillisecondCounter(); };
    std::function<double()> monotonicMs = [] { return juce::Time::getMillisecondCounterHiRes(); };
    std::function<LeaseProbe()> leaseProbe;
    juce::File executable;
    std::int32_t ownPid = 0;
    /** Where the wizard's lease lies; the shared folder unless set. */
    juce::File leaseFolder;

    DeviceWatcher deviceWatcher;

    //==============================================================================
    // The routing matrices and the meters, for the page and the window.
    /** Stores one input-matrix cell under the running sink's key; false before the first start or
        for a cell outside the matrix. */
    bool setMatrixCell (int row, int column, std::uint8_t on);
    /** Stores the output matrix under the sink's key, or drops the entry when it is the default. */
    void storeOutputMatrix();
    /** One peak per input-matrix row since the previous call; zeros while stopped. */
    std::vector<float> takeMeterPeaks();
    /** The page's Privacy Settings button: asks the tap permission again (restarting when the
        routing wants the tap), then starts the sound settings program; answers {ok, reason}. */
    juce::var openSystemAudioSettings();
    // MIDI learn through the controller: each answers the MIDI state object ("error" when
    // refused) with midiEdited raised for its duration, so that the save a commit triggers counts
    // as the user's edit; onLearnArmed follows an armed learn (the learn window opens).
    juce::var midiLearnStart (const juce::String& target);
    juce::var midiLearnLastTouched();
    juce::var midiLearnCommit (const juce::var& options);
    juce::var midiLearnCancel();
    std::function<void()> onLearnArmed;
    /** The engine editor's size limits changed (the main window refreshes its own). */
    std::function<void()> onEditorLimitsChanged;

    // The page bridge's reach into the controller.
    /** Saves settings.json now and records the outcome as the user's edit. */
    void saveUserEdit() { saveSettings (true); }
    /** Renews the engine's hardware-input keep-awake request from the settings. */
    void refreshKeepAwake() { applyKeepAwakeWish(); }
    /** The page's insert-repair request: answers {ok, action, error, seq}; this build has no
        insert, so every request is refused with the reason, and seq counts the requests. */
    juce::var insertAction (const juce::String& action);
    std::int32_t insertRequests = 0;

private:
    /** The engine's start waits for the System Audio Recording answer (the tap or a held input). */
    bool engineWaitsForTap() const;
    juce::uint32 now() const { return clockMs(); }
    static bool due (juce::uint32 at, juce::uint32 nowMs) { return (juce::int32) (nowMs - at) >= 0; }
    void saveSettings (bool userEdit);
    /** The uid of the device behind the system's default output, empty when there is none. */
    juce::String defaultOutputDeviceId() const;
    void applyKeepAwakeWish();
    bool rebuildAsked();
    bool tapWanted() const;
    void checkLoginAgent();
    void bindMidi();
    void permissionHint();
    void permissionSettleCheck();
    void loaderProcessorChanged();
    /** The tick's look at the hosted correction: logs each change of its playing or silent state
        and the neutral stages of a calibration that just became current. */
    void watchCorrection();
    void logAsioChange (AsioPanelState beforeState, bool beforeFlag);
    WizardHold::Hooks makeHoldHooks();

    JUCE_DECLARE_NON_COPYABLE (VasqController)
};
} // namespace velko::vasq
