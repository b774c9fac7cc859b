/*
 * Keeps the registry's budget rows and sums the memory that rows and block slots report. claimRow
 * runs under the lock word, since two claimants could otherwise take the same row; the other
 * functions use atomic access to single fields without the lock, so a total can mix values from
 * different moments. A row is in use while its id is not 0.
 */
#include "plugin/snapshots/share/budget_accounting.h"

#include "plugin/snapshots/share/registry_lock.h"
#include "plugin/snapshots/share/share_registry.h"

#include <atomic>

namespace RezovErizo::share
{
namespace
{
    // The registry's fields are plain integers in a fixed layout, so atomicity comes from the
    // reference made around each access.
    template <typename T>
    std::atomic_ref<T> atomic (T& field) noexcept
    {
        return std::atomic_ref<T> (field);
    }

    std::uint32_t committedRows (RegistryHeader* registry) noexcept
    {
        // Pairs with the release store in commitEntries: rows below the count read here are
        // already accessible and cleared.
        return atomic (registry->committedRows).load (std::memory_order_acquire);
    }

    BudgetRow* claimedRow (RegistryHeader* registry, std::uint32_t index) noexcept
    {
        if (registry == nullptr || index >= committedRows (registry))
            return nullptr;
        return &rowTable (registry)[index];
    }
} // namespace

std::optional<RowClaim> claimRow (RegistryHeader* registry) noexcept
{
    if (registry == nullptr)
        return std::nullopt;
    ScopedRegistryLock lock (*registry);
    BudgetRow* rows = rowTable (registry);
    for (std::uint32_t index = 0;; ++index)
    {
        // With 1024 committed rows all in use, index 1024 commits the next 1024 and the scan goes
        // on with the first of them. A failed commit, at capacity or in a registry that cannot
        // grow, is what ends this otherwise endless loop.
        if (index == committedRows (registry) && ! commitRows (registry))
            return std::nullopt;
        BudgetRow& row = rows[index];
        if (atomic (row.id).load (std::memory_order_acquire) != 0)
            continue;
        // fetch_add returns the old value, so the first id is 1 and 0 stays free to mean an unused
        // row. A reused row gets a new id.
        const std::uint64_t id = atomic (registry->lastRowId).fetch_add (1, std::memory_order_acq_rel) + 1;
        atomic (row.firstValue).store (0, std::memory_order_relaxed);
        atomic (row.secondValue).store (0, std::memory_order_relaxed);
        atomic (row.bytes).store (0, std::memory_order_relaxed);
        // Stored last and with release, so that a reader who sees the id also sees the values as
        // reset above or newer.
        atomic (row.id).store (id, std::memory_order_release);
        atomic (registry->rowsInUse).fetch_add (1, std::memory_order_acq_rel);
        return RowClaim { index, id };
    }
}

void releaseRow (RegistryHeader* registry, std::uint32_t index) noexcept
{
    BudgetRow* row = claimedRow (registry, index);
    if (row == nullptr)
        return;
    // The values are cleared while the id still marks the row as taken. Once the id is 0, claimRow
    // may hand the row to another instance, whose numbers these stores would then wipe.
    atomic (row->firstValue).store (0, std::memory_order_relaxed);
    atomic (row->secondValue).store (0, std::memory_order_relaxed);
    atomic (row->bytes).store (0, std::memory_order_relaxed);
    // Counting a second release of the same row would make the rows in use drift low.
    if (atomic (row->id).exchange (0, std::memory_order_acq_rel) != 0)
        atomic (registry->rowsInUse).fetch_sub (1, std::memory_order_acq_rel);
}

void storeRowBytes (RegistryHeader* registry, std::uint32_t index, std::uint64_t bytes) noexcept
{
    if (BudgetRow* row = claimedRow (registry, index))
        atomic (row->bytes).store (bytes, std::memory_order_relaxed);
}

void storeRowValues (RegistryHeader* registry, std::uint32_t index, std::uint64_t first, std::uint64_t second) noexcept
{
    if (BudgetRow* row = claimedRow (registry, index))
    {
        atomic (row->firstValue).store (first, std::memory_order_relaxed);
        atomic (row->secondValue).store (second, std::memory_order_relaxed);
    }
}

std::uint64_t residentRowBytes (RegistryHeader* registry) noexcept
{
    if (registry == nullptr)
        return 0;
    std::uint64_t total = 0;
    BudgetRow* rows = rowTable (registry);
    const std::uint32_t count = committedRows (registry);
    for (std::uint32_t i = 0; i < count; ++i)
        if (atomic (rows[i].id).load (std::memory_order_acquire) != 0)
            total += atomic (rows[i].bytes).load (std::memory_order_relaxed);
    return total;
}

std::uint64_t sharedBlockBytes (RegistryHeader* registry) noexcept
{
    if (registry == nullptr)
        return 0;
    std::uint64_t total = 0;
    BlockSlot* slots = slotTable (registry);
    const std::uint32_t count = atomic (registry->committedSlots).load (std::memory_order_acquire);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const std::uint32_t state = atomic (slots[i].state).load (std::memory_order_acquire);
        const bool inUse = state == kBlockFilling
                        || (state == kBlockReady && atomic (slots[i].referenceCount).load (std::memory_order_acquire) > 0);
        // A block counts once however many holders it has: filling with 4096 bytes, ready with two
        // holders and 8192 bytes, and ready without holders give 12288.
        if (inUse)
            total += atomic (slots[i].size).load (std::memory_order_relaxed);
    }
    return total;
}

std::uint64_t rowsInUse (RegistryHeader* registry) noexcept
{
    return registry == nullptr ? 0 : atomic (registry->rowsInUse).load (std::memory_order_acquire);
}

void setMemoryPressure (RegistryHeader* registry, std::uint64_t bytes) noexcept
{
    if (registry != nullptr)
        atomic (registry->memoryPressure).store (bytes, std::memory_order_release);
}

std::uint64_t memoryPressure (RegistryHeader* registry) noexcept
{
    return registry == nullptr ? 0 : atomic (registry->memoryPressure).load (std::memory_order_acquire);
}
} // namespace RezovErizo::share
