/*
 * Checks, fills and reads a fixed-size field that holds a build stamp as printable ASCII followed
 * by zero bytes up to its end. Reading goes through the check first, which guarantees the
 * terminating zero that strlen needs.
 */
#include "common/knob/knob_build_stamp.h"

#include "knob_build_stamp_text.h" // written by the build

#include <cstring>

#ifndef REZOVERIZO_KNOB_BUILD_STAMP
#error "REZOVERIZO_KNOB_BUILD_STAMP is defined by the build"
#endif

namespace RezovErizo::KnobBuildStamp
{
namespace
{
constexpr bool isPrintable (uint8_t c) noexcept { return c >= 0x20 && c <= 0x7E; }
} // namespace

bool isValidBuildStamp (const uint8_t* field) noexcept
{
    if (field == nullptr || ! isPrintable (field[0]))
        return false;
    // Starts at 1 because the first byte was found printable above, which rules out an empty
    // stamp.
    size_t i = 1;
    while (i < fieldBytes && field[i] != 0)
    {
        if (! isPrintable (field[i]))
            return false;
        ++i;
    }
    if (i == fieldBytes) // 32 characters leave no room for the terminating zero byte
        return false;
    for (; i < fieldBytes; ++i)
        if (field[i] != 0)
            return false;
    return true;
}

void copyBuildStamp (std::string_view text, uint8_t* field) noexcept
{
    const size_t n = text.size() < maxCharacters ? text.size() : maxCharacters;
    // Clearing the whole field first supplies the zero padding that isValidBuildStamp demands;
    // longer text is cut to maxCharacters.
    std::memset (field, 0, fieldBytes);
    std::memcpy (field, text.data(), n);
}

std::string_view thisBuild() noexcept
{
    return REZOVERIZO_KNOB_BUILD_STAMP;
}

std::string_view textOf (const uint8_t* field) noexcept
{
    if (! isValidBuildStamp (field))
        return "?";
    // The view points into field, so it is valid only as long as those bytes are.
    return std::string_view (reinterpret_cast<const char*> (field), std::strlen (reinterpret_cast<const char*> (field)));
}
} // namespace RezovErizo::KnobBuildStamp
