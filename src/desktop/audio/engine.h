#pragma once

#include "desktop/settings/settings.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velko::vasq
{
/** A sink's or source's answer to the controller's once-per-tick rebuild question: the
    engine's controller-facing stand-ins for the graph's ISink and ISource (audio_interfaces.h),
    which the real engine's sinks and sources take over. */
class EngineSink
{
public:
    virtual ~EngineSink() = default;
    virtual bool needsRebuild() = 0;
    virtual juce::String label() const = 0;
};

class EngineSource
{
public:
    virtual ~EngineSource() = default;
    virtual bool needsRebuild() = 0;
    virtual juce::String kind() const = 0; // "sys" or "hw"
    virtual juce::String label() const = 0;
};

/** The output keep-alive's state as its status reports it. */
struct KeepAliveStatus
{
    bool open = false;
    bool wanted = false;
    juce::String why;
    juce::uint32 errorCode = 0;
    juce::String errorText;
    juce::String deviceName;
    bool shuttleAttached = false;
    bool formatPublished = false;
    bool apoUnlocked = false;
    bool contended = false;
    int relocks = 0;
    juce::String awake;
};

/** The output keep-alive: a rebuild request its device side sets (device gone, format changed),
    and the values the controller stores for its audio thread. */
class OutputKeepAlive
{
public:
    virtual ~OutputKeepAlive() = default;
    virtual KeepAliveStatus status() const { return statusNow; }

    std::atomic<bool> rebuildRequested { false }; // set by its device side, any thread
    std::atomic<int> compensationDelay { 0 };     // read by its audio thread
    std::atomic<bool> performanceReason { false };
    bool hardwareInputReason = false;
    bool insertFlag = false;
    std::mutex lock; // guards outputMoved
    bool outputMoved = false;
    KeepAliveStatus statusNow;
};

/** The system-audio tap sink's fields that the silent-tap check reads. sawSignal is set by the
    capture thread; the rest are the message thread's. */
class MacTapSink : public EngineSink
{
public:
    bool needsRebuild() override { return rebuild.exchange (false); }
    juce::String label() const override { return sinkLabel; }

    std::atomic<bool> rebuild { false };
    bool ioProcRunning = false;
    bool tapExists = false;
    std::atomic<bool> sawSignal { false };
    double lastSilenceCheckMs = 0.0;
    double silentSeconds = 0.0;
    juce::uint32 tapOutputDevice = 0; // 0 when unknown
    juce::String sinkLabel;
};

/** The audio engine as the controller drives it: its start and stop, its status object and the
    fields the controller reads and writes.

    This is the engine's controller-facing seam: the graph, its sinks and its sources are not
    built here. A start takes the next scripted result (a test queues them; with none queued a
    start succeeds) and records the call, so the controller's start attempts, retries and
    rebuild restarts can be followed exactly. Message thread only, except the atomics of the
    keep-alive and the tap sink, which audio threads set. */
class Engine
{
public:
    enum class TapPermission : int { unknown = 0, asking = 1, settled = 2, unanswered = 3 };
    enum class RetryPolicy : int { none = 0, backoff = 1, everySecond = 2, slowPoll = 3 };

    /** One scripted outcome of start. */
    struct StartResult
    {
        bool ok = true;
        RetryPolicy retryPolicy = RetryPolicy::backoff; // on failure
        juce::String error;
        juce::String routingKey;
        juce::String mode;
        juce::String previousDefaultSink;
        bool waiting = false;
        juce::String detail;
    };

    /** The device rates a start changed, for the rate-record callback. */
    struct RateRecord
    {
        juce::String uid;
        double found = 0.0;
        double set = 0.0;
    };

    /** Builds and starts the graph for the settings; calls matrices with the routing key of the
        rows it built. */
    bool start (const Settings& settings, const std::function<void (const juce::String&)>& matrices);
    void stop();
    juce::var statusVar() const;
    void setBypass (bool enabledFlag);
    void setHardwareInputKeepAwake (bool wish);
    bool resetTapPermissionIfUnanswered();
    void setPerformanceWish (bool wish, bool engineRuns);

    // Scripting and the record of calls.
    std::deque<StartResult> scriptedStarts;
    int startCalls = 0;
    int stopCalls = 0;
    std::vector<juce::String> startModes; // the settings' mode name at each start
    bool lastKeepAwakeWish = false;
    int keepAwakeCalls = 0;
    mutable int statusCalls = 0;

    // Callbacks the controller sets.
    std::function<void()> onRatesRecorded;
    std::function<void()> onTapPermission;
    std::function<void (bool granted)> onMicrophonePermission;

    // Fields the controller reads or writes.
    bool running = false;
    bool tapActive = false;
    bool tapNeeded = false;
    TapPermission tapPermission = TapPermission::unknown;
    bool tapGaveUp = false;
    juce::String tapProbeError;
    bool waitingForMicrophone = false;
    bool waitingForTapPermission = false;
    int microphoneAuthorisation = 1; // 0 granted, 1 not asked, 2 denied
    RetryPolicy retryPolicy = RetryPolicy::none;
    juce::String mode;
    juce::String routingKey;
    juce::String previousDefaultSink;
    juce::String permissionHintText;
    juce::String permissionHintKind;
    bool asioReleaseFlag = false;
    juce::String asioReleaseReason;
    bool insertFlag = false;
    bool enabledFlag = true;
    bool performanceWish = false;
    int loaderLatencySamples = 0;
    RateRecord outputRate;
    RateRecord inputRate;
    std::unique_ptr<OutputKeepAlive> keepAlive;
    std::unique_ptr<EngineSink> sink;
    std::vector<std::unique_ptr<EngineSource>> sources;
    bool keepAliveIsSink = false;
    juce::String sinkLabel;
    juce::String modeReason;
    juce::String error;
    bool waiting = false;
    juce::String detail;
    bool hardwareInputActive = false;
    // The graph's loader: prepared, sample rate, latencies.
    bool graphHasLoader = false;
    bool graphPrepared = false;
    double graphSampleRate = 0.0;
    int reportedLatency = 0;
    int extraLatency = 0;
    double tailSeconds = 0.0;
    void recomputeLoaderLatency();
};
} // namespace velko::vasq
