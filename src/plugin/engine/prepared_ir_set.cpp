/*
 * Keeps entries in a sorted vector, so add and find use the same binary search with keyBefore.
 */
#include "plugin/engine/prepared_ir_set.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo
{
namespace
{
    bool keyBefore (const PreparedIrSet::Entry& entry, const PreparedIrKey& key) noexcept
    {
        return entry.first < key;
    }
} // namespace

PreparedIrSet::PreparedIrSet (double rate, int block) noexcept
    : sampleRate (rate), blockSize (block)
{
}

bool PreparedIrSet::fits (double hostRate, int hostBlockSize) const noexcept
{
    // The rate may differ by up to the tolerance, inclusive, but the block size must match
    // exactly: 48000.1 fits a set made at 48000.
    return std::abs (hostRate - sampleRate) <= kRateTolerance && hostBlockSize == blockSize;
}

bool PreparedIrSet::add (const PreparedIrKey& key, PreparedIr entry)
{
    const auto position = std::lower_bound (entries.begin(), entries.end(), key, keyBefore);
    if (position != entries.end() && position->first == key)
        return false;
    entries.insert (position, Entry { key, std::move (entry) });
    return true;
}

const PreparedIr* PreparedIrSet::find (const PreparedIrKey& key) const noexcept
{
    const auto position = std::lower_bound (entries.begin(), entries.end(), key, keyBefore);
    // The search yields the first entry not below key, possibly a larger one, hence the equality
    // test.
    if (position == entries.end() || position->first != key)
        return nullptr;
    // Points into the vector, so a later add may invalidate it.
    return &position->second;
}
} // namespace RezovErizo
