// Acts on a program's top-level window on the test's X server as a window manager or a
// user would, for tests that run a program itself (there is no window manager under
// Xvfb):
//   x_window_tool manage -        makes the window-state atoms a manager would have made;
//                                 JUCE looks them up once, at its start
//   x_window_tool count TITLE     number of windows with that title, embedded ones included
//   x_window_tool geometry TITLE  "WxH" of the first one
//   x_window_tool viewable TITLE  "yes" when it is mapped and viewable, else "no"
//   x_window_tool iconify TITLE   unmaps it and marks it iconic and hidden (WM_STATE,
//                                 _NET_WM_STATE), as a manager does
//   x_window_tool close TITLE     sends WM_DELETE_WINDOW: the title bar's close button
// The others act on the first top-level window with the title (or the first embedded one
// when none is top-level). Exits 1 when no window has the title, 2 on a usage error.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
std::string titleOf (Display* display, Window window)
{
    // JUCE writes the title as UTF8_STRING, which XFetchName does not return: the bytes as they are.
    std::string title;
    XTextProperty property {};
    if (XGetWMName (display, window, &property) != 0 && property.value != nullptr)
    {
        title.assign (reinterpret_cast<const char*> (property.value), property.nitems);
        XFree (property.value);
    }
    return title;
}

void collect (Display* display, Window parent, const std::string& title, std::vector<Window>& found)
{
    Window root = 0, parentOfParent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (display, parent, &root, &parentOfParent, &children, &count) == 0)
        return;
    for (unsigned int i = 0; i < count; ++i)
    {
        if (titleOf (display, children[i]) == title)
            found.push_back (children[i]);
        collect (display, children[i], title, found);
    }
    if (children != nullptr)
        XFree (children);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: x_window_tool manage|count|geometry|viewable|iconify|close TITLE\n");
        return 2;
    }
    const std::string command = argv[1];
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
    {
        std::fprintf (stderr, "x_window_tool: no X display\n");
        return 2;
    }
    if (command == "manage")
    {
        for (const char* name : { "WM_STATE", "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING",
                                  "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_ACTIVE_WINDOW" })
            XInternAtom (display, name, False);
        XSync (display, False);
        XCloseDisplay (display);
        return 0;
    }

    std::vector<Window> windows;
    collect (display, DefaultRootWindow (display), argv[2], windows);

    if (command == "count")
    {
        std::printf ("%zu\n", windows.size());
        XCloseDisplay (display);
        return 0;
    }
    if (windows.empty())
    {
        XCloseDisplay (display);
        return 1;
    }
    // A top-level window first, and of those one on screen: a tray (trayer) embeds the
    // program's icon window, which carries the same title, inside its own panel, and a
    // program may keep an unmapped top-level of the same title; neither must take the close.
    Window window = windows.front();
    int best = 0;
    for (const auto candidate : windows)
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        const bool queried = XQueryTree (display, candidate, &root, &parent, &children, &count) != 0;
        if (children != nullptr)
            XFree (children);
        if (! queried || parent != root)
            continue;
        XWindowAttributes attributes {};
        const bool viewable = XGetWindowAttributes (display, candidate, &attributes) != 0
                              && attributes.map_state == IsViewable;
        const int rank = viewable ? 2 : 1;
        if (rank > best)
        {
            best = rank;
            window = candidate;
        }
    }
    int status = 0;
    if (command == "geometry" || command == "viewable")
    {
        XWindowAttributes attributes {};
        XGetWindowAttributes (display, window, &attributes);
        if (command == "geometry")
            std::printf ("%dx%d\n", attributes.width, attributes.height);
        else
            std::printf ("%s\n", attributes.map_state == IsViewable ? "yes" : "no");
    }
    else if (command == "iconify")
    {
        const Atom wmState = XInternAtom (display, "WM_STATE", False);
        const long state[2] = { IconicState, 0 };
        XChangeProperty (display, window, wmState, wmState, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*> (state), 2);
        const Atom hidden = XInternAtom (display, "_NET_WM_STATE_HIDDEN", False);
        XChangeProperty (display, window, XInternAtom (display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*> (&hidden), 1);
        XUnmapWindow (display, window);
    }
    else if (command == "close")
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent (display, window, False, NoEventMask, &event);
    }
    else
    {
        std::fprintf (stderr, "x_window_tool: unknown command %s\n", command.c_str());
        status = 2;
    }
    XFlush (display);
    XSync (display, False);
    XCloseDisplay (display);
    return status;
}
