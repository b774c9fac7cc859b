#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdint>

namespace RezovErizo::Wizard
{
/** A number in the capture logs' plain form: whole values without decimals ("48000"),
    others as JUCE prints a double ("47999.6"). */
inline juce::String plainNumber (double value)
{
    if (std::isfinite (value) && value == std::floor (value) && std::abs (value) < 9.0e15)
        return juce::String ((std::int64_t) value);
    return juce::String (value);
}
} // namespace RezovErizo::Wizard
