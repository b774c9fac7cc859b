#include "common/text/line_ends.h"

#include <gtest/gtest.h>

namespace RezovErizo
{
TEST (LineEnds, EveryLineEndBecomesTheOneGiven)
{
    struct Case
    {
        const char* text;
        const char* lineEnd;
        const char* expected;
    };
    const Case cases[] = {
        { "", "\r\n", "" },
        { "one line", "\r\n", "one line" },
        { "a\nb\n", "\r\n", "a\r\nb\r\n" },
        { "a\r\nb\r\n", "\r\n", "a\r\nb\r\n" },       // already CR LF: unchanged
        { "a\r\n\nb", "\r\n", "a\r\n\r\nb" },         // mixed
        { "a\rb\r", "\r\n", "a\rb\r" },               // a lone CR is no line end
        { "\r\r\n", "\r\n", "\r\r\n" },
        { "a\r\nb\nc", "\n", "a\nb\nc" },
        { "\xc3\xbc\n\xe2\x80\x94", "\r\n", "\xc3\xbc\r\n\xe2\x80\x94" }, // UTF-8 kept
    };
    for (const auto& c : cases)
        EXPECT_EQ (withLineEnds (juce::String::fromUTF8 (c.text), c.lineEnd), juce::String::fromUTF8 (c.expected))
            << juce::String (c.text).replace ("\r", "\\r").replace ("\n", "\\n");
}

// A text of a million short lines, as a hostile settings file's rows write out, comes back
// whole with every end rewritten (two chained replace calls took minutes on it).
TEST (LineEnds, AMillionLines)
{
    const auto lines = 1000000;
    const auto text = juce::String::repeatedString ("{},\n", lines);
    const auto rewritten = withLineEnds (text);
    EXPECT_EQ (rewritten.length(), text.length() + lines);
    EXPECT_TRUE (rewritten.startsWith ("{},\r\n{},\r\n"));
    EXPECT_TRUE (rewritten.endsWith ("{},\r\n"));
}
} // namespace RezovErizo
