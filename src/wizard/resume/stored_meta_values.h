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

/** The property's text when it is a text value, else empty. */
juce::String stringPropertyOrEmpty (const juce::var& object, const char* name);
} // namespace RezovErizo::Wizard
