#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace RezovErizo::KnobBuildStamp
{
/** A build stamp travels as a 32-byte field: 1-31 printable ASCII characters, then zero
    bytes to the end (byte 31 is always zero). Tilmet and Orskel of one build carry the
    same stamp; nothing else tells builds apart. */
inline constexpr size_t fieldBytes = 32;
inline constexpr size_t maxCharacters = fieldBytes - 1;

/** True when byte 0 is printable ASCII (0x20-0x7E), every byte up to the first zero byte
    is printable, the text is at most 31 characters and every byte after it is zero. */
bool isValidBuildStamp (const uint8_t* field) noexcept;

/** Copies at most the first 31 characters of text into field and fills the rest of its
    32 bytes with zero bytes. */
void copyBuildStamp (std::string_view text, uint8_t* field) noexcept;

/** This build's stamp text: the knob programs' version, a blank, and the UTC date and time
    the build was configured ("1.0.0 2026-12-28 22:50:01"). */
std::string_view thisBuild() noexcept;

/** The stamp text of a field, or "?" when the field is not a valid stamp. */
std::string_view textOf (const uint8_t* field) noexcept;
} // namespace RezovErizo::KnobBuildStamp
