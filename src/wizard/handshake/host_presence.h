#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** Whether a desktop host of this user runs, as a presence probe answers it. Callers treat
    unknown like running: the host may be there. */
enum class HostPresence : int
{
    running = 0,    // some process holds the desktop host's live lock
    notRunning = 1, // nobody holds it in either place
    unknown = 2,    // nobody was seen holding it, but a place could not be examined
};

/** The presence probe: reads the desktop host's live-lock file in each of its places
    (liveLockCandidatePaths, in order) with F_GETLK, without taking the lock, creating
    anything or waiting. A missing file is nobody; a file that exists without a holder is
    nobody; a place that cannot be examined (an open that fails otherwise, a symbolic
    link, anything but a regular file of this user, a failing F_GETLK) makes the answer
    unknown unless a holder is found. Keeps no state; any thread. */
HostPresence isDesktopHostRunning();

/** The same probe over the given files, in order (what isDesktopHostRunning looks at). */
HostPresence probeLiveLockFiles (const juce::StringArray& paths);
} // namespace RezovErizo::Wizard
