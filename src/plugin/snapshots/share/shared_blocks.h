#pragma once

#include "plugin/snapshots/share/block_handle.h"
#include "plugin/snapshots/share/share_layout.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace RezovErizo::share
{
/** 128 bits chosen by the user, stored in the slot as given (for a hash digest, its
    canonical form). */
using BlockKey = std::array<unsigned char, 16>;

/** What identifies a shared block: the key, two discriminators chosen by the user, and the
    size in bytes. Requests with equal key and discriminators share one block when their
    sizes agree. */
struct BlockRequest
{
    BlockKey key {};
    std::uint64_t discriminator1 = 0;
    std::uint64_t discriminator2 = 0;
    std::size_t size = 0;
};

/** Writes a block's content into zero-filled, writable memory of the mapped length (the
    size raised to whole pages); false when the content cannot be made. Runs once per
    block, outside the lock word, on the thread that asked for the block. */
using BlockFill = std::function<bool (void* address, std::size_t mappedLength)>;

/** How a request ended. The private outcomes carry a block of the caller's own in the
    handle (empty when even that could not be mapped or filled). */
enum class BlockOutcome
{
    sharedFilled,        // this caller claimed the slot and filled the shared block
    sharedJoined,        // a ready shared block; one more reference taken
    privateNoRegistry,   // no registry was given
    privateSizeMismatch, // a block with this key and discriminators is shared with another size
    privateFillerBusy,   // another user kept filling the block past the wait
    privateTableFull,    // no free slot, and the slot table cannot grow
    fillFailed,          // the fill failed (returned false or threw); the slot is free again
    emptyRequest         // size 0: nothing to map
};

struct AcquiredBlock
{
    BlockHandle handle;
    BlockOutcome outcome = BlockOutcome::emptyRequest;

    bool isShared() const noexcept { return outcome == BlockOutcome::sharedFilled || outcome == BlockOutcome::sharedJoined; }
};

/** A request waits this long, in naps of kFillPoll, for a block another user is filling. */
inline constexpr std::chrono::milliseconds kFillWait { 5000 };
inline constexpr std::chrono::milliseconds kFillPoll { 1 };

/** The clock and the nap of the wait for a filling block; tests pass their own. */
class FillWaitClock
{
public:
    virtual ~FillWaitClock() = default;
    virtual std::chrono::nanoseconds now() = 0; // monotonic
    virtual void nap (std::chrono::milliseconds duration) = 0;
};

/** The host's monotonic clock and a real sleep. */
FillWaitClock& systemFillWaitClock() noexcept;

/** The block with the request's identity: a ready shared one (one more reference), or a new
    shared one filled through fill when this caller is the first; a private block when
    sharing is impossible (see BlockOutcome); an empty handle when the size is 0 or the
    fill fails. A block that another user is filling is waited for, polling every kFillPoll
    outside the lock word, for at most kFillWait. Any thread except the audio thread. */
AcquiredBlock acquireBlock (RegistryHeader* registry, const BlockRequest& request, const BlockFill& fill,
                            FillWaitClock& clock = systemFillWaitClock());

/** Maps a private, zero-filled, writable region of size raised to whole pages, calls fill
    on it, and on success makes it read-only and returns it. Null, with the region unmapped,
    when size is 0, fill is empty, the mapping fails, fill returns false or throws, or the
    region cannot be made read-only. */
const void* mapBlock (std::size_t size, const BlockFill& fill) noexcept;

/** Gives the handle's reference back and empties it. The last reference to a shared block
    unmaps it and frees its slot; a private block is unmapped. An empty handle does nothing.
    Any thread. */
void releaseBlock (BlockHandle& handle) noexcept;

/** A shared block slot's reference count (0 when the index is not committed); for accounting and tests. */
std::int64_t blockReferenceCount (RegistryHeader* registry, std::uint32_t slotIndex) noexcept;
} // namespace RezovErizo::share
