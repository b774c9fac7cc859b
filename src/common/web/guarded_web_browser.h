#pragma once

#include "common/web/web_view_child.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

namespace velko
{
/** The web view of every program's embedded page: a juce::WebBrowserComponent that keeps
    the page at home. Navigation stays within the resource provider's root
    (juce::WebBrowserComponent::getResourceProviderRoot()) and "about:blank"; every other
    navigation is cancelled and every new window refused, and their address goes to the
    external-link guard (openExternalUrlIfAllowed), which opens only permitted links
    with the system. Each such address gives one line to the log callback: "WebView ",
    "navigation" or "new window", " opened outside: " or " refused: ", then the guard's
    verdict.

    On Linux the view runs WebKitGTK in a child process: the program itself restarted
    with "--juce-gtkwebkitfork-child" (a JUCE application), or JUCE's embedded helper
    written to TMPDIR (a plug-in). The child is forked as the view is constructed, inside a
    WebViewChild::ForkScope, so that it ends with its program whenever that ends.

    Threads: the message thread only, like every component. Deleting it destroys the view
    with its registered native functions. */
class GuardedWebBrowser : private WebViewChild::ForkScope, public juce::WebBrowserComponent
{
public:
    using LogCallback = std::function<void (const juce::String&)>;

    /** What the guard made of one address the page tried to leave for. */
    struct Decision
    {
        bool stayInView = false; // the view may load it itself
        juce::String logLine;    // empty when the address stays in the view
    };

    GuardedWebBrowser (const juce::WebBrowserComponent::Options& options, LogCallback log);

    bool pageAboutToLoad (const juce::String& newURL) override;
    void newWindowAttemptingToLoad (const juce::String& newURL) override;

    /** Runs a script the program made (event calls with JSON text) in the page, without a
        result. Characters beyond ASCII travel as \u escapes (asciiScript): JUCE's Linux
        view frames its messages to the WebKit child by their count of characters, not of
        bytes, and one such character in a message breaks the channel for good (the page
        receives nothing more). */
    void evaluateScript (const juce::String& script);

    /** The script with every character beyond ASCII written as \u escapes of its UTF-16
        code units. The same script to JavaScript where those characters stand in string
        literals or names, as JSON writers put them (never right after a backslash). */
    static juce::String asciiScript (const juce::String& script);

    /** The page's own addresses: those inside the resource provider's root, and inside
        "about:blank". */
    static bool isPageAddress (const juce::String& url);

    /** The address is the prefix (without its trailing "/") or continues it with "/",
        "?" or "#"; an empty prefix holds nothing. */
    static bool liesInside (const juce::String& url, const juce::String& prefix);

    /** The guard's decision on a navigation (newWindow false) or a new window: a page
        address stays in the view (a new window never does); anything else is handed to
        the external-link guard, which opens it outside when its policy allows. */
    static Decision screen (const juce::String& url, bool newWindow);

private:
    /** Logs the decision's line; returns whether the address stays in the view. */
    bool follow (const Decision& decision);

    LogCallback log;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GuardedWebBrowser)
};
} // namespace velko
