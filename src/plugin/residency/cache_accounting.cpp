/*
 * Keeps a ledger of the memory held by each plug-in instance and derives from it how much the
 * calibration cache and the resident engines may use. A ledger row is either linked to a row of
 * the share registry, into which its figures are mirrored, or unlinked, in which case it is
 * counted through three atomic totals. Budget checks add the registry's rows and those totals
 * together. Changes are made under the ledger mutex and end by recomputing the totals, and the
 * charges too where payloads or rows went away or changed.
 */
#include "plugin/residency/cache_accounting.h"

#include "platform/system_memory.h"
#include "plugin/snapshots/share/budget_accounting.h"
#include "plugin/snapshots/share/share_registry.h"

#include <algorithm>
#include <map>

namespace RezovErizo
{
namespace
{
    std::atomic<CacheAccounting*> madeAccounting { nullptr };

    // The registry's fields are plain integers, so atomic access is laid over them at the point of
    // each read.
    template <typename T>
    std::atomic_ref<T> atomic (T& field) noexcept
    {
        return std::atomic_ref<T> (field);
    }

    std::int64_t asSigned (std::uint64_t value) noexcept
    {
        return static_cast<std::int64_t> (value);
    }

    // The registry stores unsigned counts; without the clamp a negative figure would wrap to a
    // huge one.
    std::uint64_t atLeastZero (std::int64_t value) noexcept
    {
        return static_cast<std::uint64_t> (std::max<std::int64_t> (value, 0));
    }

    /** Calls visit with every registry row in use, read without the lock word (rows are
        written by their owners with plain stores; a torn total only misjudges one check). */
    template <typename Visit>
    void forEachActiveRow (share::RegistryHeader* registry, Visit&& visit) noexcept
    {
        if (registry == nullptr)
            return;
        share::BudgetRow* table = share::rowTable (registry);
        const std::uint32_t committed = atomic (registry->committedRows).load (std::memory_order_acquire);
        for (std::uint32_t i = 0; i < committed; ++i)
        {
            share::BudgetRow& row = table[i];
            velko::share::BudgetRowSnapshot snapshot;
            snapshot.stamp = asSigned (atomic (row.id).load (std::memory_order_acquire));
            if (snapshot.stamp == 0)
                continue;
            snapshot.engineBytes = asSigned (atomic (row.firstValue).load (std::memory_order_relaxed));
            snapshot.chargedCacheBytes = asSigned (atomic (row.secondValue).load (std::memory_order_relaxed));
            snapshot.residentBytes = asSigned (atomic (row.bytes).load (std::memory_order_relaxed));
            visit (snapshot);
        }
    }
} // namespace

CacheAccounting& CacheAccounting::instance()
{
    // Never destroyed: instances released during static destruction still find it.
    static CacheAccounting* const made = [] {
        auto* accounting = new CacheAccounting (share::findOrCreateRegistry());
        madeAccounting.store (accounting);
        return accounting;
    }();
    return *made;
}

// Null until instance() has run once. It lets a caller reach the ledger without creating it and
// the registry behind it.
CacheAccounting* CacheAccounting::existingInstance() noexcept
{
    return madeAccounting.load();
}

CacheAccounting::CacheAccounting (share::RegistryHeader* registryToUse) noexcept
    : registry (registryToUse)
{
}

//==============================================================================
std::int32_t CacheAccounting::createRow()
{
    const std::lock_guard<std::mutex> lock (mutex);
    // The registry's row lock is taken inside the ledger mutex, never the other way round.
    if (const auto claim = share::claimRow (registry))
        return appendRow (registry, claim->index, static_cast<std::int64_t> (claim->id));
    // With no registry row to be had, the instance still gets a ledger row. It is unlinked: mirror
    // skips it, and recomputeTotals counts it instead.
    return appendRow (nullptr, 0, 0);
}

std::int32_t CacheAccounting::addEntry (share::RegistryHeader* rowRegistry, std::uint32_t registryRow)
{
    const std::lock_guard<std::mutex> lock (mutex);
    std::int64_t stamp = 0;
    // The stamp is read from the registry row the caller names; without a registry it stays 0.
    if (rowRegistry != nullptr)
        stamp = asSigned (atomic (share::rowTable (rowRegistry)[registryRow].id).load (std::memory_order_acquire));
    return appendRow (rowRegistry, registryRow, stamp);
}

// Needs the ledger mutex held by the caller. Ids only rise and new rows go to the back, which
// keeps rows in id order; recomputeCharges relies on that order to pick a payload's owner.
std::int32_t CacheAccounting::appendRow (share::RegistryHeader* rowRegistry, std::uint32_t index, std::int64_t stamp)
{
    LedgerRow row;
    row.id = ++lastRowId;
    row.registry = rowRegistry;
    row.registryIndex = index;
    row.registryStamp = stamp;
    rows.push_back (row);
    recomputeTotals();
    return row.id;
}

void CacheAccounting::removeEntry (std::int32_t id)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = std::find_if (rows.begin(), rows.end(), [id] (const LedgerRow& r) { return r.id == id; });
    if (found == rows.end())
        return;
    if (found->registry != nullptr)
        share::releaseRow (found->registry, found->registryIndex);
    rows.erase (found);
    // A payload this row was charged for still lives in the caches of the other rows that
    // list it: the next of them takes the charge over now rather than at its next publish.
    recomputeCharges();
    recomputeTotals();
    // Once no registry row and no unlinked row is left, the growth ceiling is cleared so that it
    // does not carry over to the next instance. The test reads unlinkedCount, so it has to follow
    // recomputeTotals.
    if (share::rowsInUse (registry) == 0 && unlinkedCount.load() == 0)
        share::setMemoryPressure (registry, 0);
}

void CacheAccounting::setEngineBytes (std::int32_t id, std::int64_t bytes)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (auto* row = find (id))
    {
        row->engineBytes = bytes;
        mirror (*row);
    }
    recomputeTotals();
}

void CacheAccounting::forgetEngine (std::int32_t id)
{
    if (id != 0)
        setEngineBytes (id, 0);
}

// The figure is clamped here, unlike the engine bytes, which are kept as given because reserveOf
// reads zero or less as an engine of unknown size.
void CacheAccounting::setResidentBytes (std::int32_t id, std::int64_t bytes)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (auto* row = find (id))
    {
        row->residentBytes = std::max<std::int64_t> (bytes, 0);
        mirror (*row);
    }
    recomputeTotals();
}

void CacheAccounting::publishCache (std::int32_t id, std::int64_t cacheTotalBytes, std::vector<Payload> payloads)
{
    // The payloads' bytes are taken out of the cache total and charged separately: a cache of 100
    // bytes with payloads of 30 and 50 keeps 20 unshared. The remainder is held at 0 when the
    // payloads add up to more than the total.
    std::int64_t shareable = 0;
    for (const auto& payload : payloads)
        shareable += payload.bytes;

    const std::lock_guard<std::mutex> lock (mutex);
    if (id != 0)
    {
        if (auto* row = find (id))
        {
            row->unsharedCacheBytes = std::max<std::int64_t> (0, cacheTotalBytes - shareable);
            row->payloads = std::move (payloads);
        }
    }
    // Charges are worked out for every row, not just this one, because a new payload list can move
    // the ownership of a payload to or from another row.
    recomputeCharges();
    recomputeTotals();
}

// Returns a copy, so the caller can read it after the mutex is released and the ledger has moved
// on.
std::optional<CacheAccounting::LedgerRow> CacheAccounting::findEntry (std::int32_t id) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = std::find_if (rows.begin(), rows.end(), [id] (const LedgerRow& r) { return r.id == id; });
    return found != rows.end() ? std::optional<LedgerRow> (*found) : std::nullopt;
}

CacheAccounting::Totals CacheAccounting::getTotals() const noexcept
{
    return { unlinkedCount.load(), unlinkedReserve.load(), unlinkedCharged.load() };
}

//==============================================================================
CacheAccounting::ReserveTotal CacheAccounting::reserveTotalBytes() const noexcept
{
    ReserveTotal total;
    forEachActiveRow (registry, [&total] (const velko::share::BudgetRowSnapshot& row) {
        ++total.count;
        total.reserve += reserveOf (row.engineBytes, row.residentBytes);
    });
    return total;
}

// A setting of 0 or more is the budget itself; a negative one asks for the automatic budget, which
// is a share of physical memory less what the engines reserve.
std::int64_t CacheAccounting::budgetBytes (std::int64_t setting) const noexcept
{
    if (setting >= 0)
        return setting;

    const std::int64_t physical = Platform::physicalMemoryBytes();
    const std::int64_t others = participants();

    auto [count, reserve] = reserveTotalBytes();
    count += unlinkedCount.load();
    reserve += unlinkedReserve.load();
    const bool hasReserve = count != 0;
    if (hasReserve)
        reserve += asSigned (share::sharedBlockBytes (registry));

    if ((physical >> 20) < 1)
        return 0;
    // With no row to measure, a default reserve per participant stands in for the sum. A reserve
    // larger than the share gives 0, not a negative budget.
    const std::int64_t budget = physicalQuarter (physical) - (hasReserve ? reserve : others * kDefaultInstanceReserveBytes);
    return std::max<std::int64_t> (budget, 0);
}

// Tells whether raising row id to proposedResidentBytes would leave the automatic budget without
// room. Nothing proposed, or no row counted at all, is never over budget.
bool CacheAccounting::residentOverBudget (std::int32_t id,
                                          std::int64_t proposedResidentBytes,
                                          const std::function<std::int64_t()>& readBudgetSetting) const
{
    if (proposedResidentBytes <= 0)
        return false;

    auto [count, reserve] = reserveTotalBytes();
    count += unlinkedCount.load();
    reserve += unlinkedReserve.load();
    if (count == 0)
        return false;
    reserve += asSigned (share::sharedBlockBytes (registry));
    if (reserve < 0)
        return false;

    // The mutex is released at the end of this block, before readBudgetSetting runs, so the
    // callback may itself call into the ledger without deadlocking.
    std::int64_t currentResident = 0;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto found = std::find_if (rows.begin(), rows.end(), [id] (const LedgerRow& r) { return r.id == id; });
        if (found != rows.end())
            currentResident = std::max<std::int64_t> (found->residentBytes, 0);
    }

    const std::int64_t setting = readBudgetSetting ? readBudgetSetting() : -1;
    // A fixed setting decides alone: 0 refuses resident engines, and a positive value allows them
    // whatever the reserve is.
    if (setting >= 0)
        return setting == 0;

    const std::int64_t physical = Platform::physicalMemoryBytes();
    // Less than one whole mebibyte reported means the memory size is not usable, so the answer is
    // over budget, matching the 0 that budgetBytes gives.
    if ((physical >> 20) < 1)
        return true;
    // The row's present resident bytes are already inside reserve, so they are swapped for the
    // proposed ones: a reserve of 900 with 200 resident and 300 proposed becomes 1000. A reserve
    // exactly equal to the share leaves a room of 0 and counts as over.
    const std::int64_t adjusted = reserve - currentResident + proposedResidentBytes;
    const std::int64_t room = std::max<std::int64_t> (
        0, physicalQuarter (physical) - (adjusted < 0 ? participants() * kDefaultInstanceReserveBytes : adjusted));
    return room == 0;
}

std::int64_t CacheAccounting::chargedCacheBytesOfProcess() const noexcept
{
    std::int64_t charged = unlinkedCharged.load();
    forEachActiveRow (registry, [&charged] (const velko::share::BudgetRowSnapshot& row) { charged += row.chargedCacheBytes; });
    return charged;
}

std::int64_t CacheAccounting::growthCeiling() const noexcept
{
    return asSigned (share::memoryPressure (registry));
}

void CacheAccounting::raiseGrowthCeiling (std::int64_t cacheTotalBytes) noexcept
{
    // The ceiling is at least 1 because 0 is the value liftGrowthCeiling stores for no ceiling; an
    // empty cache could otherwise not raise one.
    const std::int64_t ceiling = std::max ({ cacheTotalBytes, chargedCacheBytesOfProcess(), std::int64_t { 1 } });
    share::setMemoryPressure (registry, static_cast<std::uint64_t> (ceiling));
}

void CacheAccounting::liftGrowthCeiling() noexcept
{
    share::setMemoryPressure (registry, 0);
}

std::int64_t CacheAccounting::reserveOf (std::int64_t engineBytes, std::int64_t residentBytes) noexcept
{
    const std::int64_t engine = engineBytes > 0 ? engineBytes : kDefaultEngineBytes;
    // The engine is counted once for itself and once more as headroom for building its
    // replacement, with a minimum for small engines. An engine of 300 MB above that minimum, with
    // 100 MB resident, reserves 300 + 100 + 300 = 700 MB.
    return engine + std::max<std::int64_t> (residentBytes, 0) + std::max (engine, kMinimumBuildHeadroomBytes);
}

std::int64_t CacheAccounting::reserveOf (const LedgerRow& row) noexcept
{
    return reserveOf (row.engineBytes, row.residentBytes);
}

//==============================================================================
CacheAccounting::LedgerRow* CacheAccounting::find (std::int32_t id) noexcept
{
    const auto found = std::find_if (rows.begin(), rows.end(), [id] (const LedgerRow& r) { return r.id == id; });
    return found != rows.end() ? &*found : nullptr;
}

void CacheAccounting::mirror (const LedgerRow& row) noexcept
{
    if (row.registry == nullptr)
        return;
    share::storeRowValues (row.registry, row.registryIndex, atLeastZero (row.engineBytes), atLeastZero (row.chargedCacheBytes));
    share::storeRowBytes (row.registry, row.registryIndex, atLeastZero (row.residentBytes));
}

// Charges each shared payload to one row only. If rows 1 and 2 list the same 40-byte payload and
// have 10 and 5 unshared bytes, they are charged 50 and 5; once row 1 is removed, row 2 is charged
// 45.
void CacheAccounting::recomputeCharges() noexcept
{
    // Rows are kept in the order of their ids, so the first row listing a payload owns it.
    std::map<const void*, std::int32_t> owners;
    for (const auto& row : rows)
        for (const auto& payload : row.payloads)
            if (payload.pointer != nullptr)
                owners.emplace (payload.pointer, row.id);

    for (auto& row : rows)
    {
        std::int64_t charged = row.unsharedCacheBytes;
        std::vector<const void*> counted;
        for (const auto& payload : row.payloads)
        {
            if (payload.pointer == nullptr || payload.bytes <= 0 || owners[payload.pointer] != row.id)
                continue;
            // A payload the row lists twice is charged once.
            if (std::find (counted.begin(), counted.end(), payload.pointer) != counted.end())
                continue;
            counted.push_back (payload.pointer);
            charged += payload.bytes;
        }
        row.chargedCacheBytes = charged;
        mirror (row);
    }
}

void CacheAccounting::recomputeTotals() noexcept
{
    Totals totals;
    for (const auto& row : rows)
    {
        // Linked rows are left out because forEachActiveRow already finds them in the registry;
        // adding them here would count them twice.
        if (row.registry != nullptr)
            continue;
        ++totals.unlinkedCount;
        totals.unlinkedReserve += reserveOf (row);
        totals.unlinkedCharged += row.chargedCacheBytes;
    }
    // Published as atomics so that the budget queries can read them without taking the mutex.
    unlinkedCount.store (totals.unlinkedCount);
    unlinkedReserve.store (totals.unlinkedReserve);
    unlinkedCharged.store (totals.unlinkedCharged);
}

std::int64_t CacheAccounting::physicalQuarter (std::int64_t physicalBytes) const noexcept
{
    // Physical memory is rounded down to whole mebibytes before the share is taken.
    const std::int64_t mebibytes = physicalBytes >> 20;
    return static_cast<std::int64_t> (static_cast<double> (mebibytes * 1048576) * kAutomaticBudgetShare);
}

std::int64_t CacheAccounting::participants() const noexcept
{
    // Never below 1, so the default reserve in budgetBytes covers at least one instance even
    // before a row exists.
    return std::max<std::int64_t> (1, asSigned (share::rowsInUse (registry)) + unlinkedCount.load());
}
} // namespace RezovErizo
