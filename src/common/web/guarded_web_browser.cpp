#include "common/web/guarded_web_browser.h"

#include "common/links/external_link_policy.h"

namespace velko
{
namespace
{
constexpr const char* blankPage = "about:blank";
} // namespace

GuardedWebBrowser::GuardedWebBrowser (const juce::WebBrowserComponent::Options& options, LogCallback logCallback)
    : juce::WebBrowserComponent (options),
      log (std::move (logCallback))
{
    // JUCE has forked the WebKit child by now; later forks on this thread are no web view's.
    ForkScope::end();
}

void GuardedWebBrowser::evaluateScript (const juce::String& script)
{
    evaluateJavascript (asciiScript (script));
}

juce::String GuardedWebBrowser::asciiScript (const juce::String& script)
{
    auto text = script.getCharPointer();
    while (! text.isEmpty() && juce::CharacterFunctions::isAscii (*text))
        ++text;
    if (text.isEmpty())
        return script;

    juce::String escaped;
    escaped.preallocateBytes (script.getNumBytesAsUTF8() * 2);
    for (auto c = script.getCharPointer(); ! c.isEmpty();)
    {
        const auto character = c.getAndAdvance();
        if (juce::CharacterFunctions::isAscii (character))
        {
            escaped += character;
            continue;
        }
        juce::CharPointer_UTF16::CharType units[2] = {};
        juce::CharPointer_UTF16 utf16 (units);
        utf16.write (character);
        const auto count = character > 0xffff ? 2 : 1;
        for (int i = 0; i < count; ++i)
            escaped << "\\u" << juce::String::toHexString ((int) (juce::uint16) units[i]).paddedLeft ('0', 4);
    }
    return escaped;
}

bool GuardedWebBrowser::liesInside (const juce::String& url, const juce::String& prefix)
{
    const auto base = prefix.trimCharactersAtEnd ("/");
    if (base.isEmpty() || ! url.startsWith (base))
        return false;
    const auto next = url[base.length()];
    return next == 0 || next == '/' || next == '?' || next == '#';
}

bool GuardedWebBrowser::isPageAddress (const juce::String& url)
{
    return liesInside (url, juce::WebBrowserComponent::getResourceProviderRoot()) || liesInside (url, blankPage);
}

GuardedWebBrowser::Decision GuardedWebBrowser::screen (const juce::String& url, bool newWindow)
{
    Decision decision;
    if (! newWindow && isPageAddress (url))
    {
        decision.stayInView = true;
        return decision;
    }

    juce::String verdict;
    const bool opened = RezovErizo::Wizard::openExternalUrlIfAllowed (url, verdict);
    decision.logLine = juce::String ("WebView ") + (newWindow ? "new window" : "navigation")
                       + (opened ? " opened outside: " : " refused: ") + verdict;
    return decision;
}

bool GuardedWebBrowser::follow (const Decision& decision)
{
    if (decision.logLine.isNotEmpty() && log)
        log (decision.logLine);
    return decision.stayInView;
}

bool GuardedWebBrowser::pageAboutToLoad (const juce::String& newURL)
{
    return follow (screen (newURL, false));
}

void GuardedWebBrowser::newWindowAttemptingToLoad (const juce::String& newURL)
{
    follow (screen (newURL, true));
}
} // namespace velko
