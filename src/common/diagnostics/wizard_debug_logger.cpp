/*
 * Stores log lines in two bounded rings and passes other text to one process-wide sink. log()
 * filters by level, then under the logger's lock appends to the full ring, to the device ring
 * where the line qualifies, and to standard error if echoing is on. appendToRing cuts long
 * messages and evicts the oldest lines, while snapshot() copies the result under the same lock.
 * The sink is separate from the rings: text sent to it is not recorded.
 */
#include "common/diagnostics/wizard_debug_logger.h"

#include <cstdio>

namespace RezovErizo::Wizard
{
namespace
{
struct LogSink
{
    // Held while the sink is replaced and also while it runs.
    juce::CriticalSection lock;
    std::function<void (const juce::String&)> sink;
};

LogSink& logSink()
{
    static LogSink instance; // lives until the process ends, so late lines still find it
    return instance;
}

WizardDebugLogger::LogRing makeRing (std::int64_t maxEntries, std::int64_t maxBytes, std::int64_t maxMessageBytes)
{
    WizardDebugLogger::LogRing ring;
    ring.maxEntries = maxEntries;
    ring.maxBytes = maxBytes;
    ring.maxMessageBytes = maxMessageBytes;
    return ring;
}

std::int64_t utf8Size (const juce::String& text)
{
    return static_cast<std::int64_t> (text.getNumBytesAsUTF8());
}
} // namespace

WizardDebugLogger::WizardDebugLogger()
    : echoToStandardError (juce::SystemStats::getEnvironmentVariable (echoVariable, {}) == "1"),
      allRing (makeRing (allRingEntries, allRingBytes, maxMessageBytes)),
      deviceRing (makeRing (deviceRingEntries, deviceRingBytes, maxMessageBytes))
{
}

void WizardDebugLogger::log (int level, int channel, const juce::String& text)
{
    // With maxLevel at its initial 3, highestRecordedLevel is the tighter limit: level 3 is
    // dropped before the lock is taken.
    if (! enabled || level > highestRecordedLevel || level > maxLevel)
        return;

    // Read before the lock, so lines from competing threads may be stored slightly out of time
    // order.
    const auto timeMs = static_cast<std::int64_t> (juce::Time::currentTimeMillis());
    const auto storedLevel = static_cast<std::uint8_t> (level & 0xff);
    const auto storedChannel = static_cast<std::uint8_t> (channel & 0xff);

    // Covers both rings and the echo, so a snapshot never finds a line in one ring but still
    // missing from the other.
    const juce::ScopedLock sl (lock);
    appendToRing (allRing, timeMs, storedLevel, storedChannel, text);

    if (level < info || channel == device)
        appendToRing (deviceRing, timeMs, storedLevel, storedChannel, text);

    if (echoToStandardError)
    {
        std::fprintf (stderr, "%s/%s %s\n", levelLetter (level), channelName (channel), text.toRawUTF8());
        std::fflush (stderr);
    }
}

void WizardDebugLogger::appendToRing (LogRing& ring, std::int64_t timeMs, std::uint8_t level, std::uint8_t channel,
                                      const juce::String& text)
{
    LogEntry entry { timeMs, level, channel, text };
    const auto size = utf8Size (text);

    if (size > ring.maxMessageBytes)
    {
        // Cut at a character boundary: step back over UTF-8 continuation bytes.
        const auto* bytes = reinterpret_cast<const unsigned char*> (text.toRawUTF8());
        // bytes[keep] is the first byte left out. If a three-byte character starts at 2047, byte
        // 2048 is a continuation byte, so keep drops to 2047 and the whole character goes.
        auto keep = ring.maxMessageBytes;

        while (keep > 0 && (bytes[keep] & 0xc0) == 0x80)
            --keep;

        // The note comes on top of the limit: 3000 ASCII bytes are stored as 2048 plus " ...[+952
        // bytes]".
        entry.message = juce::String::fromUTF8 (text.toRawUTF8(), static_cast<int> (keep))
                        + " ...[+" + juce::String (size - keep) + " bytes]";
        ++ring.truncated;
    }

    // Counts the stored message, note included, because eviction subtracts that same size.
    ring.totalBytes += utf8Size (entry.message);
    ring.entries.push_back (std::move (entry));

    // One long line can push out several short ones, hence a loop.
    while (! ring.entries.empty()
           && (static_cast<std::int64_t> (ring.entries.size()) > ring.maxEntries || ring.totalBytes > ring.maxBytes))
    {
        ring.totalBytes -= utf8Size (ring.entries.front().message);
        ring.entries.pop_front();
        ++ring.dropped;
    }
}

WizardDebugLogger::Snapshot WizardDebugLogger::snapshot() const
{
    const juce::ScopedLock sl (lock);
    Snapshot copy;
    copy.lines.assign (allRing.entries.begin(), allRing.entries.end());
    copy.deviceLines.assign (deviceRing.entries.begin(), deviceRing.entries.end());
    copy.dropped = allRing.dropped;
    copy.deviceDropped = deviceRing.dropped;
    // Every recorded line passes through the full ring; adding the device ring's count would count
    // some cuts twice.
    copy.truncated = allRing.truncated;
    return copy;
}

const char* WizardDebugLogger::levelLetter (int level) noexcept
{
    switch (level)
    {
        case error: return "E";
        case warning: return "W";
        case info: return "I";
        default: return "D";
    }
}

const char* WizardDebugLogger::channelName (int channel) noexcept
{
    switch (channel)
    {
        case audio: return "AUDIO";
        case ui: return "UI";
        case device: return "DEVICE";
        case state: return "STATE";
        case gen: return "GEN";
        case verify: return "VERIFY";
        case exportFiles: return "EXPORT";
        default: return "OTHER";
    }
}

void WizardDebugLogger::setLogSink (std::function<void (const juce::String&)> sink)
{
    auto& s = logSink();
    // Waits for a sink call running on another thread, so the old sink is no longer in use there
    // afterwards.
    const juce::ScopedLock sl (s.lock);
    s.sink = std::move (sink);
}

void WizardDebugLogger::writeToLogSink (const juce::String& text)
{
    auto& s = logSink();
    // Calls from several threads reach the sink one at a time, so a slow sink holds up the others.
    const juce::ScopedLock sl (s.lock);

    if (s.sink)
        s.sink (text);
}
} // namespace RezovErizo::Wizard
