#pragma once

#include "plugin/engine/routing_engine_thread_safe.h"
#include "plugin/processor/channel_variant.h"
#include "plugin/residency/batched_convolver_resident_adapter.h"
#include "plugin/residency/cached_calibration.h"
#include "plugin/residency/instance_calibration_cache.h"
#include "plugin/residency/resident_engine_key.h"
#include "plugin/residency/resident_engine_set.h"
#include "plugin/residency/revocable_owner.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo
{
class CalibrationLoadFlow;
class ConfigurationApplyChain;
class EngineHealthPoll;
class EngineModes;
class PageNotices;
class SessionRestore;
class WorkerAccounting;
struct AudioControls;
struct CalibrationCore;
struct HostParameters;
struct SnapshotPosition;

/** What keeps one plug-in instance's calibrations and engines ready beyond the live one:

    - Resident engines (resident_engines.cpp): prepared batched convolvers kept per
      calibration while the shared setting keepInMemory is on and a batched engine is
      requested, so that a snapshot recall of a resident calibration runs on its prepared
      convolver without a rebuild. A retired engine's convolver reaches the set through
      the resident sink of the build cache it was built with.
    - The resident fill (resident_fill.cpp): a background thread that builds a resident
      engine for every calibration a snapshot slot refers to (never the live one) from the
      parsed configurations the calibration cache holds at the host's rate, and then
      slims their cache entries. The engine health poll starts it when a fill is requested.
    - The snapshot preload (snapshot_preload_start.cpp): the calibrations of the live
      engine and of the snapshot slots parsed into the calibration cache on the "Velko
      snapshot preload" thread, started by the poll once the session has settled and no
      download runs.

    Threads: the sink runs on the thread that reclaims a retired engine state (the message
    thread or a worker); takeResidentEngineForRecall and lendResidentEngineForRecall on the
    recall worker; startResidentFillIfRequested, stopResidentFillThread,
    refreshSnapshotCalibrationIndex and the preload's start on the message thread; the fill
    thread's items under workerOwner's mutex, then the apply lock for one build, then the
    set's or the cache's mutex; requestResidentFill anywhere; the rest on any thread except
    the audio thread, which never touches any of it. Every engine the set lets go is
    destroyed on a counted worker of its own. Lock order: preloadOwner's mutex, the apply
    lock, the engine request lock, the set's mutex, the ledger's mutex. */
class EngineResidency
{
public:
    EngineResidency (ChannelVariant variant, CalibrationCore& calibration, WorkerAccounting& workers, AudioControls& controls,
                     HostParameters& hostParams, SnapshotPosition& position, PageNotices& notices,
                     ConfigurationApplyChain& applyChain, EngineModes& engineModes, EngineHealthPoll& healthPoll,
                     CalibrationLoadFlow& loadFlow, SessionRestore& sessionRestore);
    ~EngineResidency();

    EngineResidency (const EngineResidency&) = delete;
    EngineResidency& operator= (const EngineResidency&) = delete;

    using ProcessorOwner = RevocableOwner<EngineResidency>;

    /** The batched convolver of an outgoing engine state, with the facts it was prepared with. */
    struct OutgoingConvolver
    {
        std::unique_ptr<IBatchedConvolver> convolver;
        PreparedConvolverFacts facts;
    };

    /** The engine request's fields that shape a resident engine. */
    struct ResidentRequest
    {
        EngineKind engineKind = EngineKind::cpu;
        HybridMode hybridMode = HybridMode::twoStageHead;
        std::int32_t latencyQ = 0;
        juce::String device { "cpu" };
    };

    /** Whether engines may be resident: keepInMemory on and a batched engine requested.
        The Locked form is for callers holding engineRequestLock. */
    bool residencyWanted() const;
    bool residencyWantedLocked() const;
    ResidentRequest residentRequest() const;
    ResidentRequest residentRequestLocked() const;

    /** The key of this calibration's engine at the host's shape and the current request;
        channelCount is the engine's channel count (engineChannelsFor the configuration). */
    ResidentEngineKey makeResidentKey (const juce::String& uuid, int channelCount) const;
    /** Makes the engines built with this cache become resident when they retire (only
        while residency is wanted, for a non-empty uuid, and when the cache has no sink). */
    void installResidentSink (RoutingEngineThreadSafe::IrBuildCache& cache, const juce::String& uuid);
    /** Moves the calibration's resident convolver, woken, into the recall's build cache,
        and installs the resident sink for the uuid in any case. A channelCount of 0 or less
        matches the resident engine of the calibration whatever its channel count. Returns
        the key it looked for (empty when residency is not wanted). Recall worker. */
    ResidentEngineKey takeResidentEngineForRecall (const juce::String& uuid,
                                                               RoutingEngineThreadSafe::IrBuildCache& cache,
                                                               int channelCount);
    /** Keeps the outgoing convolver resident under key while residency is wanted;
        otherwise it is destroyed. */
    void parkConvolverAsResident (const ResidentEngineKey& key, OutgoingConvolver&& outgoing);
    /** Drops the resident engines of a calibration, of another host shape, or of another
        engine request (the caller of the last holds engineRequestLock). */
    void invalidateResidentsForUuid (const juce::String& uuid);
    void invalidateResidentsForShape (double sampleRate, int blockSize);
    void invalidateResidentsForRequestLocked();
    /** Enables the set exactly while residency is wanted. */
    void updateResidentEnginesEnabled();
    void updateResidentEnginesEnabledLocked();
    /** Destroys engines on a counted worker (at once while shutting down, or on this
        thread when no worker starts). */
    void releaseResidentEnginesTracked (ResidentEngineSet::EngineList&& engines);
    /** A recall's load that the build's channel limit refused shows the gate notice with
        its channel requirement; other failures show nothing here. */
    void reportGatedLoadFailure (const juce::String& failureText);

    /** Revoked first thing at teardown; resident-sink work holds it. */
    std::shared_ptr<ProcessorOwner> preloadOwner = std::make_shared<ProcessorOwner> (this);
    ResidentEngineSet residentEngines;
    /** The resident engines' bytes as last reported to this instance's ledger row. */
    std::atomic<std::int64_t> residentBytes { 0 };
    /** juce::Time::getMillisecondCounterHiRes at the last recall that asked for a resident engine. */
    std::atomic<double> lastResidentRecallMs { 0.0 };

    /** Construction: the set's release, change and budget callbacks. */
    void initialiseResidentEngines();
    /** Teardown: no sink reaches this processor any more, and every resident engine is
        destroyed on the destroying thread. */
    void shutDownResidentEngines();
    /** The sink's judgement of a retired convolver; the caller holds preloadOwner's mutex. */
    void offerRetiredConvolver (const juce::String& uuid, std::unique_ptr<IBatchedConvolverResidentAdapter> adapter,
                                const PreparedConvolverFacts& facts);

private:
    const ChannelVariant variant;
    CalibrationCore& calibration;
    WorkerAccounting& workers;
    AudioControls& controls;
    HostParameters& hostParams;
    SnapshotPosition& position;
    PageNotices& notices;
    ConfigurationApplyChain& applyChain;
    EngineModes& engineModes;
    EngineHealthPoll& healthPoll;
    CalibrationLoadFlow& loadFlow;
    SessionRestore& sessionRestore;

    void residentBytesChanged (std::int64_t total);
    bool residentAdmission (std::int64_t proposedTotal) const;

public:


    /** Where a recall asks residency for a resident engine of the calibration before it
        builds: lends it to the build request and returns true; without resident engines
        it returns false and the recall builds afresh. Recall worker, not under
        configApplyLock. */
    bool lendResidentEngineForRecall (const juce::String& fileUuid, double sampleRate, int blockSize,
                                      RoutingEngineThreadSafe::IrBuildCache& request);

    //==============================================================================
    // Resident fill (resident_fill.cpp)

    using CachedCalibration = Residency::CachedCalibration;
    using CalibrationCache = Residency::CalibrationConfigCache<CachedCalibration>;
    class ResidentFillThread;

    static constexpr const char* kResidentFillThreadName = "Velko resident fill";
    static constexpr int kResidentFillStopTimeoutMs = 2000;
    static constexpr const char* kFillNoHostGeometry = "no host geometry: nothing is live and none was supplied";
    static constexpr const char* kFillInvalidGeometry = "invalid geometry";
    static constexpr const char* kFillBatchedNotRequested = "the batched engine is not requested";
    static constexpr const char* kFillBuildAbandoned = "the build was abandoned";
    static constexpr const char* kFillEngineNotBuilt = "the requested engine was not built";
    static constexpr const char* kFillShapeChanged = "shape changed during the build";
    static constexpr const char* kOutOfVram = "engine_out_of_vram";
    static constexpr const char* kOutOfHostMemory = "engine_out_of_host_memory";

    /** Asks the next health poll tick for a fill. Any thread. */
    void requestResidentFill();
    /** The health poll's step: starts a fill when one is requested and nothing defers it. */
    void startResidentFillIfRequested();
    /** Ends a running fill: exit request, wake-up, at most residentFillStopTimeoutMs, then
        the thread is parked when it has not ended. */
    void stopResidentFillThread();
    /** Builds a batched convolver of the engine's request for a configuration on a
        temporary engine that never reaches the audio thread; null with a status text
        when none is built. A rate or block size that is not valid is taken from the
        engine's live state. The caller holds configApplyLock. */
    std::unique_ptr<IBatchedConvolver> buildResidentConvolver (RoutingEngineThreadSafe& liveEngine,
                                                                           const NPZConfigLoader& config, int channels,
                                                                           PreparedConvolverFacts& facts, juce::String& status,
                                                                           double sampleRate, int blockSize);
    /** Replaces a cached calibration whose engine is resident by its slim copy (while
        slimParsedConfigs is on; never the live calibration). */
    void slimCachedCalibration (const juce::String& uuid, const std::shared_ptr<const CachedCalibration>& cached, double sampleRate);
    /** The key's shape and request are the host's and the engine request's. */
    bool residentKeyMatchesHost (const ResidentEngineKey& key) const;
    /** The live batched convolver's self-test time, else the stored reference; 0 or less
        when there is none. */
    double referenceSelfTestMs() const;
    /** When set (tests), gives the fill's reference self-test time instead: times measured
        on a loaded machine would make the fill's speed refusal a matter of chance. */
    std::function<double()> referenceSelfTestMsOverride;
    /** Removes the slim cache entries at this rate whose engines are no longer resident. */
    void dropSlimEntriesWithoutResident (double sampleRate);
    /** The resident set's protected calibrations: those the snapshot slots refer to. */
    void refreshSnapshotCalibrationIndex();
    /** N: the build's channel capacity, or the host's output channel count in the plain build. */
    int residentFillChannelCapacity() const;

    /** This instance's parsed calibrations by uuid and rate, for recalls and fills. */
    CalibrationCache calibrationCache;
    std::atomic<bool> residentFillRequested { false };
    /** The next poll drops the slim cache entries whose engines went. */
    std::atomic<bool> slimSweepPending { false };
    /** Moved by every stop and every change of the engine request; a fill gives up once it moved. */
    std::atomic<std::int32_t> residentFillGeneration { 0 };
    int residentFillStopTimeoutMs = kResidentFillStopTimeoutMs;
    /** The fill's hold on this instance; revoked at teardown. */
    std::shared_ptr<ProcessorOwner> workerOwner = std::make_shared<ProcessorOwner> (this);
    std::unique_ptr<ResidentFillThread> residentFillThread; // message thread

    /** What the poll compares to request a fill when residency's inputs change. */
    struct ResidentFillInputs
    {
        bool keepInMemory = false;
        ResidentRequest request;
        double sampleRate = 0.0;
        int blockSize = 0;
        bool operator== (const ResidentFillInputs& other) const
        {
            return keepInMemory == other.keepInMemory && request.engineKind == other.request.engineKind
                && request.hybridMode == other.request.hybridMode && request.latencyQ == other.request.latencyQ
                && request.device == other.request.device && sampleRate == other.sampleRate && blockSize == other.blockSize;
        }
    };
    ResidentFillInputs lastResidentFillInputs; // message thread

    //==============================================================================
    // Snapshot preload (snapshot_preload_start.cpp)

    class SnapshotPreloadBridge;

    /** A session counts as settled this long after the host's first preparation. */
    static constexpr std::int64_t kPreloadSettleMs = 750;
    /** Poll ticks a due preload waits for running calibration downloads. */
    static constexpr std::int32_t kPreloadDownloadWaitTicks = 40;

    /** Starts the preload of the live and the slots' calibrations at the host's rate. */
    void startSnapshotPreloadIfEnabled();
    /** The poll's step: starts a deferred preload when nothing holds it back. */
    void startDeferredSnapshotPreload();

    /** A recall built from a slim cache entry and dropped it: the preload runs again. */
    std::atomic<bool> snapshotPreloadStale { false };
    /** The rate of the last cache fill by a recall's load; 0 before one. */
    std::atomic<double> lastSnapshotCacheRate { 0.0 };
    /** A preload is wanted (or an apply held configApplyLock when it was started). */
    std::atomic<bool> preloadDeferred { false };
    std::atomic<double> preloadRate { 0.0 };
    /** Wall-clock ms of the host's first preparation; 0 before it. */
    std::atomic<std::int64_t> firstPrepareMs { 0 };
    std::atomic<std::int32_t> preloadDownloadWaits { 0 };
    /** Moved by every configuration change; a running preload gives up once it moved. */
    std::atomic<std::uint32_t> preloadLoadGeneration { 0 };
    /** Under preloadIndexMutex: superseded slot uuids by the file uuids that replace them,
        and the calibrations that do not fit the host's channels. */
    std::mutex preloadIndexMutex;
    std::map<juce::String, juce::String> slotRedirects;
    std::vector<juce::String> unfitCalibrations;
    /** The slots' calibrations the poll last saw (uuid and path of each slot). */
    juce::String lastSlotCalibrations; // message thread
    std::unique_ptr<SnapshotPreloadBridge> preloadBridge;

};
} // namespace RezovErizo
