#pragma once

#include <string>
#include <vector>

namespace RezovErizo::Platform
{
/** One per-user agent as the launchd stand-in knows it: an XDG autostart entry
    "<label>.desktop" (the stand-in for a LaunchAgent property list) whose Exec key names
    the program and its arguments, and whose Hidden=true turns the agent off (the
    stand-in for switching it off in the login items). A value type; no JUCE. */
struct AgentFile
{
    /** The file name without ".desktop". */
    std::string label;
    /** The Exec command split into the program and its arguments, quoting and escapes
        undone and field codes (%f, %u, ...) dropped. */
    std::vector<std::string> command;
    bool hidden = false;

    /** Longest agent file read; a longer one is refused. */
    static constexpr long kMaxFileBytes = 64 * 1024;

    /** A label as launchd takes it here: 1-200 characters of letters, digits, '.', '-'
        and '_', not starting with '.', so that it is always one safe file name. */
    static bool isValidLabel (const std::string& label);

    /** Reads and parses the file at path. False with error set to an errno value (ENOENT
        missing, EINVAL not a regular file, too large, no [Desktop Entry] group, no Exec
        or a file name without a valid label). */
    static bool read (const std::string& path, AgentFile& agent, int& error);

    /** Splits an Exec value (after the key file's own escapes) into words as the
        desktop entry rules say. Empty for an empty value or an unterminated quote. */
    static std::vector<std::string> splitCommand (const std::string& value);

    /** The Exec value that splitCommand reads back as command, with the key file's own
        escapes: the program always in double quotes, an argument only when it holds
        more than letters, digits and -_=.,/ ; inside quotes ", `, $ and \ take a
        backslash, and "%" is written "%%" so that it is never a field code. */
    static std::string execValue (const std::vector<std::string>& command);

    /** A whole agent file that runs command: [Desktop Entry], Type=Application, the
        given Name and the Exec line. */
    static std::string entryText (const std::string& name, const std::vector<std::string>& command);
};
} // namespace RezovErizo::Platform
