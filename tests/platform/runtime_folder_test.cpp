/*
 * Checks which private folder the program gets for its run-time files and when it gets an empty
 * path instead. The tests prepare the disk and the environment first, then call runtimeFolderPath
 * or runtimeSubfolderPath and look at the path and mode that result. The session's folder comes
 * first, then a name in the temporary folder, then a folder in the home's cache when that name is
 * taken. Both fixtures build on a temporary home, so the real one is not touched.
 */
#include "platform/runtime_folder.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using RezovErizo::Platform::runtimeFolderPath;
using RezovErizo::Platform::runtimeSubfolderPath;

// Uses lstat, so a link reports its own mode and not its target's. A path that can't be read gives
// 0, which equals none of the expected modes. The mask keeps the set-id and sticky bits, so a
// stray one fails the comparison with 0700.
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
    // Must stay below home: members are initialised in declaration order, and this reads the
    // environment once home is built. The variable has to be set by then, as a std::string can't
    // be made from a null pointer.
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
    // mkdir's mode is cut down by the umask, while chmod sets the bits exactly, so the folder
    // really is open to all before the call.
    ASSERT_EQ (::chmod ((runtime + "/rezoverizo").c_str(), 0777), 0);
    EXPECT_EQ (runtimeFolderPath(), runtime + "/rezoverizo");
    EXPECT_EQ (modeOf (runtime + "/rezoverizo"), 0700u);
}

TEST_F (RuntimeFolder, ALinkOrAFileInItsPlaceIsRefused)
{
    // The link leads to a real folder of this user, so the refusal is due to the link itself and
    // not to a bad target.
    const auto elsewhere = home.home().getChildFile ("elsewhere");
    ASSERT_TRUE (elsewhere.createDirectory());
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), (runtime + "/rezoverizo").c_str()), 0);
    EXPECT_EQ (runtimeFolderPath(), "");

    // unlink removes the link and leaves its target, freeing the name for a real folder. That
    // folder is valid, so the refusals below come from the subfolder step.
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
    // The user id is part of the name because a temporary folder may be shared: user 1000 gets
    // rezoverizo-1000.
    EXPECT_EQ (runtimeFolderPath(), tmp.getFullPathName().toStdString() + "/rezoverizo-" + std::to_string (::geteuid()));
    ::unsetenv ("TMPDIR");
}

/** Without the session's folder, and $TMPDIR/rezoverizo-<uid> in a shared temporary folder
    not the user's own private folder: each way another user (or a mistake) can hold that
    name. */
struct TakenTemporaryName
{
    // Also serves as the test name's suffix, so it may hold only letters and digits, as GoogleTest
    // demands.
    const char* what;
    // Occupies the given path. An ASSERT inside it returns from this function alone, and the test
    // body carries on after it.
    std::function<void (const std::string& path, const juce::File& home)> take;
    bool needsRoot;
};

// Adds a TMPDIR inside the temporary home and removes the session's folder from the environment.
// Its members are built from home, which is ready because the base class is constructed first.
class RuntimeFolderFallback : public RuntimeFolder, public ::testing::WithParamInterface<TakenTemporaryName>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (tmp.createDirectory());
        ::unsetenv ("XDG_RUNTIME_DIR");
        ::setenv ("TMPDIR", tmp.getFullPathName().toRawUTF8(), 1);
    }
    void TearDown() override { ::unsetenv ("TMPDIR"); }

    const juce::File tmp = home.home().getChildFile ("tmp");
    const std::string taken = tmp.getFullPathName().toStdString() + "/rezoverizo-" + std::to_string (::geteuid());
    const std::string cache = home.home().getChildFile (".cache").getFullPathName().toStdString();
};

TEST_P (RuntimeFolderFallback, ATakenTemporaryNameGivesThePrivateFolderInTheHomesCache)
{
    if (GetParam().needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";
    // The name has to be taken before the first lookup, which would otherwise create the folder
    // there itself.
    GetParam().take (taken, home.home());

    std::string whyNot;
    EXPECT_EQ (runtimeFolderPath (&whyNot), cache + "/RezovErizo/run") << whyNot;
    EXPECT_EQ (modeOf (cache + "/RezovErizo"), 0700u);
    EXPECT_EQ (modeOf (cache + "/RezovErizo/run"), 0700u);
    EXPECT_EQ (runtimeSubfolderPath ("agents"), cache + "/RezovErizo/run/agents");
}

TEST_P (RuntimeFolderFallback, WithTheHomesFolderTakenTooThereIsNoneAndTheLineSaysWhy)
{
    // All four cases need root here, whatever needsRoot says, because the cache folder is given to
    // another user below.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";
    GetParam().take (taken, home.home());
    ASSERT_EQ (::mkdir (cache.c_str(), 0700), 0);
    ASSERT_EQ (::mkdir ((cache + "/RezovErizo").c_str(), 0700), 0);
    ASSERT_EQ (::chown ((cache + "/RezovErizo").c_str(), 54321, 54321), 0);

    std::string whyNot;
    EXPECT_EQ (runtimeFolderPath (&whyNot), "");
    // The reason has to cover both failed places, the temporary name and the cache folder, and
    // still fit on one line.
    EXPECT_NE (whyNot.find (taken), std::string::npos) << whyNot;
    EXPECT_NE (whyNot.find (cache + "/RezovErizo is not a folder of this user (another user owns it)"), std::string::npos) << whyNot;
    EXPECT_EQ (whyNot.find ('\n'), std::string::npos) << "one line";
}

INSTANTIATE_TEST_SUITE_P (
    TakenNames, RuntimeFolderFallback,
    ::testing::Values (
        TakenTemporaryName { "AnotherUsersOpenFolder",
                             [] (const std::string& path, const juce::File&) {
                                 ASSERT_EQ (::mkdir (path.c_str(), 0777), 0);
                                 // Repeats the mode because the umask would normally have taken
                                 // write permission from the others in mkdir. It comes before
                                 // chown, while the folder is still this user's.
                                 ASSERT_EQ (::chmod (path.c_str(), 0777), 0);
                                 ASSERT_EQ (::chown (path.c_str(), 54321, 54321), 0);
                             },
                             true },
        TakenTemporaryName { "AnotherUsersPrivateFolder",
                             [] (const std::string& path, const juce::File&) {
                                 ASSERT_EQ (::mkdir (path.c_str(), 0700), 0);
                                 ASSERT_EQ (::chown (path.c_str(), 54321, 54321), 0);
                             },
                             true },
        TakenTemporaryName { "ALinkToAFolderOfOurs",
                             [] (const std::string& path, const juce::File& home) {
                                 const auto elsewhere = home.getChildFile ("elsewhere");
                                 ASSERT_TRUE (elsewhere.createDirectory());
                                 ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), path.c_str()), 0);
                             },
                             false },
        TakenTemporaryName { "AFile",
                             [] (const std::string& path, const juce::File&) {
                                 ASSERT_TRUE (juce::File (path).replaceWithText ("not a folder"));
                             },
                             false }),
    [] (const ::testing::TestParamInfo<TakenTemporaryName>& info) { return std::string (info.param.what); });
} // namespace
