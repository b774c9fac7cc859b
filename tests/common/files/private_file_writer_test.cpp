/*
 * Checks that PrivateFileWriter keeps folders at mode 0700 and files at 0600, and that it replaces
 * content through a temporary file. The tests work on real modes in a temporary home. An observer
 * hook lets them look at the temporary file while it exists, and the fixture puts the process-wide
 * hook and umask back after each test.
 */
#include "common/files/private_file_writer.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace RezovErizo
{
namespace
{
// Uses lstat, so a link would show its own mode and not that of its target. The mask 07777 keeps
// the set-id and sticky bits, so any of them would fail a comparison with 0700. A failed lstat
// gives 0, which matches none of the expected modes.
mode_t modeOf (const juce::File& file)
{
    struct stat info {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class PrivateFileWriterTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The observer refers to a local of the test that set it, so it must be gone before
        // another test writes a file.
        PrivateFileWriter::setTemporaryFileObserver ({});
        ::umask (savedUmask);
    }

    Testing::TempHome home;
    // umask returns the previous mask while it sets the new one, so this one line saves the old
    // value and gives each test the same start.
    mode_t savedUmask = ::umask (022);
};
} // namespace

TEST_F (PrivateFileWriterTest, CreatesTheFolderAndItsParentsWithTheFolderOwnerOnly)
{
    const auto folder = home.home().getChildFile ("a/b/Private");
    ASSERT_TRUE (PrivateFileWriter::ensurePrivateFolder (folder));
    EXPECT_TRUE (folder.isDirectory());
    // Under the mask 022 a plain mkdir would give 0755, so 0700 has to come from the writer.
    EXPECT_EQ (modeOf (folder), 0700u);
}

TEST_F (PrivateFileWriterTest, TightensAnExistingFolder)
{
    const auto folder = home.home().getChildFile ("Open");
    ASSERT_TRUE (folder.createDirectory());
    ::chmod (folder.getFullPathName().toRawUTF8(), 0755);

    ASSERT_TRUE (PrivateFileWriter::ensurePrivateFolder (folder));
    EXPECT_EQ (modeOf (folder), 0700u);
}

TEST_F (PrivateFileWriterTest, RefusesAFileInPlaceOfTheFolder)
{
    const auto notAFolder = home.home().getChildFile ("plain");
    ASSERT_TRUE (notAFolder.replaceWithText ("x"));
    EXPECT_FALSE (PrivateFileWriter::ensurePrivateFolder (notAFolder));
}

TEST_F (PrivateFileWriterTest, TemporaryFileIsOwnerOnlyFromItsCreationWhateverTheUmask)
{
    ::umask (0); // a plain create would give 0666 here
    const auto folder = home.home().getChildFile ("Private");
    ASSERT_TRUE (PrivateFileWriter::ensurePrivateFolder (folder));
    const auto target = folder.getChildFile ("secret.dat");

    std::vector<std::pair<juce::String, mode_t>> seen;
    // The mode is read inside the callback because the temporary file no longer exists under that
    // name once replaceContent returns.
    PrivateFileWriter::setTemporaryFileObserver ([&seen] (const juce::File& temporary) {
        seen.emplace_back (temporary.getFileName(), modeOf (temporary));
    });

    ASSERT_TRUE (PrivateFileWriter::replaceContent (target, "first", 5));
    ASSERT_TRUE (PrivateFileWriter::replaceContent (target, "second!", 7));

    ASSERT_EQ (seen.size(), 2u);
    for (const auto& [name, mode] : seen)
    {
        EXPECT_TRUE (name.startsWith (".secret.dat.")) << name;
        EXPECT_EQ (mode, 0600u) << name;
    }
    // Two writes to the same target must not share a temporary name.
    EXPECT_NE (seen[0].first, seen[1].first);

    EXPECT_EQ (target.loadFileAsString(), "second!");
    EXPECT_EQ (modeOf (target), 0600u);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    // Temporary names start with a dot, so the count above, which ignores hidden files, would miss
    // a leftover.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, ".*").size(), 0) << "a temporary file was left";
}

TEST_F (PrivateFileWriterTest, FailedReplaceLeavesTheTargetAndNoTemporaryFile)
{
    const auto folder = home.home().getChildFile ("Private");
    ASSERT_TRUE (PrivateFileWriter::ensurePrivateFolder (folder));

    // A non-empty folder in the target's place cannot be renamed over.
    const auto target = folder.getChildFile ("auth.dat");
    ASSERT_TRUE (target.createDirectory());
    ASSERT_TRUE (target.getChildFile ("inside").replaceWithText ("keep"));

    EXPECT_FALSE (PrivateFileWriter::replaceContent (target, "data", 4));
    EXPECT_TRUE (target.getChildFile ("inside").existsAsFile());
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, ".*").size(), 0);

    // The parent folder does not exist, and replaceContent fails instead of creating it:
    // ensurePrivateFolder has to come first.
    EXPECT_FALSE (PrivateFileWriter::replaceContent (home.home().getChildFile ("missing/auth.dat"), "data", 4));
}
} // namespace RezovErizo
