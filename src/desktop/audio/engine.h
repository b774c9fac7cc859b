#pragma once

#include "desktop/audio/audio_interfaces.h"
#include "desktop/audio/graph.h"
#include "desktop/audio/output_keep_alive.h"
#include "desktop/audio/routing_matrix.h"
#include "desktop/audio/tap_permission_probe.h"
#include "desktop/settings/settings.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velko::vasq
{
class LoaderHost;

/** a when b is empty, b when a is empty, else "a; b". */
juce::String joinReasons (const juce::String& a, const juce::String& b);
/** Splits a reason list at every "; "; empty pieces between separators stay, an empty last one
    does not. */
juce::StringArray splitReasons (const juce::String& reasons);

/** What the controller, the page state, the wizard hold's release facts and the telemetry read
    of the engine: the engine's own operations write it, and Engine::state() hands it out read
    only. The names are the ones the controller's duties use.

    Message thread only, like everything of the Engine but the graph's atomics. */
struct EngineState
{
    enum class TapPermission : int
    {
        unknown = 0,
        asking = 1, // the permission probe runs
        settled = 2,
        unanswered = 3
    };

    /** How the controller retries a failed start. */
    enum class RetryPolicy : int
    {
        none = 0,        // waits for a settings or device change
        backoff = 1,     // retries on the controller's backoff table
        everySecond = 2, // the server has no output device to play on (a removed default and the
                         // server's choice of the next one, or a chosen output gone with no
                         // default to stand in for it): looks again at the controller's short
                         // missing-output period and keeps looking, since the next default may
                         // come without a change of the device list
        slowPoll = 3     // no start of this engine asks for it
    };

    bool running = false;
    /** The running sink captures system audio through the tap. */
    bool tapActive = false;
    /** The routing wants the system-audio tap now: written by the controller's tap-need check
        (setTapNeeded), read by its permission hint. */
    bool tapNeeded = false;
    /** The start's own view: the matrix stored for its output feeds system audio in the tap mode. */
    bool wantsTap = false;
    TapPermission tapPermission = TapPermission::unknown;
    /** System-audio capture was given up after the third failed tap start (clearTapGaveUp). */
    bool tapGaveUp = false;
    /** The last failed permission probe's text; while it is not empty no new probe starts. */
    juce::String tapProbeError;
    bool waitingForMicrophone = false;
    bool waitingForTapPermission = false;
    RetryPolicy retryPolicy = RetryPolicy::none;
    juce::String mode = "off";
    juce::String modeReason;
    juce::String error;
    juce::String detail;
    /** The routing key under which the running engine keeps its matrices. */
    juce::String sinkKey;
    /** The system default output the running tap replaced, for the controller to remember. */
    juce::String previousDefaultSink;
    /** Written by the controller's tick (setPermissionHint); shown by statusVar. */
    juce::String permissionHintText, permissionHintKind;
    bool waiting = false;
    bool asioStalled = false;
    /** The rate record of the last start: the devices whose nominal rate it changed, the rate
        found and the rate set (empty uid: unchanged). */
    juce::String changedOutputUid;
    double oldOutputRate = 0.0, newOutputRate = 0.0;
    juce::String changedInputUid;
    double oldInputRate = 0.0, newInputRate = 0.0;
    /** The hardware input held out of the start for a permission, empty when none. */
    juce::String heldInputId;

    ISink* sink = nullptr;              // the running sink, owned by the Engine
    std::vector<ISource*> sources;      // owned by the sink or the Engine
    std::vector<juce::String> sourceKinds; // "sys" or "hw", parallel to sources
    ChannelLayout layout;
    ISink::Format format;
    std::vector<int> bufferSizes;
    int bufferSizeDefault = 0;
};

/** The desktop host's audio engine: turns the settings into a running processing graph on the
    system-audio sink (a private aggregate of the output device, the system-audio tap and the
    hardware input), with silent stand-ins for wanted but unavailable sources; shapes the
    controller's two routing matrices for the sink's channels; asks for the System Audio
    Recording and Microphone permissions without blocking a start for longer than a short grace;
    and builds the status object the page, the telemetry and the wizard hold read.

    Its fields (EngineState) are read by anyone through state() and changed only by the
    operations below: start, stop and release; the permission steps (clearTapGaveUp,
    resetTapPermissionIfUnanswered, the probe's answer); and the controller's small writes
    (setTapNeeded, setPermissionHint, setEnabled, setHardwareInputKeepAwake,
    setPerformanceReason).

    Threads: every member function and field belongs to the message thread. The sink's IO thread
    runs the graph, which reads only its own atomics (enabled and loaderLatency, stored by
    setEnabled and start; the meters, taken by takeMeterPeaks) and the matrices' snapshots
    (published under each matrix's own lock); stop stops the sink before anything it reads is
    changed or freed. The keep-alive's reasons are atomics its worker reads (exchanged here).
    The tap probe's thread fills only its run (the probe's shared state; a late answer after the
    Engine is gone reaches nothing), and the Microphone answer comes on any thread and only
    posts, holding a weak reference to lifeToken. The controller owns the matrices and the loader
    host, which outlive the Engine. */
class Engine : private EngineState
{
public:
    using TapPermission = EngineState::TapPermission;
    using RetryPolicy = EngineState::RetryPolicy;

    static constexpr int tapGraceMs = 1500;
    static constexpr const char* waitingForTapText = "Waiting for the System Audio Recording permission";
    static constexpr const char* waitingForMicrophoneText = "Waiting for the Microphone permission";

    /** probeClock: the tap probe's millisecond clock (the tests' may be scripted). */
    explicit Engine (mac::TapPermissionProbe::Clock probeClock = {});
    ~Engine();
    Engine (const Engine&) = delete;
    Engine& operator= (const Engine&) = delete;

    /** The matrices the start shapes and the loader host it prepares; none is owned. */
    void attach (RoutingMatrix* inputMatrixToShape, RoutingMatrix* outputMatrixToShape, LoaderHost* loader);

    const EngineState& state() const noexcept { return *this; }
    /** The output keep-alive, null when none (always on this platform). */
    const OutputKeepAlive* getKeepAlive() const noexcept { return keepAlive.get(); }
    const Graph& getGraph() const noexcept { return graph; }

    /** Stops anything running, then builds and starts the graph for the settings. onSinkKey gets
        sinkKey once both matrices have their new shape, before the graph is prepared. False with
        error saying why; nothing runs then. */
    bool start (const Settings& settings, const std::function<void (const juce::String&)>& onSinkKey);
    /** Stops the sink and the sources and releases what start created; idempotent. */
    void stop();
    /** stop, and the output keep-alive goes too: the app quits or the wizard takes the devices. */
    void release();
    void setHardwareInputKeepAwake (bool requested);
    /** The running tap's replaced default read again: the user may have chosen another while
        the tap played on (the output it plays on, which needs no rebuild). True when it changed. */
    bool refreshPreviousDefaultSink();
    /** The Performance power mode's reason on the output keep-alive, when there is one. */
    void setPerformanceReason (bool on);
    /** Whether a stored input matrix feeds system audio: true when nothing is stored; false
        without cells; else whether a cell routes a "sys:" row. */
    static bool matrixUsesSystemAudio (const juce::var& storedMatrix);

    // Permissions.
    void startTapProbe (const juce::String& deviceUid);
    void handleTapProbeResult (const mac::TapPermissionProbe::Result& result, bool afterStart);
    bool tapAllowed (juce::String* why) const;
    /** The Microphone gate of a start: may move inputId into heldInputId (leaving it empty). */
    void requestMicrophoneOnce (juce::String& inputId);
    bool resetTapPermissionIfUnanswered();
    /** Clears the give-up of system-audio capture (a device-list change, a hold's restart, a
        settings change that restarts). */
    void clearTapGaveUp();
    /** The operating system's answer for the Microphone (MicrophoneStatus). */
    static std::int32_t microphoneStatus();
    void setTapNeeded (bool needed) noexcept { tapNeeded = needed; }
    /** The tick's permission hint; each text is stored only when it differs. */
    void setPermissionHint (const juce::String& text, const juce::String& kind);

    /** The correction engine in (true) or straight through (false), with the loader's latency. */
    void setEnabled (bool enabled);
    juce::var statusVar() const;
    /** The status's "latencyMs": the larger of what the audio system adds before the system
        audio and before the hardware input (frames), the loader's latency, and after the graph
        the sink's measured output latency, or its period where it measures none (negative). */
    static double latencyMs (double sysLatency, double hwLatency, int loaderLatencySamples, int periodFrames, double outputLatency,
                             double rate);
    /** One peak per graph meter since the previous call (the audio thread raises them). */
    std::vector<float> takeMeterPeaks();

    //==============================================================================
    // Set by the controller at construction; called on the message thread.
    std::function<void()> onTapPermission;
    std::function<void (bool granted)> onMicrophonePermission;
    std::function<void()> onDeviceRatesChanged;

private:
    friend struct EngineTestAccess; // the tests' arrangement of states

    void recordDeviceFailure (const juce::String& text, bool outputMissing = false);
    void countTapFailure (const juce::String& text);
    void shapeMatrices();
    bool prepareLoader (double rate, int block);

    RoutingMatrix* inputMatrix = nullptr;  // not owned
    RoutingMatrix* outputMatrix = nullptr; // not owned
    LoaderHost* loaderHost = nullptr;      // not owned
    Graph graph;
    std::unique_ptr<OutputKeepAlive> keepAlive; // stays empty on this platform
    std::unique_ptr<ISink> ownedSink;
    std::vector<std::unique_ptr<ISource>> ownedSources;
    bool hardwareKeepAwake = false;
    std::uint64_t callbacksAtStart = 0;
    juce::String lastFailure;
    int sameFailureCount = 0;
    bool tapAnswered = false;
    int tapFailureCount = 0;
    juce::String givenUpReason;
    bool microphoneAsked = false; // the request is made once per process

    mac::TapPermissionProbe tapProbe;
    std::shared_ptr<int> lifeToken = std::make_shared<int> (0);
};
} // namespace velko::vasq
