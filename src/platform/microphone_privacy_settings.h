#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo::Platform
{
/** Where the user changes which programs may record from the microphone. On macOS this is
    the system settings' microphone privacy pane; Linux has no such pane, so the desktop's
    sound-input settings open instead: the first of "gnome-control-center sound" and
    "pavucontrol --tab=4" whose program is on PATH.

    The program is resolved on PATH and started with posix_spawn and a fixed argument list,
    never through a shell, its standard input, output and error on /dev/null; the child is
    reaped in the background. Safe from any thread. */

/** The argument list that would be started (the program first); empty when neither
    program is on PATH. */
juce::StringArray microphonePrivacySettingsCommand();

/** Starts the settings program; false when none is on PATH or it could not be started. */
bool openMicrophonePrivacySettings();

/** Replaces the opener (tests record instead of starting); an empty function restores
    the real one. */
void setMicrophonePrivacyOpenerForTesting (std::function<bool()> opener);
} // namespace RezovErizo::Platform
