#pragma once

#include "plugin/snapshots/linked_state.h"
#include "plugin/snapshots/shared_snapshot_store.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

namespace RezovErizo
{
class CalibrationLoadFlow;
class EngineResidency;
class MeteringPage;
class PageNotices;
class SessionRestore;
class SnapshotRecall;
class WorkerAccounting;
struct AudioControls;
struct CalibrationCore;
struct HostParameters;
struct SnapshotPosition;

/** One plug-in instance's part in the linked state every instance of the user meets in
    the shared snapshot store: this instance's user changes published there (only inside
    a user action, so that adopting another instance's change never echoes back), the
    other instances' changes adopted, a linked calibration identity resolved to a local
    file on a counted worker (only the newest resolution acted on), and the store
    listener that delivers slot, settings and linked-state changes.

    Threads: the store's deliveries, adoptLinkedState, finishLinkedIdentity and
    republishLinkedIfSynced on the message thread; publishLinked and postAdoptLinkedState
    from any thread (both move to the message thread); the identity resolution on a
    counted worker. The atomics may be read anywhere; linkedRepublishPending is the
    message thread's. */
class LinkedInstances
{
public:
    LinkedInstances (CalibrationCore& calibration, AudioControls& controls, HostParameters& hostParams, SnapshotPosition& position,
                     PageNotices& notices, SessionRestore& sessionRestore, CalibrationLoadFlow& loadFlow, SnapshotRecall& recall,
                     MeteringPage& meteringPage, WorkerAccounting& workers, EngineResidency& residency);

    LinkedInstances (const LinkedInstances&) = delete;
    LinkedInstances& operator= (const LinkedInstances&) = delete;

    /** The store's listener of this instance; hands each change to its linked state. */
    class SnapshotStoreListener final : public SharedSnapshotStore::Listener
    {
    public:
        explicit SnapshotStoreListener (LinkedInstances& owner) noexcept : linked (owner) {}
        void slotsChanged (std::uint32_t slotMask) override { linked.handleSnapshotSlotsChanged (slotMask); }
        void settingsChanged() override { linked.handleSnapshotSettingsChanged(); }
        void linkedStateChanged (std::uint32_t fieldMask, const LinkedState& state) override
        {
            linked.handleLinkedStateChanged (fieldMask, state);
        }

    private:
        LinkedInstances& linked;
    };
    /** The linked state's volume floor in dB. */
    static constexpr double kLinkedVolumeFloorDb = -100.0;
    /** Linked dim amounts are kept within this range. */
    static constexpr double kLinkedDimMinDb = -80.0;
    static constexpr double kLinkedDimMaxDb = 0.0;

    /** This instance's linked record for the field kinds in fields (every kind but
        SyncOn is marked present). Any thread. */
    LinkedState captureLinkedState (std::uint32_t fields) const;
    /** Publishes this instance's fields to the linked state: only inside a user action,
        never while the host restores the state, only while linking is on; only the recall
        marker while a recall starts. Off the message thread it re-posts itself and
        returns false. True when a record reached the store. */
    bool publishLinked (unsigned int fields, unsigned long long expectedRecallSeq);
    /** Takes over the fields of mask from a linked record (stale ones excluded); a recall
        in it starts the same recall first. Message thread. */
    void adoptLinkedState (std::uint32_t mask, const LinkedState& state);
    /** Posts an adoption of every field in which the store's linked state differs from
        this instance's; deferred while loads are in flight. Any thread. */
    void postAdoptLinkedState();
    /** Resolves a linked calibration identity on a worker and loads it (finishLinkedIdentity). */
    void applyLinkedIdentity (const LinkedState& state);
    void finishLinkedIdentity (const juce::File& file, unsigned int generation);
    /** While linking is on: full publishes every field as one sync record (put off while a
        recall runs), otherwise a sync record without fields. */
    void republishLinkedIfSynced (bool full);
    /** The page's switch: turns state linking between the instances on (publishing this
        instance's whole state) or off. Message thread. */
    void setLinkedSync (bool on);

    /** The store listener's three reactions. Message thread. */
    void handleSnapshotSlotsChanged (std::uint32_t slotMask);
    void handleSnapshotSettingsChanged();
    void handleLinkedStateChanged (std::uint32_t fieldMask, const LinkedState& state);

    /** This instance's view of the latest recall in the linked state. */
    std::atomic<std::int32_t> linkedActiveSlot { -1 };
    std::atomic<std::uint64_t> linkedRecallSeq { 0 };
    /** An adoption put off while loads were in flight. */
    std::atomic<bool> linkedAdoptPending { false };
    /** The linked calibration was not found here. */
    std::atomic<bool> linkedCalUnavailable { false };
    std::atomic<std::uint32_t> linkedIdentityGeneration { 0 };
    /** Message thread: a re-publish put off while a recall was in flight. */
    bool linkedRepublishPending = false;
    /** Registered with snapshotStore from construction to the first step of teardown. */
    SnapshotStoreListener snapshotStoreListener { *this };

    /** Construction: joins the shared store of the application-support folder, adopts
        its linked state and applies its settings. */
    void joinSnapshotStore();
    /** Teardown, first step: the listener leaves the store (no delivery reaches this
        instance afterwards). */
    void leaveSnapshotStore();
    /** Stores the settings shared by the instances (kept in memory) and applies them:
        memory sharing, the host parameter mode and the resident engines. */
    void applyLinkedSettings (const SnapshotSettings& settings);
    /** Sets the volume to a linear gain (1.0 at most while the gain limit is on), as one
        change gesture (or, withinOpenGesture, inside the gesture the knob holds open),
        notifies "volume" and publishes it (inside a user action). Message thread. */
    void setVolumeGain (float gain, bool withinOpenGesture = false);

private:
    CalibrationCore& calibration;
    AudioControls& controls;
    HostParameters& hostParams;
    SnapshotPosition& position;
    PageNotices& notices;
    SessionRestore& sessionRestore;
    CalibrationLoadFlow& loadFlow;
    SnapshotRecall& recall;
    MeteringPage& meteringPage;
    WorkerAccounting& workers;
    EngineResidency& residency;
};
} // namespace RezovErizo

namespace RezovErizo
{
/** Raised on a thread for the duration of a user action (a page function, a knob
    action, the recall completion's publish); linked publishing happens only inside one. */
extern thread_local std::int32_t linkedUserEditDepth;
/** Raised while snapshotBeginRecallAs runs: only the recall marker is published then. */
extern thread_local std::int32_t linkedRecallStartDepth;

/** Raises linkedUserEditDepth for its lifetime. */
struct LinkedUserEditScope
{
    LinkedUserEditScope() noexcept { ++linkedUserEditDepth; }
    ~LinkedUserEditScope() { --linkedUserEditDepth; }
    LinkedUserEditScope (const LinkedUserEditScope&) = delete;
    LinkedUserEditScope& operator= (const LinkedUserEditScope&) = delete;
};
} // namespace RezovErizo
