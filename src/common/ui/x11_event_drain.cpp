// Checks Xlib's queue on a repeating 100 ms timer and runs the display's event-loop callback when
// something waits there.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "common/ui/x11_event_drain.h"

#include <juce_events/native/juce_EventLoopInternal_linux.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace velko
{
X11EventDrain::X11EventDrain()
{
    startTimer (tickMs);
}

X11EventDrain::~X11EventDrain()
{
    stopTimer();
}

bool X11EventDrain::drainQueued()
{
    // Never creates the window system, so a tick without one just returns false.
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (windowSystem == nullptr)
        return false;
    auto* display = windowSystem->getDisplay();
    if (display == nullptr)
        return false;
    auto* x = juce::X11Symbols::getInstance();
    int fd = -1;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        // QueuedAlready reads nothing from the socket: only what is stranded in the queue.
        if (x->xEventsQueued (display, QueuedAlready) <= 0)
            return false;
        fd = x->xConnectionNumber (display);
    }
    // The lock's block has ended, so the callback starts without this function holding the X lock;
    // only the descriptor is carried out.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (fd);
    return true;
}

void X11EventDrain::timerCallback()
{
    drainQueued();
}
} // namespace velko
