#include "platform/folders.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
