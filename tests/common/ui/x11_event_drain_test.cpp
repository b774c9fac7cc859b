// The X event drain in a JUCE application's real message loop on a display: a window's close
// request that a round trip read into Xlib's queue is handled only once the drain hands the
// queue to JUCE's display callback.
#include <gtest/gtest.h> // before Xlib's macros (None, Bool), which its own names would meet

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "common/ui/x11_event_drain.h"

#include "support/message_thread.h"
#include "support/wait_until.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
using RezovErizo::Testing::runOnMessageThread;

struct ClosingWindow final : juce::DocumentWindow
{
    ClosingWindow() : juce::DocumentWindow ("drain test", juce::Colours::black, juce::DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar (true);
        setSize (200, 120);
        addToDesktop();
        setVisible (true);
    }
    void closeButtonPressed() override { ++closes; }
    int closes = 0;
};

/** Sends the window manager's close request to the window over the program's own connection,
    then makes a round trip, which reads the request back into Xlib's queue. */
void strandCloseRequest (juce::ComponentPeer& peer)
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    auto* x = juce::X11Symbols::getInstance();
    const auto window = (::Window) peer.getNativeHandle();
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x->xInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) x->xInternAtom (display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    x->xSendEvent (display, window, False, NoEventMask, &event);
    x->xSync (display, False);
}

int queuedEvents()
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return juce::X11Symbols::getInstance()->xEventsQueued (display, QueuedAlready);
}

TEST (X11EventDrain, ACloseRequestReadIntoTheQueueByARoundTripIsHandedToTheWindow)
{
    std::unique_ptr<ClosingWindow> window;
    std::unique_ptr<velko::X11EventDrain> drain;
    runOnMessageThread ([&] {
        window = std::make_unique<ClosingWindow>();
        drain = std::make_unique<velko::X11EventDrain>();
    });
    // The window is up once the server has mapped it and the loop has taken its events.
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        bool shown = false;
        runOnMessageThread ([&] { shown = window->isShowing() && window->getPeer() != nullptr && queuedEvents() == 0; });
        return shown;
    },
                                                 60000));
    runOnMessageThread ([&] {
        strandCloseRequest (*window->getPeer());
        // The request waits in the queue, where the loop's poll cannot see it.
        EXPECT_GT (queuedEvents(), 0);
        EXPECT_EQ (window->closes, 0);
        EXPECT_TRUE (drain->drainQueued());
        EXPECT_EQ (window->closes, 1);
        EXPECT_EQ (queuedEvents(), 0);
        EXPECT_FALSE (drain->drainQueued()); // nothing left: the callback does not run again
    });
    // The timer does the same by itself.
    runOnMessageThread ([&] { strandCloseRequest (*window->getPeer()); });
    EXPECT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        int closes = 0;
        runOnMessageThread ([&] { closes = window->closes; });
        return closes == 2;
    },
                                                60000));
    runOnMessageThread ([&] {
        drain.reset();
        window.reset();
    });
}
} // namespace
