#pragma once

#include <juce_core/juce_core.h>

namespace velko::vasq
{
/** Start at login: the desktop's autostart entry
    $XDG_CONFIG_HOME/autostart/com.rezoverizo.vasq.desktop, whose Exec line is the program and
    "--background", registered with the suite's launchctl (the launchd stand-in, found as
    REZOVERIZO_LAUNCHCTL_PATH, installed beside the programs, or made by the same build folder). The program is quoted and
    escaped by the Desktop Entry rules (so spaces, quotes, "$", "`", "\" and "%" in its path stay
    one literal word) and read back with the same rules; a path with a control character is
    refused, since no quoting keeps a line break out of a key file. Files are written whole
    through a checked temporary file.

    Message thread: every call blocks while launchctl runs (at most runLimitMs a run; an install
    runs it up to three times). */
namespace loginagent
{
inline constexpr const char* label = "com.rezoverizo.vasq";
inline constexpr int runLimitMs = 5000;

juce::File agentFile();
/** The Exec value for the command: each word quoted and escaped, then the key file's own escape
    of the backslash. */
juce::String execLine (const juce::String& program, const juce::StringArray& arguments);
/** The entry's whole text. */
juce::String entryText (const juce::String& program);
/** The first word of the entry's Exec line, unescaped; empty when the entry is missing or does
    not read. */
juce::String programOf (const juce::File& file);
/** The launchctl program the host runs. */
juce::String launchctlPath();
} // namespace loginagent

/** "gui/" + the real user id + "/" + the label. */
juce::String launchAgentTarget();

/** Runs launchctl with the arguments (empty ones dropped), standard output and error in one pipe:
    its exit code, or -1 when it could not be started or was killed after runLimitMs. The output
    is stored when asked for (not after a kill). */
int runLaunchctl (const juce::StringArray& arguments, juce::String* output = nullptr);

/** True when the entry exists as a file and launchctl knows the service. */
bool loginAgentInstalled();
/** Writes the entry for the executable and registers it (print, else enable and bootstrap).
    False with the error text filled when it cannot; a refused bootstrap deletes the entry again.
    The error text is left alone on success. */
bool installLoginAgent (const juce::File& executable, juce::String& error);
/** Deletes the entry and boots the service out unless its process is this one; false with
    "could not delete the LaunchAgent" when the entry stays. */
bool removeLoginAgent (juce::String& error);
} // namespace velko::vasq
