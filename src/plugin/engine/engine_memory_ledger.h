#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace RezovErizo
{
namespace share
{
    struct RegistryHeader;
}

/** The process-wide ledger of the memory that processor instances hold: one entry per
    instance (its engine id), with the bytes of its live engine, of its resident engines and
    of its charged cache, optionally mirrored into a budget row of the share registry so
    that other builds loaded into the process see it. The totals over the entries without
    such a row are what this build adds to the rows every build can see.

    Threads: every member may be called from any thread except the audio thread; the mutex
    (the first member) guards the entries and the totals. Created on first use and never
    destroyed. */
class EngineMemoryLedger
{
public:
    /** Engine bytes assumed for an entry whose engine has not reported any. */
    static constexpr std::int64_t kDefaultEngineBytes = 772800512;
    /** Room kept for building a replacement engine next to the live one. */
    static constexpr std::int64_t kMinimumBuildHeadroomBytes = 1118830592;

    struct Entry
    {
        std::int32_t engineId = 0;
        std::int64_t engineBytes = 0;       // the live engine; 0 when forgotten
        std::int64_t residentBytes = 0;     // resident engines
        std::int64_t chargedCacheBytes = 0; // the calibration cache's charged bytes
        share::RegistryHeader* registry = nullptr; // the share registry holding the mirrored row; null when none
        std::uint32_t registryRow = 0;      // that row's index
    };

    /** Over the entries that have no registry row. */
    struct Totals
    {
        std::int32_t unlinkedCount = 0;
        std::int64_t unlinkedReserve = 0; // engine + resident + build headroom of each
        std::int64_t unlinkedCharged = 0;
    };

    /** The ledger of the process, made on first use. */
    static EngineMemoryLedger& instance();

    /** The ledger when it has been made, else null (for callers that only clear entries). */
    static EngineMemoryLedger* existingInstance() noexcept;

    /** Adds an entry (linked to a registry row when registry is not null) and returns its
        engine id, never 0. */
    std::int32_t addEntry (share::RegistryHeader* registry = nullptr, std::uint32_t registryRow = 0);

    /** Removes the entry (its row, if any, stays with whoever claimed it) and recomputes
        the totals. */
    void removeEntry (std::int32_t engineId);

    /** Records the live engine's bytes of an entry (mirrored into its row) and recomputes
        the totals; an unknown id only recomputes them. */
    void setEngineBytes (std::int32_t engineId, std::int64_t bytes);

    /** Sets the engine bytes of the first entry with this id to 0 (and of its row) and
        recomputes the totals; no effect for id 0. */
    void forgetEngine (std::int32_t engineId);

    std::optional<Entry> findEntry (std::int32_t engineId) const;
    Totals getTotals() const;

    /** The reserve of one entry: its engine (the default estimate when it reported none),
        its resident engines and the headroom to build a replacement. */
    static std::int64_t reserveOf (const Entry& entry) noexcept;

    mutable std::mutex mutex; // guards everything below

private:
    EngineMemoryLedger() = default;

    Entry* find (std::int32_t engineId) noexcept;
    void writeEngineBytes (Entry& entry, std::int64_t bytes) noexcept;
    void recomputeTotals() noexcept;

    std::vector<Entry> entries;
    std::int32_t lastEngineId = 0;
    Totals totals;
};
} // namespace RezovErizo
