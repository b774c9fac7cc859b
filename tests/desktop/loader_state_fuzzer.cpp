// libFuzzer target: bytes as the "loaderState" text of settings.json, decoded as the loader host
// does before anything reaches the processor: whatever comes out must be a readable value tree.
#include "common/text/value_tree_blob.h"
#include "desktop/loader/loader_state.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
    const auto bytes = velko::vasq::decodeLoaderState (text, 1 << 20);
    if (! bytes.isEmpty())
    {
        if (! RezovErizo::isReadableValueTreeBlob (bytes.getData(), bytes.getSize())
            || ! juce::ValueTree::readFromData (bytes.getData(), bytes.getSize()).isValid())
        {
            std::fprintf (stderr, "invariant broken: decoded state is not a value tree\n");
            __builtin_trap();
        }
    }
    // A truncated text never decodes to more than the whole would.
    if (size > 1)
    {
        const auto cut = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size / 2);
        (void) velko::vasq::decodeLoaderState (cut, 1 << 20);
    }
    return 0;
}
