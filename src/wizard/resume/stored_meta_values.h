#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** Reading single values out of a stored measurement's metadata (a juce::var tree from the
    strict JSON reader). Numbers from outside are checked before they become integers: a
    double that is NaN or out of range must never reach an int conversion. Plain functions,
    safe from any thread. */

/** A property that is a JSON number with no fractional part in 0 ... 2147483647 goes into
    out; false, out untouched, for anything else ("48000" in quotes included). */
bool readWholeNumberProperty (const juce::var& object, const char* name, int& out);

/** An integer, 64-bit integer or floating-point value of finite magnitude. */
bool isFiniteNumber (const juce::var& value);

/** A JSON number with no fractional part in the 32-bit range (either sign) goes into out;
    false, out untouched, for anything else. */
bool readWholeInteger (const juce::var& value, int& out);

/** The integers of an array of exactly expectedCount numbers (count at least 1), each a
    whole number of 0 or more, strictly increasing, the last at most 999; else empty. */
juce::Array<int> varArrayToIntArray (const juce::var& value, int expectedCount);

/** Trimmed, CR and LF as spaces, runs of spaces as one, at most 255 characters, trimmed
    again: a stored name shown on one line. */
juce::String normalizeSingleLineText (const juce::String& text);

/** The property's text when it is a text value, else empty. */
juce::String stringPropertyOrEmpty (const juce::var& object, const char* name);
} // namespace RezovErizo::Wizard
