#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace velko::vasq
{
/** The desktop host's one logger. A line reaches up to two outputs, each switched on by itself:
    the file "host.log" beside the settings file (only when the host was started with
    VELKO_VASQ_DEBUG_LOG=1), and an in-memory ring of recent entries that the telemetry switches
    on and copies into its reports. With both off, log costs two flag tests.

    A file line is "YYYY-MM-DD HH:MM:SS.mmm [category] message" in local time and is never cut; a
    ring entry keeps at most maxMessageBytes of UTF-8, cut back to a whole character and marked
    " ...[+N bytes]".

    Threads: log from any thread. One mutex guards the ring, the ring flag's writes and the
    category table (the ring step only). The file is written only on the message thread: a line
    logged elsewhere is posted there, and is lost to the file when no message loop runs or it
    was told to quit. The device thread never logs (it only sets flags the message thread logs),
    since log takes the mutex. */
class HostLog
{
public:
    static constexpr std::size_t maxMessageBytes = 2048;
    static constexpr std::int64_t rotateAboveBytes = 2097152;

    struct RingEntry
    {
        std::int64_t timeMs = 0; // wall clock, ms since the Unix epoch
        std::uint8_t level = 2;
        std::uint8_t categoryIndex = 0; // 255: the category did not fit the table
        juce::String message;
    };

    struct Ring
    {
        std::uint64_t maxLines = 1000;
        std::uint64_t maxBytes = 262144;
        std::uint64_t maxMessageBytes = HostLog::maxMessageBytes;
        std::deque<RingEntry> entries;
        std::uint64_t totalBytes = 0;
        std::uint64_t dropped = 0;
        std::uint64_t truncated = 0;
    };

    struct RingSnapshot
    {
        std::vector<RingEntry> lines;
        std::vector<juce::String> categories;
        std::uint64_t dropped = 0;
        std::uint64_t truncated = 0;
    };

    static void log (const juce::String& category, const juce::String& message);

    /** True when the file or the ring is on: callers build costly lines only then. */
    static bool isEnabled();
    static bool hasDestination() { return isEnabled(); }

    /** The path becomes the sibling "host.log" of the settings file (its folder is created 0700,
        and the host's own folder is narrowed to 0700) and the file flag is set; nothing turns it
        off again. The file is created 0600. */
    static void openFile (const juce::File& settingsFile);
    /** The application's start-up step: when VELKO_VASQ_DEBUG_LOG is exactly "1", opens the file
        and logs "host log started (" + the operating system's own name + ")"; true when it did. */
    static bool openFileIfRequested (const juce::File& settingsFile);
    static juce::File getFile();

    /** On creates the ring (or keeps the existing one); off frees it and empties the table. */
    static void setRingEnabled (bool on);
    static RingSnapshot ringSnapshot();

    /** The ring on with room for `lines` entries (0 switches it off); the ring's lines formatted
        as file lines. Used by the controller's tests and its log views. */
    static void setRingCapacity (int lines);
    static juce::StringArray recentLines();

    /** Message thread: appends one line, rotating a file above 2 MiB to ".1" first. */
    static void writeLine (const juce::String& line);

    static juce::String formatLine (const juce::Time& when, const juce::String& category, const juce::String& message);
    /** The message as the ring stores it: whole up to maxBytes of UTF-8, else its first maxBytes
        bytes stepped back to a character start, marked with the count of bytes cut. */
    static juce::String cutMessage (const juce::String& message, std::size_t maxBytes = maxMessageBytes);

    /** Tests only: back to the state at process start (ring off, table empty, file off). */
    static void resetForTests();
};
} // namespace velko::vasq
