#pragma once

#include <string>

namespace velko
{
/** Whether a windowed program can open the display its windows need, asked once at its start
    before anything of JUCE's or GTK's touches the display (both end the process, or crash it,
    when there is none; a missing display is the user's setting, not a fault of ours).

    JUCE's windows on Linux are X11 windows (under Wayland through Xwayland, which sets
    DISPLAY), so the question is whether Xlib opens $DISPLAY. Xlib is loaded for the question
    only, as JUCE loads it, so a program that never asks needs no X library.

    Plain functions; call from main before other threads start. */
namespace DisplayCheck
{
/** Empty when the display opens; otherwise why not, e.g. "DISPLAY is not set" or
    "cannot open display \":7\"". */
std::string missingDisplayReason();

/** The one line a program prints when it cannot start for want of a display. */
std::string noDisplayLine (const std::string& programName, const std::string& reason);
} // namespace DisplayCheck
} // namespace velko
