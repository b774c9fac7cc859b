#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** What the page sign-in and the calibration library send to the plug-in page. The page
    is open while an editor shows its web view; everything sent while it is closed is
    dropped (the next editor loads the page anew and asks for what it shows).

    Threads: the message thread only. */
class PageEvents
{
public:
    virtual ~PageEvents() = default;

    /** An editor shows the page now. */
    virtual bool isPageOpen() const = 0;
    /** Calls window.nativeBridge.<event> with the payload as JSON. */
    virtual void sendEvent (const juce::String& event, const juce::var& payload) = 0;
    /** Pushes the groups of the page state that changed. */
    virtual void pushState() = 0;
    /** Queues a warning dialog on the page ("onWarningDialog"). */
    virtual void showWarningDialog (const juce::String& title, const juce::String& message) = 0;
    /** Tells the page that a calibration cannot be loaded, and why ("onCalibrationGateBlocked"). */
    virtual void showCalibrationGateBlocked (const juce::String& reason) = 0;
};
} // namespace RezovErizo
