// The desktop host's log: the ring, the file switch, the line format and the cut marker.

#include "desktop/shell/host_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace
{
using velko::vasq::HostLog;

class HostLogTest : public ::testing::Test
{
protected:
    void SetUp() override { HostLog::resetForTests(); }
    void TearDown() override
    {
        HostLog::resetForTests();
        folder.deleteRecursively();
    }
    juce::File folder = juce::File::createTempFile ("hostlog");
};

TEST_F (HostLogTest, WithoutADestinationNothingIsKept)
{
    EXPECT_FALSE (HostLog::hasDestination());
    HostLog::log ("app", "lost");
    HostLog::setRingCapacity (4);
    EXPECT_TRUE (HostLog::recentLines().isEmpty());
}

TEST_F (HostLogTest, TheRingKeepsTheLatestLinesInTheirFormat)
{
    HostLog::setRingCapacity (2);
    EXPECT_TRUE (HostLog::hasDestination());
    for (const char* text : { "one", "two", "three" })
        HostLog::log ("engine", text);
    const auto lines = HostLog::recentLines();
    ASSERT_EQ (lines.size(), 2);
    EXPECT_TRUE (lines[0].endsWith (" [engine] two"));
    EXPECT_TRUE (lines[1].endsWith (" [engine] three"));
    const std::regex shape (R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[engine\] three$)");
    EXPECT_TRUE (std::regex_match (lines[1].toStdString(), shape)) << lines[1];

    HostLog::setRingCapacity (0);
    EXPECT_FALSE (HostLog::hasDestination());
}

TEST_F (HostLogTest, MillisecondsArePaddedToThreeDigits)
{
    const juce::Time when (2026, 0, 2, 3, 4, 5, 7, false);
    EXPECT_EQ (HostLog::formatLine (when, "ui", "x"), "2026-01-02 03:04:05.007 [ui] x");
}

TEST_F (HostLogTest, LongMessagesAreCutAtACharacterAndMarked)
{
    struct Case
    {
        juce::String message;
        std::size_t limit;
        juce::String expected;
    };
    const juce::String euro = juce::String::fromUTF8 ("\xe2\x82\xac"); // 3 bytes
    const Case cases[] = {
        { "abcdef", 6, "abcdef" },
        { "abcdefg", 6, "abcdef ...[+1 bytes]" },
        { "ab" + euro + "cd", 4, "ab ...[+5 bytes]" }, // never half a character
        { "ab" + euro + "cd", 5, "ab" + euro + " ...[+2 bytes]" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (HostLog::cutMessage (c.message, c.limit), c.expected) << c.message;

    HostLog::setRingCapacity (1);
    HostLog::log ("log", juce::String::repeatedString ("x", (int) HostLog::maxMessageBytes + 10));
    EXPECT_TRUE (HostLog::recentLines()[0].endsWith ("x ...[+10 bytes]"));
}

TEST_F (HostLogTest, TheFileIsWrittenOnlyOnceSwitchedOnAndAppends)
{
    const auto file = folder.getChildFile ("Vasq").getChildFile ("host.log");
    HostLog::setFile (file);
    HostLog::log ("app", "before");
    EXPECT_FALSE (file.exists());
    EXPECT_FALSE (HostLog::hasDestination());

    ASSERT_TRUE (HostLog::switchFileOn()); // creates the folder
    EXPECT_TRUE (HostLog::hasDestination());
    HostLog::log ("app", "first");
    HostLog::resetForTests();

    HostLog::setFile (file);
    ASSERT_TRUE (HostLog::switchFileOn());
    HostLog::log ("wizard", "second");
    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());
    lines.removeEmptyStrings();
    ASSERT_EQ (lines.size(), 2);
    EXPECT_TRUE (lines[0].endsWith ("[app] first"));
    EXPECT_TRUE (lines[1].endsWith ("[wizard] second"));
}

TEST_F (HostLogTest, AFileThatCannotBeOpenedIsReportedAndLogStillReturns)
{
    ASSERT_TRUE (folder.createDirectory());
    HostLog::setFile (folder); // a folder, not a file
    EXPECT_FALSE (HostLog::switchFileOn());
    HostLog::log ("app", "nowhere");
    EXPECT_FALSE (HostLog::hasDestination());
}

TEST_F (HostLogTest, LinesFromManyThreadsAreNeverMixed)
{
    HostLog::setRingCapacity (4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([t] {
            for (int i = 0; i < 500; ++i)
                HostLog::log ("retry", "thread " + juce::String (t) + " line " + juce::String (i));
        });
    for (auto& thread : threads)
        thread.join();
    const auto lines = HostLog::recentLines();
    ASSERT_EQ (lines.size(), 2000);
    for (const auto& line : lines)
        EXPECT_TRUE (line.contains ("[retry] thread ")) << line;
}
} // namespace
