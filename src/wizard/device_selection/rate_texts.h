#pragma once

// formatKilohertz lives with the other device sentences.
#include "wizard/device_selection/device_texts.h"

namespace RezovErizo::Wizard
{
/** hz rounded to whole hertz, in kilohertz with at most 3 decimals and no trailing zeros: 44100 gives
    "44.1 kHz", 48000 "48 kHz", 0 "0 kHz". Any thread. */
juce::String formatRoundedKilohertz (double hz);
} // namespace RezovErizo::Wizard
