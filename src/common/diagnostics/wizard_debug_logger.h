#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace RezovErizo::Wizard
{
/** The wizard's levelled debug log. It lives in memory only: the most recent lines
    are kept in two bounded rings (all lines; errors, warnings and audio-device
    lines), which telemetry copies into its reports.

    Threads: log() and snapshot() may be called from any thread; the logger's own
    recursive lock serialises them. The process-wide log sink has its own lock and
    is for code that holds no logger pointer. */
class WizardDebugLogger
{
public:
    enum Level : std::uint8_t
    {
        error = 0,
        warning = 1,
        info = 2,
    };

    enum Channel : std::uint8_t
    {
        audio = 0,
        ui = 1,
        device = 2, // audio-device events; also copied into the device ring
        state = 3,
        gen = 4,
        verify = 5,
        exportFiles = 6,
    };

    struct LogEntry
    {
        std::int64_t timeMs = 0; // wall clock, milliseconds since the Unix epoch
        std::uint8_t level = 0;
        std::uint8_t channel = 0;
        juce::String message;
    };

    struct LogRing
    {
        std::int64_t maxEntries = 0;
        std::int64_t maxBytes = 0;        // limit of the summed UTF-8 sizes of the stored messages
        std::int64_t maxMessageBytes = 0; // longer messages are cut
        std::deque<LogEntry> entries;     // oldest first
        std::int64_t totalBytes = 0;
        std::int64_t dropped = 0;   // evicted since creation; never reset
        std::int64_t truncated = 0; // cut since creation; never reset
    };

    struct Snapshot
    {
        std::vector<LogEntry> lines;
        std::vector<LogEntry> deviceLines;
        std::int64_t dropped = 0;
        std::int64_t deviceDropped = 0;
        std::int64_t truncated = 0;
    };

    static constexpr int highestRecordedLevel = info;
    static constexpr int constructedMaxLevel = 3;
    static constexpr std::int64_t allRingEntries = 2000;
    static constexpr std::int64_t allRingBytes = 512 * 1024;
    static constexpr std::int64_t deviceRingEntries = 300;
    static constexpr std::int64_t deviceRingBytes = 128 * 1024;
    static constexpr std::int64_t maxMessageBytes = 2048;

    /** When this environment variable is "1" at construction, every recorded line is
        also written to standard error ("I/STATE text"): the log of a running program,
        for its developer and for tests that run the program itself. */
    static constexpr const char* echoVariable = "REZOVERIZO_WIZARD_LOG_TO_STDERR";

    WizardDebugLogger();

    /** Records one line: level 0 error, 1 warning, 2 info; higher levels are dropped.
        Errors, warnings and lines on the "DEVICE" channel also go to the device ring. */
    void log (int level, int channel, const juce::String& text);

    /** A consistent copy of both rings and their counters. */
    Snapshot snapshot() const;

    /** The letter reports show for a level: "E", "W", "I", else "D". */
    static const char* levelLetter (int level) noexcept;

    /** The name reports show for a channel: "AUDIO" ... "EXPORT", else "OTHER". */
    static const char* channelName (int channel) noexcept;

    /** Installs the process-wide sink (an empty function clears it). A sink must not
        call setLogSink. */
    static void setLogSink (std::function<void (const juce::String&)> sink);

    /** Passes the text to the installed sink; does nothing without one. */
    static void writeToLogSink (const juce::String& text);

private:
    static void appendToRing (LogRing& ring, std::int64_t timeMs, std::uint8_t level, std::uint8_t channel,
                              const juce::String& text);

    juce::CriticalSection lock;
    int maxLevel = constructedMaxLevel;
    bool enabled = true;
    bool echoToStandardError = false;
    LogRing allRing;
    LogRing deviceRing;

    JUCE_DECLARE_NON_COPYABLE (WizardDebugLogger)
};
} // namespace RezovErizo::Wizard
