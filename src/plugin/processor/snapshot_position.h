#pragma once

#include "common/threads/guarded.h"
#include "plugin/processor/fader_match.h"
#include "plugin/snapshots/snapshot_settings.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace RezovErizo
{
class SharedSnapshotStore;

/** Where one plug-in instance stands among the snapshots: the active slot and the
    calibration it was recalled with, the fader-match record, the recall in flight, the
    settings the instances share, and the shared snapshot store this instance joined.

    Threads: every member may be read and written on any thread; the records of two
    fields guard themselves (Guarded), the active slot is stored inside the identity's
    update so that the two change together. snapshotStore is set when the instance joins
    the store (start-up, message thread) and cleared when it leaves (teardown's first
    phase); workers started in between read it. */
struct SnapshotPosition
{
    /** The identity of the calibration the active slot was recalled with. */
    struct SnapshotIdentity
    {
        juce::String calFileUuid;
        juce::String eqHash;
    };

    /** The calibration a running recall is about to load. */
    struct PendingRecallIdentity
    {
        bool pending = false;
        juce::String key;
    };

    std::atomic<int> activeSnapshotSlot { -1 };
    Guarded<SnapshotIdentity> activeSnapshotIdentity;
    Guarded<FaderMatch> faderMatch;
    /** Non-zero while a snapshot recall runs. */
    std::atomic<std::int32_t> recallInFlight { 0 };
    Guarded<PendingRecallIdentity> pendingRecallIdentity;
    /** The snapshot part of the page must be pushed again. */
    std::atomic<bool> snapshotUiDirty { false };
    /** The settings shared by the instances (kept in memory). */
    Guarded<SnapshotSettings> sharedSettings;
    /** Null while this instance has joined no store. */
    std::shared_ptr<SharedSnapshotStore> snapshotStore;
};
} // namespace RezovErizo
