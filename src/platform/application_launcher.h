#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <vector>

namespace RezovErizo::Platform
{
/** Starts another of the suite's programs on the user's request. On macOS this is the
    shared workspace's open-application call; here the program file itself is started
    with posix_spawn, without arguments and never through a shell, its standard input on
    /dev/null. The child is reaped in the background.

    True when the program was started; false for a path that is not absolute, a program
    that does not exist, or one that could not be started. Safe from any thread. */
bool launchApplication (const juce::File& program);

/** Starts the program file without a shell and without arguments, its standard input on
    /dev/null (and, with quietOutput, its standard output and error too), and reaps it in the
    background. True once the child exists. The launcher of launchApplication; any thread. */
bool spawnDetachedProgram (const std::string& path, bool quietOutput);

/** The same with a fixed argument list after the program's own name (never a shell). */
bool spawnDetachedProgram (const std::string& path, const std::vector<std::string>& arguments, bool quietOutput);

/** The program's path: itself when it holds a '/' and is an executable file, else the first
    executable file of that name in PATH; empty when there is none. Any thread. */
std::string findProgramOnPath (const std::string& program);

/** Replaces the launcher (tests record instead of starting); an empty function restores
    posix_spawn. */
void setApplicationLauncherForTesting (std::function<bool (const juce::File&)> launcher);
} // namespace RezovErizo::Platform
