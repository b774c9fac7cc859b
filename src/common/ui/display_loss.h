#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace velko
{
/** The one line a windowed program leaves when its display goes away while it runs.

    Xlib ends a program whose connection to the X server breaks (the server killed, the
    session gone) with status 1 right after the program's I/O error handler returns; JUCE's
    handler only stops the message loop. Without a word the user is left to guess why the
    program ended: watch puts a handler in front of JUCE's that writes the line to standard
    error and hands it to the program's own log, then runs JUCE's.

    Message thread: watch once JUCE has opened the display (after the first window is made).
    The handler runs on the thread whose X call found the connection broken. */
namespace DisplayLoss
{
/** Installs the handler; the line names the program. alsoTo (may be empty) gets the line too. */
void watch (const juce::String& programName, std::function<void (const juce::String&)> alsoTo);

/** programName + ": the display went away (the connection to the X server " + display + " was
    lost); it ends now." */
juce::String lineFor (const juce::String& programName, const juce::String& displayName);
} // namespace DisplayLoss
} // namespace velko
