#include "plugin/processor/saved_state_blob.h"

#include <cstdint>
#include <cstring>

namespace RezovErizo::SavedStateBlob
{
namespace
{
/** The type marker juce::var::writeToStream writes before binary data, taken from JUCE's
    own writer: a binary var is written as its length (the marker and the bytes), the
    marker and the bytes. */
std::uint8_t binaryMarker()
{
    static const std::uint8_t marker = [] {
        juce::MemoryOutputStream probe;
        juce::var (juce::MemoryBlock()).writeToStream (probe);
        return static_cast<const std::uint8_t*> (probe.getData())[probe.getDataSize() - 1];
    }();
    return marker;
}
} // namespace

void writeWithBinaryProperty (const juce::ValueTree& root, const juce::Identifier& name, const juce::MemoryBlock& bytes,
                              juce::MemoryBlock& dest)
{
    // As ValueTree::writeToStream: the type, the property count, each property's name and
    // value, the child count and each child.
    juce::MemoryOutputStream head, tail;
    head.writeString (root.getType().toString());
    head.writeCompressedInt (root.getNumProperties() + 1);
    for (int i = 0; i < root.getNumProperties(); ++i)
    {
        const auto property = root.getPropertyName (i);
        head.writeString (property.toString());
        root.getProperty (property).writeToStream (head);
    }
    head.writeString (name.toString());
    head.writeCompressedInt (static_cast<int> (bytes.getSize()) + 1);
    head.writeByte (static_cast<char> (binaryMarker()));
    tail.writeCompressedInt (root.getNumChildren());
    for (const auto& child : root)
        child.writeToStream (tail);

    dest.reset();
    dest.setSize (head.getDataSize() + bytes.getSize() + tail.getDataSize());
    auto* out = static_cast<char*> (dest.getData());
    std::memcpy (out, head.getData(), head.getDataSize());
    out += head.getDataSize();
    if (bytes.getSize() > 0)
        std::memcpy (out, bytes.getData(), bytes.getSize());
    out += bytes.getSize();
    std::memcpy (out, tail.getData(), tail.getDataSize());
}
} // namespace RezovErizo::SavedStateBlob
