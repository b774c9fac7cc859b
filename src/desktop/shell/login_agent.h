#pragma once

#include <juce_core/juce_core.h>

namespace velko::vasq
{
/** Start at login: the desktop's autostart entry
    $XDG_CONFIG_HOME/autostart/com.rezoverizo.vasq.desktop, whose Exec line is the program and
    "--background". The program is quoted and escaped by the Desktop Entry rules (so spaces,
    quotes, "$", "`", "\" and "%" in its path stay one literal word) and read back with the
    same rules. Hidden=true switches the entry off. Files are written whole through a checked
    temporary file. Message thread (plain file work). */
namespace loginagent
{
inline constexpr const char* label = "com.rezoverizo.vasq";

juce::File agentFile();
/** The Exec value for the command: each word quoted and escaped, then the key file's own escape
    of the backslash. */
juce::String execLine (const juce::String& program, const juce::StringArray& arguments);
/** The entry's whole text. */
juce::String entryText (const juce::String& program);
/** The first word of the entry's Exec line, unescaped; empty when the entry is missing or does
    not read. */
juce::String programOf (const juce::File& file);
} // namespace loginagent

/** True when the entry exists, reads, and is not switched off. */
bool loginAgentInstalled();
/** Writes the entry for the executable; false with the error text filled when it cannot. */
bool installLoginAgent (const juce::File& executable, juce::String& error);
/** Deletes the entry; false with "could not delete the LaunchAgent" when it stays. */
bool removeLoginAgent (juce::String& error);
} // namespace velko::vasq
