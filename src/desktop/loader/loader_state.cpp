/*
 * Passes the saved text through three gates, its length, its Base64 form and the value tree check,
 * and answers an empty block at the first that fails.
 */
#include "desktop/loader/loader_state.h"

#include "common/text/value_tree_blob.h"

namespace velko::vasq
{
juce::MemoryBlock decodeLoaderState (const juce::String& text, int maxLength)
{
    if (text.isEmpty() || text.length() > maxLength)
        return {};
    juce::MemoryOutputStream decoded;
    if (! juce::Base64::convertFromBase64 (decoded, text) || decoded.getDataSize() == 0)
        return {};
    if (! RezovErizo::isReadableValueTreeBlob (decoded.getData(), decoded.getDataSize()))
        return {};
    return decoded.getMemoryBlock();
}
} // namespace velko::vasq
