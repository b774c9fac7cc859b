/*
 * Checks which byte blobs are accepted as a stored juce::ValueTree. Blobs that JUCE writes itself
 * must pass; hand-made ones with wrong counts, depths, lengths or text must fail. A tree is laid
 * out as its type name with a zero, a property count, the properties, a child count and the
 * children. A count is a size byte, whose top bit marks a negative number, followed by that many
 * bytes, lowest first.
 */
#include "common/text/value_tree_blob.h"

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace RezovErizo
{
namespace
{
std::string blobOf (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    return std::string (static_cast<const char*> (out.getData()), out.getDataSize());
}

bool readable (const std::string& blob) { return isReadableValueTreeBlob (blob.data(), blob.size()); }

juce::ValueTree savedState()
{
    juce::ValueTree state ("RezovErizoState");
    state.setProperty ("volume", 0.8, nullptr);
    state.setProperty ("bypass", true, nullptr);
    state.setProperty ("stateVersion", 2, nullptr);
    state.setProperty ("big", (juce::int64) 1 << 40, nullptr);
    // The literal is split after \xbc because the c of "che" would otherwise be read as one more
    // hex digit.
    state.setProperty ("userEQ", juce::String::fromUTF8 ("{\"name\":\"K\xc3\xbc""che\"}"), nullptr);
    state.setProperty ("npzEmbeddedData", juce::var (juce::MemoryBlock ("TSLY\x03", 5)), nullptr);
    juce::Array<juce::var> list { 1, "two", juce::Array<juce::var> { 3.0 } };
    state.setProperty ("list", list, nullptr);
    juce::ValueTree settings ("AutoLoadSettings");
    settings.setProperty ("enabled", true, nullptr);
    settings.appendChild (juce::ValueTree ("Inner"), nullptr);
    state.appendChild (settings, nullptr);
    return state;
}

/** A tree nested `depth` deep: each level's one child is the next. */
std::string nestedTrees (int depth)
{
    std::string blob;
    // Each level is the type "T", no properties and one child. The closing four bytes are a tree
    // without children, so depth 255 makes 256 trees.
    for (int i = 0; i < depth; ++i)
        blob += std::string ("T\0\0\x01\x01", 5);
    return blob + std::string ("T\0\0\0", 4);
}
} // namespace

TEST (ValueTreeBlob, TakesWhatJuceWrites)
{
    EXPECT_TRUE (readable (blobOf (savedState())));
    EXPECT_TRUE (readable (blobOf (juce::ValueTree ("Empty"))));
    EXPECT_TRUE (readable (nestedTrees (255)));
}

// JUCE's reader would loop over these counts, recurse this deep, or make text of these bytes.
TEST (ValueTreeBlob, RefusesBlobsJucesReaderWouldTrust)
{
    const auto good = blobOf (savedState());
    struct Case
    {
        const char* name;
        std::string blob;
    };
    // Blobs with zeros inside need their exact length given. In the array case the property claims
    // 6 bytes: the array marker 7 and a five-byte count. "Text longer than the blob" claims 0x40 =
    // 64 bytes where 3 follow. "Cut off" loses the zero after "Inner" and that tree's two counts.
    const Case cases[] = {
        { "empty", "" },
        { "no type", std::string ("\0\0\0", 3) },
        { "2^31 - 1 properties", std::string ("T\0\x04\xff\xff\xff\x7f", 7) },
        { "negative property count", std::string ("T\0\x81\x01\0", 5) },
        { "2^31 - 1 children", std::string ("T\0\0\x04\xff\xff\xff\x7f", 8) },
        { "negative child count", std::string ("T\0\0\x81\x01", 5) },
        { "array of 2^31 - 1 items", std::string ("T\0\x01\x01p\0\x01\x06\x07\x04\xff\xff\xff\x7f\0", 16) },
        { "trees nested 100000 deep", nestedTrees (100000) },
        { "trees nested one too deep", nestedTrees (256) },
        { "type that is not UTF-8", std::string ("\xd1\0\0\0", 4) },
        { "text value that is not UTF-8", std::string ("T\0\x01\x01p\0\x01\x04\x05\xed\x7f\0\0", 13) },
        { "text longer than the blob", std::string ("T\0\x01\x01p\0\x01\x40\x05xy", 11) },
        { "cut off", good.substr (0, good.size() - 3) },
        { "count of more than four bytes", std::string ("T\0\x05\x01\x01\x01\x01\x01\0", 9) },
        { "NaN", blobOf (juce::ValueTree ("T").setProperty ("v", std::nan (""), nullptr)) },
    };
    for (const auto& c : cases)
        EXPECT_FALSE (readable (c.blob)) << c.name;
}
} // namespace RezovErizo
