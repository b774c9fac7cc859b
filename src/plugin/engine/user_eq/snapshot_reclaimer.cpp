/*
 * Retired objects wait in a mutex-guarded list, each stamped with the read epoch, until a reclaim
 * pass finds that no read can still hold them. Readers touch only two atomics, which reclaim
 * compares with the stamps. A pass can be called directly or posted to the message thread, where
 * it re-arms a timer while objects remain.
 */
#include "plugin/engine/user_eq/snapshot_reclaimer.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <iterator>

namespace RezovErizo
{
SnapshotReclaimer::ReadScope::ReadScope (SnapshotReclaimer& owner) noexcept
    : reclaimer (owner)
{
    // Both before the caller loads the pointer; sequentially consistent so that the
    // retiring thread's exchange and these increments have one order.
    reclaimer.activeReads.fetch_add (1, std::memory_order_seq_cst);
    reclaimer.readEpoch.fetch_add (1, std::memory_order_seq_cst);
}

SnapshotReclaimer::ReadScope::~ReadScope()
{
    reclaimer.activeReads.fetch_sub (1, std::memory_order_seq_cst);
}

SnapshotReclaimer::~SnapshotReclaimer()
{
    std::vector<Retired> remaining;
    {
        const std::lock_guard<std::mutex> lock (retiredMutex);
        remaining.swap (retired);
    }
}

void SnapshotReclaimer::retire (std::shared_ptr<const void> object)
{
    if (object == nullptr)
        return;

    // Reading the epoch later would still be correct, but could hold the object longer than
    // needed.
    const auto epoch = readEpoch.load (std::memory_order_seq_cst);
    const std::lock_guard<std::mutex> lock (retiredMutex);
    retired.push_back ({ std::move (object), epoch });
}

int SnapshotReclaimer::reclaim()
{
    std::vector<Retired> released;
    {
        const std::lock_guard<std::mutex> lock (retiredMutex);
        if (retired.empty())
            return 0;

        // Loaded under the mutex, so each listed object had left the published pointer before this
        // count is read; a read starting afterwards finds a newer pointer.
        const bool noReadRunning = activeReads.load (std::memory_order_seq_cst) == 0;
        const auto epochNow = readEpoch.load (std::memory_order_seq_cst);

        // Kept entries move to the front and releasable ones form the tail. With a read running at
        // epoch 7, an object stamped 7 stays and one stamped 6 goes.
        const auto firstKept = std::stable_partition (retired.begin(), retired.end(), [&] (const Retired& r)
                                                      { return ! (noReadRunning || epochNow > r.retireEpoch); });
        released.assign (std::make_move_iterator (firstKept), std::make_move_iterator (retired.end()));
        retired.erase (firstKept, retired.end());
    }
    // The objects die here, outside the mutex.
    return static_cast<int> (released.size());
}

void SnapshotReclaimer::postReclaim (const std::weak_ptr<SnapshotReclaimer>& reclaimer)
{
    // A message that cannot be posted is destroyed here; it owns nothing but the weak
    // reference, so that frees nothing early.
    juce::MessageManager::callAsync ([reclaimer] { reclaimOnMessageThread (reclaimer); });
}

void SnapshotReclaimer::reclaimOnMessageThread (const std::weak_ptr<SnapshotReclaimer>& reclaimer)
{
    const auto owner = reclaimer.lock();
    if (owner == nullptr)
        return;

    owner->reclaim();
    // The flag is set only if objects remain; finding it already set means another timer will do
    // the check.
    if (owner->pendingCount() == 0 || owner->retryScheduled.exchange (true))
        return;

    juce::Timer::callAfterDelay (kRetryIntervalMs, [reclaimer]
                                 {
                                     if (const auto again = reclaimer.lock())
                                     {
                                         // Cleared before the call below, which would otherwise
                                         // see a pending timer and end the chain with objects
                                         // still held.
                                         again->retryScheduled = false;
                                         reclaimOnMessageThread (reclaimer);
                                     }
                                 });
}

int SnapshotReclaimer::pendingCount() const
{
    const std::lock_guard<std::mutex> lock (retiredMutex);
    return static_cast<int> (retired.size());
}
} // namespace RezovErizo
