#include "platform/folders.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

using RezovErizo::Platform::NamedFolder;
using RezovErizo::Platform::namedFolder;

TEST (NamedFolders, FollowXdgVariablesBelowTheTemporaryHome)
{
    RezovErizo::Testing::TempHome home;
    EXPECT_EQ (namedFolder (NamedFolder::ApplicationSupport), home.home().getChildFile (".config/RezovErizo"));
    EXPECT_EQ (namedFolder (NamedFolder::UserLibrary), home.home().getChildFile (".local/share/RezovErizo"));
    EXPECT_EQ (namedFolder (NamedFolder::Calibrations), home.home().getChildFile ("Documents/RezovErizo/Calibrations"));
}

TEST (NamedFolders, FallBackBelowHomeWhenVariablesAreUnsetOrRelative)
{
    RezovErizo::Testing::TempHome home;
    ::unsetenv ("XDG_CONFIG_HOME");
    ::setenv ("XDG_DATA_HOME", "relative/path", 1);
    EXPECT_EQ (namedFolder (NamedFolder::ApplicationSupport), home.home().getChildFile (".config/RezovErizo"));
    EXPECT_EQ (namedFolder (NamedFolder::UserLibrary), home.home().getChildFile (".local/share/RezovErizo"));
}

TEST (NamedFolders, FolderTreeCreatedByManyAtOnceExistsForEveryone)
{
    RezovErizo::Testing::TempHome home;
    const auto target = home.home().getChildFile ("a/b/c/d/e/locks");

    std::vector<std::thread> threads;
    std::atomic<int> failures { 0 };
    for (int i = 0; i < 8; ++i)
        threads.emplace_back ([&] {
            if (! RezovErizo::Platform::ensureFolderExists (target, 0700))
                ++failures;
        });
    for (auto& t : threads)
        t.join();

    EXPECT_EQ (failures.load(), 0);
    EXPECT_TRUE (target.isDirectory());
}

TEST (NamedFolders, FolderTreeRefusesAPathThroughAFile)
{
    RezovErizo::Testing::TempHome home;
    const auto file = home.home().getChildFile ("plain");
    ASSERT_TRUE (file.replaceWithText ("x"));
    EXPECT_FALSE (RezovErizo::Platform::ensureFolderExists (file.getChildFile ("below")));
}
