#pragma once

#include "plugin/snapshots/share/share_layout.h"

#include <cstdint>
#include <optional>

namespace RezovErizo::share
{
/** A claimed budget row: its index in the row table and its id (unique in the registry). */
struct RowClaim
{
    std::uint32_t index = 0;
    std::uint64_t id = 0;
};

/** Claims the first free row, committing 1024 more rows when all committed ones are in use;
    its values start at 0. Empty when the table is full and cannot grow (the instance then
    has no row). Takes the lock word. Any thread. */
std::optional<RowClaim> claimRow (RegistryHeader* registry) noexcept;

/** Frees a claimed row: its values and id become 0 and the rows in use drop by one.
    Releasing a row that is already free, or an index outside the committed rows, does
    nothing. Does not take the lock word. */
void releaseRow (RegistryHeader* registry, std::uint32_t index) noexcept;

/** The holder's resident bytes and its two values; only the row's holder writes them. */
void storeRowBytes (RegistryHeader* registry, std::uint32_t index, std::uint64_t bytes) noexcept;
void storeRowValues (RegistryHeader* registry, std::uint32_t index, std::uint64_t first, std::uint64_t second) noexcept;

/** The accounting reads, without the lock word: the resident bytes summed over the rows
    in use, and the sizes summed over the blocks in use (filling, or ready and held). */
std::uint64_t residentRowBytes (RegistryHeader* registry) noexcept;
std::uint64_t sharedBlockBytes (RegistryHeader* registry) noexcept;

/** Rows whose id is not 0, as the header counts them. */
std::uint64_t rowsInUse (RegistryHeader* registry) noexcept;

/** The memory-pressure mark: a byte count that the calibration caches set above zero (at
    least 1) while they ran out of their budget, and back to 0 when the pressure is gone.
    Stored with release ordering and read with acquire ordering. */
void setMemoryPressure (RegistryHeader* registry, std::uint64_t bytes) noexcept;
std::uint64_t memoryPressure (RegistryHeader* registry) noexcept;
} // namespace RezovErizo::share
