// libFuzzer target: bytes through the strict JSON reader and the log redaction that walks
// with it. What JUCE writes of a value the reader accepted must read again, with the same
// members (reals may differ in their last digits); a text that reads whole is never cut
// short by the redaction.
#include "common/network/network_helper.h"
#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"
#include "fuzz_require.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
// The same value, reals within a relative 1e-12 (their text has 17 digits, the reader
// converts within a few units in the last place). Nesting is bounded by the reader.
bool sameValue (const juce::var& a, const juce::var& b)
{
    if (a.isDouble() || b.isDouble())
    {
        const double x = a, y = b;
        return (a.isDouble() || a.isInt() || a.isInt64()) && (b.isDouble() || b.isInt() || b.isInt64())
               && std::abs (x - y) <= 1e-12 * std::max (std::abs (x), std::abs (y));
    }
    if (const auto* array = a.getArray())
    {
        const auto* other = b.getArray();
        if (other == nullptr || other->size() != array->size())
            return false;
        for (int i = 0; i < array->size(); ++i)
            if (! sameValue (array->getReference (i), other->getReference (i)))
                return false;
        return true;
    }
    if (auto* object = a.getDynamicObject())
    {
        auto* other = b.getDynamicObject();
        if (other == nullptr || other->getProperties().size() != object->getProperties().size())
            return false;
        for (const auto& member : object->getProperties())
            if (! other->hasProperty (member.name) || ! sameValue (member.value, other->getProperty (member.name)))
                return false;
        return true;
    }
    return a == b && a.isString() == b.isString() && a.isBool() == b.isBool();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace RezovErizo;

    juce::var value ("untouched");
    const auto parsed = parseStrictJson (data, size, value);
    if (parsed.failed())
    {
        require (value.toString() == "untouched");
        require (parsed.getErrorMessage().isNotEmpty());
    }
    else
    {
        const auto written = juce::JSON::toString (value, true, 17);
        juce::var again;
        require (parseStrictJson (written, again).wasOk());
        require (sameValue (value, again));
    }

    juce::String text;
    if (decodeStrictUtf8 (data, size, text).wasOk())
    {
        const auto redacted = Wizard::NetworkHelper::redactForLog (text);
        require (holdsStrictUtf8 (redacted));
        if (parsed.wasOk())
            require (! redacted.contains ("bytes withheld"));
    }

    // Text copied into a juce::String unchecked (as JUCE's constructor from a range does),
    // up to its first zero byte: the redaction must not look past its end either.
    const auto* bytes = reinterpret_cast<const char*> (data);
    const auto* zero = static_cast<const char*> (std::memchr (bytes, 0, size));
    const juce::String unchecked (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (zero != nullptr ? zero : bytes + size));
    require (holdsStrictUtf8 (Wizard::NetworkHelper::redactForLog (unchecked)));
    return 0;
}
