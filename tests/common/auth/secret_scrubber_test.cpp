/*
 * Checks that redaction replaces the string values of the named JSON members, and the given
 * secrets wherever they stand, with <redacted>. One test runs a table of inputs through redact;
 * the other uses redact as the reference for snippetForLog, whose result has to equal the first
 * characters of the redacted text.
 */
#include "common/auth/secret_scrubber.h"

#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
namespace
{
const juce::StringArray members { "access_token", "refresh_token" };
constexpr const char* secret = "rt-9f1c27d4e0b84a6c";

TEST (SecretScrubber, RedactsMemberValuesAndSecretsWherePresent)
{
    struct Case
    {
        const char* text;
        const char* redacted;
    };
    // An escaped quote does not end a value, and a value without its closing quote is hidden to
    // the end of the text and gets one. Numbers and null stay as they are.
    const Case cases[] {
        { R"({"access_token":"abc","x":1})", R"({"access_token":"<redacted>","x":1})" },
        { R"({"refresh_token" :	"a\"b" , "n":{"access_token":"deep"}})",
          R"({"refresh_token" :	"<redacted>" , "n":{"access_token":"<redacted>"}})" },
        { R"({"access_token":"runs to the end)", R"({"access_token":"<redacted>")" },
        { R"({"access_token":42,"refresh_token":null})", R"({"access_token":42,"refresh_token":null})" },
        { "bad token rt-9f1c27d4e0b84a6c, try rt-9f1c27d4e0b84a6c again", "bad token <redacted>, try <redacted> again" },
        { "nothing to hide", "nothing to hide" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SecretScrubber::redact (c.text, members, { secret, "" }), juce::String (c.redacted)) << c.text;
}

TEST (SecretScrubber, SnippetIsTheStartOfTheRedactedTextWithControlCharactersAsSpaces)
{
    EXPECT_EQ (SecretScrubber::snippetForLog ("line\none\ttwo\x7f", members, {}, 120), "line one two ");

    // A secret or a member value that begins before the cut is hidden whole, also
    // where it ends far beyond it.
    const auto beforeSecret = juce::String::repeatedString ("a", 115);
    // The 115 letters leave 5 of the 120 characters, so the placeholder itself is cut, to "<reda".
    EXPECT_EQ (SecretScrubber::snippetForLog (beforeSecret + secret + "tail", members, { secret }, 120),
               beforeSecret + "<reda");

    const auto longValue = R"({"pad":"xyz","access_token":")" + juce::String::repeatedString ("T", 100000) + "\"}";
    const auto snippet = SecretScrubber::snippetForLog (longValue, members, {}, 120);
    EXPECT_EQ (snippet, R"({"pad":"xyz","access_token":"<redacted>"})");

    // Cut anywhere, the snippet agrees with the whole text's redaction.
    auto page = juce::String();
    // Each entry is 46 characters once redacted, so 37 cuts inside the secret's placeholder and
    // 120 inside the third entry's member value.
    for (int i = 0; i < 2000; ++i)
        page << "<p>\"access_token\": \"t" << i << "\" " << secret << "</p>";
    const auto whole = SecretScrubber::redact (page, members, { secret });
    for (int chars : { 0, 1, 37, 120, 512 })
        EXPECT_EQ (SecretScrubber::snippetForLog (page, members, { secret }, chars), whole.substring (0, chars)) << chars;
}
} // namespace
} // namespace RezovErizo::Wizard
