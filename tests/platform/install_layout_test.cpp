/*
 * Checks how a program or plug-in finds the other programs of its own install or build, starting
 * from the path of the running module. The prefix rules are tested as plain path text, the build
 * folder search on a temporary tree and on this test program itself. For plug-ins a probe module
 * is copied into a bundle folder and loaded from there, so its own location drives the answer.
 */
#include "platform/install_layout.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{
using namespace RezovErizo::Platform;

struct PrefixCase
{
    const char* modulePath;
    const char* prefix;
};

TEST (InstallLayout, TellsThePrefixFromTheFolderAModuleWasInstalledInto)
{
    // The prefix is what remains above the known install folders: /opt/suite/bin/ondrel gives
    // /opt/suite, and a bundle gives what stands before lib/lv2. Near misses give empty text:
    // /usr/libexec/tilmet lacks the rezoverizo folder, and /bin/ondrel has nothing in front of
    // bin.
    const PrefixCase cases[] = {
        { "/usr/bin/ondrel", "/usr" },
        { "/opt/suite/bin/ondrel", "/opt/suite" },
        { "/home/ann/.local/libexec/rezoverizo/tilmet", "/home/ann/.local" },
        { "/home/ann/.local/libexec/rezoverizo/launchctl", "/home/ann/.local" },
        { "/usr/lib/lv2/VelkoPellisk.lv2/VelkoPellisk.so", "/usr" },
        { "/opt/suite/lib/lv2/VelkoPellisk16x16.lv2/VelkoPellisk16x16.so", "/opt/suite" },
        // The user install puts its bundles where LV2 hosts look.
        { "/home/ann/.lv2/VelkoPellisk.lv2/VelkoPellisk.so", "/home/ann/.local" },
        // Build folders, and folders that merely look alike, are no install.
        { "/work/build/src/wizard/app/ondrel", "" },
        { "/work/build/src/plugin/lv2/bundles/LV2/VelkoPellisk.lv2/VelkoPellisk.so", "" },
        { "/home/bob/.lv2/VelkoPellisk.lv2/VelkoPellisk.so", "" },
        { "/home/ann/.lv2/VelkoPellisk.so", "" },
        { "/usr/lib/VelkoPellisk.lv2/VelkoPellisk.so", "" },
        { "/usr/libexec/tilmet", "" },
        { "/bin/ondrel", "" },
        { "ondrel", "" },
        { "", "" },
    };
    // With /home/ann passed as the home, /home/bob/.lv2 is somebody else's folder and gives no
    // prefix.
    for (const auto& c : cases)
        EXPECT_EQ (InstallLayout::prefixOf (c.modulePath, "/home/ann"), c.prefix) << c.modulePath;
}

TEST (InstallLayout, AProgramInABuildFolderFindsNoInstalledProgram)
{
    EXPECT_EQ (InstallLayout::runningModulePath(), juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString());
    EXPECT_EQ (InstallLayout::installedProgram (InstallLayout::wizardProgram), "");
}

TEST (InstallLayout, AProgramInABuildFolderFindsTheProgramsOfThatBuild)
{
    RezovErizo::Testing::TempHome home;
    const auto build = home.home().getChildFile ("work/build");
    const auto program = build.getChildFile ("src/desktop/app/tessaly-desktop");
    ASSERT_TRUE (program.create());
    // No CMakeCache.txt above it: no build folder.
    EXPECT_EQ (InstallLayout::buildFolderOf (program.getFullPathName().toStdString()), "");
    // An empty file will do: its presence marks the build folder.
    ASSERT_TRUE (build.getChildFile ("CMakeCache.txt").create());
    EXPECT_EQ (InstallLayout::buildFolderOf (program.getFullPathName().toStdString()), build.getFullPathName().toStdString());
    // The climb is bounded. From a program below a to g, the build folder is the eighth folder up
    // and is found; with h added it would be the ninth and is not.
    EXPECT_EQ (InstallLayout::buildFolderOf (build.getChildFile ("a/b/c/d/e/f/g/program").getFullPathName().toStdString()),
               build.getFullPathName().toStdString());
    EXPECT_EQ (InstallLayout::buildFolderOf (build.getChildFile ("a/b/c/d/e/f/g/h/program").getFullPathName().toStdString()), "");
    EXPECT_EQ (InstallLayout::buildFolderOf ("tessaly-desktop"), "");

    // This test program lies in a build folder: it finds itself there, and nothing that is not
    // a program the user may run.
    const auto self = InstallLayout::runningModulePath();
    const auto folder = InstallLayout::buildFolderOf (self);
    ASSERT_FALSE (folder.empty());
    // The substr below relies on this: it cuts the folder and the slash to get the relative path
    // builtProgram takes.
    ASSERT_EQ (self.rfind (folder + "/", 0), 0u);
    EXPECT_EQ (InstallLayout::builtProgram (self.substr (folder.size() + 1).c_str()), self);
    // This file does exist in the build folder, but it is not executable.
    EXPECT_EQ (InstallLayout::builtProgram ("CMakeCache.txt"), "");
    EXPECT_EQ (InstallLayout::builtProgram ("no/such/program"), "");
}

/** Loads a copy of the probe module from inside a bundle folder and asks it for Ondrel. */
std::string wizardSeenFrom (const juce::File& bundle)
{
    const auto copy = bundle.getChildFile ("probe.so");
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE (bundle.createDirectory());
    EXPECT_TRUE (juce::File (INSTALL_LAYOUT_PROBE).copyFileTo (copy));
    void* module = ::dlopen (copy.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE (module, nullptr) << ::dlerror();
    if (module == nullptr)
        return "no module";
    using Probe = const char* (*) ();
    auto probe = reinterpret_cast<Probe> (::dlsym (module, "install_layout_probe_wizard"));
    // The text is copied before dlclose, because the probe returns a pointer into a static string
    // of the module being unloaded.
    const std::string found = probe != nullptr ? probe() : "no probe";
    ::dlclose (module);
    return found;
}

// Puts an empty but executable file at bin/ondrel; that is enough, as the tests look it up and
// never run it.
juce::File installWizard (const juce::File& prefix)
{
    const auto program = prefix.getChildFile ("bin/ondrel");
    EXPECT_TRUE (program.create());
    EXPECT_TRUE (program.setExecutePermission (true));
    return program;
}

TEST (InstallLayout, APlugInFindsTheOndrelOfItsOwnPrefix)
{
    RezovErizo::Testing::TempHome home;
    const auto prefix = home.home().getChildFile ("opt/suite");
    const auto bundle = prefix.getChildFile ("lib/lv2/Probe.lv2");

    // Nothing installed yet: no answer, and the caller keeps its default.
    EXPECT_EQ (wizardSeenFrom (bundle), "");
    const auto program = installWizard (prefix);
    EXPECT_EQ (wizardSeenFrom (bundle), program.getFullPathName().toStdString());
    // A file the user may not run is no program.
    ASSERT_TRUE (program.setExecutePermission (false));
    EXPECT_EQ (wizardSeenFrom (bundle), "");
}

TEST (InstallLayout, APlugInInTheUsersLv2FolderFindsTheUserInstallsOndrel)
{
    RezovErizo::Testing::TempHome home;
    // The bundle goes to .lv2 and the program to .local/bin, two folders that share no install
    // prefix by path; the rule for the user's home joins them.
    const auto program = installWizard (home.home().getChildFile (".local"));
    EXPECT_EQ (wizardSeenFrom (home.home().getChildFile (".lv2/Probe.lv2")), program.getFullPathName().toStdString());
}
} // namespace
