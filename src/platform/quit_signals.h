#pragma once

#include <functional>

namespace RezovErizo::Platform
{
/** SIGTERM and SIGINT as the system's request to quit (a desktop session's logout sends
    SIGTERM; a terminal's Ctrl-C, SIGINT). The signal handler only writes one byte to a
    pipe; a watcher thread of its own reads it and calls the program's function there,
    outside the signal's context, once per signal. The function runs on that watcher
    thread: it posts to the message thread itself (juce::MessageManager::callAsync).

    A JUCE application calls watch after JUCE's message manager exists (in initialise):
    on Linux the message manager installs its own SIGINT handler when it is made, which
    would otherwise replace this one. Once per process; a second call changes nothing. */
class QuitSignals
{
public:
    /** Installs the handlers and starts the watcher; false when the pipe or the thread
        cannot be made (the signals then keep their default action). Any thread. */
    static bool watch (std::function<void (int signalNumber)> onQuitSignal);

    /** "SIGTERM", "SIGINT", else "another signal". */
    static const char* nameOf (int signalNumber);
};
} // namespace RezovErizo::Platform
