#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo
{
/** A page function's completion: called once, with the function's value (none for the
    plug-in page's own functions). */
using PageCompletion = std::function<void (juce::var)>;

/** The processor's way to its embedded page: the editor implements it around its web view
    and attaches it while the page exists (RezovErizoProcessor::attachPage).

    Threads: the processor calls it on the message thread only. */
class PageSink
{
public:
    virtual ~PageSink() = default;

    /** Runs a page-event script in the page's web view; no result. */
    virtual void evaluateJavascript (const juce::String& script) = 0;

    /** Rebuilds and pushes the page's full state; force clears the copies of what was
        sent before. */
    virtual void pushState (bool force) = 0;

    /** Re-applies the editor's size limits after the fullscreen meter was switched;
        restoreSavedSize asks for the size the user had before. */
    virtual void updateSizeLimits (bool restoreSavedSize) { juce::ignoreUnused (restoreSavedSize); }

    /** Resizes the editor to the default size of the current UI zoom. */
    virtual void applyZoom() {}
};
} // namespace RezovErizo
