/*
 * Replaces the stored tags and tells the caller whether that made a difference, comparing them
 * without regard to order.
 */
#include "knob/link/known_id_list.h"

#include <cstring>

namespace RezovErizo
{
namespace
{
bool contains (const uint8_t (*tags)[3], size_t count, const uint8_t* tag) noexcept
{
    for (size_t i = 0; i < count; ++i)
        if (std::memcmp (tags[i], tag, 3) == 0)
            return true;
    return false;
}
} // namespace

bool replaceKnownIdList (WifiAllowlist& stored, const uint8_t (*tags)[3], size_t count) noexcept
{
    // Checked before anything is written, so a rejected call leaves the old list whole.
    if (count > WifiAllowlist::maxTags || (count != 0 && tags == nullptr))
        return false;
    if (count == stored.count)
    {
        // Both directions are needed because of duplicates: with A, B stored and A, A given, the
        // first loop finds nothing new and the second misses B.
        bool same = true;
        for (size_t i = 0; i < count && same; ++i)
            same = contains (stored.tags, stored.count, tags[i]);
        for (size_t i = 0; i < stored.count && same; ++i)
            same = contains (tags, count, stored.tags[i]);
        if (same)
            return false;
    }
    std::memset (stored.tags, 0, sizeof (stored.tags));
    for (size_t i = 0; i < count; ++i)
        std::memcpy (stored.tags[i], tags[i], 3);
    stored.count = count;
    return true;
}
} // namespace RezovErizo
