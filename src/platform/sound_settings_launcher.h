#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Platform
{
/** The system's sound settings program, where the user changes a device's sample rate
    outside the wizard (on macOS this is Audio MIDI Setup). Its name comes from the
    environment variable REZOVERIZO_SOUND_SETTINGS, default "pavucontrol": an absolute path,
    or a name looked up in PATH. */
juce::String soundSettingsProgram();

/** Starts the sound settings program without a shell and without arguments, its standard
    input, output and error on /dev/null, and does not wait for it (the child is reaped in
    the background). True once the child exists; false when the program does not resolve
    to an executable file or cannot be started. Safe from any thread. */
bool openSoundSettings();
} // namespace RezovErizo::Platform
