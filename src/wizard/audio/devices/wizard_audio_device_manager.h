#pragma once

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/identified_device_type.h"
#include "wizard/audio/devices/buffer_size_ladder.h"
#include "wizard/audio/devices/device_loss_record.h"
#include "wizard/audio/devices/device_properties.h"
#include "wizard/audio/devices/device_state_tracker.h"
#include "wizard/audio/devices/endpoint_identity.h"
#include "wizard/audio/devices/master_audio_callback.h"
#include "wizard/audio/devices/open_failure_facts.h"
#include "wizard/audio/devices/sample_rate_resync.h"
#include "wizard/audio/monitor/input_monitor.h"
#include "wizard/clock/clock_gate.h"
#include "wizard/clock/device_clock_series.h"
#include "wizard/clock/stream_anchor.h"
#include "wizard/clock/stream_map_source.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
class LoopbackController;

/** The wizard's one audio device object: it owns the JUCE device manager (whose device types come from the
    platform's type factory), the master callback and the pair input callback, the input monitor with its
    playback mixer, the device state, the stored selection with its endpoint identity and buffer-size floors,
    and the device-name caches. The application creates it once, calls initialise (0, 0), and every
    device-facing part of the wizard reaches the devices through it.

    Threads: every member function runs on the message thread, except the atomic reads named below. The
    audio threads touch only the callbacks' own fields and the input monitor's (its registrations are
    atomics, its mixer has its own lock); `pairRunning` and `deviceNamesCached` are atomics for that reason.
    A device error the monitor hears on a device thread reaches the device state through the message
    thread. Nothing else here is locked. */
class WizardAudioDeviceManager : public StreamMapSource
{
public:
    using DeviceState = DeviceStateTracker::DeviceState;
    static constexpr DeviceState Uninitialized = DeviceStateTracker::Uninitialized;
    static constexpr DeviceState Initialized = DeviceStateTracker::Initialized;
    static constexpr DeviceState NeedsRecovery = DeviceStateTracker::NeedsRecovery;
    static constexpr DeviceState Changing = DeviceStateTracker::Changing;

    enum DeviceTopology : std::int32_t
    {
        SingleDevice = 0,
        TwoStreamPair = 1,
    };

    /** What one endpoint offers (the conservative defaults when it cannot be questioned). */
    struct EndpointInfo
    {
        juce::String name;
        int inputChannels = 0;
        int outputChannels = 0;
        juce::Array<double> sampleRates;
        juce::Array<int> bufferSizes;
        double currentSampleRate = 0.0; // the nominal rate when the device reports one
        bool fromDevice = false;        // false: the conservative defaults
    };

    /** What is open (current) or was last asked for (requested). */
    struct DeviceConfiguration
    {
        juce::String inputDeviceName, outputDeviceName;
        int inputChannels = 0, outputChannels = 0;
        double sampleRate = 0.0;
        juce::String deviceTypeName;
    };

    /** Facts of the last refused or failed two-device pair open. */
    struct PairOpenFailure
    {
        bool failed = false;
        std::uint8_t side = 0; // 0 none, 1 output, 2 input
        bool rateMismatch = false;
        double inputRateHz = 0.0, outputRateHz = 0.0, failedRateHz = 0.0;
        juce::String message;
        bool held = false;
        std::int32_t cause = 0;
    };

    /** Whether a selected endpoint's device is listed now, and under which name. */
    struct EndpointPresence
    {
        std::int32_t status = 0; // 0 listed, 2 not listed
        juce::String listedName; // empty when not listed
    };

    /** Where the named endpoints are listed now. */
    struct ListedEndpoints
    {
        juce::String missingName; // the first named endpoint not listed; also known as lostName
        juce::String missingText; // the user sentence for it; also known as lostText
        juce::String inputListedName;  // the open input's listed name; empty when not known
        juce::String outputListedName; // likewise for the output
        bool nameChanged = false; // the open device is listed under another name; also known as relistedSameId
    };

    /** The terms by which a device loss is recognised. */
    struct DeviceLossTerms
    {
        bool outputMoved = false;
        bool inputMoved = false;
        bool pairInputGone = false;
        bool selectedOutputGone = false;
        std::int32_t streamStopped = 0; // set by the liveness verdict only
        std::optional<EndpointPresence> inputPresence, outputPresence;

        bool any() const noexcept { return outputMoved || inputMoved || pairInputGone || selectedOutputGone; }
    };

    /** What the manager needs besides its logger; tests shorten the retry wait and hand in the types. */
    struct Options
    {
        /** The device types the JUCE device manager gets (the platform's preferred type by default). */
        std::function<std::unique_ptr<Platform::Audio::IdentifiedDeviceType>()> makeDeviceType;
        /** The wait before an open is retried, for the drivers to settle. */
        std::function<void (std::chrono::milliseconds)> settleWait;
        /** The "ringBufferSize" setting the pair's stamp rings are sized from (the wizard configuration's by
            default). */
        std::function<int()> ringFramesSetting;
    };
    static constexpr std::chrono::milliseconds driverSettleTime { 400 };

    explicit WizardAudioDeviceManager (WizardDebugLogger* logger, Options options = {});
    ~WizardAudioDeviceManager() override;

    // Stream map ------------------------------------------------------------------------------------
    StreamEpoch currentEpoch() const override;
    std::optional<PairClockFit> clockVerdict (const StreamEpoch& epoch, std::int64_t startNs, std::int64_t endNs) override;
    std::optional<PairClockFit> clockVerdictNow (const StreamEpoch& epoch, std::int64_t startNs) override;
    StreamCounters streamOffsets (const StreamEpoch& epoch, std::int64_t sinceNs) override;

    // Devices ---------------------------------------------------------------------------------------
    virtual juce::StringArray getInputDeviceNames();
    virtual juce::StringArray getOutputDeviceNames();
    virtual juce::String getCurrentInputDeviceName();
    virtual juce::String getCurrentOutputDeviceName();
    virtual EndpointInfo getInputEndpointInfo (const juce::String& name);
    virtual EndpointInfo getOutputEndpointInfo (const juce::String& name);
    virtual void initialise (int inputChannels, int outputChannels);
    virtual void shutdown();
    /** Opens (or reopens) the selection; an empty answer when it is open or nothing had to change, else
        the failure text (`openErrorIsSentence` tells whether it is a user sentence). Channel counts of 0
        or less enable every channel; a rate of 0 or less leaves the choice to the device. */
    virtual juce::String reinitialiseWithDevice (const juce::String& inputName, const juce::String& outputName,
                                                 DeviceTopology topology, int inputChannels, int outputChannels,
                                                 double sampleRate, const juce::String& callerText, bool force);
    virtual EndpointProblem probeEndpointProblem (const juce::String& name, bool isInput);

    /** Closes whatever is open and keeps the selection; answers whether a pair was running. */
    bool closeCurrentDevice();
    juce::String currentDeviceTypeName();
    /** A pair of two devices always is; otherwise the current input is asked. */
    bool isCurrentDeviceAggregate();
    /** The operating system's gain of one input channel; a device the caller knows to be an aggregate is
        not read. */
    OsInputLevel readOsInputLevel (const juce::String& inputName, int channelIndex, bool knownAggregate);

    // Sample rate and release ---------------------------------------------------------------------------
    EndpointInfo queryEndpointInfo (juce::AudioIODeviceType& type, const juce::String& name, bool isInput);
    /** The rate the wizard works at: the output device's nominal rate, else the open stream's, else the
        set-up's; 0 when none is known. */
    virtual double getCurrentSampleRate();
    bool getNominalSampleRates (double& inputRate, double& outputRate);
    /** Reopens the stream when it runs more than 1 Hz off the device's nominal rate; the reopen's error. */
    virtual juce::String resyncToNominalSampleRate (const juce::String& reason);
    SampleRateResync::State resyncState() const noexcept { return resync.state(); }
    /** The page's rate sentence is not withheld: no resync was made. */
    void resetResyncState() noexcept { resync.reset(); }
    virtual void releaseDevice();
    void closeDeviceKeepReservation();

    // Device state ------------------------------------------------------------------------------------
    DeviceState getDeviceState() const noexcept { return stateTracker.state(); }
    void setDeviceState (DeviceState state);
    bool getOpenErrorIsSentence() const noexcept { return openErrorIsSentence; }
    const DeviceConfiguration& getCurrentConfiguration() const noexcept { return currentConfiguration; }
    const DeviceConfiguration& getRequestedConfiguration() const noexcept { return requestedConfiguration; }
    std::int32_t getStartCountAtOpen() const noexcept { return startCountAtOpen; }
    bool isPairTopologyActive() const noexcept { return pairTopologyActive; }
    const PairOpenFailure& getPairOpenFailure() const noexcept { return pairOpenFailure; }
    /** The health pass over the open selection: loss terms, relisted names, the configuration from the
        set-up, and whether the selection is still listed, open and playing. */
    void checkDeviceHealth();
    /** The framework's change message, one message-loop turn after it was sent. */
    void handleDeviceManagerChange();
    DeviceLossTerms collectLossTerms();
    /** Bit 0: the open output is not the selected one; bit 8: the same for the input. */
    std::int32_t openDeviceDiffersFromSelection();
    std::optional<EndpointPresence> endpointPresence (juce::AudioIODevice* device, bool isInput, const juce::String& name);
    juce::String openDeviceIdentifier (juce::AudioIODevice& device, bool isInput);
    bool isAsioDeviceType();
    /** The first selected endpoint that is not listed, and the user sentence for it; both empty when none. */
    std::pair<juce::String, juce::String> resolveListedEndpoints (const juce::String& inputName, const juce::String& outputName);
    /** The same by the open devices' presence where a name is one the open device was opened
        or is selected under, with the names they are listed under now. */
    ListedEndpoints identifyListedEndpoints (const juce::String& inputName, const juce::String& outputName);
    const DeviceStateTracker& deviceStateTracker() const noexcept { return stateTracker; }

    // Timing epoch and clock series -------------------------------------------------------------------------
    juce::String timingEpochKey() const;
    virtual std::optional<PairClockFit> clockVerdictForCurrentEpoch (const StreamEpoch& epoch, int* stepCount);
    /** The reason of the last empty clock verdict ("not_a_pair" without a pair). */
    const char* lastClockVerdictReason() const noexcept { return lastClockRefusal; }
    /** The pair clock fit of the epoch's series over [startNs, endNs] as they stand (callers update them
        first); without one, the reason word is left in lastClockVerdictReason. */
    std::optional<PairClockFit> fitPairClock (const StreamEpoch& epoch, std::int64_t startNs, std::int64_t endNs);
    virtual void endMeasurementSession();
    double getClockHistorySeconds() const noexcept { return clockSeries.historySeconds(); }
    /** Values below 10 s, or not finite, keep 10 s; above a day, a day. Every series reset returns to 10 s. */
    void setClockHistorySeconds (double seconds);
    /** A pair only: drains both stamp rings into the series of the current epoch (resetting them first when
        a stream restarted), logs the counters and trims the history. The pair poller calls it. */
    void updateDeviceClockSeries();
    /** Empties both sides' series for the current epoch, keeping the rings' lost-stamp counts as baselines. */
    void resetDeviceClockSeries();
    const DeviceClockSeries& deviceClockSeries() const noexcept { return clockSeries; }
    /** The clock facts of a side: 2 the input (a pair's second device), any other value the output (the main
        device). Defaults without a device. */
    SideClockFacts describeClockSource (int side);
    /** The stored clock-gate verdict when it belongs to `epoch` and that is the current epoch. */
    std::optional<ClockGate::Verdict> storedClockVerdictFor (const StreamEpoch& epoch) const;
    /** What the device-reopen rules take of one side's selected endpoint. */
    struct ReopenRuleInput
    {
        juce::String endpointName; // the stored endpoint identifier; empty: no facts (nor readers)
        juce::String deviceTypeName;
        std::int32_t schemeCode = 0;
        DeviceIdentityRules::ConnectionFacts facts;
        EndpointIdentity::FactsReader factsReader;
        std::function<juce::StringArray (const juce::String&)> identifierParser; // [model, interfaces] or none
    };
    /** The reopen rules' input for a side: nonzero the input, zero the output. */
    ReopenRuleInput connectionFactsFor (int side) const;
    /** Replaces the stored verdict (the clock gate's recorder only). */
    void storeClockVerdict (const ClockGate::Verdict& verdict) { storedClockVerdict = verdict; }
    /** The render-hole watch as the clock gate's step lines report it. */
    juce::String renderHoleWatchText() const;
    /** Where the input stream stands against the output now: a pair's from its clock fit over the last
        5 s, one device's from its latest IO cycle's time stamps (devices that give none have no anchor).
        Without one, getLastAnchorMethod is "none". */
    std::optional<StreamAnchor> currentStreamAnchor();
    const juce::String& getLastAnchorMethod() const noexcept { return lastAnchorMethod; }

    // Two-device pair: the output is the JUCE device manager's device, the input a stream of its own ----------
    juce::String openPairAtRate (const juce::String& inputName, const juce::String& outputName, int inputChannels,
                                 int outputChannels, double rate);
    std::vector<double> collectCandidateRates (const double* firstRates, int firstCount, const juce::Array<double>& second);
    juce::String refusePairOpen (const juce::String& inputName, const juce::String& outputName, std::uint8_t side,
                                 std::int32_t cause, const juce::String& displayName);
    bool endpointHeldElsewhere (const juce::String& name, bool isInput, juce::String* heldName);
    /** Stops the poller and ends the pair's input stream; the output is the caller's to close. */
    void closePairInputStream();
    juce::AudioIODevice* getPairInputDevice() const noexcept { return pairInputDevice.get(); }
    /** The rungs of the last pair open's ladders, followed by the size the side opened with when that was none. */
    const std::vector<std::int32_t>& getOutputLadderRungs() const noexcept { return outputLadderRungs; }
    const std::vector<std::int32_t>& getInputLadderRungs() const noexcept { return inputLadderRungs; }
    /** The block sizes the pair's sides opened with; 0 until known. */
    std::int32_t getPairOutputBlockSize() const noexcept { return pairOutputBlockSize; }
    std::int32_t getPairInputBlockSize() const noexcept { return pairInputBlockSize; }
    /** Whether the pair poller runs (it drains the stamp rings once per block period). */
    bool isPairPollerRunning() const noexcept { return pairPoller != nullptr && pairPoller->isTimerRunning(); }
    int getPairPollPeriodMs() const noexcept { return pairPoller != nullptr ? pairPoller->getTimerInterval() : 0; }

    // Device loss and the dead-stream close ----------------------------------------------------------------------
    /** A recognised loss of the open selection: one log line, the loss record, the latch, NeedsRecovery and one
        notification. The stream is closed at once, after the page was told (a liveness-only loss while
        onDeadStreamClosing is set), or not at all (ASIO: the user's Retry reopens). verdict: the liveness
        tick's, null from the health pass. */
    void handleDeviceLoss (const DeviceLossTerms& terms, const LivenessVerdict* verdict = nullptr);
    /** Fills a fresh loss record from the terms and the devices as they are now, and replaces lossRecord. */
    void recordDeviceLoss (const DeviceLossTerms& terms, bool byLiveness, bool asioRule, const LivenessVerdict* verdict);
    /** Closes the lost stream (both streams of a pair), the master callback left registered; the ms it took. */
    double closeDeadStream();
    /** Completes a close that waits for the page, then tells onDeviceLost; does nothing otherwise. */
    void finishDeadStreamClose();
    /** The loss latch (also called streamLossLatched): the selection was lost and is not reopened yet. */
    bool isDeadStreamLatched() const noexcept { return deadStreamLatched; }
    /** The controller's close of an open it refused (a rebound device that came up otherwise than chosen): the
        device is closed and the latch and state go back to what they were before that open. */
    void closeRefusedOpen (bool lossLatchBefore);
    /** Closes the device (both sides of a pair) for the operating system's rate panel and forgets
        both sides' stored endpoint identifiers: the panel may change what the device is. */
    void closeForRatePanel();
    /** 0 nothing pending, 1 latched with the stream left open, 2 the close waits for the page. */
    std::int32_t getDeadStreamClosePhase() const noexcept { return deadStreamClosePhase; }
    const DeviceLossRecord& getLossRecord() const noexcept { return lossRecord; }
    double getLossTimeMs() const noexcept { return lossTimeMs; }
    std::int32_t getLossStartCount() const noexcept { return lossStartCount; }

    // Stream liveness and the input-silence watch ---------------------------------------------------------------
    /** Where the liveness clock reads its time instead of the host's continuous clock (tests). */
    class LivenessTimeSource
    {
    public:
        virtual ~LivenessTimeSource() = default;
        virtual double nowMs() = 0;
    };
    static constexpr int livenessTickMs = 1000;
    static constexpr int livenessVerdictTicks = 3;

    /** Borrowed; null: the host's continuous clock, which keeps counting while the machine sleeps. */
    void setLivenessTimeSource (LivenessTimeSource* source) noexcept { livenessTimeSource = source; }
    double livenessNowMs() const;
    /** The timer's work: judges the open streams since the previous tick, heals a latched selection that
        delivers again, and reads the input-silence watch. */
    void livenessTick (double nowMs);
    /** The Retry after an input-silence report: closes the selection and latches it as lost, without a
        notification (the caller reopens). */
    void closeSelectionForMicRetry();
    bool isInputSilenceWatchOn() const noexcept { return inputSilenceWatchOn; }
    bool isLivenessWatchRunning() const noexcept { return livenessTimer != nullptr && livenessTimer->isTimerRunning(); }
    std::int32_t getLivenessDeadTicks() const noexcept { return livenessDeadTicks; }
    std::int32_t getLivenessAliveTicks() const noexcept { return livenessAliveTicks; }
    std::int32_t getLivenessLiveTicks() const noexcept { return livenessLiveTicks; }
    std::int32_t getHealsThisOpen() const noexcept { return healsThisOpen; }
    /** A heal was reported and not yet taken; the controller takes it (clearHealPending) with the facts below. */
    bool isHealPending() const noexcept { return healPending; }
    void clearHealPending() noexcept { healPending = false; }
    const juce::String& getHealWord() const noexcept { return healWord; }
    double getHealedAfterMs() const noexcept { return healedAfterMs; }
    bool getHealEpochMoved() const noexcept { return healEpochMoved; }

    // Collaborators and callbacks, as the controller and the tests reach them ------------------------------------------
    juce::AudioDeviceManager& getJuceDeviceManager() noexcept { return deviceManager; }
    WizardAudioCallback& getMasterCallback() noexcept { return *masterCallback; }
    WizardAudioCallback& getPairInputCallback() noexcept { return *pairInputCallback; }
    BufferSizeLadder& bufferSizeLadder() noexcept { return ladder; }
    EndpointIdentity& endpointIdentity() noexcept { return identity; }
    virtual bool isPairRunning() const noexcept { return pairRunning.load(); }

    // Notification callbacks, set once by the controller (message thread) -------------------------------------------
    std::function<void()> onDeviceListChanged;
    std::function<void()> onDeviceLost;

    // Flags the controller writes -------------------------------------------------------------------------------
    bool measurementSessionActive = false;
    std::int64_t sessionStartPosition = 0; // see measurementSessionStartPosition
    bool splitSharesOneDevice = false;
    std::function<void()> onDeviceChanging;

    // What the page controller asks besides ------------------------------------------------------------------
    // The timing anchors do not run on this layer yet: until they do, their members answer as a layer
    // without them (no anchor).

    /** What the input-silence watch saw when it found no signal. */
    struct InputSilentFacts
    {
        double silentMs = 0.0;
        std::int32_t channels = 0; // active input channels of the judged device
        juce::String side;         // "input"
        bool nonZeroSeen = false;  // a non-zero input sample came since the watch was armed
        double sampleRate = 0.0;
    };

    // Each is called on the message thread, after the manager's own state was updated.
    std::function<void()> onStreamRestarted;   // a device stream (re)started
    std::function<void()> onStreamHealed;      // a stream declared dead delivers again
    std::function<void()> onDeadStreamClosing; // the stream was declared dead
    std::function<void (const InputSilentFacts&)> onInputSilent;

    /** The 1000 ms stream liveness check (its timer only where a message manager exists), and its input-silence
        watch, which the capture steps arm for the span of a stimulus. */
    virtual void startLivenessWatch();
    virtual void stopLivenessWatch();
    virtual void setInputSilenceWatch (bool armed);

    /** The measurement timing epoch: active only on the measuring pages. */
    virtual bool isMeasurementSessionActive() const { return measurementSessionActive; }
    virtual void startMeasurementSession();
    /** The master callback's frame counter when the running session started (0 without a callback). */
    std::int64_t measurementSessionStartPosition() const noexcept { return sessionStartPosition; }

    // Input monitoring and the playback mixer ------------------------------------------------------------------
    // The manager's one input monitor is the master callback's monitor callback from construction on, and its
    // playback callback once a source plays. Whoever else meters or plays through the devices (the
    // measurement manager's captures, live localization) shares it through getInputMonitor.

    /** Told of input levels while monitoring runs (only the switch that turns metering on). */
    using InputLevelListener = Wizard::InputLevelListener;

    /** Stops a running monitoring first, then meters channel for listener with the master callback in
        Monitoring mode; with an analyser given, restarts it at the current rate and registers it. */
    virtual void startInputMonitoring (InputLevelListener* listener, int channel, SpectrumAnalyzer* analyzer = nullptr);
    /** Back to Idle (Measurement is kept while a capture runs), the listener cleared and the levels zeroed. */
    virtual void stopInputMonitoring();
    /** The next block meters this channel; negative: none (zero levels while a listener is registered). */
    virtual void setMonitoringChannel (int channel);
    /** The analyser fed from the monitored channel; null: none. Clear it before its thread stops. */
    virtual void setSpectrumAnalyzer (SpectrumAnalyzer* analyzer);
    /** The input monitor's levels (its metering thread in, the controller's poll out); never null. */
    virtual LevelEventRing* inputLevelEvents();
    /** Into the playback mixer (prepared by the caller); the first source turns the master callback to
        Playback unless monitoring runs or a capture owns the device. */
    virtual void addAudioSource (juce::AudioSource* source);
    /** Out of the mixer, released; the last one returns the master callback to Idle unless monitoring runs or
        a measurement does. A source never added changes nothing. */
    virtual void removeAudioSource (juce::AudioSource* source);
    bool isInputMonitoringActive() const noexcept { return monitor->isMonitoringActive(); }
    float getInputRms() const noexcept { return monitor->inputRms(); }
    float getInputPeak() const noexcept { return monitor->inputPeak(); }
    InputMonitor& getInputMonitor() noexcept { return *monitor; }
    /** The loopback engine the master callback taps every block with; null: none. */
    virtual void setLoopbackController (LoopbackController* controller);

    /** What identifies the open device's stream set-up. */
    struct OpenDeviceFacts
    {
        juce::String typeName; // "ALSA", "JACK", ...
        juce::String inputDeviceName;
        juce::String outputDeviceName;
        bool aggregate = false;
        int bufferSize = 0;
        std::uint64_t activeInputChannels = 0; // channel bits
        std::uint64_t activeOutputChannels = 0;
    };
    /** The open device's facts; none without an open device. */
    virtual std::optional<OpenDeviceFacts> openDeviceFacts() const;

    /** The identity of a stream epoch as the controller's poll recorded it for the timing reference. */
    struct PolledStreamAnchor
    {
        int epoch = 0;
        juce::String offsetClass; // empty without an open device
        juce::String method;      // "asio_constant", "clock" or "none"
        double offsetFrames = 0.0;
        bool hasOffset = false;
        double sampleRate = 0.0;
    };
    PolledStreamAnchor polledStreamAnchor; // message thread

    /** The stream's timing as the timing reference reads it: the offset of the device clock's fit and how the
        capture timeline moved since the reference was taken. */
    struct TimingAnchor
    {
        bool valid = false;
        std::optional<juce::String> method; // "clock" for a device-clock fit
        bool timingFit = false;
        int epoch = 0;
        double offset = 0.0; // samples
        int frontPads = 0;   // since the reference
        int overflows = 0;
        std::int64_t position = 0;
    };
    /** One read of currentStreamAnchor: invalid (with the method the read left) when it gave none;
        epoch is the stream's start count. */
    virtual TimingAnchor readTimingAnchor();

    /** The open device (or a side of the pair) was lost and not reopened yet. */
    virtual bool isDeviceLost() const { return deadStreamLatched; }
    /** A device is open (in split mode: both of the pair's devices). */
    virtual bool hasCurrentDevice() const;
    /** The selection uses one device for input and another for output. */
    virtual bool isSplitMode() const;
    /** In split mode: the pair's two devices are open. */
    virtual bool isPairOpen() const { return pairRunning.load(); }

private:
    /** Drains the pair's stamp rings into the device-clock series once per block period. Message thread. */
    class PairPoller final : public juce::Timer
    {
    public:
        explicit PairPoller (WizardAudioDeviceManager& owner) : manager (owner) {}
        void timerCallback() override;

    private:
        WizardAudioDeviceManager& manager;
    };

    /** Runs the liveness tick once a second on the message thread. */
    class LivenessTimer final : public juce::Timer
    {
    public:
        explicit LivenessTimer (WizardAudioDeviceManager& owner) : manager (owner) {}
        void timerCallback() override { manager.livenessTick (manager.livenessNowMs()); }

    private:
        WizardAudioDeviceManager& manager;
    };

    /** Hands the framework's change messages to the manager one message-loop turn later, and drops them
        once the manager is gone. */
    class DeviceListChangeDetector final : public juce::ChangeListener
    {
    public:
        explicit DeviceListChangeDetector (WizardAudioDeviceManager& owner) : manager (owner) {}
        void changeListenerCallback (juce::ChangeBroadcaster*) override;

    private:
        WizardAudioDeviceManager& manager;
        std::shared_ptr<int> alive = std::make_shared<int> (0);
    };

    /** What the input monitor asks of the manager: the callbacks, the pair flag, the rate, whether a capture
        owns the device, the permission line, and the device error that needs recovery. */
    class MonitorHost final : public InputMonitorHost, private juce::AsyncUpdater
    {
    public:
        explicit MonitorHost (WizardAudioDeviceManager& owner) : manager (owner) {}
        WizardAudioCallback* masterCallback() const noexcept override { return manager.masterCallback.get(); }
        WizardAudioCallback* pairInputCallback() const noexcept override
        {
            return manager.pairRunning.load() ? manager.pairInputCallback.get() : nullptr;
        }
        bool isPairRunning() const noexcept override { return manager.pairRunning.load(); }
        double currentSampleRate() const override { return manager.getCurrentSampleRate(); }
        bool isMeasurementRunning() const override;
        void logMicrophonePermissionStatus (const juce::String& tag) override;
        /** Any thread: the state changes on the message thread (a device thread's report is handed over
            without allocating; repeats before it ran are one). */
        void monitorDeviceFailed() override;

    private:
        void handleAsyncUpdate() override { manager.setDeviceState (NeedsRecovery); }

        WizardAudioDeviceManager& manager;
    };

    /** The JUCE device manager fed by the type factory. */
    class FactoryDeviceManager final : public juce::AudioDeviceManager
    {
    public:
        explicit FactoryDeviceManager (std::function<std::unique_ptr<Platform::Audio::IdentifiedDeviceType>()> make)
            : makeType (std::move (make)) {}
        void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;

    private:
        std::function<std::unique_ptr<Platform::Audio::IdentifiedDeviceType>()> makeType;
    };

    juce::AudioIODeviceType* chosenDeviceType();
    juce::StringArray deviceNames (bool isInput);
    juce::String currentDeviceName (bool isInput);
    void closeFrameworkDevice();
    /** After a close: stamping off, both callbacks back in role Both, the pair no longer running (the answer:
        whether it was). */
    bool resetCallbacksAfterClose();
    void logDeviceInformation();
    void logActualConfiguration();
    void refreshOpenEndpointIdentifiers();
    std::int32_t partnerChainStartCount() const;
    juce::String openSingleDevice (const juce::String& inputName, const juce::String& outputName, DeviceTopology topology,
                                   int inputChannels, int outputChannels, double sampleRate,
                                   const juce::AudioDeviceManager::AudioDeviceSetup& previous);
    juce::String failPairOpen (const juce::String& inputName, const juce::String& outputName, double rate,
                               std::uint8_t side, const juce::String& message, bool bufferSizeFailure);
    /** A pair the two devices' rates refuse: the failure marked as their rate conflict, with both rates. */
    juce::String failPairOnRates (const juce::String& inputName, const juce::String& outputName, double rate,
                                  std::uint8_t side, double inputRateHz, double outputRateHz, const juce::String& detail);
    juce::String openPair (const juce::String& inputName, const juce::String& outputName, int inputChannels,
                           int outputChannels, double sampleRate);
    double chooseSingleDeviceRate (const juce::String& inputName, const juce::String& outputName, DeviceTopology topology,
                                   double sampleRate, const juce::AudioDeviceManager::AudioDeviceSetup& previous);
    void adoptRelistedName (const std::optional<EndpointPresence>& presence, bool isInput);
    bool selectionDevicesExist();
    /** The selection's devices run: the main device open and playing, and in a pair the input device too. */
    bool selectionDevicesRun();
    /** The liveness counts a successful open starts from. */
    void resetLivenessForOpen();
    void takeLivenessSnapshot (double nowMs);
    /** Latches the selection as lost in that close phase: NeedsRecovery, the tick counts from 0. */
    void latchLostSelection (std::int32_t closePhase);
    void checkInputSilence();
    void log (int level, int channel, const juce::String& text) const;

    const std::function<void (std::chrono::milliseconds)> settleWait;

    // Probe memory and resync (the remembered endpoint problem lives in the ladder).
    SampleRateResync resync;

    // Framework and callbacks.
    FactoryDeviceManager deviceManager;
    WizardDebugLogger* const logger; // may be null
    MonitorHost monitorHost { *this };
    std::unique_ptr<InputMonitor> monitor; // before the master callback, so it outlives the callback that points at it
    std::unique_ptr<WizardAudioCallback> masterCallback;

    // State and configurations.
    DeviceStateTracker stateTracker;
    int lastSetupBufferSize = 0;
    DeviceConfiguration currentConfiguration, requestedConfiguration;
    bool openErrorIsSentence = false;
    std::int32_t startCountAtOpen = 0;
    std::uint64_t verifiedOpens = 0; // tells apart devices that came to the same address
    std::unique_ptr<DeviceListChangeDetector> deviceListChangeDetector;

    // Endpoint identity and facts.
    const juce::String deviceTypeName; // the type identifiers and the open use (preferredDeviceTypeName())
    EndpointIdentity identity;

    // Device-name caches.
    juce::StringArray cachedInputNames, cachedOutputNames;
    std::atomic<bool> deviceNamesCached { false };
    bool inputNamesLogged = false, outputNamesLogged = false;

    // Pair.
    const std::function<int()> ringFramesSetting;
    std::unique_ptr<WizardAudioCallback> pairInputCallback;
    std::unique_ptr<juce::AudioIODevice> pairInputDevice; // after its callback: destroyed first
    std::unique_ptr<PairPoller> pairPoller;               // created by the first pair open, kept
    std::vector<std::int32_t> outputLadderRungs, inputLadderRungs;
    std::int32_t pairOutputBlockSize = 0, pairInputBlockSize = 0;
    std::atomic<bool> pairRunning { false };
    bool pairTopologyActive = false;
    bool deadStreamLatched = false;
    PairOpenFailure pairOpenFailure;

    // Timing epoch, clock series and buffer-size floors.
    const std::uint32_t instanceId;
    DeviceClockSeries clockSeries;
    PropertyOpenFailureFacts openFailureFacts;
    BufferSizeLadder ladder;
    const char* lastClockRefusal = ""; // the reason word of the last refused pair clock fit
    std::optional<ClockGate::Verdict> storedClockVerdict; // the last verdict the clock gate recorded on a current epoch
    StreamAnchorMemory anchorMemory;
    juce::String lastAnchorMethod { "none" };

    // Stream liveness and the input-silence watch.
    LivenessTimeSource* livenessTimeSource = nullptr;
    std::unique_ptr<LivenessTimer> livenessTimer;
    bool livenessOn = false;
    std::int32_t livenessDeadTicks = 0;  // consecutive dead ticks
    std::int32_t livenessAliveTicks = 0; // live ticks while not latched
    std::int32_t livenessLiveTicks = 0;  // consecutive live ticks while a heal is possible
    bool livenessSnapshotValid = false;  // the next values hold a previous tick
    double livenessSnapshotMs = 0.0;
    std::uint64_t livenessMasterCallbacks = 0, livenessPairCallbacks = 0;
    bool livenessEpochValid = false;
    std::int32_t livenessEpoch = 0;
    std::int32_t healsThisOpen = 0;
    bool healPending = false;
    juce::String healWord;
    double healedAfterMs = -1.0;
    bool healEpochMoved = false;
    bool inputSilenceWatchOn = false;

    // Device loss.
    std::int32_t deadStreamClosePhase = 0;
    double lossTimeMs = 0.0;
    std::int32_t lossStartCount = 0;
    DeviceLossRecord lossRecord;
    std::int32_t lossSequence = 0;

    JUCE_DECLARE_NON_COPYABLE (WizardAudioDeviceManager)
};
} // namespace RezovErizo::Wizard
