/*
 * Applies queued changes to a linked state and keeps the queue short beforehand. Both halves
 * follow the same rules: sync records divide the queue, and a change tied to a recall counts only
 * while that recall is the latest. Coalescing may therefore drop entries, but it must not merge a
 * field change across a sync record.
 */
#include "plugin/snapshots/linked_publish.h"

#include "plugin/snapshots/linked_state_rules.h"

#include <algorithm>

namespace RezovErizo
{
namespace
{
// Only these three kinds remember the sequence they were last written at; for the others the
// caller skips that test.
std::uint64_t atSeqOf (const LinkedState& state, std::uint32_t kind, bool& hasAtSeq)
{
    hasAtSeq = true;
    switch (kind)
    {
        case LinkedField::Identity: return state.identityAtSeq;
        case LinkedField::VolumeDb: return state.volumeAtSeq;
        case LinkedField::UserEq:   return state.eqAtSeq;
        default:                    hasAtSeq = false; return 0;
    }
}

// Leaves revision, writerNonce and syncOn alone, and adds to the present mask so that a SyncOn bit
// already set survives.
void copyAllGroups (LinkedState& target, const LinkedState& source)
{
    target.path = source.path;
    target.fileName = source.fileName;
    target.fileUuid = source.fileUuid;
    target.calibrationId = source.calibrationId;
    target.identityAtSeq = source.identityAtSeq;
    target.dimAmountDb = source.dimAmountDb;
    target.dim = source.dim;
    target.bypass = source.bypass;
    target.mute = source.mute;
    target.volumeDb = source.volumeDb;
    target.volumeAtSeq = source.volumeAtSeq;
    target.gainLimit = source.gainLimit;
    target.userEQ = source.userEQ;
    target.eqAtSeq = source.eqAtSeq;
    target.activeSlot = source.activeSlot;
    target.recallSeq = source.recallSeq;
    target.present |= LinkedField::AllFields;
}

void applyOne (LinkedState& target, const LinkedPublish& publish)
{
    if (publish.kind == LinkedField::SyncOn)
    {
        target.syncOn = publish.syncOn;
        target.present |= LinkedField::SyncOn;
        if (publish.full)
            copyAllGroups (target, publish.state);
        return;
    }

    if (! target.syncOn)
        return;

    const auto current = target.recallSeq;

    if (publish.seq != 0)
    {
        // With recallSeq 5, a volume change of sequence 5 applies while volumeAtSeq is 4, but is
        // dropped once it is 5, so the first write at a sequence stands.
        if (publish.seq != current)
            return;
        bool hasAtSeq = false;
        const auto atSeq = atSeqOf (target, publish.kind, hasAtSeq);
        if (hasAtSeq && atSeq >= publish.seq)
            return;
    }

    LinkedStateRules::setField (target, publish.state, publish.kind, current);

    // The sequence must grow even if the publish carries an old number: from 7, a record with 5
    // gives 8 and one with 12 gives 12.
    if (publish.advancesRecall)
        target.recallSeq = std::max (publish.state.recallSeq, current + 1);
}

bool isSync (const LinkedPublish& p) noexcept { return p.kind == LinkedField::SyncOn; }
} // namespace

void applyLinkedPublishes (LinkedState& target, const std::vector<LinkedPublish>& publishes)
{
    for (const auto& publish : publishes)
        applyOne (target, publish);
}

void coalesceLinkedPublish (std::vector<LinkedPublish>& queue, LinkedPublish publish)
{
    if (isSync (publish))
    {
        // A full record overwrites every field group, so earlier entries no longer matter. A
        // partial one replaces only a trailing partial one, since removing a full record would
        // lose the fields it carries.
        if (publish.full)
            queue.clear();
        else if (! queue.empty() && isSync (queue.back()) && ! queue.back().full)
            queue.pop_back();
        queue.push_back (std::move (publish));
        return;
    }

    // Only entries after the last sync record may be merged with.
    size_t tailStart = 0;
    // For a queue of VolumeDb, SyncOn, Dim the loop stops at i = 2, so only Dim can be merged
    // with. Counting down from size and reading i - 1 keeps the unsigned index from wrapping.
    for (size_t i = queue.size(); i > 0; --i)
        if (isSync (queue[i - 1]))
        {
            tailStart = i;
            break;
        }

    const auto firstOfKind = [&]() -> size_t {
        for (size_t i = tailStart; i < queue.size(); ++i)
            if (queue[i].kind == publish.kind)
                return i;
        return queue.size();
    };

    if (publish.seq == 0)
    {
        if (const auto e = firstOfKind(); e < queue.size())
        {
            // The replaced entry's recall must survive, or sequenced changes waiting for it would
            // no longer match when applied. A queued 9 and a new 8 keep 9.
            if (queue[e].advancesRecall)
            {
                publish.advancesRecall = true;
                publish.state.recallSeq = std::max (publish.state.recallSeq, queue[e].state.recallSeq);
            }
            queue.erase (queue.begin() + (std::ptrdiff_t) e);
        }
        queue.push_back (std::move (publish));
        return;
    }

    size_t lastRecall = queue.size();
    for (size_t i = queue.size(); i > tailStart; --i)
        if (queue[i - 1].advancesRecall)
        {
            lastRecall = i - 1;
            break;
        }
    const bool hasRecall = lastRecall < queue.size();

    if (hasRecall && queue[lastRecall].state.recallSeq != publish.seq)
        return; // belongs to a recall that has been superseded

    const auto e = firstOfKind();
    if (e == queue.size())
    {
        queue.push_back (std::move (publish));
        return;
    }

    // A sequenced entry gives way only to a higher sequence. An unsequenced one gives way only if
    // it was queued before the last recall; after it, it is a newer change and stays.
    const bool replace = queue[e].seq != 0 ? queue[e].seq < publish.seq
                                           : hasRecall && e < lastRecall;
    if (! replace)
        return;

    queue.erase (queue.begin() + (std::ptrdiff_t) e);
    queue.push_back (std::move (publish));
}
} // namespace RezovErizo
