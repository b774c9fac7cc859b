#pragma once

#include "plugin/calibration/configuration_manager.h"
#include "plugin/engine/routing_engine_thread_safe.h"
#include "plugin/processor/expected_calibration_latency.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace RezovErizo
{
class CalibrationLoadFlow;
class DebounceTimer;
class EngineResidency;
class PageNotices;
class WorkerAccounting;
class AudioBlockPath;
struct CalibrationCore;
struct HostParameters;
struct SnapshotPosition;

/** The configuration apply chain of one plug-in instance: turns the configuration
    manager's current calibration into the live routing engine for the host's shape,
    decides what a failed preparation keeps (the live engine only when it was built for
    the host's current rate and block size and for the configuration that is still
    current), and brings what depends on the engine into step: the EQ's channel layout,
    the bypass EQ (the user EQ's loudness-weighted level carried over to the bypass path),
    the page and the latency reported to the host; takes the live engine out of service;
    explains a calibration that cannot be prepared ("Calibration couldn't start"),
    parked while no page exists.

    Threads: runConfigApply, prepareEngineForHost and handleEnginePrepareFailure run on
    worker threads, the message thread or a host thread, always under the calibration
    core's configApplyLock (taken by the caller or here); pinnedLatencySamples is guarded
    by that lock. rebuildBypassEq runs on any thread but the audio thread (the engine
    publishes the gains with an atomic store); bypassEqMutex guards bypassEqRecord and is
    taken alone. The failure episode's flags and the latency reports' order are atomics.
    The debounce timer is the message thread's. retireLoadedCalibrationEngine and
    showEnginePrepareFailedWarning on any thread; flushPendingEngineWarning on the message
    thread. */
class ConfigurationApplyChain
{
public:
    static constexpr const char* kPayloadNotReReadText = "the calibration could not be re-read from its file";
    static constexpr int kBypassEqDebounceMs = 300;
    static constexpr const char* kEnginePrepareWarningTitle = "Calibration couldn't start";
    static constexpr const char* kEnginePrepareWarningText =
        "Your calibration couldn't be prepared for this sample rate and buffer size, so audio is muted until it can be.";

    ConfigurationApplyChain (CalibrationCore& calibration, WorkerAccounting& workers, HostParameters& hostParams,
                             PageNotices& notices, SnapshotPosition& position, EngineResidency& residency,
                             CalibrationLoadFlow& loadFlow, AudioBlockPath& audioPath);
    ~ConfigurationApplyChain();

    ConfigurationApplyChain (const ConfigurationApplyChain&) = delete;
    ConfigurationApplyChain& operator= (const ConfigurationApplyChain&) = delete;

    /** After a configuration change: when a calibration is loaded, the host has prepared
        and no engine with routes is live, builds one on a counted worker (inline when no
        worker starts). True when a build was started. */
    bool launchConfigApplyWorker();
    /** The configuration apply worker's build ("config apply"). */
    void runConfigApply();
    /** A build cache whose retired convolvers go to the resident engines. */
    RoutingEngineThreadSafe::IrBuildCache prepareIrBuildCache();
    /** Reads a slim live calibration's dropped payload from its file again; true when the
        full configuration replaced the slim one (or it was not slim). */
    bool reloadDroppedCalibrationPayload();
    /** After a build at the host's shape: false when it failed (the live engine is kept);
        otherwise records the prepared shape, ends the failure episode and accounts the
        engine's memory and self-test time. The caller holds configApplyLock. */
    bool prepareEngineForHost (const char* context, int blockSize, double sampleRate);
    /** A failed preparation: retires the live engine when it is of another shape or of a
        replaced configuration, starts a failure episode (one retry, one warning). */
    void handleEnginePrepareFailure (int blockSize, const juce::String& reason, bool configurationReplaced, double sampleRate);
    /** Reports the calibration's latency (delay compensation, resampling, convolver) to
        the host; pinned at its first value while constant latency is on. While nothing is
        loaded, the latency of the calibration on its way (expectedLatency), not pinned. */
    void updateReportedLatencyFromConfig();
    /** The EQ's LFE flags from the loaded configuration (none when nothing is loaded). */
    void applyEqChannelLayout();
    /** Takes the live engine out of service (reclaimed once the audio thread has left
        it), forgets its memory, clears the failure episode and, when asked to, unloads
        the calibration too. */
    void retireLoadedCalibrationEngine (bool unloadConfiguration = false);
    /** Shows the warning while the failure episode's warning stands; parks it while no
        page exists. */
    void showEnginePrepareFailedWarning (const juce::String& detail);
    /** Shows a parked engine warning once the page exists (the editor's state push). */
    void flushPendingEngineWarning();

    //==============================================================================
    // Bypass EQ

    /** Recomputes the bypass path's level-match gains from the user EQ and publishes them. */
    void rebuildBypassEq();
    /** The user EQ changed: rebuilds the bypass EQ a debounce after the last change.
        Message thread. */
    void userEqChanged();
    /** Host preparation: the bypass EQ's record for the new rate and channel count, not
        valid until the next rebuild. */
    void resetBypassEqRecord (double sampleRate, int channels);
    /** Release: the record is not valid until the next rebuild. */
    void invalidateBypassEqRecord();
    /** Teardown: no debounced rebuild from here on. Message thread. */
    void stopBypassEqDebounce();

    //==============================================================================
    // The failure episode: set by handleEnginePrepareFailure, ended by a successful
    // preparation; read by the health poll's retry and the notices.

    std::atomic<bool> enginePrepareWarningShown { false };
    std::atomic<bool> engineRetryPending { false };
    std::atomic<bool> engineFailureLatched { false };
    std::atomic<bool> engineFailureWasSlimPayload { false };
    /** The live engine's reference self-test time in ms; -1 none (reset when the engine request changes). */
    std::atomic<double> selfTestBaseline { -1.0 };
    /** The latency reported while constantLatency is on; -1 none. Under configApplyLock. */
    std::int32_t pinnedLatencySamples = -1;
    /** What the calibration being loaded while none is loaded declares; the load flows
        set it when such a load starts and forget it when the load ends. */
    ExpectedCalibrationLatency expectedLatency;

    /** A load or restore while nothing is loaded: from begin, the host is told the
        latency its file declares. When the scope ends, whether it began or not (a load
        that yielded or was cancelled), no latency is expected any more, and with nothing
        loaded the report goes back to what nothing loaded reports. Made and ended on the
        load's thread, under configApplyLock. */
    class LatencyExpectationScope
    {
    public:
        explicit LatencyExpectationScope (ConfigurationApplyChain& chainToUse) : chain (chainToUse) {}
        ~LatencyExpectationScope();
        LatencyExpectationScope (const LatencyExpectationScope&) = delete;
        LatencyExpectationScope& operator= (const LatencyExpectationScope&) = delete;

        /** Does nothing while a calibration is loaded. */
        void begin (const juce::File& file);

    private:
        ConfigurationApplyChain& chain;
    };

private:
    /** Hands the latency figures to the host, the uncovered-channel delay and the dry render
        path on the message thread: at once when called there, else through the page notices.
        order is when its figures began to be worked out (latencyReportsMade's count), and a
        report older than the last applied is dropped: one posted from a worker before the host
        prepared (its figures of no calibration) must not land after a newer one made on the
        message thread, which is applied at once. */
    void postLatency (int samples, int uncoveredDelay, std::uint64_t order);

    /** The bypass-path record host preparation keeps for the bypass EQ. */
    struct BypassEqRecord
    {
        double sampleRate = 0.0;
        int channels = 0;
        bool valid = false;
    };

    CalibrationCore& calibration;
    WorkerAccounting& workers;
    HostParameters& hostParams;
    PageNotices& notices;
    SnapshotPosition& position;
    EngineResidency& residency;
    CalibrationLoadFlow& loadFlow;
    AudioBlockPath& audioPath;
    std::mutex bypassEqMutex;
    BypassEqRecord bypassEqRecord;
    std::unique_ptr<DebounceTimer> bypassEqDebounceTimer;  // runs rebuildBypassEq
    std::atomic<std::uint64_t> latencyReportsMade { 0 };   // postLatency's order, on any thread
    std::atomic<std::uint64_t> latencyReportApplied { 0 }; // the newest report applied so far
};

/** Builds a processing state for the manager's current configuration at one host shape
    and publishes it; a failed build leaves the live state alone with lastBuildFailed set.
    A state built once abandoned is set (the instance is being torn down) is destroyed on
    the calling thread instead of published. Logs every route to routeLog when it is not
    empty. The caller holds the processor's configApplyLock. Memory exhaustion and refused
    threads leave as exceptions. */
void loadIntoEngine (ConfigurationManager& manager, RoutingEngineThreadSafe& engine, int blockSize,
                     const std::function<void (const juce::String&)>& routeLog,
                     RoutingEngineThreadSafe::IrBuildCache* cache, double sampleRate,
                     const std::atomic<bool>* abandoned = nullptr);

/** The channel count an engine is built for: one more than the highest input or route
    output channel of the configuration, at least RoutingEngineThreadSafe::kMinChannels. */
int engineChannelsFor (const NPZConfigLoader& config);
} // namespace RezovErizo
