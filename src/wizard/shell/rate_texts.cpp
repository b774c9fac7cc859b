/*
 * Formats hertz as kilohertz with up to three decimals, such as 44100 as "44.1 kHz".
 */
#include "wizard/shell/rate_texts.h"

namespace RezovErizo::Wizard
{
juce::String formatKilohertz (double hz)
{
    auto text = juce::String (hz / 1000.0, 3);
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    // A tiny negative value such as -0.1 trims to "-0".
    if (text == "-0")
        text = "0";
    return text + " kHz";
}
} // namespace RezovErizo::Wizard
