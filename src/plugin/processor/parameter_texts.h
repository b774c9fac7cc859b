#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The texts of the host parameters. The host may call them on any thread; they touch no
    state. */

/** "-80.0 dB" below 2e-5, otherwise the level in dB with one decimal place and " dB". */
juce::String volumeToText (float value, int maximumLength);

/** Drops trailing blanks, "d" and "B", reads the rest as a number of dB the way
    juce::String::getDoubleValue does (no number is 0 dB) and returns the linear gain. */
float textToVolume (const juce::String& text);

/** "None" for 0 and below, otherwise the slot number in decimal. */
juce::String snapshotToText (int value, int maximumLength);
} // namespace RezovErizo
