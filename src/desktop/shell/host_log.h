#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace velko::vasq
{
/** The desktop host's log: every line goes into a ring of recent lines (when the ring records)
    and, once file logging is switched on, is appended to the host log file.

    A line is "YYYY-MM-DD HH:MM:SS.mmm [category] message" in local time; a message longer than
    maxMessageBytes is cut at a character boundary and marked " ...[+N bytes]" with the bytes cut.

    Threads: every function may be called from any thread; one process-wide lock guards the ring,
    the file and the switch, so lines from several threads never interleave. log never throws and
    never fails for its caller (a file that cannot be written loses the line from the file only). */
class HostLog
{
public:
    static constexpr std::size_t maxMessageBytes = 4096;

    static void log (const juce::String& category, const juce::String& message);

    /** True when the file is open for logging or the ring records: callers build costly lines
        only then. */
    static bool hasDestination();

    /** The ring keeps the last `lines` lines; 0 stops it recording (and empties it). */
    static void setRingCapacity (int lines);
    static juce::StringArray recentLines();

    /** The file the log goes to once switched on. Setting another file while on moves the log
        there. */
    static void setFile (const juce::File& file);
    static juce::File getFile();
    /** Switches file logging on (the file's folder is created); nothing switches it off. False
        when no file is set or it cannot be opened. */
    static bool switchFileOn();

    /** The line as it is written, without the line end (exposed for its format). */
    static juce::String formatLine (const juce::Time& when, const juce::String& category, const juce::String& message);
    /** The message, cut and marked when it is longer than maxBytes. */
    static juce::String cutMessage (const juce::String& message, std::size_t maxBytes = maxMessageBytes);

    /** Tests only: back to the state at process start (ring off, no file, file logging off). */
    static void resetForTests();
};
} // namespace velko::vasq
