#pragma once

#include "wizard/audio/monitor/level_event_ring.h"
#include "wizard/localization/loopback_pair_map.h"
#include "wizard/upload/upload_manager.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
class AuthenticationService;
class LoopbackController;
class SpectrumAnalyzer;
class SweepResourceManager;
class TestToneGenerator;
class WizardDebugLogger;

/** What the page controller needs of the objects the wizard application owns and hands
    to it, and of the session objects the controller owns. Each is a narrow interface,
    so that the controller's parts can be built and tried before (and without) the real
    objects; the application passes the real ones. All are called on the message thread
    unless a member says otherwise. */

/** The master audio callback of the device layer, as far as the controller reads it.
    The audio thread writes the counters; any thread reads them. */
class WizardAudioCallback
{
public:
    virtual ~WizardAudioCallback() = default;

    std::atomic<std::int64_t> streamPosition { 0 }; // samples delivered since the stream's last start
    std::atomic<int> startCount { 0 };              // starts of the stream or streams this callback leads
    std::atomic<bool> streamRestarted { false };    // set at every start, the poll clears it; also known as the stream-started flag
    WizardAudioCallback* partner = nullptr;         // the callback this one follows in a pair; null when it leads
    std::atomic<int> mode { 0 };                    // what the callback feeds; monitoringMode: the input monitor

    static constexpr int monitoringMode = 1;
};

/** The wizard's audio device layer. The controller installs its callbacks at
    construction and clears them when it goes; each slot holds one callable, and
    assigning replaces what it held. The bodies here are the stand-ins of a device layer
    that has no device: no master callback, no rate, no pair. */
class WizardAudioDeviceManager
{
public:
    virtual ~WizardAudioDeviceManager() = default;

    /** Input peaks while input monitoring runs. */
    class InputLevelListener
    {
    public:
        virtual ~InputLevelListener() = default;
        virtual void inputLevelChanged (float rms, float peak) = 0;
    };

    /** What the input-silence watch saw when it found no signal. */
    struct InputSilentFacts
    {
        double silentMs = 0.0;
        std::int32_t channels = 0; // active input channels of the judged device
        juce::String side;         // "input"
        bool nonZeroSeen = false;  // a non-zero input sample came since the watch was armed
        double sampleRate = 0.0;
    };

    // Notifications to the controller. Loss, dead-stream, heal and silence may be called
    // from any thread; the list change, the reopen and the restart on the message thread.
    std::function<void()> onDeviceListChanged;
    std::function<void()> onStreamRestarted;   // a device stream (re)started; also known as onStreamStarted
    std::function<void()> onStreamHealed;      // a stream declared dead delivers again; also known as onStreamRecovered
    std::function<void()> onDeadStreamClosing; // the stream was declared dead; also known as onStreamDead
    std::function<void (const InputSilentFacts&)> onInputSilent;
    std::function<void()> onDeviceLost;
    std::function<void()> onDeviceChanging; // at every (re)open of the device; also known as onDeviceReopened

    /** Starts the 1000 ms stream liveness check (only where a message manager exists);
        also known as startLivenessCheck. */
    virtual void startLivenessWatch() {}

    /** The nominal rate of the current device; 0 without one. */
    virtual double getCurrentSampleRate() const { return 0.0; }

    /** The master audio callback; null before the device layer made one. */
    virtual WizardAudioCallback* getMasterCallback() const { return nullptr; }

    /** The callback of a pair's second stream; null unless two devices run as a pair. */
    virtual WizardAudioCallback* getPairInputCallback() const { return nullptr; }

    /** Two devices run as a pair. */
    virtual bool isPairRunning() const { return false; }

    /** Closes the device so that other programs may reconfigure it; refused (false)
        while a measurement session runs. */
    virtual bool releaseDevice() { return true; }

    // What the closing controller asks of the device layer (teardown order).

    /** Switches the stream liveness check off (enabled false, dead ticks 0, stamps
        zeroed) and stops its timer. */
    virtual void stopLivenessWatch() {}
    virtual void setInputSilenceWatch (bool /*enabled*/) {}
    /** A measurement session holds the devices open (the measurement timing epoch:
        active only on the measuring pages). */
    virtual bool isMeasurementSessionActive() const { return false; }
    virtual void endMeasurementSession() {}
    /** The hard audio stop: drains and closes the streams. */
    virtual void shutdown() {}
    /** The analyser fed from the input; null: none. */
    virtual void setSpectrumAnalyzer (SpectrumAnalyzer* /*analyzer*/) {}
    virtual void stopInputMonitoring() {}
    /** The loopback controller engaged in the audio callback; null: none. */
    virtual void setLoopbackController (LoopbackController* /*controller*/) {}
    /** Takes a source out of the output mixer. */
    virtual void removeAudioSource (TestToneGenerator* /*source*/) {}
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
    virtual std::optional<OpenDeviceFacts> openDeviceFacts() const { return std::nullopt; }

    /** The identity of a stream epoch as the poll recorded it for the timing reference. */
    struct StreamAnchor
    {
        int epoch = 0;
        juce::String offsetClass; // empty without an open device
        juce::String method;      // "asio_constant", "clock" or "none"
        double offsetFrames = 0.0;
        bool hasOffset = false;
        double sampleRate = 0.0;
    };
    StreamAnchor currentStreamAnchor; // message thread

    /** This device layer's instance id as 8 hex digits, "#", the master callback's epoch. */
    virtual juce::String timingEpochKey() const
    {
        const auto* master = getMasterCallback();
        return juce::String::toHexString (static_cast<juce::uint32> (instanceId)).paddedLeft ('0', 8) + "#"
               + juce::String (master != nullptr ? master->startCount.load() : 0);
    }

    /** The current stream epoch's key: instance id, stream generation, main-stream
        epoch, second-stream epoch (pair mode); compared field by field. */
    using EpochKey = std::array<int, 4>;
    virtual EpochKey currentEpoch() const
    {
        const auto* master = getMasterCallback();
        const auto* second = getPairInputCallback();
        return { static_cast<int> (instanceId), 0, master != nullptr ? master->startCount.load() : 0,
                 second != nullptr && isPairRunning() ? second->startCount.load() : 0 };
    }

    /** The stream's timing as the timing reference reads it: the offset of the device
        clock's fit and how the capture timeline moved since the reference was taken. */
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
    virtual TimingAnchor readTimingAnchor() const { return {}; }

    /** The open device (or a side of the pair) was lost and not reopened yet. */
    virtual bool isDeviceLost() const { return false; }
    /** A device is open (in split mode: both of the pair's devices). */
    virtual bool hasCurrentDevice() const { return false; }
    /** The selection uses one device for input and another for output. */
    virtual bool isSplitMode() const { return false; }
    /** In split mode: the pair's two devices are open. */
    virtual bool isPairOpen() const { return false; }

    /** The measurement timing epoch: active only on the measuring pages. */
    virtual void startMeasurementSession() {}

    /** Input levels of the input monitor (audio thread in, the controller's poll out). */
    LevelEventRing levelEvents;

    juce::uint32 instanceId = 0;
};

/** The sweep signals shared by the measurement objects. */
class SweepResourceManager
{
public:
    virtual ~SweepResourceManager() = default;
};

/** The capture engine's audio processor: the capture ring and its timing. */
class MeasurementAudioProcessor
{
public:
    virtual ~MeasurementAudioProcessor() = default;

    /** The device clock pairing the two streams of a device pair. */
    class PairClock
    {
    public:
        virtual ~PairClock() = default;
    };

    /** What the processor is made with. */
    struct Setup
    {
        SweepResourceManager* sweepResources = nullptr;
        WizardAudioDeviceManager* deviceManager = nullptr;
        WizardDebugLogger* logger = nullptr;
        std::int64_t ringSamples = 0; // one channel
        double sampleRate = 0.0;      // the device's rate at construction, even 0
        double preRollSeconds = 0.0;
        double postRollSeconds = 0.0;
    };

    virtual bool hasPairClock() const = 0;
    virtual void setPairClock (std::unique_ptr<PairClock> clock) = 0;

    /** Finishes a capture whose last sweep ended and posts its post-check. Message thread. */
    virtual void pollCompletion() {}
};

/** Writes the captures for upload; owned by the measurement manager. */
class OptimizedExportManager
{
public:
    virtual ~OptimizedExportManager() = default;
};

/** The capture engine of a measurement session; exists only with sweep resources. */
class MeasurementManager
{
public:
    virtual ~MeasurementManager() = default;

    /** Capture status. May be called from any thread. */
    class StatusListener
    {
    public:
        virtual ~StatusListener() = default;
        virtual void measurementStarted (int channel) = 0;
        /** fraction: of the current sweep, 0..1; the second value is not part of the status. */
        virtual void measurementProgress (double fraction, double unused) = 0;
        virtual void measurementCompleted (int channel) = 0;
        virtual void measurementStopped() = 0;
        virtual void measurementError (const juce::String& message) = 0;
    };

    /** Takes the processor over; the processor keeps a plain pointer back to the manager. */
    virtual void setProcessor (std::unique_ptr<MeasurementAudioProcessor> processor) = 0;
    virtual void setExportManager (std::unique_ptr<OptimizedExportManager> exportManager) = 0;
    /** The one status listener; null: none. */
    virtual void setStatusListener (StatusListener* listener) = 0;
    /** Stops a running capture. */
    virtual void stopMeasurement() = 0;

    /** The processor it owns; null before it was given one. */
    virtual MeasurementAudioProcessor* getProcessor() const { return nullptr; }

    /** Returns the device to feeding the input monitor. */
    virtual void switchToMonitoringMode() {}
};

/** Playback of recorded captures. */
class PlaybackManager
{
public:
    virtual ~PlaybackManager() = default;

    /** Playback status; every notification may come from any thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void playbackStarted() {}
        virtual void playbackProgress (double /*fraction*/) {}
        virtual void playbackFinished() {}
    };

    virtual void addListener (Listener* listener) = 0;
    virtual void removeListener (Listener* listener) = 0;
    virtual void setDeviceManager (WizardAudioDeviceManager* deviceManager) = 0;
    virtual void stopPlayback() = 0;
};

/** The identify and sensitivity tone. */
class TestToneGenerator
{
public:
    virtual ~TestToneGenerator() = default;
};

/** The input spectrum of input monitoring, on a thread of its own. */
class SpectrumAnalyzer
{
public:
    virtual ~SpectrumAnalyzer() = default;

    virtual bool isThreadRunning() const = 0;
    /** Asks the thread to exit and waits up to timeoutMs; false when it still runs. */
    virtual bool stopThread (int timeoutMs) = 0;
};

/** Live microphone localization, on a thread of its own. */
class LocalizationController
{
public:
    virtual ~LocalizationController() = default;

    virtual bool isRunning() const { return false; }
    virtual void stop() {}

    /** Set by the analysis when the device stream restarted under a run. */
    std::atomic<bool> streamRestarted { false };

    /** The analysis's latest microphone position; guarded by estimateLock. */
    struct PositionEstimate
    {
        bool valid = false;
        double x = 0.0, y = 0.0, z = 0.0;
        double residualSeconds = 0.0;
        int speakers = 0;
        int sequence = 0;
    };
    std::mutex estimateLock;
    PositionEstimate estimate;

    /** What the poll measured for the analysis (message thread). */
    struct MarkerResult
    {
        double offset = 0.0; // samples
        std::int64_t position = -1;
        double timeMs = 0.0;
        bool valid = false;
    } marker;
    struct ClockResult
    {
        double shift = 0.0; // samples
        std::int64_t position = -1;
        double timeMs = 0.0;
        bool valid = false;
        bool stepped = false;
    } clock;
};

/** The loopback timing reference. */
class LoopbackController
{
public:
    virtual ~LoopbackController() = default;

    /** Where a marker sent at an output-stream position arrives in the input stream. */
    class OutToIn
    {
    public:
        struct InputPosition
        {
            double position = 0.0;
            bool valid = false;
        };

        virtual ~OutToIn() = default;
        virtual bool isPair() const = 0;
        virtual InputPosition mapOutToIn (std::int64_t outputPosition) const = 0;
    };

    /** The position map it asks; null: none. */
    virtual void setOutToIn (OutToIn* map) = 0;

    /** Peaks since the last take, linear; the audio thread raises them, a take resets them. */
    std::atomic<float> inputPeak { 0.0f };
    std::atomic<float> outputPeak { 0.0f };

    /** The marker window: where the last ping was armed (-1: none), how much of its window
        the input filled, and the window's length. */
    virtual std::int64_t pingPosition() const { return -1; }
    virtual int markerWindowFilled() const { return 0; }
    virtual int markerWindowLength() const { return 0; }
    bool markerWindowIsFilled() const
    {
        return markerWindowLength() > 0 && pingPosition() >= 0 && markerWindowFilled() >= markerWindowLength();
    }

    /** Takes the window's detection: the marker's offset in samples and its normalised
        correlation; false when no marker was found. */
    virtual bool consumeDetection (double& offset, double& ncc)
    {
        offset = 0.0;
        ncc = 0.0;
        return false;
    }

    /** Arms a ping at a stream position; the armed position, or negative when refused. */
    virtual std::int64_t armPing (std::int64_t /*streamPosition*/) { return -1; }

    /** Forgets the ping: positions -1, counts 0. */
    virtual void resetPing() {}
};

/** One archived diagnostic capture: its audio and its JSON sidecar. */
struct DiagRecord
{
    int sequence = 0;
    juce::String kind;
    juce::File wavFile;
    juce::File jsonFile;
};

/** The archive of diagnostic captures, with its worker thread. */
class DiagArchiver
{
public:
    virtual ~DiagArchiver() = default;

    /** Called on the worker thread for each record it archived. */
    virtual void setRecordCallback (std::function<void (const DiagRecord&)> callback) = 0;

    /** Clears the queue, asks the worker to exit and wakes it (once). */
    virtual void stop() = 0;
};

/** The debounced save of the measurement's metadata on the service. */
class MetadataAutosaver
{
public:
    virtual ~MetadataAutosaver() = default;

    enum class State
    {
        Idle = 0,
        Pending = 1,
        Saving = 2,
        Saved = 3,
        Failed = 4,     // the worker did not start, or the service answered outside 200..299
        NoResponse = 5, // no HTTP status at all
    };

    /** What the autosaver is made with. */
    struct Setup
    {
        juce::String serviceBaseUrl; // empty without an upload manager
        AuthenticationService* authService = nullptr;
        std::function<juce::var()> metadataProvider;
        std::function<void (State, const juce::String&)> stateCallback; // message thread
        WizardDebugLogger* logger = nullptr;
        juce::String measurementId; // empty: idle until a measurement is given
        int debounceMs = 0;
    };
};

/** The release handshake with the desktop host (Tessaly Desktop): the process-wide
    session, as far as the controller reads and sets it. Message thread. */
class VasqHandshakeSession
{
public:
    virtual ~VasqHandshakeSession() = default;

    /** Told when the host starts or stops being busy; the controller sets it and clears
        it when it goes. Also known as the busy-state callback. */
    std::function<void (bool busy)> onBusyChanged;
    bool busy = false;   // the last release answer was busy
    bool asking = false; // a Release request is outstanding

    /** Queues the Restore of the hold the measurement flow took. */
    virtual void releaseForFlowExit() {}
};

/** Consented diagnostic reports of device trouble; one process-wide instance, made by
    the application. submit may be called from any thread. */
class WizardTelemetry
{
public:
    virtual ~WizardTelemetry() = default;

    struct Event
    {
        juce::String kind;
        juce::String subtype;
        juce::String detail;
        juce::var context;
    };

    virtual void submit (Event event) = 0;

    /** The application's instance; null before it exists and after it went. */
    inline static std::atomic<WizardTelemetry*> current { nullptr };
};

/** The wizard settings that the controller and the session's objects read (the
    process-wide record is WizardConfig). Message thread. */
class WizardSettings
{
public:
    virtual ~WizardSettings() = default;

    virtual int ringBufferSize() const = 0; // capture ring at rates up to 96 kHz, samples
    virtual double preRollDurationSeconds() const = 0;
    virtual double postRollDurationSeconds() const = 0;
    virtual float uiZoom() const = 0;
    virtual void setUiZoom (float zoom) = 0;
    /** Writes the settings file; false when it could not. */
    virtual bool save() = 0;
};

/** The wizard's state shared by the application and the controller; its fields come
    with the screens that use them. */
struct WizardState
{
    /** The audio device or devices the user chose. */
    struct DeviceSelection
    {
        bool split = false; // input and output chosen separately
        juce::String inputDeviceName;
        juce::String outputDeviceName;
        bool aggregate = false; // one device made of several, each with its own clock

        /** Input and output run on different clocks. */
        bool hasTwoClocks() const { return aggregate || (split && inputDeviceName != outputDeviceName); }
    };
    DeviceSelection deviceSelection;

    /** The timing reference the user chose is the device clock (live localization then
        syncs on its reads). */
    bool deviceClockTimingReference = false;
};
} // namespace RezovErizo::Wizard
