#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo::Platform
{
/** Starts another of the suite's programs on the user's request. On macOS this is the
    shared workspace's open-application call; here the program file itself is started
    with posix_spawn, without arguments and never through a shell, its standard input on
    /dev/null. The child is reaped in the background.

    True when the program was started; false for a path that is not absolute, a program
    that does not exist, or one that could not be started. Safe from any thread. */
bool launchApplication (const juce::File& program);

/** Replaces the launcher (tests record instead of starting); an empty function restores
    posix_spawn. */
void setApplicationLauncherForTesting (std::function<bool (const juce::File&)> launcher);
} // namespace RezovErizo::Platform
