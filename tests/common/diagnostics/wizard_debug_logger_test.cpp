/*
 * Logs lines into a WizardDebugLogger and checks the snapshots it returns. A snapshot holds two
 * rings, one for all accepted lines and one for warnings, errors and device lines, each with its
 * own entry limit, byte limit and dropped counter. Message cutting is checked at the byte level
 * with multi-byte characters. The log sink is set through static calls, so the tests that install
 * one also remove it before they end.
 */
#include "common/diagnostics/wizard_debug_logger.h"

#include <gtest/gtest.h>

#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
using Logger = WizardDebugLogger;

std::vector<juce::String> messages (const std::vector<Logger::LogEntry>& entries)
{
    std::vector<juce::String> result;
    for (const auto& e : entries)
        result.push_back (e.message);
    return result;
}
} // namespace

TEST (WizardDebugLogger, StoresAMessageOfExactlyTheLimitWhole)
{
    Logger logger;
    // The limit of 2048 bytes is inclusive, so this message is stored without a marker.
    const auto text = juce::String::repeatedString ("a", 2048);
    logger.log (Logger::info, Logger::ui, text);

    const auto snap = logger.snapshot();
    ASSERT_EQ (snap.lines.size(), 1u);
    EXPECT_EQ (snap.lines[0].message, text);
    EXPECT_EQ (snap.truncated, 0);
}

TEST (WizardDebugLogger, CutsALongMessageAndCountsTheRemovedBytes)
{
    Logger logger;
    logger.log (Logger::info, Logger::ui, juce::String::repeatedString ("a", 2049));

    const auto snap = logger.snapshot();
    ASSERT_EQ (snap.lines.size(), 1u);
    // The marker is added after the 2048 kept bytes, so a stored message can be longer than the
    // limit.
    EXPECT_EQ (snap.lines[0].message, juce::String::repeatedString ("a", 2048) + " ...[+1 bytes]");
    EXPECT_EQ (snap.truncated, 1);
}

TEST (WizardDebugLogger, CutMovesBackToTheStartOfAMultiByteCharacter)
{
    Logger logger;
    // 2047 ASCII bytes, then a three-byte character spanning bytes 2047..2049, then more.
    const auto euro = juce::String::fromUTF8 ("\xe2\x82\xac");
    // A cut at byte 2048 would split the character, so it moves back to byte 2047. That removes
    // the three bytes of the character and the three of "bcd", hence 6 of the 2053.
    const auto text = juce::String::repeatedString ("a", 2047) + euro + "bcd";
    ASSERT_EQ (text.getNumBytesAsUTF8(), 2053u);

    logger.log (Logger::warning, Logger::ui, text);

    const auto snap = logger.snapshot();
    ASSERT_EQ (snap.lines.size(), 1u);
    EXPECT_EQ (snap.lines[0].message, juce::String::repeatedString ("a", 2047) + " ...[+6 bytes]");
}

TEST (WizardDebugLogger, ACutInsideATwoByteCharacterBacksOffToItsStart)
{
    Logger logger;
    // "é" is two bytes; byte 2048 (0-based) is its second.
    const auto text = juce::String::repeatedString ("a", 2047) + juce::String::fromUTF8 ("\xc3\xa9") + "z";
    logger.log (Logger::info, Logger::ui, text);
    const auto snap = logger.snapshot();
    ASSERT_EQ (snap.lines.size(), 1u);
    EXPECT_EQ (snap.lines[0].message, juce::String::repeatedString ("a", 2047) + " ...[+3 bytes]");
    // Three bytes were removed but the counter is 1: it counts cut messages, not bytes.
    EXPECT_EQ (snap.truncated, 1);
}

TEST (WizardDebugLogger, TheLine2001PushesOutTheFirst)
{
    Logger logger;
    for (int i = 1; i <= 2000; ++i)
        logger.log (Logger::info, Logger::ui, "line " + juce::String (i));
    // Filling the ring to exactly 2000 lines drops nothing; the next line is the first to evict.
    EXPECT_EQ (logger.snapshot().dropped, 0);
    logger.log (Logger::info, Logger::ui, "line 2001");
    const auto snap = logger.snapshot();
    EXPECT_EQ (snap.dropped, 1);
    EXPECT_EQ (snap.lines.front().message, "line 2");
    EXPECT_EQ (snap.lines.back().message, "line 2001");
}

TEST (WizardDebugLogger, EntryLimitEvictsTheOldestLineOfEachRingIndependently)
{
    Logger logger;
    for (int i = 0; i < 2001; ++i)
        logger.log (Logger::info, Logger::ui, "line " + juce::String (i));
    for (int i = 0; i < 301; ++i)
        logger.log (Logger::info, Logger::device, "device " + juce::String (i));

    const auto snap = logger.snapshot();
    EXPECT_EQ (snap.lines.size(), 2000u);
    // Device lines enter both rings, so the main one received 2001 + 301 = 2302 lines and kept
    // 2000. The device ring received only the 301 and lost "device 0".
    EXPECT_EQ (snap.dropped, 302);
    EXPECT_EQ (snap.lines.back().message, "device 300");

    EXPECT_EQ (snap.deviceLines.size(), 300u);
    EXPECT_EQ (snap.deviceDropped, 1);
    EXPECT_EQ (snap.deviceLines.front().message, "device 1");
}

TEST (WizardDebugLogger, ByteLimitEvictsFirstForLongLines)
{
    Logger logger;
    const auto text = juce::String::repeatedString ("x", 2048);
    for (int i = 0; i < 400; ++i)
        logger.log (Logger::error, Logger::gen, text);

    const auto snap = logger.snapshot();
    // Errors go to both rings. 256 lines of 2048 bytes fill 512 KiB exactly, well before the limit
    // of 2000 entries, and 64 lines fill 128 KiB before the limit of 300. Any further bytes
    // charged per entry would lower both counts.
    EXPECT_EQ (snap.lines.size(), 256u);       // 512 KiB / 2 KiB
    EXPECT_EQ (snap.deviceLines.size(), 64u);  // 128 KiB / 2 KiB
    EXPECT_EQ (snap.dropped, 400 - 256);
    EXPECT_EQ (snap.deviceDropped, 400 - 64);
}

TEST (WizardDebugLogger, LevelsAndChannelsChooseTheRings)
{
    struct Case
    {
        int level;
        int channel;
        bool inAllRing;
        bool inDeviceRing;
    };
    const Case cases[] = {
        { Logger::warning, Logger::ui, true, true },
        { Logger::error, Logger::gen, true, true },
        { Logger::info, Logger::device, true, true },
        { Logger::info, Logger::ui, true, false },
        { 3, Logger::ui, false, false },
        { 3, Logger::device, false, false },
        { 200, Logger::ui, false, false },
    };

    // The level is decided first: level 3 is stored nowhere, even on the device channel. Among
    // accepted levels, info reaches the device ring only through the device channel. A new logger
    // for each row keeps the sizes at 0 or 1.
    for (const auto& c : cases)
    {
        Logger logger;
        logger.log (c.level, c.channel, "x");
        const auto snap = logger.snapshot();
        EXPECT_EQ (snap.lines.size(), c.inAllRing ? 1u : 0u) << "level " << c.level << " channel " << c.channel;
        EXPECT_EQ (snap.deviceLines.size(), c.inDeviceRing ? 1u : 0u) << "level " << c.level << " channel " << c.channel;
    }
}

TEST (WizardDebugLogger, EntriesCarryTimeLevelAndChannel)
{
    Logger logger;
    const auto before = juce::Time::currentTimeMillis();
    logger.log (Logger::warning, Logger::state, "hello");
    const auto after = juce::Time::currentTimeMillis();

    // The entry is copied out, so it stays usable after the snapshot is gone, and at() throws on
    // an empty ring instead of reading past its end.
    const auto entry = logger.snapshot().lines.at (0);
    // Both bounds are inclusive because all three clock readings can fall in the same millisecond.
    EXPECT_GE (entry.timeMs, before);
    EXPECT_LE (entry.timeMs, after);
    EXPECT_EQ (entry.level, Logger::warning);
    EXPECT_EQ (entry.channel, Logger::state);
    EXPECT_STREQ (Logger::levelLetter (entry.level), "W");
    EXPECT_STREQ (Logger::channelName (entry.channel), "STATE");
    // Numbers outside the known levels and channels still give printable text, here "D" and
    // "OTHER".
    EXPECT_STREQ (Logger::levelLetter (7), "D");
    EXPECT_STREQ (Logger::channelName (9), "OTHER");
}

TEST (WizardDebugLogger, LogSinkForwardsOnlyWhileInstalled)
{
    Logger::writeToLogSink ("before"); // no sink: nothing happens

    std::vector<juce::String> seen;
    Logger::setLogSink ([&seen] (const juce::String& text) { seen.push_back (text); });
    Logger::writeToLogSink ("during");
    // An empty function uninstalls the sink. This has to happen before the test returns, because
    // the sink refers to the local vector.
    Logger::setLogSink ({});
    Logger::writeToLogSink ("after");

    EXPECT_EQ (seen, std::vector<juce::String> { "during" });
}

TEST (WizardDebugLogger, SinkMayLogIntoALogger)
{
    Logger logger;
    // The sink calls back into a logger while writeToLogSink is still running, which would hang if
    // both calls needed the same non-recursive lock.
    Logger::setLogSink ([&logger] (const juce::String& text) { logger.log (Logger::info, Logger::state, text); });
    Logger::writeToLogSink ("from the sink");
    Logger::setLogSink ({});

    EXPECT_EQ (messages (logger.snapshot().lines), std::vector<juce::String> { "from the sink" });
}

TEST (WizardDebugLogger, SnapshotsTakenWhileOthersLogAreConsistent)
{
    Logger logger;
    const auto line = juce::String::repeatedString ("z", 100);

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back ([&] {
            // Every third line is a warning, so the writers work on both rings and not only on the
            // main one.
            for (int i = 0; i < 3000; ++i)
                logger.log (i % 3 == 0 ? Logger::warning : Logger::info, Logger::ui, line);
        });

    std::int64_t lastSeen = 0;
    for (int s = 0; s < 200; ++s)
    {
        const auto snap = logger.snapshot();
        for (const auto& entry : snap.lines)
            ASSERT_EQ (entry.message, line);
        // Kept plus dropped lines give the number logged so far, which can never shrink between
        // snapshots. A snapshot that read the lines and the counter at different moments could
        // break this.
        const auto seen = static_cast<std::int64_t> (snap.lines.size()) + snap.dropped;
        EXPECT_GE (seen, lastSeen);
        lastSeen = seen;
        EXPECT_LE (snap.lines.size(), 2000u);
    }

    for (auto& w : writers)
        w.join();

    const auto final = logger.snapshot();
    // After the joins the total is exact: 12000 lines, of which 2000 remain and 10000 were
    // dropped. At 100 bytes a line the entry limit is reached long before the byte limit.
    EXPECT_EQ (static_cast<std::int64_t> (final.lines.size()) + final.dropped, 4 * 3000);
}
} // namespace RezovErizo::Wizard
