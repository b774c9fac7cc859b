#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

namespace velko::vasq
{
class VasqController;

/** The host page's native functions: state and settings, the row edits, the routing matrices,
    bypass, the sound-settings opener, the ASIO panel calls, the update check, diagnostics
    consent, the insert request, MIDI learn and mapping edits, the page-ready report and the
    "vasq.requestView" event.

    Each function reads and checks the page's arguments, calls the controller and answers exactly
    once before it returns; a refusal is a reply, never an exception. The functions keep no state
    of their own: they hold the controller (which must outlive the web view) and the window's two
    callbacks.

    Threads: JUCE calls every function and the event listener on the message thread, one at a
    time; the controller, MIDI control and telemetry live there too, so nothing is locked. */
class WebBridge
{
public:
    using PageReady = std::function<void (const juce::var& report)>;
    using RequestView = std::function<void (const juce::String& view)>;

    /** Returns the options with every host page function and the "vasq.requestView" listener
        added. onPageReady and onRequestView may be empty. */
    static juce::WebBrowserComponent::Options addFunctions (juce::WebBrowserComponent::Options options,
                                                            VasqController& controller, PageReady onPageReady,
                                                            RequestView onRequestView);

    /** The argument readers of the MIDI functions: a mapping index (-1 when invalid, clamped to
        2147483647), and the text at a position (empty unless it is a string). */
    static int indexArgument (const juce::var& value);
    static juce::String textArgument (const juce::Array<juce::var>& arguments, int position);
};
} // namespace velko::vasq
