// The scripts the web view is given: characters beyond ASCII become \u escapes, which
// JavaScript reads back as the same characters. And which addresses count as the page's
// own.

#include "common/web/guarded_web_browser.h"

#include <gtest/gtest.h>

namespace
{
// Tables of inputs and expected results drive the web view's script rewriting and its address
// checks, all through static functions, so no browser is created. Only characters beyond ASCII may
// change in a script; escapes already there, such as the \n after the dash, pass through
// untouched. The tests share no state and can run in any order.
TEST (GuardedWebBrowser, ScriptsTravelAsAsciiWithTheirOtherCharactersEscaped)
{
    struct Case
    {
        const char* utf8;
        const char* ascii;
    };
    for (const auto& c : {
             Case { "", "" },
             Case { "f({\"in\":[0.0000,1.0000]})", "f({\"in\":[0.0000,1.0000]})" },
             Case { "f({\"name\":\"Caf\xc3\xa9\"})", "f({\"name\":\"Caf\\u00e9\"})" },
             Case { "f(\"Version \xe2\x80\x94\\n\xe2\x80\xa6\")", "f(\"Version \\u2014\\n\\u2026\")" },
             Case { "f(\"\xf0\x9f\x8e\xa7 x\")", "f(\"\\ud83c\\udfa7 x\")" },
             Case { "f(\"\\\\\xc3\xa9\")", "f(\"\\\\\\u00e9\")" },
         })
    {
        // Decoded explicitly, because juce::String's plain const char* constructor expects ASCII.
        const auto script = juce::String (juce::CharPointer_UTF8 (c.utf8));
        EXPECT_EQ (velko::GuardedWebBrowser::asciiScript (script), juce::String (c.ascii)) << c.utf8;
    }
}

TEST (GuardedWebBrowser, AnAddressLiesInsideAPrefixOnlyAtABoundary)
{
    struct Case
    {
        const char* url;
        const char* prefix;
        bool inside;
    };
    // Trailing slashes of the prefix do not count, but the match must end at the address's end or
    // at '/', '?' or '#'. A longer host name therefore stays outside, and an empty prefix contains
    // nothing.
    for (const auto& c : { Case { "juce://juce.backend/", "juce://juce.backend/", true },
                           Case { "juce://juce.backend", "juce://juce.backend/", true },
                           Case { "juce://juce.backend/index.html", "juce://juce.backend/", true },
                           Case { "juce://juce.backend?x=1", "juce://juce.backend/", true },
                           Case { "juce://juce.backend#top", "juce://juce.backend//", true },
                           Case { "juce://juce.backend.example.com/", "juce://juce.backend/", false },
                           Case { "juce://juce.backendx", "juce://juce.backend", false },
                           Case { "about:blank", "about:blank", true },
                           Case { "about:blank#frame", "about:blank", true },
                           Case { "about:blankish", "about:blank", false },
                           Case { "https://example.com/", "", false },
                           Case { "", "", false } })
        EXPECT_EQ (velko::GuardedWebBrowser::liesInside (c.url, c.prefix), c.inside) << c.url << " in " << c.prefix;

    EXPECT_TRUE (velko::GuardedWebBrowser::isPageAddress ("about:blank"));
    EXPECT_FALSE (velko::GuardedWebBrowser::isPageAddress ("https://rezoverizo.com/"));
}
} // namespace
