#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace RezovErizo::detail
{
/** A parsed JSON value that is an object (JUCE also calls arrays objects). */
inline bool isJsonObject (const juce::var& value)
{
    return value.isObject() && ! value.isArray() && value.getDynamicObject() != nullptr;
}

/** A JSON property read as text: strings as they are, numbers and booleans in
    their text form, anything else (missing, objects, arrays) as empty. */
inline juce::String jsonText (const juce::var& value)
{
    if (value.isString() || value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
        return value.toString();
    return {};
}
} // namespace RezovErizo::detail
