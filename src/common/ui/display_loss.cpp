// Prepares the farewell text in advance, so that when the X connection breaks the handler's first
// step writes bytes already made. watch fills the shared statics, then swaps the handler into
// Xlib; the handler reads them and chains to the one it displaced. Without an open display, watch
// changes nothing.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "common/ui/display_loss.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

#include <unistd.h>

namespace velko::DisplayLoss
{
namespace
{
// Written once by watch on the message thread, read by the handler.
std::string line;
std::function<void (const juce::String&)> lineSink;
XIOErrorHandler handlerBefore = nullptr;

int displayWentAway (::Display* display)
{
    // Written whole before anything else can fail: nothing here waits or allocates.
    (void) ::write (STDERR_FILENO, line.data(), line.size());
    // The length less one drops the trailing newline that watch added for standard error.
    if (lineSink)
        lineSink (juce::String::fromUTF8 (line.c_str(), (int) line.size() - 1));
    return handlerBefore != nullptr ? handlerBefore (display) : 0;
}
} // namespace

juce::String lineFor (const juce::String& programName, const juce::String& displayName)
{
    return programName + ": the display went away (the connection to the X server " + displayName + " was lost); it ends now.";
}

void watch (const juce::String& programName, std::function<void (const juce::String&)> alsoTo)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return;
    const auto* named = std::getenv ("DISPLAY");
    // Filled before the handler is installed: with an empty line the handler's length would be -1.
    line = (lineFor (programName, juce::String (named != nullptr ? named : "").quoted()) + "\n").toStdString();
    lineSink = std::move (alsoTo);
    auto* x = juce::X11Symbols::getInstance();
    const auto before = x->xSetIOErrorHandler (displayWentAway);
    // On a second watch, Xlib returns displayWentAway itself; storing that would make the handler
    // call itself without end.
    if (before != displayWentAway)
        handlerBefore = before;
}
} // namespace velko::DisplayLoss
