#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo::Platform
{
/** Opens an address outside the program (the user's browser or mail program). On
    macOS this is the shared workspace's open-URL operation; here xdg-open, started
    directly with posix_spawnp and the address as its single argument, never
    through a shell, so no character of the address can run anything. The child is
    reaped in the background.

    Callers pass only addresses that their link policy allowed. True when the opener
    could be started (whether it then opened anything is not known); an empty
    address, or one beginning with "-" (it would read as an option), is refused.
    Safe from any thread. */
bool openUrlExternally (const juce::String& url);

/** Replaces the opener (tests record instead of opening); an empty function restores
    xdg-open. */
void setUrlOpenerForTesting (std::function<bool (const juce::String&)> opener);
} // namespace RezovErizo::Platform
