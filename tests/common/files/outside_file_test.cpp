/*
 * Checks the bounded readers of OutsideFile against real files made in a temporary home that is
 * new for each test. The readers are given plain files, a file of several read pieces, FIFOs,
 * folders, links, a device, broken UTF-8 and malformed JSON. Outputs are filled with a marker
 * before many of the failing calls, so the tests also pin what a refusal does to the caller's
 * variable: readAll empties its block, while readText and readJson leave their output as it was.
 * Refusal messages are matched by their start, end or a fragment, since they carry the full path
 * of the file.
 */
#include "common/files/outside_file.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
// GoogleTest builds a new fixture for each test, so files of the same name in two tests never
// meet.
class OutsideFileTest : public ::testing::Test
{
protected:
    juce::File file (const char* name) const { return home.home().getChildFile (name); }

    // Makes a FIFO that nobody has opened for writing. The check is an EXPECT because an ASSERT
    // returns void and cannot be used in a function that returns a value.
    juce::File fifo (const char* name) const
    {
        const auto f = file (name);
        EXPECT_EQ (::mkfifo (f.getFullPathName().toRawUTF8(), 0600), 0);
        return f;
    }

    Testing::TempHome home;
};
} // namespace

TEST_F (OutsideFileTest, ReadsRegularFilesWithinTheirBound)
{
    const auto f = file ("record.json");
    ASSERT_TRUE (f.replaceWithText ("{\"a\":1}"));

    juce::MemoryBlock bytes;
    // The content is exactly 7 bytes, so a bound of 7 passes and 6 fails: the bound itself is
    // still allowed.
    ASSERT_TRUE (OutsideFile::readAll (f, 7, bytes).wasOk());
    EXPECT_EQ (bytes.toString(), "{\"a\":1}");

    const auto tooLarge = OutsideFile::readAll (f, 6, bytes);
    EXPECT_TRUE (tooLarge.getErrorMessage().endsWith ("is larger than 6 bytes")) << tooLarge.getErrorMessage();
    // The block still held the 7 bytes of the first read, so a size of 0 shows that the refusal
    // emptied it.
    EXPECT_EQ (bytes.getSize(), 0u);

    // Unlike readAll, readStart treats its number as a cut and not as a limit: 3 gives the first
    // three bytes, and 100 gives the 7 there are, without an error.
    ASSERT_TRUE (OutsideFile::readStart (f, 3, bytes).wasOk());
    EXPECT_EQ (bytes.toString(), "{\"a");
    ASSERT_TRUE (OutsideFile::readStart (f, 100, bytes).wasOk());
    EXPECT_EQ (bytes.getSize(), 7u);

    juce::String text;
    // Three bytes of byte-order mark and four of text make the 7. The mark must not reach the
    // caller's string.
    ASSERT_TRUE (f.replaceWithData ("\xef\xbb\xbftext", 7));
    ASSERT_TRUE (OutsideFile::readText (f, 100, text).wasOk());
    EXPECT_EQ (text, "text");
}

// A read larger than the kernel is asked for at once comes in pieces: every byte lands where
// it belongs, from any offset, and a read past the end stops at the end.
TEST_F (OutsideFileTest, ReadsALargeFileInPiecesByteForByte)
{
    const auto f = file ("calibration.npz");
    // The 1001 extra bytes make the size no multiple of largestRead, so the last piece is a short
    // one.
    juce::MemoryBlock content (3 * largestRead + 1001);
    // The pattern gives 0, 131, 6 for the first three bytes. The i / 4093 term breaks the repeat
    // every 256 bytes: bytes 0 and 4096 are 0 and 1, so a piece copied to the wrong place shows up
    // in the comparison.
    for (std::size_t i = 0; i < content.getSize(); ++i)
        static_cast<std::uint8_t*> (content.getData())[i] = static_cast<std::uint8_t> ((i * 131u + i / 4093u) & 0xffu);
    ASSERT_TRUE (f.replaceWithData (content.getData(), content.getSize()));

    const OutsideFile in (f);
    ASSERT_TRUE (in.status().wasOk());
    struct Case
    {
        std::uint64_t offset;
        std::size_t wanted;
        std::int64_t expected;
    };
    // The second case starts 3 bytes before a piece boundary and ends at 3 * largestRead + 2,
    // still inside the file, so it must be filled completely. The third asks for the whole size
    // from offset 7, which leaves 7 bytes fewer to return.
    const Case cases[] = {
        { 0, content.getSize(), (std::int64_t) content.getSize() },
        { largestRead - 3, 2 * largestRead + 5, (std::int64_t) (2 * largestRead + 5) },
        { 7, content.getSize(), (std::int64_t) (content.getSize() - 7) },
    };
    for (const auto& c : cases)
    {
        std::vector<std::uint8_t> into (c.wanted, 0);
        // A wrong count ends the test here, so the comparison below runs only over bytes that were
        // really delivered.
        ASSERT_EQ (in.readAt (c.offset, into.data(), c.wanted), c.expected) << "offset " << c.offset;
        EXPECT_EQ (std::memcmp (into.data(), static_cast<const std::uint8_t*> (content.getData()) + c.offset, (std::size_t) c.expected), 0)
            << "offset " << c.offset;
    }
}

// Opening a FIFO for reading blocks until a writer comes, so a FIFO named like one of
// our files would hang its reader for good: each of these returns at once instead.
TEST_F (OutsideFileTest, RefusesFifosFoldersAndMissingFilesWithoutBlocking)
{
    const auto pipe = fifo ("calibration_0a1b2c3d_20240305_141500.tessaly-recipe");
    const juce::File others[] = { pipe, home.home(), file ("missing.json") };

    for (const auto& f : others)
    {
        juce::MemoryBlock bytes;
        juce::String text ("kept");
        EXPECT_TRUE (OutsideFile::readAll (f, 1 << 20, bytes).failed()) << f.getFullPathName();
        EXPECT_TRUE (OutsideFile::readStart (f, 16, bytes).failed()) << f.getFullPathName();
        EXPECT_TRUE (OutsideFile::readText (f, 1 << 20, text).failed()) << f.getFullPathName();
        EXPECT_EQ (text, "kept");
    }
    // The bound is tiny here, and the reason given must still be the kind of file, not its size.
    juce::MemoryBlock bytes;
    EXPECT_TRUE (OutsideFile::readAll (pipe, 1, bytes).getErrorMessage().endsWith ("is not a regular file"));
}

TEST_F (OutsideFileTest, RefusesTextThatIsNotUtf8)
{
    const auto f = file ("snapshots.rev");
    // The length is passed explicitly because the data ends in a zero byte. 0xed opens a
    // multi-byte sequence and 0x7f cannot continue it, so the error names byte 2, counted from 0
    // after the "2" and the space.
    ASSERT_TRUE (f.replaceWithData ("2 \xed\x7f\x00", 5));

    juce::String text ("kept");
    const auto read = OutsideFile::readText (f, 100, text);
    EXPECT_TRUE (read.getErrorMessage().endsWith ("text is not valid UTF-8 at byte 2")) << read.getErrorMessage();
    EXPECT_EQ (text, "kept");
}

TEST_F (OutsideFileTest, ReadsJsonOnlyFromARegularFileOfItsOwnNameWithinTheBounds)
{
    const auto good = home.home().getChildFile ("good.json");
    ASSERT_TRUE (good.replaceWithText (R"({"a": [1, 2, {"b": "c"}]})"));
    // Takes a std::string so that the bytes and their length reach the disk unchanged, invalid
    // UTF-8 included. The calls sit in the table below, so the files exist before the loop starts.
    const auto write = [this] (const char* name, const std::string& bytes) {
        const auto file = home.home().getChildFile (name);
        EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
        return file;
    };
    const auto link = home.home().getChildFile ("link.json");
    ASSERT_EQ (::symlink (good.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const auto fifo = home.home().getChildFile ("fifo.json");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    struct Case
    {
        const char* name;
        juce::File file;
        OutsideFile::Links links;
        bool read;
        const char* said; // in the refusal
    };
    using Links = OutsideFile::Links;
    const Case cases[] = {
        { "a plain file", good, Links::refuse, true, "" },
        { "with a byte-order mark", write ("bom.json", "\xef\xbb\xbf{}"), Links::refuse, true, "" },
        { "a link, refused", link, Links::refuse, false, "is a symbolic link" },
        { "a link, followed", link, Links::follow, true, "" },
        { "a FIFO", fifo, Links::refuse, false, "is not a regular file" },
        { "/dev/zero", juce::File ("/dev/zero"), Links::follow, false, "is not a regular file" },
        { "over the bound", write ("big.json", "[" + std::string (5000, ' ') + "]"), Links::refuse, false, "is larger than 4096 bytes" },
        { "nested beyond the reader's depth", write ("deep.json", std::string (50000, '[') + std::string (50000, ']')), Links::refuse, false, "" },
        { "invalid UTF-8", write ("bad.json", "[\"\xc3\"]"), Links::refuse, false, "" },
        { "a trailing comma", write ("comma.json", "[1,]"), Links::refuse, false, "" },
        { "missing", home.home().getChildFile ("missing.json"), Links::refuse, false, "cannot open" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::var value ("untouched");
        // The deep file has 100000 bytes and would fail the 4096 bound first. With 1048576 the
        // size passes, and the refusal has to come from the nesting.
        const std::uint64_t bound = c.file.getFileName() == "deep.json" ? 1u << 20 : 4096u;
        const auto read = OutsideFile::readJson (c.file, bound, value, c.links);
        EXPECT_EQ (read.wasOk(), c.read) << read.getErrorMessage();
        if (! c.read)
        {
            EXPECT_EQ (value.toString(), "untouched");
            EXPECT_TRUE (read.getErrorMessage().startsWith (c.file.getFullPathName())
                         || read.getErrorMessage().startsWith ("cannot open " + c.file.getFullPathName()))
                << read.getErrorMessage();
            EXPECT_TRUE (read.getErrorMessage().contains (c.said)) << read.getErrorMessage();
        }
    }
}

} // namespace RezovErizo
