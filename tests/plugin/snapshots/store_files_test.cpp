/*
 * Runs the snapshot store's file functions against real files in a temporary home. Most cases
 * write chosen bytes, pass the path to readStoreFile and hand its result to loadSnapshotsFile, so
 * reading a file and judging it are checked together. The revision marker, the revision and nonce
 * in the document root and the file stamp go through functions of their own and are checked apart.
 * The last two tests turn to writing, where replaceStoreFile must either put the whole new text in
 * place or leave the target as it was.
 */
#include "plugin/snapshots/store_files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

using namespace RezovErizo;

namespace
{
class StoreFilesTest : public ::testing::Test
{
protected:
    StoreFilesTest() { folder.createDirectory(); }

    // A file of exactly `size` bytes holding a small version-1 document padded with spaces.
    juce::File writeDocumentOfSize (std::int64_t size)
    {
        // Pure ASCII without line breaks, so its UTF-8 byte count is just what writeText puts on
        // disk.
        const juce::String head = R"({"version": 1, "slots": {"1": {"empty": false, "name": "big"}}})";
        auto file = folder.getChildFile ("snapshots.json");
        // A JUCE FileOutputStream appends to a file that exists, so the old one has to go or a
        // second call would exceed the asked size.
        file.deleteFile();
        juce::FileOutputStream out (file);
        out.writeText (head, false, false, nullptr);
        const std::vector<char> spaces (1 << 20, ' ');
        // Pads in blocks of at most 1 MiB; the last block is only what is left. Spaces after the
        // closing brace keep the JSON valid, so only the size can decide the result.
        for (auto left = size - head.getNumBytesAsUTF8(); left > 0;)
        {
            const auto n = (size_t) juce::jmin<std::int64_t> (left, (std::int64_t) spaces.size());
            out.write (spaces.data(), n);
            left -= (std::int64_t) n;
        }
        // The stream closes on leaving this function, which flushes its buffer before the caller
        // reads the file.
        return file;
    }

    // Declared before the folder, whose initializer asks it for the path.
    Testing::TempHome home;
    juce::File folder = home.home().getChildFile ("store");
};
} // namespace

TEST_F (StoreFilesTest, ReadStoreFileTellsFilesFromFoldersAndMissingPaths)
{
    const auto missing = readStoreFile (folder.getChildFile ("missing.json"));
    EXPECT_FALSE (missing.existed);
    EXPECT_EQ (missing.size, 0);

    // A folder is a path that exists, yet it reports existed as false, just like the missing file.
    const auto asFolder = readStoreFile (folder);
    EXPECT_FALSE (asFolder.existed);

    const auto file = folder.getChildFile ("a.json");
    ASSERT_TRUE (file.replaceWithText ("{\"version\": 1}"));
    const auto read = readStoreFile (file);
    EXPECT_TRUE (read.existed);
    EXPECT_EQ (read.size, 14);
    EXPECT_EQ (read.text, "{\"version\": 1}");
}

TEST_F (StoreFilesTest, LoadingRefusesFilesAboveTheSizeBoundAndFilesThatReadEmpty)
{
    // The bound is inclusive: exactly maxStoreFileBytes still loads its one slot, and a single
    // space more is refused.
    const auto atBound = loadSnapshotsFile (readStoreFile (writeDocumentOfSize (maxStoreFileBytes)));
    EXPECT_FALSE (atBound.error) << atBound.message;
    EXPECT_EQ (atBound.loadedSlots, 1);

    const auto above = loadSnapshotsFile (readStoreFile (writeDocumentOfSize (maxStoreFileBytes + 1)));
    EXPECT_TRUE (above.error);
    // An error keeps existed true, so a refused file can be told from an absent one, which is no
    // error.
    EXPECT_TRUE (above.existed);
    EXPECT_EQ (above.message, "file is larger than 67 MB");

    const auto file = folder.getChildFile ("snapshots.json");
    // Whitespace alone is an error, while a file of 0 bytes below is accepted; the difference is
    // whether the file holds any bytes.
    ASSERT_TRUE (file.replaceWithText ("  \r\n\t \n"));
    const auto blank = loadSnapshotsFile (readStoreFile (file));
    EXPECT_TRUE (blank.error);
    EXPECT_EQ (blank.message, "existed but read empty");

    ASSERT_TRUE (file.deleteFile() && file.create());
    const auto zero = loadSnapshotsFile (readStoreFile (file));
    EXPECT_FALSE (zero.error) << "a file of 0 bytes is the default document";
    EXPECT_TRUE (zero.existed);

    const auto none = loadSnapshotsFile (readStoreFile (folder.getChildFile ("none.json")));
    EXPECT_FALSE (none.error);
    EXPECT_FALSE (none.existed);
}

TEST_F (StoreFilesTest, TruncatedOrBinaryDocumentsAreErrorsNotCrashes)
{
    const auto file = folder.getChildFile ("snapshots.json");
    const juce::String good = R"({"version": 1, "slots": {"1": {"empty": false, "name": "Caf\u00e9 \u266b"}}})";
    const auto* bytes = good.toRawUTF8();
    const auto length = (int) good.getNumBytesAsUTF8();

    // Starts at 1 because a file of 0 bytes is valid. The text has 76 bytes, so the cuts run 1, 4,
    // 7 up to 73, where slot 1's name is complete but its braces are still open; even then no slot
    // may load.
    for (int cut = 1; cut < length; cut += 3)
    {
        ASSERT_TRUE (file.replaceWithData (bytes, (size_t) cut));
        const auto result = loadSnapshotsFile (readStoreFile (file));
        EXPECT_TRUE (result.error) << cut;
        EXPECT_EQ (result.loadedSlots, 0);
    }

    const unsigned char garbage[] = { 0xff, 0xfe, 0x00, 0x7b, 0xc3, 0x28, 0x80, 0x00, 0x22 };
    // The length comes from sizeof because the data contains zero bytes and has no terminator.
    ASSERT_TRUE (file.replaceWithData (garbage, sizeof (garbage)));
    EXPECT_TRUE (loadSnapshotsFile (readStoreFile (file)).error);
}

// Leading spaces, several separating spaces and a trailing line end are accepted: "  7   n0nce
// \r\n" gives 7 and "n0nce". For refused text the outputs must read 0 and empty, so "12" may not
// hand out the 12 it found before the nonce turned out to be absent.
TEST_F (StoreFilesTest, RevisionMarkerNeedsDigitsASpaceAndANonce)
{
    struct Case { const char* text; bool valid; std::int64_t revision; const char* nonce; };
    const Case cases[] = {
        { "12 abcdef", true, 12, "abcdef" },
        { "  7   n0nce \r\n", true, 7, "n0nce" },
        { "12", false, 0, "" },
        { "1a2 nonce", false, 0, "" },
        { " 12 ", false, 0, "" },
        { "-3 nonce", false, 0, "" },
        { " nonce", false, 0, "" },
        { "", false, 0, "" },
    };
    for (const auto& c : cases)
    {
        std::int64_t revision = 0;
        juce::String nonce;
        EXPECT_EQ (parseRevisionMarker (c.text, revision, nonce), c.valid) << c.text;
        EXPECT_EQ (revision, c.revision) << c.text;
        EXPECT_EQ (nonce, juce::String (c.nonce)) << c.text;
    }

    EXPECT_FALSE (readRevisionMarker (folder.getChildFile ("snapshots.rev")).valid);
    // The same path is now a folder, so the marker exists but cannot be read as a file; that too
    // is invalid, with revision 0.
    folder.getChildFile ("snapshots.rev").createDirectory();
    const auto asFolder = readRevisionMarker (folder.getChildFile ("snapshots.rev"));
    EXPECT_FALSE (asFolder.valid);
    EXPECT_EQ (asFolder.revision, 0);
    EXPECT_EQ (formatRevisionMarker (41, "abc"), "41 abc");
}

// JUCE's decoder reads past a malformed sequence; such files are refused as text first.
TEST_F (StoreFilesTest, StoreFilesThatAreNotUtf8TextOrNotRegularFilesAreRefused)
{
    const auto marker = folder.getChildFile ("snapshots.rev");
    // The length of 5 is given because the data ends in a zero byte that belongs to it. 0xed opens
    // a three-byte sequence, and 0x7f cannot continue one.
    ASSERT_TRUE (marker.replaceWithData ("2 \xed\x7f\x00", 5));
    EXPECT_FALSE (readRevisionMarker (marker).valid);

    const auto snapshots = folder.getChildFile ("snapshots.json");
    // 0xd1 announces one more byte, but the closing quote follows; a decoder trusting the
    // announced length would swallow that quote.
    ASSERT_TRUE (snapshots.replaceWithData ("{\"version\": 1, \"x\": \"\xd1\"}", 24));
    const auto notText = loadSnapshotsFile (readStoreFile (snapshots));
    EXPECT_TRUE (notText.error);
    EXPECT_TRUE (notText.message.contains ("not valid UTF-8")) << notText.message;

    ASSERT_TRUE (snapshots.deleteFile());
    // Opening a pipe for reading normally blocks until a writer appears, so the file type must be
    // settled without such an open or this test would hang. The earlier file is deleted first
    // because mkfifo fails on an existing path.
    ASSERT_EQ (::mkfifo (snapshots.getFullPathName().toRawUTF8(), 0600), 0);
    const auto fifo = loadSnapshotsFile (readStoreFile (snapshots));
    EXPECT_TRUE (fifo.error);
    EXPECT_TRUE (fifo.message.endsWith ("is not a regular file")) << fifo.message;
    EXPECT_EQ (readStoreText (snapshots), "");
}

// A negative revision becomes 0 and a numeric nonce becomes its text. 9007199254740993 is 2^53 +
// 1, which a double cannot hold, so the value must stay a 64-bit integer all the way.
TEST_F (StoreFilesTest, RevisionAndNonceComeFromTheDocumentRoot)
{
    struct Case { const char* json; std::int64_t revision; const char* nonce; };
    const Case cases[] = {
        { R"({"revision": 5, "writerNonce": "n"})", 5, "n" },
        { R"({"revision": 0})", 0, "" },
        { R"({"revision": -4, "writerNonce": 12})", 0, "12" },
        { R"({"revision": 9007199254740993})", 9007199254740993, "" },
        { R"({})", 0, "" },
    };
    for (const auto& c : cases)
    {
        SnapshotsDocument document;
        // A value no case expects, so the cases without a usable revision show that 0 is written
        // and not just left in place.
        document.revision = 77;
        readRevisionAndNonce (juce::JSON::parse (c.json), document);
        EXPECT_EQ (document.revision, c.revision) << c.json;
        EXPECT_EQ (document.writerNonce, juce::String (c.nonce)) << c.json;
    }
}

TEST_F (StoreFilesTest, FileStampHasMillisecondTimesAndMarksMissingFiles)
{
    EXPECT_EQ (fileStampOf (folder.getChildFile ("missing")).size, -1);
    EXPECT_EQ (fileStampOf (folder).size, -1) << "a folder counts as missing";

    const auto file = folder.getChildFile ("f.txt");
    ASSERT_TRUE (file.replaceWithText ("12345"));
    // The first entry is the access time, the second the modification time. Their fractions
    // differ, so taking the wrong one shows; 987654321 ns must be cut to 987 ms, as rounding would
    // give 988.
    const timespec times[2] = { { 1700000000, 123456789 }, { 1700000000, 987654321 } };
    ASSERT_EQ (::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0), 0);

    const auto stamp = fileStampOf (file);
    EXPECT_EQ (stamp.size, 5);
    EXPECT_EQ (stamp.modifiedMs, 1700000000987LL);
}

// The text comes in with bare \n and must land on disk with \r\n, its two-byte character
// unchanged.
TEST_F (StoreFilesTest, ReplaceWritesUtf8WithCrLfThroughAHiddenTemporaryFile)
{
    const auto file = folder.getChildFile ("snapshots.json");
    ASSERT_TRUE (file.replaceWithText ("old"));
    ASSERT_TRUE (replaceStoreFile (file, juce::String::fromUTF8 ("{\n  \"a\": \"\xc3\xa9\"\n}")));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    EXPECT_EQ (bytes.toString(), juce::String::fromUTF8 ("{\r\n  \"a\": \"\xc3\xa9\"\r\n}"));
    EXPECT_NE ((unsigned char) bytes[0], 0xef) << "no byte-order mark";

    // Counted once without and once with hidden entries: both give 1, the target itself.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1) << "no temporary file left";
}

TEST_F (StoreFilesTest, ReplaceLeavesTheTargetAloneWhenItCannotWrite)
{
    const auto target = folder.getChildFile ("snapshots.json");
    ASSERT_TRUE (target.createDirectory());
    EXPECT_FALSE (replaceStoreFile (target, "text")) << "the target is a folder";
    EXPECT_TRUE (target.isDirectory());

    // A file size limit makes the temporary file fail part-way, as a full disk would.
    const auto file = folder.getChildFile ("linked_state.json");
    ASSERT_TRUE (file.replaceWithText ("good"));

    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that replaceStoreFile can report.
    const auto previousHandler = ::signal (SIGXFSZ, SIG_IGN);
    rlimit previous {};
    ASSERT_EQ (::getrlimit (RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Only the soft limit is lowered, so it can be raised again without privileges. The text below
    // is 10 x 20000 = 200000 bytes, far beyond 4096.
    small.rlim_cur = 4096;
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &small), 0);

    const bool written = replaceStoreFile (file, juce::String::repeatedString ("0123456789", 20000));

    ::setrlimit (RLIMIT_FSIZE, &previous);
    ::signal (SIGXFSZ, previousHandler);

    // Checked only after the limit and the signal handler are restored, so a failure here does not
    // carry them into later tests.
    EXPECT_FALSE (written);
    EXPECT_EQ (file.loadFileAsString(), "good");
    // Only files are counted, so the folder named snapshots.json from the first half does not add
    // to the 1.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "*"), 1) << "the temporary file is removed";
}
