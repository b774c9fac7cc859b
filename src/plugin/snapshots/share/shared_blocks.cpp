/*
 * Lets users of one registry share read-only memory blocks found by key, two discriminators and
 * size. acquireBlock scans the slot table under the registry lock and joins a ready block, waits
 * for one being filled, or claims a slot and fills it with the lock released. A slot goes from
 * free to filling to ready, then through releasing back to free. The reference count decides who
 * unmaps: the user that takes it from 1 to 0 in releaseBlock does so without the lock. Where
 * sharing is impossible, the caller gets a private block from the same mapBlock.
 */
#include "plugin/snapshots/share/shared_blocks.h"

#include "plugin/snapshots/share/registry_lock.h"
#include "plugin/snapshots/share/share_registry.h"
#include "platform/host_clock.h"
#include "platform/memory_mapping.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace RezovErizo::share
{
namespace
{
    // The slot and registry fields are plain integers in mapped memory; atomic_ref gives atomic
    // access to them without changing their layout.
    template <typename T>
    std::atomic_ref<T> atomic (T& field) noexcept
    {
        return std::atomic_ref<T> (field);
    }

    class SystemFillWaitClock final : public FillWaitClock
    {
    public:
        std::chrono::nanoseconds now() override { return std::chrono::nanoseconds (Platform::hostClockNanos()); }
        void nap (std::chrono::milliseconds duration) override { std::this_thread::sleep_for (duration); }
    };

    std::uint32_t committedSlots (RegistryHeader* registry) noexcept
    {
        return atomic (registry->committedSlots).load (std::memory_order_acquire);
    }

    // The key fields are read without atomics, so the caller must hold the registry lock, under
    // which acquireBlock writes them. Size is left out, so that the caller can tell another size
    // from another block.
    bool matches (const BlockSlot& slot, const BlockRequest& request) noexcept
    {
        return std::memcmp (slot.key, request.key.data(), sizeof (slot.key)) == 0
            && slot.keyReserved[0] == 0 && slot.keyReserved[1] == 0
            && slot.discriminator1 == request.discriminator1
            && slot.discriminator2 == request.discriminator2
            && slot.layoutTag == kLayoutTag;
    }

    /** One more reference on a ready block, unless its count already reached 0 (it is being released). */
    bool addReference (BlockSlot& slot) noexcept
    {
        auto count = atomic (slot.referenceCount);
        std::int64_t held = count.load (std::memory_order_acquire);
        // A failed exchange reloads held, so the loop sees a count that dropped to 0 in between
        // and gives up rather than raising it from 0 to 1.
        while (held > 0)
            if (count.compare_exchange_weak (held, held + 1, std::memory_order_acq_rel))
                return true;
        return false;
    }

    // A handle without a registry tells releaseBlock to unmap the memory directly. When mapBlock
    // fails the handle stays empty, but the outcome still names the reason for not sharing.
    AcquiredBlock privateBlock (const BlockRequest& request, const BlockFill& fill, BlockOutcome why)
    {
        AcquiredBlock result;
        result.outcome = why;
        if (const void* address = mapBlock (request.size, fill))
            result.handle = BlockHandle (nullptr, 0, address, request.size, Platform::roundUpToPages (request.size));
        return result;
    }

    /** Frees a claimed slot whose fill failed, or whose last reference went. The slot
        leaves the filling or ready state before its size changes, so that a scan which
        reads a changed size also sees the changed state. */
    void clearSlot (BlockSlot& slot) noexcept
    {
        atomic (slot.state).store (kBlockReleasing, std::memory_order_release);
        atomic (slot.address).store (0, std::memory_order_relaxed);
        atomic (slot.size).store (0, std::memory_order_release);
        atomic (slot.mappedLength).store (0, std::memory_order_relaxed);
        atomic (slot.referenceCount).store (0, std::memory_order_relaxed);
        // Free is stored last, since freeSlot may hand the slot to a new claimant as soon as it
        // reads this state.
        atomic (slot.state).store (kBlockFree, std::memory_order_release);
    }

    /** The first free committed slot, committing more when none is; null when the table is full. */
    BlockSlot* freeSlot (RegistryHeader* registry, std::uint32_t& index) noexcept
    {
        BlockSlot* slots = slotTable (registry);
        for (std::uint32_t i = 0;; ++i)
        {
            // With 512 committed slots all in use, i reaches 512, commitSlots adds more, and slot
            // 512 is looked at next. The caller must hold the lock, as commitSlots demands.
            if (i == committedSlots (registry) && ! commitSlots (registry))
                return nullptr;
            if (atomic (slots[i].state).load (std::memory_order_acquire) == kBlockFree)
            {
                index = i;
                return &slots[i];
            }
        }
    }
} // namespace

FillWaitClock& systemFillWaitClock() noexcept
{
    static SystemFillWaitClock clock;
    return clock;
}

AcquiredBlock acquireBlock (RegistryHeader* registry, const BlockRequest& request, const BlockFill& fill, FillWaitClock& clock)
{
    if (request.size == 0)
        return {};
    if (registry == nullptr)
        return privateBlock (request, fill, BlockOutcome::privateNoRegistry);

    const std::size_t length = Platform::roundUpToPages (request.size);
    // Taken once, before the loop, so the time limit covers all the passes together and not each
    // nap.
    const auto start = clock.now();
    for (;;)
    {
        ScopedRegistryLock lock (*registry);
        BlockSlot* slots = slotTable (registry);
        bool beingFilled = false;
        const std::uint32_t count = committedSlots (registry);
        for (std::uint32_t i = 0; i < count && ! beingFilled; ++i)
        {
            BlockSlot& slot = slots[i];
            const std::uint32_t state = atomic (slot.state).load (std::memory_order_acquire);
            if ((state != kBlockFilling && state != kBlockReady) || ! matches (slot, request))
                continue;
            if (atomic (slot.size).load (std::memory_order_acquire) != request.size)
            {
                // clearSlot changes the state before the size and both are read with acquire, so a
                // size cleared by a release shows up here as a changed state.
                if (atomic (slot.state).load (std::memory_order_acquire) != state)
                    continue; // released or failed meanwhile: not a block of another size
                // The lock is given up before the fill, which may be slow and would hold up the
                // other users of the registry.
                lock.release();
                return privateBlock (request, fill, BlockOutcome::privateSizeMismatch);
            }
            // A filling match ends the scan: claiming a second slot for the same identity would
            // duplicate the block.
            if (state == kBlockFilling)
                beingFilled = true;
            else if (addReference (slot))
            {
                // The reference just taken keeps the block mapped, so its address stays valid
                // after the lock is released.
                const auto address = reinterpret_cast<const void*> (atomic (slot.address).load (std::memory_order_acquire));
                lock.release();
                return { BlockHandle (registry, i, address, request.size, length), BlockOutcome::sharedJoined };
            }
        }

        if (beingFilled)
        {
            lock.release();
            if (clock.now() - start >= kFillWait)
                return privateBlock (request, fill, BlockOutcome::privateFillerBusy);
            // The next pass scans from the start: the block may be ready by then, or its filler
            // may have failed, in which case this caller can claim a slot itself.
            clock.nap (kFillPoll);
            continue;
        }

        std::uint32_t index = 0;
        BlockSlot* slot = freeSlot (registry, index);
        if (slot == nullptr)
        {
            lock.release();
            return privateBlock (request, fill, BlockOutcome::privateTableFull);
        }
        // Counts the claims of this slot, so a reuse can be told from the earlier block.
        atomic (slot->generation).fetch_add (1, std::memory_order_relaxed);
        std::memcpy (slot->key, request.key.data(), sizeof (slot->key));
        slot->keyReserved[0] = 0;
        slot->keyReserved[1] = 0;
        slot->discriminator1 = request.discriminator1;
        slot->discriminator2 = request.discriminator2;
        slot->layoutTag = kLayoutTag;
        atomic (slot->size).store (request.size, std::memory_order_relaxed);
        atomic (slot->mappedLength).store (length, std::memory_order_relaxed);
        atomic (slot->address).store (0, std::memory_order_relaxed);
        // The claimant's own reference. It is in place before the block becomes ready, so the
        // first joiner raises the count from 1 to 2.
        atomic (slot->referenceCount).store (1, std::memory_order_relaxed);
        // Filling is stored while the lock is still held, so the next scan finds the claim and
        // waits instead of filling the same block again.
        atomic (slot->state).store (kBlockFilling, std::memory_order_release);
        lock.release();

        const void* address = mapBlock (request.size, fill);
        if (address == nullptr)
        {
            // Freeing the slot also ends the wait of others: they no longer find a filling match,
            // and one of them may claim a slot and try its own fill.
            clearSlot (*slot);
            return { BlockHandle(), BlockOutcome::fillFailed };
        }
        atomic (slot->address).store (reinterpret_cast<std::uint64_t> (address), std::memory_order_relaxed);
        // The release store comes after the address, so whoever reads ready with acquire also sees
        // the address and the filled content.
        atomic (slot->state).store (kBlockReady, std::memory_order_release);
        return { BlockHandle (registry, index, address, request.size, length), BlockOutcome::sharedFilled };
    }
}

const void* mapBlock (std::size_t size, const BlockFill& fill) noexcept
{
    if (size == 0 || ! fill)
        return nullptr;
    const std::size_t length = Platform::roundUpToPages (size);
    void* address = Platform::mapReadWriteMemory (length);
    if (address == nullptr)
        return nullptr;
    bool filled = false;
    // The function is noexcept, so an exception leaving fill would end the process; it counts as a
    // failed fill instead.
    try
    {
        filled = fill (address, length);
    }
    catch (...)
    {
        filled = false;
    }
    // The region is made read-only before anyone else learns its address, so no user can write to
    // a block that others read.
    if (! filled || ! Platform::makeReadOnly (address, length))
    {
        Platform::unmapMemory (address, length);
        return nullptr;
    }
    return address;
}

void releaseBlock (BlockHandle& handle) noexcept
{
    if (handle.address == nullptr)
        return;
    if (handle.registry == nullptr)
    {
        Platform::unmapMemory (const_cast<void*> (handle.address), handle.length);
    }
    else if (handle.slotIndex < committedSlots (handle.registry))
    {
        BlockSlot& slot = slotTable (handle.registry)[handle.slotIndex];
        // fetch_sub returns the count before the subtraction: 1 means this was the last reference,
        // while 3 leaves two users and the block stays mapped.
        if (atomic (slot.referenceCount).fetch_sub (1, std::memory_order_acq_rel) == 1)
        {
            // A count of 0 keeps every scan off the slot until it is free again.
            atomic (slot.state).store (kBlockReleasing, std::memory_order_release);
            const auto address = atomic (slot.address).load (std::memory_order_acquire);
            if (address != 0)
                Platform::unmapMemory (reinterpret_cast<void*> (address), atomic (slot.mappedLength).load (std::memory_order_relaxed));
            clearSlot (slot);
        }
    }
    // Emptying the handle makes a second release of it do nothing, so one reference is not given
    // back twice.
    handle.clear();
}

// The value may be out of date on return, as others take and give back references at the same
// time.
std::int64_t blockReferenceCount (RegistryHeader* registry, std::uint32_t slotIndex) noexcept
{
    if (registry == nullptr || slotIndex >= committedSlots (registry))
        return 0;
    return atomic (slotTable (registry)[slotIndex].referenceCount).load (std::memory_order_acquire);
}
} // namespace RezovErizo::share
