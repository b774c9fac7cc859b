// Private folders and deletes that never follow links, on real folders.

#include "support/temp_home.h"

#include "platform/folders.h"
#include "platform/private_folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace RezovErizo;

mode_t modeOf (const juce::File& file)
{
    struct stat status {};
    EXPECT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &status), 0);
    return status.st_mode & 07777;
}

class PrivateFoldersTest : public ::testing::Test
{
protected:
    Testing::TempHome home;
    juce::File base = home.home().getChildFile ("base");
};

TEST_F (PrivateFoldersTest, TheCacheFolderFollowsTheXdgVariable)
{
    EXPECT_EQ (Platform::namedFolder (Platform::NamedFolder::Cache), home.home().getChildFile (".cache/RezovErizo"));
}

TEST_F (PrivateFoldersTest, MakesNewFoldersAndTightensExistingOnes)
{
    const auto fresh = base.getChildFile ("a/b");
    ASSERT_TRUE (Platform::makePrivateFolder (fresh));
    EXPECT_EQ (modeOf (fresh), 0700u);
    EXPECT_EQ (modeOf (fresh.getParentDirectory()), 0700u);

    const auto open = base.getChildFile ("open");
    ASSERT_TRUE (open.createDirectory());
    ASSERT_EQ (::chmod (open.getFullPathName().toRawUTF8(), 0777), 0);
    ASSERT_TRUE (Platform::makePrivateFolder (open));
    EXPECT_EQ (modeOf (open), 0700u);
    EXPECT_TRUE (Platform::isOwnedRealFolder (open));
}

TEST_F (PrivateFoldersTest, RefusesALinkAndAFile)
{
    const auto target = base.getChildFile ("target");
    ASSERT_TRUE (target.createDirectory());
    ASSERT_EQ (::chmod (target.getFullPathName().toRawUTF8(), 0755), 0);
    const auto link = base.getChildFile ("link");
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);

    EXPECT_FALSE (Platform::makePrivateFolder (link));
    EXPECT_FALSE (Platform::isOwnedRealFolder (link));
    EXPECT_EQ (modeOf (target), 0755u); // not tightened through the link

    const auto file = base.getChildFile ("file");
    ASSERT_TRUE (file.replaceWithText ("x"));
    EXPECT_FALSE (Platform::makePrivateFolder (file));
    EXPECT_FALSE (Platform::isOwnedRealFolder (file));
    EXPECT_FALSE (Platform::isOwnedRealFolder (base.getChildFile ("missing")));
}

TEST_F (PrivateFoldersTest, DeletesTreesWithoutFollowingTheLinksInThem)
{
    const auto outside = base.getChildFile ("outside");
    ASSERT_TRUE (outside.getChildFile ("inner").createDirectory());
    const auto keep = outside.getChildFile ("inner/keep.txt");
    ASSERT_TRUE (keep.replaceWithText ("mine"));

    const auto tree = base.getChildFile ("tree");
    ASSERT_TRUE (tree.getChildFile ("deep/deeper").createDirectory());
    ASSERT_TRUE (tree.getChildFile ("deep/deeper/file.bin").replaceWithText ("x"));
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), tree.getChildFile ("deep/to-outside").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("/nonexistent", tree.getChildFile ("dangling").getFullPathName().toRawUTF8()), 0);

    EXPECT_TRUE (Platform::deleteWithoutFollowingLinks (tree));
    EXPECT_FALSE (tree.exists());
    EXPECT_TRUE (keep.existsAsFile());

    // A link given itself goes as a link.
    const auto link = base.getChildFile ("link");
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    EXPECT_TRUE (Platform::deleteWithoutFollowingLinks (link));
    EXPECT_FALSE (link.isSymbolicLink());
    EXPECT_TRUE (keep.existsAsFile());

    EXPECT_TRUE (Platform::deleteWithoutFollowingLinks (base.getChildFile ("never-there")));
}

TEST_F (PrivateFoldersTest, ReadsTheEntrysOwnModificationTime)
{
    const auto file = base.getChildFile ("f");
    ASSERT_TRUE (file.create().wasOk());
    const juce::Time then (2020, 0, 2, 3, 4, 5);
    ASSERT_TRUE (file.setLastModificationTime (then));
    EXPECT_EQ (Platform::entryModificationTimeMs (file), then.toMilliseconds());
    EXPECT_FALSE (Platform::entryModificationTimeMs (base.getChildFile ("missing")).has_value());
}
} // namespace
