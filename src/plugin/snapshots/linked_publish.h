#pragma once

#include "plugin/snapshots/linked_state.h"

#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** One queued change of the linked state: one field kind, or a sync record
    (kind SyncOn) that switches linking on or off and, when `full`, carries
    every field group. */
struct LinkedPublish
{
    std::uint32_t kind = 0;
    LinkedState state;          // the values; only the group of `kind` is used unless `full`
    bool syncOn = false;        // kind SyncOn: linking on or off
    bool full = false;          // kind SyncOn: the record carries every field group
    bool advancesRecall = false; // applying it moves the recall sequence on (a new recall)
    std::uint64_t seq = 0;      // the recall sequence it belongs to; 0 for none
};

/** Applies publishes in order. Field changes apply only while linking is on;
    a sequenced change applies only while its recall is still the latest and
    its field was not already written at that sequence. */
void applyLinkedPublishes (LinkedState& target, const std::vector<LinkedPublish>& publishes);

/** Queues a publish for writing, keeping only what still matters: a full sync
    record replaces the queue, a sync record replaces a trailing one, and a
    field change replaces the queued change of the same field (after the last
    sync record) unless it belongs to a superseded recall. */
void coalesceLinkedPublish (std::vector<LinkedPublish>& queue, LinkedPublish publish);
} // namespace RezovErizo
