#include "common/files/outside_file.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace RezovErizo
{
namespace
{
class OutsideFileTest : public ::testing::Test
{
protected:
    juce::File file (const char* name) const { return home.home().getChildFile (name); }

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
    ASSERT_TRUE (OutsideFile::readAll (f, 7, bytes).wasOk());
    EXPECT_EQ (bytes.toString(), "{\"a\":1}");

    const auto tooLarge = OutsideFile::readAll (f, 6, bytes);
    EXPECT_TRUE (tooLarge.getErrorMessage().endsWith ("is larger than 6 bytes")) << tooLarge.getErrorMessage();
    EXPECT_EQ (bytes.getSize(), 0u);

    ASSERT_TRUE (OutsideFile::readStart (f, 3, bytes).wasOk());
    EXPECT_EQ (bytes.toString(), "{\"a");
    ASSERT_TRUE (OutsideFile::readStart (f, 100, bytes).wasOk());
    EXPECT_EQ (bytes.getSize(), 7u);

    juce::String text;
    ASSERT_TRUE (f.replaceWithData ("\xef\xbb\xbftext", 7));
    ASSERT_TRUE (OutsideFile::readText (f, 100, text).wasOk());
    EXPECT_EQ (text, "text");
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
    juce::MemoryBlock bytes;
    EXPECT_TRUE (OutsideFile::readAll (pipe, 1, bytes).getErrorMessage().endsWith ("is not a regular file"));
}

TEST_F (OutsideFileTest, RefusesTextThatIsNotUtf8)
{
    const auto f = file ("snapshots.rev");
    ASSERT_TRUE (f.replaceWithData ("2 \xed\x7f\x00", 5));

    juce::String text ("kept");
    const auto read = OutsideFile::readText (f, 100, text);
    EXPECT_TRUE (read.getErrorMessage().endsWith ("text is not valid UTF-8 at byte 2")) << read.getErrorMessage();
    EXPECT_EQ (text, "kept");
}
} // namespace RezovErizo
