// The desktop host's log ring: bounded entries and bytes, the cut of long messages at a whole
// character, the category table, switching on and off, and lines from many threads.

#include "desktop/shell/host_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace
{
using velko::vasq::HostLog;

// The ring is shared by the whole process, so lines, categories and counters left by one test
// would shift the exact numbers in the next.
class HostLogTest : public ::testing::Test
{
protected:
    void SetUp() override { HostLog::resetForTests(); }
    void TearDown() override { HostLog::resetForTests(); }
};

TEST_F (HostLogTest, WithBothOutputsOffNothingIsKept)
{
    EXPECT_FALSE (HostLog::isEnabled());
    // This message comes while nothing listens, and turning the ring on later must not bring it
    // back.
    HostLog::log ("app", "lost");
    HostLog::setRingEnabled (true);
    EXPECT_TRUE (HostLog::isEnabled());
    EXPECT_TRUE (HostLog::ringSnapshot().lines.empty());
    HostLog::setRingEnabled (false);
    EXPECT_FALSE (HostLog::isEnabled());
    // A snapshot may be asked for while the ring is off; it is then empty and its drop counter is
    // 0.
    const auto off = HostLog::ringSnapshot();
    EXPECT_TRUE (off.lines.empty());
    EXPECT_EQ (off.dropped, 0u);
}

TEST_F (HostLogTest, LongMessagesAreCutToWholeCharactersInTheRingOnly)
{
    const auto x2048 = juce::String::repeatedString ("x", 2048);
    // The bytes go through CharPointer_UTF8 because a juce::String made from a plain char pointer
    // expects ASCII.
    const juce::String e = juce::CharPointer_UTF8 ("\xc3\xa9"); // two bytes
    struct Case
    {
        const char* what;
        juce::String message, stored;
    };
    // The third message has 2047 + 2 + 1 = 2050 bytes. A cut at 2048 would split the two-byte
    // character, so the cut moves back to 2047 and the note counts 2050 - 2047 = 3 bytes.
    for (const auto& c : { Case { "2048 bytes whole", x2048, x2048 },
                           Case { "2049 bytes", x2048 + "y", x2048 + " ...[+1 bytes]" },
                           Case { "cut inside a character", juce::String::repeatedString ("x", 2047) + e + "z",
                                  juce::String::repeatedString ("x", 2047) + " ...[+3 bytes]" } })
    {
        HostLog::resetForTests();
        HostLog::setRingEnabled (true);
        HostLog::log ("log", c.message);
        const auto snapshot = HostLog::ringSnapshot();
        ASSERT_EQ (snapshot.lines.size(), 1u) << c.what;
        EXPECT_EQ (snapshot.lines[0].message, c.stored) << c.what;
        // The counter counts messages that were cut, not the bytes they lost: the row that loses 3
        // bytes also gives 1.
        EXPECT_EQ (snapshot.truncated, c.stored == c.message ? 0u : 1u) << c.what;
        EXPECT_EQ (snapshot.lines[0].level, 2);
    }
}

TEST_F (HostLogTest, The256thCategoryIsStoredAsIndex255)
{
    HostLog::setRingEnabled (true);
    // c0 to c254 fill the 255 places of the table. c255 and c256 find it full and share index 255,
    // which names no entry in categories.
    for (int i = 0; i < 257; ++i)
        HostLog::log ("c" + juce::String (i), "m");
    // A name already in the table is still found when the table is full, so c3 gets its own index
    // 3 back.
    HostLog::log ("c3", "again");
    auto snapshot = HostLog::ringSnapshot();
    ASSERT_EQ (snapshot.categories.size(), 255u);
    EXPECT_EQ (snapshot.lines[254].categoryIndex, 254);
    EXPECT_EQ (snapshot.lines[255].categoryIndex, 255);
    EXPECT_EQ (snapshot.lines[256].categoryIndex, 255);
    EXPECT_EQ (snapshot.lines[257].categoryIndex, 3);
    EXPECT_EQ (snapshot.categories[3], "c3");

    // Turning the ring off drops its lines and its category table together, so index 0 is free for
    // the next name.
    HostLog::setRingEnabled (false);
    HostLog::setRingEnabled (true);
    HostLog::log ("fresh", "m");
    snapshot = HostLog::ringSnapshot();
    ASSERT_EQ (snapshot.categories.size(), 1u) << "a new ring starts a new table";
    EXPECT_EQ (snapshot.lines[0].categoryIndex, 0);
}

TEST_F (HostLogTest, TheRingEvictsByCountAndByBytes)
{
    HostLog::setRingEnabled (true);
    // The messages are "0" to "1000", one more than the 1000 places. The oldest goes, so the front
    // is "1".
    for (int i = 0; i < 1001; ++i)
        HostLog::log ("app", juce::String (i));
    auto snapshot = HostLog::ringSnapshot();
    EXPECT_EQ (snapshot.lines.size(), 1000u);
    EXPECT_EQ (snapshot.dropped, 1u);
    EXPECT_EQ (snapshot.lines.front().message, "1");

    HostLog::setRingEnabled (false);
    HostLog::setRingEnabled (true);
    // 2000 bytes stays below the cut at 2048, so each message is stored whole.
    const auto big = juce::String::repeatedString ("b", 2000);
    for (int i = 0; i < 200; ++i)
        HostLog::log ("app", big);
    snapshot = HostLog::ringSnapshot();
    // 131 x 2000 = 262000 fits and 132 x 2000 = 264000 does not, so 200 - 131 = 69 are dropped.
    // Even two extra bytes counted per entry would leave room for just 130. The drop counter also
    // began again at 0 with the new ring.
    EXPECT_EQ (snapshot.lines.size(), 131u) << "262144 bytes hold 131 messages of 2000";
    EXPECT_EQ (snapshot.dropped, 69u);
}

TEST_F (HostLogTest, EntriesCarryTheWallClockAndFormatAsFileLines)
{
    const auto before = juce::Time::currentTimeMillis();
    // There is no setRingEnabled here: setting a capacity is enough for lines to be kept.
    HostLog::setRingCapacity (2);
    for (const char* text : { "one", "two", "three" })
        HostLog::log ("engine", text);
    const auto snapshot = HostLog::ringSnapshot();
    ASSERT_EQ (snapshot.lines.size(), 2u);
    // One millisecond of slack is allowed between the two clock readings.
    EXPECT_GE (snapshot.lines[0].timeMs, before - 1);
    const auto lines = HostLog::recentLines();
    ASSERT_EQ (lines.size(), 2);
    const std::regex format (R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[a-z]+\] .*$)");
    EXPECT_TRUE (std::regex_match (lines[1].toStdString(), format)) << lines[1];
    EXPECT_TRUE (lines[1].endsWith ("[engine] three"));
    // juce::Time counts months from 0, so 0 is January. The last argument makes it local time, and
    // the line is formatted in local time too, so the result is the same in every zone. The 7 ms
    // are padded to 007.
    const juce::Time when (2026, 0, 2, 3, 4, 5, 7, true);
    EXPECT_EQ (HostLog::formatLine (when, "ui", "x"), "2026-01-02 03:04:05.007 [ui] x");
}

TEST_F (HostLogTest, LinesFromManyThreadsAreNeverMixed)
{
    HostLog::setRingEnabled (true);
    std::vector<std::thread> threads;
    // 4 x 200 = 800 lines stay below the ring's 1000, so nothing is evicted and a smaller count
    // would mean a lost line.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([t] {
            for (int i = 0; i < 200; ++i)
                HostLog::log ("retry", "thread " + juce::String (t) + " line " + juce::String (i));
        });
    for (auto& thread : threads)
        thread.join();
    const auto snapshot = HostLog::ringSnapshot();
    ASSERT_EQ (snapshot.lines.size(), 800u);
    // The order between threads is not fixed, so each entry is checked on its own and not against
    // a sequence.
    for (const auto& entry : snapshot.lines)
        EXPECT_TRUE (entry.message.startsWith ("thread ")) << entry.message;
}
} // namespace
