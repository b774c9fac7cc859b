// The scanner both telemetry scrubbers share: its byte primitives, the replace-all of a rule
// table, the shared secret and home-path tables, and the identity words.

#include "common/telemetry/scan_primitives.h"
#include "common/telemetry/scrub_rules.h"

#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
namespace
{
using namespace ScanPrimitives;

TEST (ScanPrimitives, ClassifyBytesAsTheCLocaleDoes)
{
    EXPECT_TRUE (isWordByte ('_'));
    EXPECT_FALSE (isWordByte ('-'));
    EXPECT_FALSE (isAlpha ((char) 0xc3)); // nothing above 0x7F is a letter
    EXPECT_TRUE (isSpaceByte ('\v'));
    EXPECT_FALSE (isSpaceByte ((char) 0xa0));
    EXPECT_TRUE (isSeparator ('\\'));
    EXPECT_EQ (lowerAsciiCopy ("Ab\xc3\x89Z"), "ab\xc3\x89z");

    EXPECT_TRUE (literalAt ("x BEARER y", 2, "bearer"));
    EXPECT_FALSE (literalAt ("x bear", 2, "bearer")); // runs past the end
    EXPECT_FALSE (literalAt ("abc", 4, "a"));         // starts past the end
    EXPECT_EQ (skipWhile ("123ab", 0, isDigit), 3u);
    EXPECT_EQ (skipWhile ("123", 0, isDigit), 3u);
}

// One rule finding "ab" (or an empty match before every "x"), to see the replace-all itself.
ScrubRule literalRule (std::string literal, std::string replacement)
{
    ScrubRule rule;
    rule.replacement = std::move (replacement);
    rule.find = [literal] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        const auto at = text.find (literal, from);
        if (at == std::string_view::npos)
            return std::nullopt;
        return ScrubMatch { at, at + literal.size(), text.substr (at, 1), {} };
    };
    return rule;
}

TEST (ScrubRules, ATableReplacesEveryMatchInOrder)
{
    struct Case
    {
        const char* text;
        std::vector<ScrubRule> rules;
        const char* expected;
    };
    const Case cases[] = {
        { "ab cab ab", { literalRule ("ab", "<$1>") }, "<a> c<a> <a>" },
        { "ab", { literalRule ("ab", "$2$$.$") }, "$.$" }, // "$2" an absent group, "$$" a dollar, a last "$" itself
        { "abab", { literalRule ("ab", "b"), literalRule ("bb", "X") }, "X" }, // the second sees the first's result
        { "none here", { literalRule ("ab", "Y") }, "none here" },
    };
    for (const auto& c : cases)
    {
        std::string text = c.text;
        EXPECT_TRUE (applyScrubRules (text, c.rules)) << c.text;
        EXPECT_EQ (text, c.expected) << c.text;
    }

    // A needle that the lowered text lacks keeps the rule from running at all.
    auto rule = literalRule ("ab", "Z");
    rule.needle = "zz";
    std::string text = "ab";
    EXPECT_TRUE (applyScrubRules (text, { rule }));
    EXPECT_EQ (text, "ab");
}

TEST (ScrubRules, TheSharedTablesTakeSecretsAndHomes)
{
    struct Case
    {
        const char* text;
        const char* expected;
    };
    const Case secrets[] = {
        { "Authorization: Bearer abc.def", "Authorization: Bearer [REDACTED]" },
        { "{\"password\": \"hunter2\"}", "{\"password\":\"[REDACTED]\"}" },
        { "mail ann@example.org now", "mail [REDACTED_EMAIL] now" },
    };
    for (const auto& c : secrets)
    {
        std::string text = c.text;
        ASSERT_TRUE (applyScrubRules (text, secretScrubRules()));
        EXPECT_EQ (text, c.expected) << c.text;
    }
    const Case homes[] = {
        { "/home/ann/x.wav", "<home>/x.wav" },
        { "C:\\Users\\Ann Lee\\x", "<home>\\x" },
        { "/Users/ann", "<home>" },
    };
    for (const auto& c : homes)
    {
        std::string text = c.text;
        ASSERT_TRUE (applyScrubRules (text, homePathScrubRules()));
        EXPECT_EQ (text, c.expected) << c.text;
    }
}

TEST (ScrubRules, IdentityWordsLongestFirstAtWordEdges)
{
    const auto words = prepareIdentityWords ({ "Ann", "Ann Lee", "admin", "al" });
    EXPECT_EQ (words.words, juce::StringArray ({ "Ann Lee", "Ann" }));
    EXPECT_EQ (replaceIdentityWords ("by ANN LEE and ann, not anna", words), "by <user> and <user>, not anna");
    EXPECT_EQ (gatherIdentityCandidates ("ann", "Ann Lee", "/home/ann", "annbox"), juce::StringArray ({ "ann", "Ann Lee", "Lee", "annbox" }));
}
} // namespace
} // namespace RezovErizo::Wizard
