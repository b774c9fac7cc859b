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

/** The desktop host's audio engine: turns the settings into a running processing graph on the
    system-audio sink (a private aggregate of the output device, the system-audio tap and the
    hardware input), with silent stand-ins for wanted but unavailable sources; shapes the
    controller's two routing matrices for the sink's channels; asks for the System Audio
    Recording and Microphone permissions without blocking a start for longer than a short grace;
    and builds the status object the page, the telemetry and the wizard hold read.

    Threads: every member function and field belongs to the message thread. The sink's IO thread
    runs the graph, which reads only its own atomics and the matrices' snapshots; stop stops the
    sink before anything it reads is changed or freed. The tap probe's thread fills only its run
    (the probe's shared state; a late answer after the Engine is gone reaches nothing), and the
    Microphone answer comes on any thread and only posts, holding a weak reference to lifeToken.
    The controller owns the matrices and the loader host, which outlive the Engine. */
class Engine
{
public:
    enum class TapPermission : int
    {
        unknown = 0,
        probing = 1,
        settled = 2,
        unanswered = 3
    };

    static constexpr int tapGraceMs = 1500;
    static constexpr const char* waitingForTapText = "Waiting for the System Audio Recording permission";
    static constexpr const char* waitingForMicrophoneText = "Waiting for the Microphone permission";

    /** probeClock: the tap probe's millisecond clock (the tests' may be scripted). */
    explicit Engine (mac::TapPermissionProbe::Clock probeClock = {});
    ~Engine();
    Engine (const Engine&) = delete;
    Engine& operator= (const Engine&) = delete;

    /** Stops anything running, then builds and starts the graph for the settings. onSinkKey gets
        sinkKey once both matrices have their new shape, before the graph is prepared. False with
        error saying why; nothing runs then. */
    bool start (const Settings& settings, const std::function<void (const juce::String&)>& onSinkKey);
    /** Stops the sink and the sources and releases what start created; idempotent. */
    void stop();
    void setHardwareInputKeepAwake (bool requested);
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
    void clearCaptureGiveUp();
    /** The operating system's answer for the Microphone (MicrophoneStatus). */
    static std::int32_t microphoneStatus();

    /** The correction engine in (true) or straight through (false), with the loader's latency. */
    void setEnabled (bool enabled);
    juce::var statusVar() const;

    //==============================================================================
    std::function<void()> onTapPermission;
    std::function<void (bool granted)> onMicrophonePermission;
    std::function<void()> onDeviceRatesChanged;

    RoutingMatrix* inputMatrix = nullptr;  // not owned
    RoutingMatrix* outputMatrix = nullptr; // not owned
    LoaderHost* loaderHost = nullptr;      // not owned
    Graph graph;
    std::unique_ptr<OutputKeepAlive> keepAlive; // stays empty on this platform
    std::unique_ptr<ISink> ownedSink;
    ISink* sink = nullptr;
    std::vector<std::unique_ptr<ISource>> ownedSources;
    std::vector<ISource*> sources;
    std::vector<juce::String> sourceKinds; // "sys" or "hw", parallel to sources
    ChannelLayout layout;
    ISink::Format format;
    std::vector<int> bufferSizes;
    int bufferSizeDefault = 0;
    juce::String sinkKey;
    /** The system default output the running tap replaced, for the controller to remember. */
    juce::String previousDefaultSink;
    juce::String mode = "off";
    juce::String modeReason;
    juce::String error;
    juce::String detail;
    /** How the controller retries a failed start: 0 waits for a settings or device change, 1
        retries with the backoff, 2 (the server has no output device to play on, as between a
        removed default and the server's choice of the next one) looks again soon and keeps
        looking, since the next default may come without a change of the device list. */
    int retryHint = 0;
    bool running = false;
    bool tapInUse = false;
    bool hardwareKeepAwake = false;
    std::uint64_t callbacksAtStart = 0;
    juce::String lastFailure;
    int sameFailureCount = 0;
    juce::String changedOutputUid;
    double oldOutputRate = 0.0, newOutputRate = 0.0;
    juce::String changedInputUid;
    double oldInputRate = 0.0, newInputRate = 0.0;

    TapPermission tapPermission = TapPermission::unknown;
    bool tapAnswered = false;
    juce::String pendingTapText;
    bool captureGivenUp = false;
    int tapFailureCount = 0;
    juce::String givenUpReason;
    bool microphoneAsked = false; // the request is made once per process
    bool microphonePending = false;
    bool tapPending = false;
    juce::String heldInputId;
    bool wantsTap = false;
    juce::String permissionHintText, permissionHintKind;
    bool waiting = false;
    bool asioStalled = false;

    mac::TapPermissionProbe tapProbe;
    std::shared_ptr<int> lifeToken = std::make_shared<int> (0);

private:
    void recordDeviceFailure (const juce::String& text, bool outputMissing = false);
    void countTapFailure (const juce::String& text);
    void shapeMatrices();
    bool prepareLoader (double rate, int block);
};
} // namespace velko::vasq
