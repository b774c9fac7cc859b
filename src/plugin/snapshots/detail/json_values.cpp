/*
 * Converts parsed JSON values to numbers and truth values by looking at the stored type first, so
 * that out-of-range reals and integers are clamped instead of being cast blindly.
 */
#include "plugin/snapshots/detail/json_values.h"

#include <cmath>
#include <limits>

namespace RezovErizo::detail
{
namespace
{
template <typename Int>
Int clampReal (double value) noexcept
{
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan (value))
        return 0;
    if (value <= (double) std::numeric_limits<Int>::min())
        return std::numeric_limits<Int>::min();
    // For 64 bits the maximum rounds up to 2^63 as a double, so the test must include equality;
    // casting 2^63 itself would overflow.
    if (value >= (double) std::numeric_limits<Int>::max())
        return std::numeric_limits<Int>::max();
    return (Int) value;
}
} // namespace

bool isJsonNumber (const juce::var& value) noexcept
{
    return value.isInt() || value.isInt64() || value.isDouble();
}

bool isBoolOrNumber (const juce::var& value) noexcept
{
    return value.isBool() || isJsonNumber (value);
}

bool truthOf (const juce::var& value) noexcept
{
    if (value.isDouble())
        return (double) value != 0.0;
    if (value.isInt64())
        return (juce::int64) value != 0;
    return (bool) value;
}

std::int32_t toInt32 (const juce::var& value)
{
    if (value.isDouble())
        return clampReal<std::int32_t> ((double) value);
    // Clamped before narrowing: 5000000000 gives 2147483647 rather than its low 32 bits.
    if (value.isInt64())
        return (std::int32_t) juce::jlimit<juce::int64> (std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max(),
                                                         (juce::int64) value);
    return (int) value;
}

std::int64_t toInt64 (const juce::var& value)
{
    if (value.isDouble())
        return clampReal<std::int64_t> ((double) value);
    return (juce::int64) value;
}

std::uint64_t leadingDecimal (const juce::var& value)
{
    const auto text = value.toString();
    std::uint64_t result = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c < '0' || c > '9')
            break;
        const auto digit = (std::uint64_t) (c - '0');
        // Tests before multiplying, so nothing wraps. At 1844674407370955161 a next digit 5 still
        // fits and gives the maximum exactly, while 6 lowers the limit to 1844674407370955160 and
        // saturates.
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::numeric_limits<std::uint64_t>::max();
        result = result * 10 + digit;
    }
    return result;
}
} // namespace RezovErizo::detail
