#include "common/web/guarded_web_browser.h"

#include "common/links/external_link_policy.h"
#include "platform/loaded_images.h"

#include <algorithm>

namespace velko
{
namespace
{
constexpr const char* blankPage = "about:blank";
constexpr int catchUpCheckMs = 100;

/** JUCE loads WebKitGTK's libraries into this process as well (to learn whether the view can
    run) and closes them with its other singletons as the program ends. Threads those libraries
    started (JavaScriptCore's among them) run on until the process exits; one that wakes after
    the close runs unmapped code and crashes the program, which a shutdown that waits a few
    seconds (for a sound server coming back) always gave it time to do. Once loaded, they stay
    mapped for the rest of the process. */
void keepWebKitLibrariesMapped()
{
#if JUCE_LINUX
    static bool kept = false; // message thread
    if (kept)
        return;
    for (const char* name : { "libwebkit2gtk-4.1.so", "libwebkit2gtk-4.0.so" })
        kept = RezovErizo::Platform::pinLoadedImage (name) || kept;
    if (kept)
        for (const char* name : { "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so", "libjavascriptcoregtk-4.0.so", "libsoup-2.4.so",
                                  "libgtk-3.so", "libglib-2.0.so" })
            RezovErizo::Platform::pinLoadedImage (name);
#endif
}
} // namespace

GuardedWebBrowser::GuardedWebBrowser (const juce::WebBrowserComponent::Options& options, LogCallback logCallback)
    : juce::WebBrowserComponent (options),
      log (std::move (logCallback))
{
    // JUCE has forked the WebKit child by now; later forks on this thread are no web view's.
    ForkScope::end();
    keepWebKitLibrariesMapped();
}

GuardedWebBrowser::~GuardedWebBrowser()
{
    stopTimer();
}

void GuardedWebBrowser::evaluateScript (const juce::String& script)
{
    evaluateJavascript (asciiScript (script));
}

bool GuardedWebBrowser::isBehind() const
{
#if JUCE_LINUX
    return getBytesWaitingForHelper() > 0;
#else
    return false;
#endif
}

void GuardedWebBrowser::emitEvent (const juce::Identifier& eventId, const juce::var& payload, Push kind)
{
    Held push;
    push.key = eventId.toString();
    push.isEvent = true;
    push.eventId = eventId;
    push.payload = payload;
    if (kind == Push::ordered || ! isBehind())
        send (push);
    else if (kind == Push::newestOnly)
        hold (std::move (push));
}

void GuardedWebBrowser::evaluateScript (const juce::String& script, Push kind, const juce::String& key)
{
    Held push;
    push.key = key;
    push.script = script;
    if (kind == Push::ordered || ! isBehind())
        send (push);
    else if (kind == Push::newestOnly)
        hold (std::move (push));
}

void GuardedWebBrowser::send (const Held& push)
{
    // A push sent now makes an older one of its key that is still held stale.
    held.erase (std::remove_if (held.begin(), held.end(), [&] (const Held& h) { return h.isEvent == push.isEvent && h.key == push.key; }),
                held.end());
    if (push.isEvent)
        emitEventIfBrowserIsVisible (push.eventId, push.payload);
    else
        evaluateScript (push.script);
}

void GuardedWebBrowser::hold (Held push)
{
    if (childEnded)
        return;
    auto same = std::find_if (held.begin(), held.end(), [&] (const Held& h) { return h.isEvent == push.isEvent && h.key == push.key; });
    if (same != held.end())
        *same = std::move (push);
    else
        held.push_back (std::move (push));
    if (! isTimerRunning())
        startTimer (catchUpCheckMs);
}

void GuardedWebBrowser::timerCallback()
{
    if (isBehind())
        return;
    stopTimer();
    auto caughtUp = std::exchange (held, {});
    for (const auto& push : caughtUp)
        send (push);
}

void GuardedWebBrowser::webViewHelperEnded()
{
    childEnded = true;
    stopTimer();
    held.clear();
    if (log)
        log ("WebView child ended: it took no commands for a while, or was gone");
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<GuardedWebBrowser> (this)] {
        if (safe != nullptr && safe->onChildEnded)
            safe->onChildEnded();
    });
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
