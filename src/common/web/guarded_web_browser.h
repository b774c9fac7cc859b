#pragma once

#include "common/web/web_view_child.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <vector>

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

    Writes to the child never wait: what its channel does not take waits in the view, and a
    child that takes none of it for a few seconds, or that ends by itself, is ended and reported
    through onChildEnded, so that the owner shows a new view (or its fallback). While commands
    wait for the child (isBehind), pushes that only matter while fresh (meter levels) are dropped
    and pushes that a newer one replaces (a whole state) are held, only the newest of each, until
    the child has caught up.

    Threads: the message thread only, like every component. Deleting it destroys the view
    with its registered native functions. */
class GuardedWebBrowser : private WebViewChild::ForkScope, public juce::WebBrowserComponent, private juce::Timer
{
public:
    using LogCallback = std::function<void (const juce::String&)>;

    /** What the guard made of one address the page tried to leave for. */
    struct Decision
    {
        bool stayInView = false; // the view may load it itself
        juce::String logLine;    // empty when the address stays in the view
    };

    /** How a push to the page fares while the child is behind. */
    enum class Push
    {
        ordered,    // queued after what waits already
        newestOnly, // held while behind; a newer push of the same key replaces it
        freshOnly   // dropped while behind
    };

    GuardedWebBrowser (const juce::WebBrowserComponent::Options& options, LogCallback log);
    ~GuardedWebBrowser() override;

    bool pageAboutToLoad (const juce::String& newURL) override;
    void newWindowAttemptingToLoad (const juce::String& newURL) override;

    /** Called (later, on the message thread, never inside a call to this view) once the view's
        child has ended: stopped taking its commands for a few seconds, or gone by itself. The
        view shows nothing more and drops what it is sent; its owner replaces it. */
    std::function<void()> onChildEnded;

    /** Commands wait for the child: it has not taken everything the view sent it. */
    bool isBehind() const;

    /** Emits an event to the page while the view is visible (emitEventIfBrowserIsVisible), as
        the kind says while the child is behind; a newestOnly event is keyed by its id. */
    void emitEvent (const juce::Identifier& eventId, const juce::var& payload, Push kind);

    /** The same for a script (evaluateScript); a newestOnly script is keyed by key. */
    void evaluateScript (const juce::String& script, Push kind, const juce::String& key = {});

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
    /** A push held while the child is behind. */
    struct Held
    {
        juce::String key;
        bool isEvent = false;
        juce::Identifier eventId;
        juce::var payload;
        juce::String script;
    };

    /** Logs the decision's line; returns whether the address stays in the view. */
    bool follow (const Decision& decision);
    void hold (Held push);
    void send (const Held& push);
    void webViewHelperEnded() override;
    void timerCallback() override;

    LogCallback log;
    std::vector<Held> held; // the newest of each key, in the order first held
    bool childEnded = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GuardedWebBrowser)
};
} // namespace velko
