#include "knob/agent/knob_events_record.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using RezovErizo::KnobEventsRecord;

namespace
{
std::string bodyOf (const std::string& line) { return line.size() >= 20 ? line.substr (20) : line; }

/** A record on a file in a fresh folder, with a fixed wall clock. */
struct RecordOnFile
{
    juce::File folder = juce::File::createTempFile ("events");
    juce::File file = folder.getChildFile ("knob_events.log");
    std::vector<juce::String> traces;
    int64_t wall = 1800000000;
    std::unique_ptr<KnobEventsRecord> record;

    RecordOnFile() { folder.createDirectory(); }
    ~RecordOnFile()
    {
        record.reset();
        ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
        folder.deleteRecursively();
    }

    KnobEventsRecord& open()
    {
        record = std::make_unique<KnobEventsRecord> ([this] (const juce::String& line) { traces.push_back (line); },
                                                     [this] { return wall; });
        record->open (file);
        return *record;
    }
};
} // namespace

TEST (KnobEventsLog, CleansIdentifiersAndTexts)
{
    struct Case
    {
        std::string input, logged;
    };
    const std::vector<Case> cases {
        { "bonded AA:BB:CC:DD:EE:FF now", "bonded ..ee:ff now" },
        { "knob 0011223344556677 adopted", "knob # adopted" },
        { "link 17 up, build 1234567", "link 17 up, build 1234567" },
        { "caf\xc3\xa9 ok", "caf? ok" },
        { "tab\there", "tab?here" },
        { "ends AA:BB:CC:DD:EE:FF:", "ends ..ee:ff:" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (KnobEventsRecord::cleanLogText (c.input, 120), c.logged) << c.input;
    EXPECT_EQ (KnobEventsRecord::cleanLogText (std::string (300, 'x'), 120).size(), 120u);
}

TEST (KnobEventsLog, LineIsThePrefixSourceAndTextCutTo120Bytes)
{
    RecordOnFile f;
    auto& record = f.open();
    record.logEvent ("helper", std::string (300, 'y'));
    const auto lines = record.lines();
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0].size(), 120u);
    EXPECT_EQ (lines[0].substr (0, 20), KnobEventsRecord::timePrefix (f.wall));
    EXPECT_EQ (lines[0].substr (20, 7), "helper ");
}

TEST (KnobEventsLog, PrefixIsTheUtcTimeWithTzUtc)
{
    ::setenv ("TZ", "UTC", 1);
    ::tzset();
    KnobEventsRecord record ({});
    const auto before = std::time (nullptr);
    const auto prefix = KnobEventsRecord::timePrefix (std::time (nullptr));
    char expected[2][32] {};
    for (int i = 0; i < 2; ++i)
    {
        const time_t at = before + i;
        std::tm utc {};
        ::gmtime_r (&at, &utc);
        std::strftime (expected[i], sizeof (expected[i]), "%F %T ", &utc);
    }
    EXPECT_TRUE (prefix == expected[0] || prefix == expected[1]) << prefix;

    // The same as date -u prints, within a second.
    FILE* date = ::popen ("date -u '+%F %T'", "r");
    ASSERT_NE (date, nullptr);
    char printed[64] {};
    ASSERT_NE (std::fgets (printed, sizeof (printed), date), nullptr);
    ::pclose (date);
    std::tm parsed {};
    ASSERT_NE (::strptime (printed, "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
    const auto dateSeconds = ::timegm (&parsed);
    std::tm ours {};
    ASSERT_NE (::strptime (prefix.c_str(), "%Y-%m-%d %H:%M:%S", &ours), nullptr);
    EXPECT_LE (std::llabs (static_cast<long long> (::timegm (&ours) - dateSeconds)), 1);
}

TEST (KnobEventsLog, RepeatsFoldIntoACountThatSurvivesAReload)
{
    RecordOnFile f;
    {
        auto& record = f.open();
        for (int i = 0; i < 7; ++i, ++f.wall)
            record.logEvent ("child", "exited (code 3)");
        record.write (0, true);
        f.record.reset();
    }
    const auto text = f.file.loadFileAsString().toStdString();
    EXPECT_NE (text.find ("child exited (code 3) (x7)\n"), std::string::npos) << text;
    EXPECT_NE (text.find (KnobEventsRecord::timePrefix (f.wall - 1)), std::string::npos) << "the latest time is kept";

    auto& again = f.open();
    again.logEvent ("child", "exited (code 3)");
    const auto lines = again.lines();
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (bodyOf (lines[0]), "child exited (code 3) (x8)");
}

TEST (KnobEventsLog, CyclesFoldAndACountOfOneStaysText)
{
    RecordOnFile f;
    auto& record = f.open();
    for (int i = 0; i < 3; ++i)
    {
        record.logEvent ("wifi", "A");
        record.logEvent ("wifi", "B");
    }
    auto lines = record.lines();
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (bodyOf (lines[0]), "wifi A (x3)");
    EXPECT_EQ (bodyOf (lines[1]), "wifi B (x3)");

    record.addEventLine ("2026-01-02 03:04:05 helper note (x1)");
    lines = record.lines();
    EXPECT_EQ (lines.back(), "2026-01-02 03:04:05 helper note (x1)");
}

TEST (KnobEventsLog, KeepsTheLast32Lines)
{
    RecordOnFile f;
    auto& record = f.open();
    for (int i = 0; i < 40; ++i)
        record.logEvent ("helper", "event number " + std::to_string (i));
    record.write (0, true);
    const auto lines = juce::StringArray::fromLines (f.file.loadFileAsString().trimEnd());
    ASSERT_EQ (lines.size(), 32);
    EXPECT_TRUE (lines[0].endsWith ("event number 8"));
    EXPECT_TRUE (lines[31].endsWith ("event number 39"));
}

TEST (KnobEventsLog, WritesAtMostOncePerSecondUnlessForced)
{
    RecordOnFile f;
    auto& record = f.open();
    record.logEvent ("helper", "first");
    record.write (1000, true);
    ASSERT_TRUE (f.file.loadFileAsString().contains ("first"));

    record.logEvent ("helper", "second");
    record.write (1500, false);
    record.logEvent ("helper", "third");
    record.write (1999, false);
    // Nothing was handed over, so a forced write of another record shows nothing changed.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_FALSE (f.file.loadFileAsString().contains ("second"));
    int64_t due = 0;
    ASSERT_TRUE (record.pendingWriteDue (1999, due));
    EXPECT_EQ (due, 2000);

    record.write (2000, true);
    EXPECT_TRUE (f.file.loadFileAsString().contains ("third"));
    EXPECT_FALSE (record.pendingWriteDue (2000, due));

    struct stat info {};
    ASSERT_EQ (::stat (f.file.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
}

TEST (KnobEventsLog, AReadOnlyFolderLeavesTheOldFileWholeAndTracesOnce)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser writes into read-only folders";
    RecordOnFile f;
    auto& record = f.open();
    record.logEvent ("helper", "kept");
    record.write (0, true);
    const auto before = f.file.loadFileAsString();
    ASSERT_EQ (::chmod (f.folder.getFullPathName().toRawUTF8(), 0500), 0);
    for (int i = 0; i < 3; ++i)
    {
        record.logEvent ("helper", "lost " + std::to_string (i));
        record.write (10000 * (i + 1), true);
    }
    EXPECT_EQ (f.file.loadFileAsString(), before);
    EXPECT_EQ (f.traces.size(), 1u);
}

TEST (KnobEventsLog, AFileOver65536BytesIsNotReadAndIsReplaced)
{
    RecordOnFile f;
    juce::String big;
    while (big.length() <= 65536)
        big << "2026-01-02 03:04:05 helper old line\n";
    ASSERT_TRUE (f.file.replaceWithText (big));
    const auto stale = f.folder.getChildFile (".knob_events_temp0123456789.log");
    ASSERT_TRUE (stale.replaceWithText ("x"));

    auto& record = f.open();
    EXPECT_TRUE (record.lines().empty());
    EXPECT_FALSE (stale.exists());
    record.logEvent ("helper", "fresh");
    record.write (0, true);
    EXPECT_EQ (juce::StringArray::fromLines (f.file.loadFileAsString().trimEnd()).size(), 1);
}

TEST (KnobEventsLog, ReloadSkipsNulBytesCarriageReturnsAndEmptyLines)
{
    RecordOnFile f;
    const char bytes[] = "2026-01-02 03:04:05 helper one\r\n\n\0\n2026-01-02 03:04:06 helper t\0wo\n";
    ASSERT_TRUE (f.file.replaceWithData (bytes, sizeof (bytes) - 1));
    auto& record = f.open();
    const auto lines = record.lines();
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (lines[0], "2026-01-02 03:04:05 helper one");
    EXPECT_EQ (lines[1], "2026-01-02 03:04:06 helper two");
}

TEST (KnobEventsLog, AFailedWriteLeavesTheOldFileWholeAndTheRecordInMemory)
{
    // A file size limit fails the write for any user, the superuser too.
    RecordOnFile f;
    auto& record = f.open();
    record.logEvent ("helper", "kept");
    record.write (0, true);
    const auto before = f.file.loadFileAsString();
    ASSERT_TRUE (before.contains ("kept"));

    rlimit saved {};
    ASSERT_EQ (::getrlimit (RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    rlimit tiny = saved;
    tiny.rlim_cur = 16;
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &tiny), 0);
    for (int i = 0; i < 3; ++i)
    {
        record.logEvent ("helper", "a longer line that does not fit " + std::to_string (i));
        record.write (10000 * (i + 1), true);
    }
    ::setrlimit (RLIMIT_FSIZE, &saved);
    std::signal (SIGXFSZ, previousHandler);

    EXPECT_EQ (f.file.loadFileAsString(), before);
    EXPECT_EQ (f.traces.size(), 1u) << "a streak of failures is traced once";
    EXPECT_EQ (f.folder.findChildFiles (juce::File::findFiles, false, ".knob_events_temp*").size(), 0) << "no temporary file stays";
    EXPECT_EQ (record.lines().size(), 4u);

    record.logEvent ("helper", "fine again");
    record.write (50000, true);
    EXPECT_TRUE (f.file.loadFileAsString().contains ("fine again"));
}
