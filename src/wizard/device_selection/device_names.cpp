/*
 * Text helpers that hex-encode or hash a string's UTF-8 bytes and strip a trailing instance number
 * from a device name.
 */
#include "wizard/device_selection/device_names.h"

#include "platform/crypto.h"

namespace RezovErizo::Wizard
{
juce::String hexOfUtf8 (const juce::String& text)
{
    const auto* bytes = text.toRawUTF8();
    // Group size 0 leaves out the spaces toHexString can put between bytes.
    return juce::String::toHexString (bytes, (int) text.getNumBytesAsUTF8(), 0);
}

juce::String sha256HexOfUtf8 (const juce::String& text)
{
    if (text.isEmpty())
        return {};
    const auto digest = Platform::sha256OfUtf8 (text);
    return juce::String::toHexString (digest.getData(), (int) digest.getSize(), 0);
}

juce::String stripInstanceSuffix (const juce::String& name)
{
    if (! name.endsWithChar (')'))
        return name;
    const int open = name.lastIndexOf (" (");
    // A match at index 0 would leave an empty name, so " (2)" is kept whole.
    if (open <= 0)
        return name;
    const auto inside = name.substring (open + 2, name.length() - 1);
    return inside.containsOnly ("0123456789") ? name.substring (0, open) : name;
}
} // namespace RezovErizo::Wizard
