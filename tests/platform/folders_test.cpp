/*
 * Checks how folder locations follow HOME and the XDG environment variables, both as juce::File
 * values and as plain path strings, and how folder trees are created. Each test first sets up a
 * TempHome, so the paths it expects lie in a throwaway directory unless it sets a variable itself.
 * Variables are read again at each query, which lets one test change them between calls.
 */
#include "platform/folder_paths.h"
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
    // An unset variable and a relative one both lead to the default below the home, the same
    // result as in the test above.
    EXPECT_EQ (namedFolder (NamedFolder::ApplicationSupport), home.home().getChildFile (".config/RezovErizo"));
    EXPECT_EQ (namedFolder (NamedFolder::UserLibrary), home.home().getChildFile (".local/share/RezovErizo"));
}

TEST (NamedFolders, PlainPathsAreTheFoldersPathsWithoutDoubledSlashes)
{
    RezovErizo::Testing::TempHome home;
    const auto root = home.home().getFullPathName();
    // One setting of the environment and the application folder it must give.
    struct Case
    {
        juce::String homeVariable;
        juce::String configVariable; // empty: unset
        juce::String expected;
    };
    // Trailing slashes are dropped before the application's name is added, so "/settings//" gives
    // "/settings/RezovErizo". This holds for HOME as well as for the XDG variable.
    const Case cases[] = {
        { root, root + "/.config", root + "/.config/RezovErizo" },
        { root + "/", "", root + "/.config/RezovErizo" },
        { root, root + "/settings//", root + "/settings/RezovErizo" },
        { root, "relative", root + "/.config/RezovErizo" },
    };
    for (const auto& c : cases)
    {
        ::setenv ("HOME", c.homeVariable.toRawUTF8(), 1);
        if (c.configVariable.isEmpty())
            ::unsetenv ("XDG_CONFIG_HOME");
        else
            ::setenv ("XDG_CONFIG_HOME", c.configVariable.toRawUTF8(), 1);
        EXPECT_EQ (juce::String (RezovErizo::Platform::applicationSupportFolderPath()), c.expected) << c.homeVariable;
        EXPECT_EQ (namedFolder (NamedFolder::ApplicationSupport).getFullPathName(), c.expected);
        // The autostart folder is a sibling of the application's folder in the same configuration
        // directory, not a child of it.
        EXPECT_EQ (juce::String (RezovErizo::Platform::autostartFolderPath()), c.expected.replace ("/RezovErizo", "/autostart"));
    }
    ::setenv ("XDG_DATA_HOME", (root + "/data/").toRawUTF8(), 1);
    EXPECT_EQ (juce::String (RezovErizo::Platform::userLibraryFolderPath()), root + "/data/RezovErizo");
}

TEST (NamedFolders, FolderTreeCreatedByManyAtOnceExistsForEveryone)
{
    RezovErizo::Testing::TempHome home;
    const auto target = home.home().getChildFile ("a/b/c/d/e/locks");

    std::vector<std::thread> threads;
    std::atomic<int> failures { 0 };
    // None of the six levels exists yet, so the threads race at each one. A thread that finds a
    // level just made by another must go on and succeed, not report a failure.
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
    // A regular file stands where a parent folder is needed, so nothing can be created below it.
    EXPECT_FALSE (RezovErizo::Platform::ensureFolderExists (file.getChildFile ("below")));
}

TEST (NamedFolders, TheMachineWideFolderIsTheFirstConfigDirsEntry)
{
    RezovErizo::Testing::TempHome home;
    EXPECT_EQ (namedFolder (NamedFolder::MachineWide), home.home().getChildFile ("etc/xdg/RezovErizo"))
        << "a temporary home points the variable inside it";
    struct Case
    {
        const char* variable; // null: unset
        const char* expected;
    };
    // Just the first entry of the list counts. If it is empty or relative, the result is the
    // default /etc/xdg, not the next entry: ":/opt/conf" does not lead to /opt/conf. Unset and
    // empty behave alike.
    for (const auto& c : { Case { "/opt/conf:/etc/xdg", "/opt/conf/RezovErizo" }, Case { "/opt/conf/", "/opt/conf/RezovErizo" },
                           Case { nullptr, "/etc/xdg/RezovErizo" }, Case { "", "/etc/xdg/RezovErizo" },
                           Case { ":/opt/conf", "/etc/xdg/RezovErizo" }, Case { "relative:/opt", "/etc/xdg/RezovErizo" } })
    {
        if (c.variable == nullptr)
            ::unsetenv ("XDG_CONFIG_DIRS");
        else
            ::setenv ("XDG_CONFIG_DIRS", c.variable, 1);
        EXPECT_EQ (namedFolder (NamedFolder::MachineWide).getFullPathName(), juce::String (c.expected)) << (c.variable ? c.variable : "unset");
    }
}
