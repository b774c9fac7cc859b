/*
 * Exercises an event log on real files: how a line is cleaned and cut, how repeats fold into a
 * count, what a reload brings back, and what the file holds after a write succeeds, is put off or
 * fails. Tests that need a file build RecordOnFile, which gives the record a fresh folder, a clock
 * the test moves by hand and a list that gathers its traced messages. Text goes from logEvent into
 * memory, from write to a writer, and from there to the file, so a test that reads the file
 * straight after a forced write relies on that call having waited. Two tests call recover, write
 * and startWriter themselves instead of open(), so that text is pending before the writer exists.
 */
#include "knob/agent/knob_events_record.h"

#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using RezovErizo::KnobEventsRecord;
using RezovErizo::Testing::waitUntil;

namespace
{
// Drops the time prefix, which is 20 bytes with its last space, as in "2026-01-02 03:04:05 ". A
// shorter line comes back whole, because substr throws when it starts past the end.
std::string bodyOf (const std::string& line) { return line.size() >= 20 ? line.substr (20) : line; }

/** A record on a file in a fresh folder, with a fixed wall clock. */
struct RecordOnFile
{
    // This is only an unused name: createTempFile creates nothing, so the constructor has to make
    // the folder.
    juce::File folder = juce::File::createTempFile ("events");
    juce::File file = folder.getChildFile ("knob_events.log");
    std::vector<juce::String> traces;
    // Seconds since the epoch, read through the record's clock callback. A test that changes this
    // value changes the time of the next event.
    int64_t wall = 1800000000;
    std::unique_ptr<KnobEventsRecord> record;

    RecordOnFile() { folder.createDirectory(); }
    // The record goes first, while the traces and wall its callbacks reach through this still
    // exist and before its folder disappears. The folder then gets its write permission back,
    // because a test may have taken it away and the files in it could not be deleted without it.
    ~RecordOnFile()
    {
        record.reset();
        ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
        folder.deleteRecursively();
    }

    // Calling this a second time acts as a restart on the same file. The assignment builds the new
    // record before it destroys the old one, so a test that reopens the file resets the record
    // first.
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
    // An address of six pairs keeps its last two in lower case, even with a colon after it, and
    // sixteen hexadecimal digits shrink to one #. The seven digits of 1234567 stay. The two bytes
    // of the accented letter become one question mark, not two.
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
    // The limit counts the whole line: 20 bytes of prefix, 7 of "helper " and so 93 of the 300
    // letters.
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
    // The second may change between reading before and making the prefix, so both that second and
    // the next are accepted.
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
    // Zeroed first, because strptime sets only the fields its format names and timegm reads others
    // as well.
    std::tm parsed {};
    ASSERT_NE (::strptime (printed, "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
    const auto dateSeconds = ::timegm (&parsed);
    std::tm ours {};
    ASSERT_NE (::strptime (prefix.c_str(), "%Y-%m-%d %H:%M:%S", &ours), nullptr);
    // The date command starts after the prefix was made and may already see the next second.
    // timegm takes both times as UTC, so the local time zone plays no part in the difference.
    EXPECT_LE (std::llabs (static_cast<long long> (::timegm (&ours) - dateSeconds)), 1);
}

TEST (KnobEventsLog, RepeatsFoldIntoACountThatSurvivesAReload)
{
    RecordOnFile f;
    {
        auto& record = f.open();
        // The clock moves on after each event, so the seven events fall on wall to wall + 6 and
        // f.wall ends one past the last. That is why the folded line is looked up with the time
        // f.wall - 1.
        for (int i = 0; i < 7; ++i, ++f.wall)
            record.logEvent ("child", "exited (code 3)");
        record.write (0, true);
        // Ends the first record, so that from here on only the file can carry the count.
        f.record.reset();
    }
    const auto text = f.file.loadFileAsString().toStdString();
    EXPECT_NE (text.find ("child exited (code 3) (x7)\n"), std::string::npos) << text;
    EXPECT_NE (text.find (KnobEventsRecord::timePrefix (f.wall - 1)), std::string::npos) << "the latest time is kept";

    auto& again = f.open();
    // The reload has to read "(x7)" back as a count of seven: this eighth event then makes it x8.
    // Taken as plain text, it would leave two lines.
    again.logEvent ("child", "exited (code 3)");
    const auto lines = again.lines();
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (bodyOf (lines[0]), "child exited (code 3) (x8)");
}

TEST (KnobEventsLog, CyclesFoldAndACountOfOneStaysText)
{
    RecordOnFile f;
    auto& record = f.open();
    // The order is A B A B A B, so no event equals the one just before it. Folding must therefore
    // look further back than the last line, and both lines keep the order in which they first
    // came.
    for (int i = 0; i < 3; ++i)
    {
        record.logEvent ("wifi", "A");
        record.logEvent ("wifi", "B");
    }
    auto lines = record.lines();
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (bodyOf (lines[0]), "wifi A (x3)");
    EXPECT_EQ (bodyOf (lines[1]), "wifi B (x3)");

    // This goes in as a finished line with its own time. A fold starts at two, so "(x1)" belongs
    // to the text and must come out unchanged.
    record.addEventLine ("2026-01-02 03:04:05 helper note (x1)");
    lines = record.lines();
    EXPECT_EQ (lines.back(), "2026-01-02 03:04:05 helper note (x1)");
}

TEST (KnobEventsLog, KeepsTheLast32Lines)
{
    RecordOnFile f;
    auto& record = f.open();
    // Of the events 0 to 39 the eight oldest drop out, which leaves 8 to 39. The number in each
    // text keeps them from folding into one line.
    for (int i = 0; i < 40; ++i)
        record.logEvent ("helper", "event number " + std::to_string (i));
    record.write (0, true);
    // Without trimEnd the newline at the end of the file would count as one more, empty line.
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
    // The forced write at 1000 starts the second. This call at 500 ms and the one at 999 ms both
    // come too early, so their text stays pending.
    record.write (1500, false);
    record.logEvent ("helper", "third");
    record.write (1999, false);
    // Nothing was handed over, so a forced write of another record shows nothing changed.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_FALSE (f.file.loadFileAsString().contains ("second"));
    int64_t due = 0;
    // The put-off text may go out one second after the last write: 1000 + 1000 = 2000. The forced
    // write below then takes it along and leaves nothing pending.
    ASSERT_TRUE (record.pendingWriteDue (1999, due));
    EXPECT_EQ (due, 2000);

    record.write (2000, true);
    EXPECT_TRUE (f.file.loadFileAsString().contains ("third"));
    EXPECT_FALSE (record.pendingWriteDue (2000, due));

    struct stat info {};
    ASSERT_EQ (::stat (f.file.getFullPathName().toRawUTF8(), &info), 0);
    // Only the owner may read and write the file. The mask removes the file type bits that st_mode
    // also holds.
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
    // Without the write bit no new file can be made in the folder, though the old one could still
    // be opened for writing. The unchanged content thus also shows that a failed replacement does
    // not fall back to writing in place.
    ASSERT_EQ (::chmod (f.folder.getFullPathName().toRawUTF8(), 0500), 0);
    for (int i = 0; i < 3; ++i)
    {
        record.logEvent ("helper", "lost " + std::to_string (i));
        record.write (10000 * (i + 1), true);
    }
    EXPECT_EQ (f.file.loadFileAsString(), before);
    // Three failures in a row make one trace, so a lasting fault does not flood the log.
    EXPECT_EQ (f.traces.size(), 1u);
}

TEST (KnobEventsLog, AFileOver65536BytesIsNotReadAndIsReplaced)
{
    RecordOnFile f;
    juce::String big;
    // The loop stops at the first whole line past the limit: 1821 lines of 36 characters, 65556 in
    // all.
    while (big.length() <= 65536)
        big << "2026-01-02 03:04:05 helper old line\n";
    ASSERT_TRUE (f.file.replaceWithText (big));
    // A leftover temporary file, which opening must remove even when the record beside it is too
    // big to read.
    const auto stale = f.folder.getChildFile (".knob_events_temp0123456789.log");
    ASSERT_TRUE (stale.replaceWithText ("x"));

    auto& record = f.open();
    EXPECT_TRUE (record.lines().empty());
    EXPECT_FALSE (stale.exists());
    record.logEvent ("helper", "fresh");
    record.write (0, true);
    // One line means that the oversized text was replaced and not appended to.
    EXPECT_EQ (juce::StringArray::fromLines (f.file.loadFileAsString().trimEnd()).size(), 1);
}

TEST (KnobEventsLog, ReloadSkipsNulBytesCarriageReturnsAndEmptyLines)
{
    RecordOnFile f;
    // The third line holds only a NUL byte, so it is empty once that byte is skipped. The length
    // below comes from sizeof, less the terminator, because a length found by searching for the
    // end would stop at the first NUL.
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
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write call returns an error that the record can handle.
    const auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    rlimit tiny = saved;
    // Sixteen bytes are fewer than a time prefix, so not even one line fits. Only the soft limit
    // drops, which lets any user raise it again afterwards.
    tiny.rlim_cur = 16;
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &tiny), 0);
    for (int i = 0; i < 3; ++i)
    {
        record.logEvent ("helper", "a longer line that does not fit " + std::to_string (i));
        record.write (10000 * (i + 1), true);
    }
    ::setrlimit (RLIMIT_FSIZE, &saved);
    // The handler returns only after the limit is lifted: in the other order, a write in between
    // could end the test program.
    std::signal (SIGXFSZ, previousHandler);

    EXPECT_EQ (f.file.loadFileAsString(), before);
    EXPECT_EQ (f.traces.size(), 1u) << "a streak of failures is traced once";
    EXPECT_EQ (f.folder.findChildFiles (juce::File::findFiles, false, ".knob_events_temp*").size(), 0) << "no temporary file stays";
    // The line "kept" and the three that could not be written are all still in memory, so the next
    // write that succeeds can bring them to the file.
    EXPECT_EQ (record.lines().size(), 4u);

    record.logEvent ("helper", "fine again");
    record.write (50000, true);
    EXPECT_TRUE (f.file.loadFileAsString().contains ("fine again"));
}

TEST (KnobEventsLog, AFileOfExactly65536BytesIsReadOneMoreIsNot)
{
    for (const int64_t size : { int64_t (65536), int64_t (65537) })
    {
        RecordOnFile f;
        std::string text;
        const std::string line = "2026-01-02 03:04:05 helper line\n";
        // Both sizes stop at 2047 lines of 32 bytes, 65504 in all. The last line then takes 27
        // bytes of start, 4 or 5 letters z and a newline to land exactly on 65536 or 65537. At
        // least 28 bytes must remain here, or the unsigned subtraction below would wrap around.
        while (static_cast<int64_t> (text.size() + line.size()) <= size - 20)
            text += line;
        text += "2026-01-02 03:04:06 helper ";
        text += std::string (static_cast<size_t> (size) - text.size() - 1, 'z');
        text += "\n";
        ASSERT_EQ (static_cast<int64_t> (text.size()), size);
        ASSERT_TRUE (f.file.replaceWithData (text.data(), text.size()));
        auto& record = f.open();
        EXPECT_EQ (record.lines().empty(), size > 65536) << size;
    }
}

TEST (KnobEventsLog, LeftoverTemporaryFilesAreDeletedByTheirNameOnly)
{
    struct Case
    {
        const char* name;
        bool deleted;
    };
    const std::vector<Case> cases {
        { ".knob_events_temp0a1b2c.log", true },   // six hexadecimal digits
        { ".knob_events_temp0a1b2c_2.log", true }, // and a second try's number
        { ".knob_events_tempDEADBEEF.log", true }, // upper case
        { ".knob_events_temp.log", false },        // too short
        { ".knob_events_temp0a1b2g.log", false },  // a letter beyond f
        { ".knob_events_temp_0a1b2c.log", false }, // an underscore first
        { ".knob_events_temp0a1b2c.txt", false },
        { "knob_events.log", false },
    };
    RecordOnFile f;
    for (const auto& c : cases)
        ASSERT_TRUE (f.folder.getChildFile (c.name).replaceWithText ("2026-01-02 03:04:05 helper kept\n"));
    // The name matches the pattern, so only a check of the file type can spare this folder.
    ASSERT_TRUE (f.folder.getChildFile (".knob_events_temp0a1b2c3d.log").createDirectory());
    f.open();
    for (const auto& c : cases)
        EXPECT_EQ (! f.folder.getChildFile (c.name).exists(), c.deleted) << c.name;
    EXPECT_TRUE (f.folder.getChildFile (".knob_events_temp0a1b2c3d.log").isDirectory()) << "only files are deleted";
    EXPECT_EQ (f.record->lines().size(), 1u) << "the record itself was read back";
}

TEST (KnobEventsLog, TwoHandOversBeforeTheWriterRunsWriteOnlyTheSecond)
{
    RecordOnFile f;
    f.record = std::make_unique<KnobEventsRecord> ([&f] (const juce::String& line) { f.traces.push_back (line); },
                                                   [&f] { return f.wall; });
    // Reads the old record and leaves the writer unstarted, unlike open() in the fixture, so both
    // hand-overs below happen before anything can take them.
    f.record->recover (f.file);
    f.record->logEvent ("helper", "first");
    f.record->write (0, false);
    f.record->logEvent ("helper", "second");
    f.record->write (1000, true); // no writer yet: nothing to wait for
    // requestSeq counts the texts handed over and doneSeq is the number of the last one written.
    // The second text replaces the first, so doneSeq later reaches 2 after a single write.
    EXPECT_EQ (f.record->writerProgress().requestSeq, 2u);
    EXPECT_EQ (f.record->writerProgress().doneSeq, 0u);
    EXPECT_FALSE (f.file.exists());

    f.record->startWriter();
    ASSERT_TRUE (waitUntil ([&] { return f.record->writerProgress().doneSeq == 2; }, 20000));
    const auto text = f.file.loadFileAsString();
    EXPECT_TRUE (text.contains ("helper second"));
    EXPECT_EQ (juce::StringArray::fromLines (text.trimEnd()).size(), 2) << "the newest text, both lines, written once";
}

TEST (KnobEventsLog, AStopWhileATextIsPendingWritesItThenEnds)
{
    RecordOnFile f;
    f.record = std::make_unique<KnobEventsRecord> ([&f] (const juce::String& line) { f.traces.push_back (line); },
                                                   [&f] { return f.wall; });
    f.record->recover (f.file);
    f.record->logEvent ("helper", "last words");
    f.record->write (0, false);
    f.record->startWriter();
    // The file is read right after this call with no further wait, so stopWriter may return only
    // when the pending text is on disk and the writer has ended.
    f.record->stopWriter(); // the stop may reach the writer before it looked at the text
    EXPECT_TRUE (f.file.loadFileAsString().contains ("helper last words"));
    const auto progress = f.record->writerProgress();
    EXPECT_EQ (progress.doneSeq, 1u);
    EXPECT_FALSE (progress.writerRunning);
}

// Every write is a new file renamed over the record: a reader never sees it half-written.
TEST (KnobEventsLog, TheRecordIsOnlyEverReplacedNeverWrittenInPlace)
{
    if (::system ("command -v inotifywait >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    RecordOnFile f;
    auto& record = f.open();
    record.logEvent ("helper", "before the watch");
    record.write (0, true);
    // Both output files lie beside the watched folder and not in it, or the watcher's own writes
    // would show up as events.
    const auto events = f.folder.getSiblingFile (f.folder.getFileName() + ".events");
    const auto errors = f.folder.getSiblingFile (f.folder.getFileName() + ".errors");
    // The shell starts the watcher in the background and prints its process id, which is needed
    // later to stop it. pclose waits for the shell alone, so it returns while the watcher runs on.
    const auto command = "inotifywait -m -e modify,moved_to,close_write --format '%e %f' -o '" + events.getFullPathName().toStdString()
                       + "' '" + f.folder.getFullPathName().toStdString() + "' 2>'" + errors.getFullPathName().toStdString()
                       + "' & echo $!";
    FILE* pipe = ::popen (command.c_str(), "r");
    ASSERT_NE (pipe, nullptr);
    int watcher = 0;
    ASSERT_EQ (std::fscanf (pipe, "%d", &watcher), 1);
    ::pclose (pipe);
    // A write made before the watch stands would leave no event, so the test waits for the message
    // inotifywait prints on its error output.
    ASSERT_TRUE (waitUntil ([&] { return errors.loadFileAsString().contains ("Watches established"); }, 30000));

    for (int i = 0; i < 3; ++i)
    {
        record.logEvent ("helper", "line " + std::to_string (i));
        record.write (10000 * (i + 1), true);
    }
    // inotifywait writes each event when it reads it: wait for all three renames.
    const auto renames = [&] {
        const auto seen = juce::StringArray::fromLines (events.loadFileAsString());
        return static_cast<int> (std::count (seen.begin(), seen.end(), juce::String ("MOVED_TO knob_events.log")));
    };
    EXPECT_TRUE (waitUntil ([&] { return renames() >= 3; }, 30000));
    ::kill (watcher, SIGTERM);
    const auto seen = juce::StringArray::fromLines (events.loadFileAsString().trimEnd());
    int movedOnto = 0;
    for (const auto& line : seen)
    {
        // Events on the temporary files are expected and pass. On the record's own name, a MODIFY
        // or CLOSE_WRITE would mean that it was written in place.
        EXPECT_FALSE (line.endsWith (" knob_events.log") && ! line.startsWith ("MOVED_TO")) << line;
        movedOnto += line == "MOVED_TO knob_events.log" ? 1 : 0;
    }
    EXPECT_EQ (movedOnto, 3);
    events.deleteFile();
    errors.deleteFile();
}

// A full disk: a tmpfs of 12 KiB mounted in a mount namespace of the test's own, into
// which this program runs the case below again.
TEST (KnobEventsLog, AShortWriteOnAFullDiskLeavesTheOldFile)
{
    // The test runs twice. The outer run finds no variable, mounts the small disk and starts this
    // program again with the variable set, and that inner run takes this branch.
    if (const char* folder = std::getenv ("REZOVERIZO_TEST_FULL_DISK"))
    {
        const auto dir = juce::File (folder);
        const auto file = dir.getChildFile ("knob_events.log");
        std::vector<juce::String> traces;
        {
            KnobEventsRecord record ([&traces] (const juce::String& line) { traces.push_back (line); });
            record.open (file);
            record.logEvent ("helper", "small");
            record.write (0, true);
            ASSERT_TRUE (file.loadFileAsString().contains ("helper small"));
            const auto before = file.loadFileAsString();
            // Fill the disk but for a few hundred bytes.
            const auto filler = dir.getChildFile ("filler");
            {
                juce::FileOutputStream out (filler);
                const std::string block (256, 'f');
                // Each flush brings the block to the disk, so a lack of room shows up early. The
                // bound of 64 KiB ends the loop on a larger disk as well.
                while (out.write (block.data(), block.size()) && out.getPosition() < 64 * 1024)
                    out.flush();
            }
            // Twenty of the letters are not hexadecimal digits, so at least 20 lines keep their
            // 118 bytes with the newline: 2360 bytes, well over the room left.
            for (int i = 0; i < 32; ++i)
                record.logEvent ("helper", std::string (90, static_cast<char> ('a' + i % 26)));
            record.write (10000, true);
            EXPECT_EQ (file.loadFileAsString(), before);
            EXPECT_EQ (traces.size(), 1u);
            EXPECT_TRUE (traces[0].startsWith ("knob: the always-on record could not be written at "));
            EXPECT_EQ (dir.findChildFiles (juce::File::findFiles, false, ".knob_events_temp*").size(), 0);
        }
        return;
    }
    if (::system ("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -rm does not work here";
    RecordOnFile f;
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
    const auto mount = f.folder.getFullPathName().toStdString();
    // The mount exists only in the new namespace, so the outer folder stays empty and nothing has
    // to be unmounted. exec puts the test program in place of the shell, which makes its exit
    // status the one checked below.
    const auto command = "unshare -rm sh -c \"mount -t tmpfs -o size=12k tmpfs '" + mount + "' && REZOVERIZO_TEST_FULL_DISK='" + mount
                       + "' exec '" + self + "' --gtest_filter=KnobEventsLog.AShortWriteOnAFullDiskLeavesTheOldFile\" >'" + mount
                       + ".out' 2>&1";
    const int status = ::system (command.c_str());
    const auto output = juce::File (mount + ".out").loadFileAsString();
    EXPECT_EQ (status, 0) << output;
    // A filter that matches no test also exits with 0, so this line proves that the inner case
    // ran.
    EXPECT_TRUE (output.contains ("[  PASSED  ] 1 test")) << output;
    juce::File (mount + ".out").deleteFile();
}
