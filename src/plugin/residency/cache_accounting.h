#pragma once

#include "plugin/residency/budget_row_snapshot.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace RezovErizo
{
namespace share
{
    struct RegistryHeader;
}

/** The process-local ledger of the memory that the processor instances of this build keep
    beyond their live engine: one row per instance with its live engine, its resident
    engines and its calibration cache. Every row that could get one is mirrored into a
    budget row of the process-wide share registry, so that the instances of every build in
    the process compute the same totals; the totals over the rows without a registry row
    are what this build adds to them. From the ledger and the registry it derives the
    automatic byte budget of a calibration cache, the over-budget test of the resident
    engines and the growth ceiling that keeps every cache from growing once memory ran out.

    Threads: any thread except the audio thread. The mutex guards the rows for writers; it
    is never taken while a calibration cache's mutex is held. budgetBytes, growthCeiling,
    chargedCacheBytesOfProcess and reserveTotalBytes read only atomics and the registry
    rows, so a cache may call them under its own mutex. The process's ledger is created on
    first use and never destroyed; tests make ledgers of their own over a private registry. */
class CacheAccounting
{
public:
    /** Engine bytes assumed for a row whose engine has not reported any. */
    static constexpr std::int64_t kDefaultEngineBytes = 772800512;
    /** Room kept for building a replacement engine next to the live one. */
    static constexpr std::int64_t kMinimumBuildHeadroomBytes = 1118830592;
    /** The reserve of an instance when no row is known. */
    static constexpr std::int64_t kDefaultInstanceReserveBytes = kDefaultEngineBytes + kMinimumBuildHeadroomBytes;
    /** The share of physical memory that the automatic budget hands out. */
    static constexpr double kAutomaticBudgetShare = 0.25;

    /** A cache entry's payload that other instances may share: charged to one row only. */
    struct Payload
    {
        const void* pointer = nullptr;
        std::int64_t bytes = 0;
    };

    struct LedgerRow
    {
        std::int32_t id = 0;                  // the instance's ledger id, the cache's ledgerId
        std::int64_t engineBytes = 0;         // the live engine; 0 when not recorded or forgotten
        std::int64_t residentBytes = 0;       // the resident engines, at least 0
        std::int64_t unsharedCacheBytes = 0;  // the cache less its shareable payloads, at least 0
        std::vector<Payload> payloads;        // the cache's shareable payloads
        std::int64_t chargedCacheBytes = 0;   // unshared bytes plus the payloads charged to this row
        share::RegistryHeader* registry = nullptr; // the registry holding the mirrored row; null when none
        std::uint32_t registryIndex = 0;      // that row's index
        std::int64_t registryStamp = 0;       // that row's stamp when it was claimed
    };

    /** Over the rows that have no registry row. */
    struct Totals
    {
        std::int32_t unlinkedCount = 0;
        std::int64_t unlinkedReserve = 0;
        std::int64_t unlinkedCharged = 0;
    };

    /** Rows counted and their summed reserve. */
    struct ReserveTotal
    {
        std::int64_t count = 0;
        std::int64_t reserve = 0;
    };

    /** The ledger of this build in the process, over the process's share registry; made on
        first use. */
    static CacheAccounting& instance();

    /** The ledger when it has been made, else null (for callers that only clear rows). */
    static CacheAccounting* existingInstance() noexcept;

    /** A ledger over the given registry (null: none, every row is then unlinked). */
    explicit CacheAccounting (share::RegistryHeader* registry) noexcept;

    CacheAccounting (const CacheAccounting&) = delete;
    CacheAccounting& operator= (const CacheAccounting&) = delete;

    share::RegistryHeader* getRegistry() const noexcept { return registry; }

    //==============================================================================
    /** A new instance's row: takes the next id, claims a budget row of the registry (the row
        stays unlinked when none can be had) and recomputes the totals. Never returns 0. */
    std::int32_t createRow();

    /** Adds a row mirrored into the given, already claimed registry row (unlinked when
        registry is null) and returns its id, never 0. */
    std::int32_t addEntry (share::RegistryHeader* registry = nullptr, std::uint32_t registryRow = 0);

    /** Removes the row: frees its registry row, recomputes the charges and the totals, and
        lifts the growth ceiling when no row is left in the registry or the ledger. */
    void removeEntry (std::int32_t id);

    /** Records the live engine's bytes of a row (mirrored as at least 0) and recomputes the
        totals; an unknown id only recomputes them. */
    void setEngineBytes (std::int32_t id, std::int64_t bytes);

    /** Sets the engine bytes of the row to 0; no effect for id 0. */
    void forgetEngine (std::int32_t id);

    /** Records the resident engines' bytes of a row (stored and mirrored as at least 0). */
    void setResidentBytes (std::int32_t id, std::int64_t bytes);

    /** A cache's new content for its row (skipped for id 0): its total bytes and its
        shareable payloads. Then every shared payload is charged to the row with the smallest
        id that lists it, and each row's charged bytes are mirrored and the totals recomputed. */
    void publishCache (std::int32_t id, std::int64_t cacheTotalBytes, std::vector<Payload> payloads);

    std::optional<LedgerRow> findEntry (std::int32_t id) const;
    Totals getTotals() const noexcept;

    //==============================================================================
    /** Rows in use in the registry (every build's) and the sum of their reserves. */
    ReserveTotal reserveTotalBytes() const noexcept;

    /** The byte budget of a cache: a setting of 0 or more as it is; a negative setting
        gives the automatic budget, a quarter of physical memory less every instance's
        reserve and the shared blocks in use, never below 0. */
    std::int64_t budgetBytes (std::int64_t setting) const noexcept;

    /** The resident over-budget test of one instance: true when a resident total of
        proposedResidentBytes does not fit. readBudgetSetting reads the cache's budget
        setting (under the cache's mutex); it is called after this ledger's mutex has been
        given back. */
    bool residentOverBudget (std::int32_t id,
                             std::int64_t proposedResidentBytes,
                             const std::function<std::int64_t()>& readBudgetSetting) const;

    /** The charged cache bytes of every instance in the process. */
    std::int64_t chargedCacheBytesOfProcess() const noexcept;

    /** The process-wide growth ceiling; 0 when none is set. */
    std::int64_t growthCeiling() const noexcept;

    /** Sets the ceiling to the largest of the cache's total bytes, the charged cache bytes of
        the process and 1. The removal of the last row lifts it again, and so does the user
        switching keeping snapshots in memory on (liftGrowthCeiling). */
    void raiseGrowthCeiling (std::int64_t cacheTotalBytes) noexcept;
    /** Clears the process-wide ceiling: an earlier shortage no longer holds caches back. */
    void liftGrowthCeiling() noexcept;

    /** The reserve of one instance: its live engine (the default estimate when it reported
        none), its resident engines and room to build a replacement engine. */
    static std::int64_t reserveOf (std::int64_t engineBytes, std::int64_t residentBytes) noexcept;
    static std::int64_t reserveOf (const LedgerRow& row) noexcept;

    mutable std::mutex mutex; // guards the rows and lastRowId

private:
    LedgerRow* find (std::int32_t id) noexcept;
    std::int32_t appendRow (share::RegistryHeader* rowRegistry, std::uint32_t index, std::int64_t stamp);
    void mirror (const LedgerRow& row) noexcept;
    void recomputeCharges() noexcept;
    void recomputeTotals() noexcept;
    std::int64_t physicalQuarter (std::int64_t physicalBytes) const noexcept;
    std::int64_t participants() const noexcept;

    share::RegistryHeader* const registry;
    std::vector<LedgerRow> rows;
    std::int32_t lastRowId = 0;
    // Written under the mutex, read without it.
    std::atomic<std::int32_t> unlinkedCount { 0 };
    std::atomic<std::int64_t> unlinkedReserve { 0 };
    std::atomic<std::int64_t> unlinkedCharged { 0 };
};
} // namespace RezovErizo
