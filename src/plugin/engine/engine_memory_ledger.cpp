/*
 * Keeps one entry per registered engine and, under a single mutex, rebuilds the totals from
 * scratch after each change to the entries made here. Entries with a registry also publish their
 * byte counts to their row there; those without one make up the totals. An id from addEntry is the
 * handle for later updates, and an id that matches no entry changes nothing.
 */
#include "plugin/engine/engine_memory_ledger.h"

#include "plugin/snapshots/share/budget_accounting.h"

#include <algorithm>
#include <atomic>

namespace RezovErizo
{
namespace
{
std::atomic<EngineMemoryLedger*> madeLedger { nullptr };
}

EngineMemoryLedger& EngineMemoryLedger::instance()
{
    // Never destroyed: instances released during static destruction still find it.
    static EngineMemoryLedger* const ledger = [] {
        auto* made = new EngineMemoryLedger();
        madeLedger.store (made);
        return made;
    }();
    return *ledger;
}

// Null until instance() has first run, so a caller can look for the ledger without creating it.
EngineMemoryLedger* EngineMemoryLedger::existingInstance() noexcept
{
    return madeLedger.load();
}

std::int32_t EngineMemoryLedger::addEntry (share::RegistryHeader* registry, std::uint32_t registryRow)
{
    const std::lock_guard<std::mutex> lock (mutex);
    Entry entry;
    entry.engineId = ++lastEngineId;
    entry.registry = registry;
    entry.registryRow = registryRow;
    entries.push_back (entry);
    recomputeTotals();
    return entry.engineId;
}

void EngineMemoryLedger::removeEntry (std::int32_t engineId)
{
    const std::lock_guard<std::mutex> lock (mutex);
    entries.erase (std::remove_if (entries.begin(), entries.end(), [engineId] (const Entry& e) { return e.engineId == engineId; }),
                   entries.end());
    recomputeTotals();
}

void EngineMemoryLedger::setEngineBytes (std::int32_t engineId, std::int64_t bytes)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (auto* entry = find (engineId))
        writeEngineBytes (*entry, bytes);
    recomputeTotals();
}

// Zeroes the engine bytes but keeps the entry, unlike removeEntry, so its reserve falls back to
// the default engine size.
void EngineMemoryLedger::forgetEngine (std::int32_t engineId)
{
    if (engineId == 0)
        return;
    const std::lock_guard<std::mutex> lock (mutex);
    if (auto* entry = find (engineId))
        writeEngineBytes (*entry, 0);
    recomputeTotals();
}

// Returns a copy, since a pointer into the vector could dangle once the lock is released.
std::optional<EngineMemoryLedger::Entry> EngineMemoryLedger::findEntry (std::int32_t engineId) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = std::find_if (entries.begin(), entries.end(), [engineId] (const Entry& e) { return e.engineId == engineId; });
    return found != entries.end() ? std::optional<Entry> (*found) : std::nullopt;
}

EngineMemoryLedger::Totals EngineMemoryLedger::getTotals() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return totals;
}

// Counts the engine twice, the second time as headroom for a build and never below the minimum.
// With 50 resident and 300 engine bytes, and a minimum under 300, that is 50 + 300 + 300 = 650.
std::int64_t EngineMemoryLedger::reserveOf (const Entry& entry) noexcept
{
    const std::int64_t engine = entry.engineBytes > 0 ? entry.engineBytes : kDefaultEngineBytes;
    return entry.residentBytes + engine + std::max (engine, kMinimumBuildHeadroomBytes);
}

// Call with the mutex held; the pointer is good only until entries grows or shrinks.
EngineMemoryLedger::Entry* EngineMemoryLedger::find (std::int32_t engineId) noexcept
{
    const auto found = std::find_if (entries.begin(), entries.end(), [engineId] (const Entry& e) { return e.engineId == engineId; });
    return found != entries.end() ? &*found : nullptr;
}

void EngineMemoryLedger::writeEngineBytes (Entry& entry, std::int64_t bytes) noexcept
{
    // The entry keeps the value as given, while the row gets at least 0: a negative count cast to
    // unsigned would read as a huge one.
    entry.engineBytes = bytes;
    // The row's first value carries the engine bytes, its second the charged cache bytes.
    if (entry.registry != nullptr)
        share::storeRowValues (entry.registry, entry.registryRow, static_cast<std::uint64_t> (std::max<std::int64_t> (bytes, 0)),
                               static_cast<std::uint64_t> (std::max<std::int64_t> (entry.chargedCacheBytes, 0)));
}

// Call with the mutex held.
void EngineMemoryLedger::recomputeTotals() noexcept
{
    totals = {};
    for (const auto& entry : entries)
    {
        if (entry.registry != nullptr)
            continue;
        ++totals.unlinkedCount;
        totals.unlinkedReserve += reserveOf (entry);
        totals.unlinkedCharged += entry.chargedCacheBytes;
    }
}
} // namespace RezovErizo
