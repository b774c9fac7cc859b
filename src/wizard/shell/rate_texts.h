#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** A rate as the page's labels show it: kilohertz with up to three decimals, trailing
    zeros and point dropped ("44.1 kHz", "48 kHz"). Any thread. */
juce::String formatKilohertz (double hz);
} // namespace RezovErizo::Wizard
