#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace RezovErizo::detail
{
/** Bytes taken as UTF-8, up to the first zero byte. JUCE's decoder may read the
    continuation bytes of a last, incomplete sequence past the end it is given,
    so the bytes go through a zero-terminated copy first. */
inline juce::String utf8Text (const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size == 0 || data[0] == 0)
        return {};

    const std::string copy (reinterpret_cast<const char*> (data), size);
    return juce::String (juce::CharPointer_UTF8 (copy.c_str()), juce::CharPointer_UTF8 (copy.c_str() + copy.size()));
}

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
