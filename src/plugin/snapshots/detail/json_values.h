#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::detail
{
/** Conversions of parsed JSON values that never overflow: store files come
    from other processes and other versions, and may hold anything. */

/** An integer or a real (not a boolean, text or object). */
bool isJsonNumber (const juce::var& value) noexcept;

/** A boolean, or a number that is not zero. */
bool isBoolOrNumber (const juce::var& value) noexcept;
bool truthOf (const juce::var& value) noexcept;

/** Integers and reals saturate at the ends of the range; a real is truncated.
    Other values take juce::var's ordinary conversion. */
std::int32_t toInt32 (const juce::var& value);
std::int64_t toInt64 (const juce::var& value);

/** The leading decimal digits of the value's text, saturating; 0 when it has none. */
std::uint64_t leadingDecimal (const juce::var& value);
} // namespace RezovErizo::detail
