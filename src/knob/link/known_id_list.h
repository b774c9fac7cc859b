#pragma once

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** The knob tags Tilmet knows: up to 10 tags of three bytes and their count. */
struct WifiAllowlist
{
    static constexpr size_t maxTags = 10;
    uint8_t tags[maxTags][3] {};
    size_t count = 0;
};

/** Stores the new tags in the list and returns true when that changes the set of known
    tags. More than 10 tags, or no tags while count is not 0: false, list unchanged. The
    same set in another order, or both empty: false. */
bool replaceKnownIdList (WifiAllowlist& stored, const uint8_t (*tags)[3], size_t count) noexcept;
} // namespace RezovErizo
