// The scripts the web view is given: characters beyond ASCII become \u escapes, which
// JavaScript reads back as the same characters.

#include "common/web/guarded_web_browser.h"

#include <gtest/gtest.h>

namespace
{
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
        const auto script = juce::String (juce::CharPointer_UTF8 (c.utf8));
        EXPECT_EQ (velko::GuardedWebBrowser::asciiScript (script), juce::String (c.ascii)) << c.utf8;
    }
}
} // namespace
