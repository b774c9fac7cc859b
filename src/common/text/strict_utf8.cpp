#include "common/text/strict_utf8.h"

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>

#include <cstring>
#include <limits>

namespace RezovErizo
{
namespace
{
struct DiscardBytes
{
    void Put (char) noexcept {}
};

/** Offset of the first byte that is not strict UTF-8, or size when there is none.
    RapidJSON's validator follows Hoehrmann's decoder table, which refuses
    overlong forms, surrogates and code points past U+10FFFF. */
std::size_t firstFault (const char* bytes, std::size_t size) noexcept
{
    rapidjson::MemoryStream in (bytes, size);
    DiscardBytes out;
    std::size_t at = 0;
    while (at < size)
    {
        if (bytes[at] == 0)
            return at;
        // The stream gives zero bytes past its end, which fail as continuation bytes.
        if (! rapidjson::UTF8<>::Validate (in, out) || in.Tell() > size)
            return at;
        at = in.Tell();
    }
    return size;
}
} // namespace

bool isStrictUtf8 (const void* data, std::size_t size) noexcept
{
    if (size == 0)
        return true;
    return data != nullptr && firstFault (static_cast<const char*> (data), size) == size;
}

bool holdsStrictUtf8 (const juce::String& text) noexcept
{
    // The stored bytes up to their terminating zero (getNumBytesAsUTF8 decodes, and so
    // reads past a malformed end itself).
    const auto* bytes = text.toRawUTF8();
    return isStrictUtf8 (bytes, std::strlen (bytes));
}

juce::Result decodeStrictUtf8 (const void* data, std::size_t size, juce::String& text)
{
    if (size == 0)
    {
        text = {};
        return juce::Result::ok();
    }
    if (data == nullptr || size > (std::size_t) std::numeric_limits<int>::max())
        return juce::Result::fail ("text is too large");

    const auto* bytes = static_cast<const char*> (data);
    const auto fault = firstFault (bytes, size);
    if (fault != size)
        return juce::Result::fail (bytes[fault] == 0 ? "text holds a zero byte at byte " + juce::String ((juce::int64) fault)
                                                     : "text is not valid UTF-8 at byte " + juce::String ((juce::int64) fault));

    text = juce::String (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + size));
    return juce::Result::ok();
}

juce::String strictUtf8OrEmpty (const void* data, std::size_t size)
{
    juce::String text;
    return decodeStrictUtf8 (data, size, text).wasOk() ? text : juce::String();
}

juce::String strictUtf8UpToZero (const void* data, std::size_t size)
{
    if (data == nullptr || size == 0)
        return {};
    const auto* zero = std::memchr (data, 0, size);
    return strictUtf8OrEmpty (data, zero != nullptr ? (std::size_t) (static_cast<const char*> (zero) - static_cast<const char*> (data)) : size);
}
} // namespace RezovErizo
