#include "common/ui/display_check.h"

#include <cstdlib>

#include <dlfcn.h>

namespace velko::DisplayCheck
{
namespace
{
// Xlib's two calls, by their C signatures (Display* is opaque here).
using OpenDisplay = void* (*) (const char*);
using CloseDisplay = int (*) (void*);
} // namespace

std::string missingDisplayReason()
{
    const char* display = std::getenv ("DISPLAY");
    if (display == nullptr || *display == '\0')
    {
        const char* wayland = std::getenv ("WAYLAND_DISPLAY");
        return wayland != nullptr && *wayland != '\0' ? "DISPLAY is not set, and a Wayland session needs Xwayland for it"
                                                      : "DISPLAY is not set";
    }
    void* xlib = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (xlib == nullptr)
        return "the X11 library libX11.so.6 cannot be loaded";
    auto open = reinterpret_cast<OpenDisplay> (::dlsym (xlib, "XOpenDisplay"));
    auto close = reinterpret_cast<CloseDisplay> (::dlsym (xlib, "XCloseDisplay"));
    std::string reason;
    if (open == nullptr || close == nullptr)
        reason = "the X11 library libX11.so.6 lacks XOpenDisplay";
    else if (void* connection = open (display); connection == nullptr)
        reason = "cannot open display \"" + std::string (display) + "\"";
    else
        close (connection);
    // Xlib stays loaded: JUCE loads the same library again later, and an unload here would
    // run its destructors for nothing.
    return reason;
}

std::string noDisplayLine (const std::string& programName, const std::string& reason)
{
    return programName + " needs a graphical display and has none (" + reason
         + "): start it from a desktop session, or with DISPLAY naming a running X server.";
}
} // namespace velko::DisplayCheck
