#pragma once

#include <juce_events/juce_events.h>

namespace velko
{
/** Hands X events that already wait in Xlib's queue to JUCE's display callback.

    JUCE's Linux message loop runs its X callback only when poll() finds the display's
    socket readable. A round trip made on the message thread between two such callbacks
    (a sync of a repaint, a window property read) reads every event the server had sent
    into Xlib's queue; the socket is then empty, and those events wait until the server
    sends something more. Without a window manager or pointer motion that can be for good:
    a window's close request that arrived that way was never handled. Every tick this
    looks at the queue without reading the socket and, when events wait, runs the
    callback, which handles them all.

    Message thread only: made, ticked and destroyed there. Does nothing without an X
    display. */
class X11EventDrain final : private juce::Timer
{
public:
    X11EventDrain();
    ~X11EventDrain() override;

    /** Runs the display callback once if events wait in the queue; true when it ran. */
    bool drainQueued();

private:
    void timerCallback() override;

    static constexpr int tickMs = 100; // a stranded event waits at most this long

    JUCE_DECLARE_NON_COPYABLE (X11EventDrain)
};
} // namespace velko
