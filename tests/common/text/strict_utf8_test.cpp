/*
 * Runs byte sequences through the strict UTF-8 checks and decoders. The yes-or-no check and the
 * decoder must agree on each sequence, and a failed decode must leave its output alone and name a
 * byte position. The last test checks text already inside a juce::String, put there without
 * validation.
 */
#include "common/text/strict_utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace RezovErizo
{
TEST (StrictUtf8, AcceptsOnlyCompleteShortestFormsOfScalarValues)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // 0xc0 0xaf would decode to "/", which fits in one byte, and 0xf4 0x90 0x80 0x80 to U+110000,
    // one past the last code point. The zero byte is refused too, although UTF-8 itself allows it.
    const Case cases[] = {
        { "ASCII", "plain", true },
        { "two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5", true },
        { "largest code point", "\xf4\x8f\xbf\xbf", true },
        { "cut-short sequence at the end", "ab\xe2\x82", false },
        { "lead byte then ASCII", "2 \xed\x7f", false },
        { "lead byte at the very end", "http://\xd1", false },
        { "overlong slash", "\xc0\xaf", false },
        { "overlong three bytes", "\xe0\x80\xaf", false },
        { "surrogate", "\xed\xa0\x80", false },
        { "beyond U+10FFFF", "\xf4\x90\x80\x80", false },
        { "lone continuation byte", "\x80", false },
        { "zero byte", std::string ("a\0b", 3), false },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (isStrictUtf8 (c.bytes.data(), c.bytes.size()), c.valid) << c.name;
        juce::String text ("kept");
        const auto decoded = decodeStrictUtf8 (c.bytes.data(), c.bytes.size(), text);
        EXPECT_EQ (decoded.wasOk(), c.valid) << c.name;
        if (! c.valid)
        {
            EXPECT_EQ (text, "kept") << c.name;
            EXPECT_TRUE (decoded.getErrorMessage().contains ("at byte")) << decoded.getErrorMessage();
        }
    }

    EXPECT_EQ (strictUtf8OrEmpty ("\xc3\xa9", 2), juce::String::fromUTF8 ("\xc3\xa9"));
    // The two 0xff bytes lie behind the zero and don't count; in the next line there is no zero,
    // so 0xff is checked and gives an empty string.
    EXPECT_EQ (strictUtf8UpToZero ("name\0\xff\xff", 7), "name");
    EXPECT_EQ (strictUtf8UpToZero ("\xff", 1), "");
}

// JUCE's constructor from a range of UTF-8 copies the bytes as they are; its functions then
// read past the end of a malformed last sequence.
juce::String uncheckedText (const char* bytes)
{
    return juce::String (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + std::strlen (bytes)));
}

TEST (StrictUtf8, ChecksTheStorageOfTextCopiedUnchecked)
{
    EXPECT_FALSE (holdsStrictUtf8 (uncheckedText ("http://\xd1")));
    EXPECT_FALSE (holdsStrictUtf8 (uncheckedText ("2 \xed\x7f")));
    EXPECT_TRUE (holdsStrictUtf8 (uncheckedText ("http://\xd1\x8f")));
    EXPECT_TRUE (holdsStrictUtf8 (juce::String()));
}
} // namespace RezovErizo
