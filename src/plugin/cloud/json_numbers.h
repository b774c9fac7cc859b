#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** Numbers out of the service's JSON answers and the shared records, read without
    the undefined behaviour of converting an out-of-range double. Any thread. */

/** An integer, int64, boolean or (truncated, held within the int64 range) finite
    double; a text that is wholly a decimal number counts as that number; 0 for
    anything else. */
juce::int64 integerFromJson (const juce::var& value);

/** integerFromJson held within the int range. */
int intFromJson (const juce::var& value);

/** A finite number (true counts as 1); a text that is wholly a number counts as that
    number; 0 for anything else. */
double numberFromJson (const juce::var& value);

/** The named property of an object as an int or int64 when it is one, truncated when
    it is a double; 0 for anything else (no object, an empty name, a text, a boolean). */
juce::int64 readIntegerProperty (const juce::var& object, const juce::String& name);
} // namespace RezovErizo
