#pragma once

#include "plugin/engine/routing_engine_thread_safe.h"
#include "plugin/processor/fader_match.h"
#include "plugin/residency/cached_calibration.h"
#include "plugin/residency/instance_calibration_cache.h"
#include "plugin/snapshots/snapshot_slot.h"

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
class AudioBlockPath;
class CalibrationLoadFlow;
class ConfigurationApplyChain;
class EngineResidency;
class LinkedInstances;
class PageNotices;
class WorkerAccounting;
struct AudioControls;
struct CalibrationCore;
struct HostParameters;
struct SnapshotPosition;

/** The recall of a snapshot slot on one plug-in instance: a cheap start on the caller's
    thread, the slot refreshed from the store and its calibration resolved, loaded and
    built on a counted worker of its own (while keepInMemory is on, from the parsed
    calibration and prepared impulse responses the instance's calibration cache kept of
    an earlier recall at the same rate, without reading the file), the outcome (volume, EQ, mute and solo, the
    snapshot parameter) applied on the message thread; and the calibration sets the
    slots pin for residency.

    Threads: snapshotBeginRecallAs, the completion and refreshSnapshotCalibrationSets on
    the message thread; the worker on a thread of its own, counted from before its launch.
    The worker takes the store's file mutex, the named lock and the store's mutex in that
    order, and later, never inside those, resolveMutex, the calibration cache's mutex for
    the lookup of a slot recalled before (never under the apply lock), and then the apply
    lock (with the cache's mutex and the snapshot position's pendingRecallIdentity briefly
    inside it). snapshotSetsMutex guards the slots'
    calibration paths and uuids and is taken alone; uuidAliases is the message thread's. */
class SnapshotRecall
{
public:
    SnapshotRecall (CalibrationCore& calibration, AudioControls& controls, HostParameters& hostParams, SnapshotPosition& position,
                    PageNotices& notices, WorkerAccounting& workers, LinkedInstances& linked, CalibrationLoadFlow& loadFlow,
                    ConfigurationApplyChain& applyChain, EngineResidency& residency, AudioBlockPath& audioPath);

    SnapshotRecall (const SnapshotRecall&) = delete;
    SnapshotRecall& operator= (const SnapshotRecall&) = delete;

    struct RecallCompletion;

    /** What a recall does to the volume and the loudness record (planRecallVolume). */
    struct RecallVolumePlan
    {
        bool setsVolume = false;     // modes "match" and "recall"
        double targetDb = 0.0;       // the new volume in dB when setsVolume
        double appliedOffsetDb = 0.0; // the loudness offset the new volume contains
        bool adoptReference = false; // take over the slot's loudness reference
    };

    /** The floor of the current volume in dB in the recall's volume rules. */
    static constexpr double kRecallVolumeFloorDb = -1000.0;
    /** A linear gain in dB, not below kRecallVolumeFloorDb (which a gain of 0 or less gives),
        as recalls read the volume and saved slots hold it. */
    static double volumeDbOfGain (double gain);
    /** Offsets computed by a recall are kept within this magnitude. */
    static constexpr double kRecallOffsetLimitDb = 400.0;

    /** A trigger parameter counts as pressed from this value on. */
    static constexpr float kTriggerPressedValue = 0.5f;

    /** Starts the recall of a slot (0..15): false for a slot out of range or empty, or
        when no worker thread could be started. fromLinked: adopted from the linked state
        (publishes nothing). Message thread. */
    bool snapshotBeginRecallAs (int slot, bool fromLinked);
    /** The recall worker's work; completionPosted says whether the outcome was posted. */
    void snapshotRunRecallWorker (int slotIndex, unsigned int seq, const std::shared_ptr<std::atomic<bool>>& cancel,
                                  bool fromLinked, unsigned long long linkedRecallSeqOfRecall, bool& completionPosted);
    /** Applies a recall's outcome. Message thread. */
    void completeRecall (const RecallCompletion& completion);
    /** The volume rules of a recall for the slot, the volume parameter's current gain and
        range, the gain limit, whether the loaded calibration is the slot's, and the
        current loudness record. */
    static RecallVolumePlan planRecallVolume (const SnapshotSlot& slot, double currentGain, double minGain,
                                              double maxGain, bool gainLimitOn, bool identityConfirmed, const FaderMatch& loudness);
    /** Replaces the four mute/solo flag sets with a slot's mute/solo text; text that is
        not a JSON object changes nothing (false). */
    bool applyMuteSoloJson (const juce::String& text);
    /** Rebuilds snapshotCalibrationPaths, pinnedSnapshotUuids and uuidAliases from the
        store's slots. Message thread. */
    void refreshSnapshotCalibrationSets();
    /** The pending recall identity becomes (true, key) / that of the loaded calibration,
        while seq is still the newest recall. */
    void setPendingRecallLabel (unsigned int seq, const juce::String& key);
    void setPendingRecallIdentity (unsigned int seq);

    /** Number of the newest recall; each start adds one. */
    std::atomic<std::int32_t> recallSeqCounter { 0 };
    /** Slot of the recall in flight (shown as being recalled); -1 none. */
    std::atomic<std::int32_t> recallingSlot { -1 };
    /** The wait for the snapshots lock before a recall refreshes its slot from the file. */
    int recallLockWaitMs = 2000;
    /** Under resolveMutex: the calibration id the recall in flight is resolving. */
    std::mutex resolveMutex;
    juce::String pendingResolveCalibrationId;
    /** Message thread: a slot's calibration uuid -> the uuid of the file its recall loaded. */
    std::map<juce::String, juce::String> uuidAliases;
    /** Under snapshotSetsMutex: the slots' calibration paths and uuids (with aliases). */
    std::mutex snapshotSetsMutex;
    juce::StringArray snapshotCalibrationPaths;
    std::vector<juce::String> pinnedSnapshotUuids;
    /** Resets the per-channel input and output display names when a recall adopts a
        calibration from the cache (the load flow resets them for a file it loads). */
    std::function<void()> resetDisplayNames;
    /** Abandons a session restore still waiting in the background, before a recall
        adopts a calibration from the cache (the load flow does so for a file it loads). */
    std::function<void()> cancelPendingRestore;
    /** Whether the hardware knob holds the volume's host gesture open: a recall's new
        volume then goes inside that gesture instead of one of its own. Message thread;
        none: never. */
    std::function<bool()> isKnobGestureOpen;

    /** The context of a build from the calibration cache, in its diagnostic lines. */
    static constexpr const char* kCachedRecallContext = "snapshot recall (cached)";
    static constexpr const char* kCachedBuildThrewText = "snapshot recall: cached engine build threw: ";

private:
    using CachedCalibration = Residency::CachedCalibration;
    using CalibrationCache = Residency::CalibrationConfigCache<CachedCalibration>;

    /** What the build from the calibration cache did: not taken (the file is loaded
        instead), or the recall's load succeeded or failed. */
    enum class CachedBuild
    {
        notTaken,
        succeeded,
        failed,
    };
    /** The recall worker's build of the slot's calibration from the instance's
        calibration cache: the parsed configuration adopted without reading the file, its
        prepared impulse responses reused at the same shape, a resident engine lent. */
    CachedBuild runCachedRecallBuild (unsigned int seq, const std::shared_ptr<std::atomic<bool>>& cancel, const SnapshotSlot& slot,
                                      const juce::File& resolved, const juce::String& fileUuid, const juce::String& identityKey,
                                      double rate, int block);

    CalibrationCore& calibration;
    AudioControls& controls;
    HostParameters& hostParams;
    SnapshotPosition& position;
    PageNotices& notices;
    WorkerAccounting& workers;
    LinkedInstances& linked;
    CalibrationLoadFlow& loadFlow;
    ConfigurationApplyChain& applyChain;
    EngineResidency& residency;
    AudioBlockPath& audioPath;
};
} // namespace RezovErizo
