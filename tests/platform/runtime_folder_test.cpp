#include "platform/runtime_folder.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using RezovErizo::Platform::runtimeFolderPath;
using RezovErizo::Platform::runtimeSubfolderPath;

mode_t modeOf (const std::string& path)
{
    struct stat info
    {};
    return ::lstat (path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class RuntimeFolder : public ::testing::Test
{
protected:
    RezovErizo::Testing::TempHome home;
    const std::string runtime = std::getenv ("XDG_RUNTIME_DIR");
};

TEST_F (RuntimeFolder, IsMadePrivateBelowTheSessionsRuntimeFolder)
{
    EXPECT_EQ (runtimeFolderPath(), runtime + "/rezoverizo");
    EXPECT_EQ (modeOf (runtime + "/rezoverizo"), 0700u);
    EXPECT_EQ (runtimeSubfolderPath ("agents"), runtime + "/rezoverizo/agents");
    EXPECT_EQ (modeOf (runtime + "/rezoverizo/agents"), 0700u);
}

TEST_F (RuntimeFolder, AWiderFolderOfOursIsNarrowed)
{
    ASSERT_EQ (::mkdir ((runtime + "/rezoverizo").c_str(), 0700), 0);
    ASSERT_EQ (::chmod ((runtime + "/rezoverizo").c_str(), 0777), 0);
    EXPECT_EQ (runtimeFolderPath(), runtime + "/rezoverizo");
    EXPECT_EQ (modeOf (runtime + "/rezoverizo"), 0700u);
}

TEST_F (RuntimeFolder, ALinkOrAFileInItsPlaceIsRefused)
{
    const auto elsewhere = home.home().getChildFile ("elsewhere");
    ASSERT_TRUE (elsewhere.createDirectory());
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), (runtime + "/rezoverizo").c_str()), 0);
    EXPECT_EQ (runtimeFolderPath(), "");

    ASSERT_EQ (::unlink ((runtime + "/rezoverizo").c_str()), 0);
    ASSERT_EQ (::mkdir ((runtime + "/rezoverizo").c_str(), 0700), 0);
    ASSERT_TRUE (juce::File (runtime + "/rezoverizo/agents").replaceWithText ("not a folder"));
    EXPECT_EQ (runtimeSubfolderPath ("agents"), "");
    EXPECT_EQ (runtimeSubfolderPath ("a/b"), "");
}

TEST_F (RuntimeFolder, AFolderOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";
    ASSERT_EQ (::mkdir ((runtime + "/rezoverizo").c_str(), 0700), 0);
    ASSERT_EQ (::chown ((runtime + "/rezoverizo").c_str(), 54321, 54321), 0);
    EXPECT_EQ (runtimeFolderPath(), "");
}

TEST_F (RuntimeFolder, WithoutTheSessionsFolderItLiesInTheTemporaryFolder)
{
    const auto tmp = home.home().getChildFile ("tmp");
    ASSERT_TRUE (tmp.createDirectory());
    ::unsetenv ("XDG_RUNTIME_DIR");
    ::setenv ("TMPDIR", tmp.getFullPathName().toRawUTF8(), 1);
    EXPECT_EQ (runtimeFolderPath(), tmp.getFullPathName().toStdString() + "/rezoverizo-" + std::to_string (::geteuid()));
    ::unsetenv ("TMPDIR");
}
} // namespace
