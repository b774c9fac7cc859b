/*
 * Checks where a user's crash files live and how files from older places are gathered into the
 * current ones. The fixture gives a case its own temporary home and works out the folder set from
 * it; the case then fills the source folders, runs the move and compares what is on disk
 * afterwards. Many cases call moveOlderCrashFiles directly, since crashLogsFolder does not repeat
 * the move on later calls. The last case does without the fixture and looks at the home the test
 * process itself was given.
 */
#include "common/crash/crash_folders.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using RezovErizo::CrashFolderSet;
using RezovErizo::Testing::TempHome;

namespace
{
class CrashFoldersTest : public ::testing::Test
{
protected:
    static void put (const juce::File& file, const juce::String& text)
    {
        // The ASSERT macros return from the function they stand in, so put has to be void, and a
        // failure here ends put but not the calling case. Parents are made first because cases
        // pass nested paths such as "sub/inner.txt".
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (text));
    }

    TempHome home;
    // Must stay declared after home: members are built in declaration order, and the set has to be
    // worked out once the temporary home is in place.
    const CrashFolderSet folders = CrashFolderSet::forCurrentUser();
};
} // namespace

TEST_F (CrashFoldersTest, TheFoldersAreThoseOfTheSharedAndLibraryPlaces)
{
    EXPECT_EQ (folders.shared, home.home().getChildFile (".config/RezovErizo"));
    EXPECT_EQ (folders.logs, home.home().getChildFile (".config/RezovErizo/Logs"));
    EXPECT_EQ (folders.olderLogs, home.home().getChildFile (".local/share/RezovErizo/Logs"));
    EXPECT_EQ (folders.desktopHost, home.home().getChildFile (".config/RezovErizo/Vasq"));
}

TEST_F (CrashFoldersTest, TheFirstCallCreatesTheLogsFolderAndMovesOlderLogs)
{
    put (folders.olderLogs.getChildFile ("RezovErizo_Wizard_2024-01-01_10-00-00_crash.txt"), "old report");
    put (folders.olderLogs.getChildFile ("wizard.log"), "old log");

    const auto logs = RezovErizo::crashLogsFolder();

    EXPECT_EQ (logs, folders.logs);
    EXPECT_TRUE (logs.isDirectory());
    EXPECT_EQ (logs.getChildFile ("RezovErizo_Wizard_2024-01-01_10-00-00_crash.txt").loadFileAsString(), "old report");
    EXPECT_EQ (logs.getChildFile ("wizard.log").loadFileAsString(), "old log");
    EXPECT_FALSE (folders.olderLogs.exists()) << "the emptied older folder is removed";

    // Later calls only answer the folder.
    put (folders.olderLogs.getChildFile ("late.txt"), "late");
    // The file put into the older folder just before shows whether this call moves again: it has
    // to stay where it is.
    EXPECT_EQ (RezovErizo::crashLogsFolder(), folders.logs);
    EXPECT_TRUE (folders.olderLogs.getChildFile ("late.txt").existsAsFile());

    // A Logs folder removed while the program runs is there again for the next report.
    ASSERT_TRUE (folders.logs.deleteRecursively());
    EXPECT_TRUE (RezovErizo::crashLogsFolder().isDirectory());
    EXPECT_TRUE (folders.olderLogs.getChildFile ("late.txt").existsAsFile()) << "the move is not made again";
}

TEST_F (CrashFoldersTest, AFileOfTheSameNameInLogsIsNeverReplaced)
{
    put (folders.logs.getChildFile ("wizard.log"), "current");
    put (folders.olderLogs.getChildFile ("wizard.log"), "older");
    put (folders.olderLogs.getChildFile ("sub/inner.txt"), "inner");

    RezovErizo::moveOlderCrashFiles (folders);

    EXPECT_EQ (folders.logs.getChildFile ("wizard.log").loadFileAsString(), "current");
    EXPECT_EQ (folders.olderLogs.getChildFile ("wizard.log").loadFileAsString(), "older");
    // This name has no counterpart in Logs, so a clash cannot be what holds it back.
    EXPECT_TRUE (folders.olderLogs.getChildFile ("sub/inner.txt").existsAsFile()) << "folders are not moved";
    EXPECT_TRUE (folders.olderLogs.isDirectory());
}

TEST_F (CrashFoldersTest, TheDesktopHostGivesUpItsConsentAndReportsButKeepsItsLiveFiles)
{
    put (folders.desktopHost.getChildFile ("crash_consent.txt"), "yes");
    put (folders.desktopHost.getChildFile ("RezovErizo_Vasq_2024-01-01_10-00-00_crash.txt"), "report");
    put (folders.desktopHost.getChildFile ("RezovErizo_Vasq_x.dmp"), "dump");
    put (folders.desktopHost.getChildFile ("settings.json"), "{}");
    put (folders.desktopHost.getChildFile ("wizard.sock"), "");

    // Of the five host files three leave: the consent goes to the shared folder, the .txt and .dmp
    // go to Logs. The settings and the socket stay.
    RezovErizo::moveOlderCrashFiles (folders);

    EXPECT_EQ (folders.shared.getChildFile ("crash_consent.txt").loadFileAsString(), "yes");
    EXPECT_TRUE (folders.logs.getChildFile ("RezovErizo_Vasq_2024-01-01_10-00-00_crash.txt").existsAsFile());
    EXPECT_TRUE (folders.logs.getChildFile ("RezovErizo_Vasq_x.dmp").existsAsFile());
    EXPECT_TRUE (folders.desktopHost.getChildFile ("settings.json").existsAsFile());
    EXPECT_TRUE (folders.desktopHost.getChildFile ("wizard.sock").existsAsFile());
    // Still being in the host folder does not rule out a copy, so the absence in Logs is checked
    // too.
    EXPECT_FALSE (folders.logs.getChildFile ("settings.json").exists());
}

TEST_F (CrashFoldersTest, TheSharedAnswerWinsOverTheDesktopHostsOldOne)
{
    put (folders.shared.getChildFile ("crash_consent.txt"), "no");
    put (folders.desktopHost.getChildFile ("crash_consent.txt"), "yes");

    RezovErizo::moveOlderCrashFiles (folders);

    EXPECT_EQ (folders.shared.getChildFile ("crash_consent.txt").loadFileAsString(), "no");
    // The losing answer is left in place, neither merged nor deleted.
    EXPECT_EQ (folders.desktopHost.getChildFile ("crash_consent.txt").loadFileAsString(), "yes");
}

TEST_F (CrashFoldersTest, AnEmptyFolderInPlaceOfTheSharedAnswerCountsAsNone)
{
    // A file cannot be renamed over a folder, so "yes" can arrive only once the empty folder is
    // out of the way.
    ASSERT_TRUE (folders.shared.getChildFile ("crash_consent.txt").createDirectory());
    put (folders.desktopHost.getChildFile ("crash_consent.txt"), "yes");

    RezovErizo::moveOlderCrashFiles (folders);

    EXPECT_EQ (folders.shared.getChildFile ("crash_consent.txt").loadFileAsString(), "yes");
    EXPECT_FALSE (folders.desktopHost.exists()) << "the emptied host folder is removed";
}

TEST_F (CrashFoldersTest, AFolderWithContentInPlaceOfTheSharedAnswerIsNotTouched)
{
    // Writing a file below it turns crash_consent.txt into a folder with content.
    put (folders.shared.getChildFile ("crash_consent.txt/keep.txt"), "keep");
    put (folders.desktopHost.getChildFile ("crash_consent.txt"), "yes");

    RezovErizo::moveOlderCrashFiles (folders);

    EXPECT_EQ (folders.shared.getChildFile ("crash_consent.txt/keep.txt").loadFileAsString(), "keep");
    EXPECT_TRUE (folders.desktopHost.getChildFile ("crash_consent.txt").existsAsFile());
}

TEST_F (CrashFoldersTest, AHostFolderWithOnlyAHiddenFileStays)
{
    // A leading dot hides the file from plain listings. A check for emptiness that skipped it
    // would take the folder for empty.
    put (folders.desktopHost.getChildFile (".state"), "x");

    RezovErizo::moveOlderCrashFiles (folders);

    EXPECT_TRUE (folders.desktopHost.getChildFile (".state").existsAsFile());
}

TEST_F (CrashFoldersTest, TheLogsFolderIsTheUsersAloneEvenWhenAnOlderOneWasOpen)
{
    // The reports hold paths and settings: a new folder, and one an older version made 0755,
    // end up readable by the user only.
    for (const bool existedOpen : { false, true })
    {
        SCOPED_TRACE (existedOpen ? "made 0755 before" : "new");
        // Takes away the folder of the pass before, which ended as 0700, so the second pass really
        // starts from one made 0755.
        folders.logs.deleteRecursively();
        if (existedOpen)
        {
            ASSERT_TRUE (folders.logs.createDirectory());
            // The mode given to chmod is not reduced by the umask, so the folder is open whatever
            // the umask of the test run.
            ASSERT_EQ (::chmod (folders.logs.getFullPathName().toRawUTF8(), 0755), 0);
        }
        // No older files are put in place here, so the mode has to be set even when there is
        // nothing to move.
        RezovErizo::moveOlderCrashFiles (folders);
        struct stat info {};
        ASSERT_EQ (::stat (folders.logs.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, 0700u);
    }
}

// Without a TempHome: the home every test process is given before its cases run.
TEST (TestProcessHome, ReportsOfACaseWithoutAHomeOfItsOwnStayInItsProcesssOwnFolder)
{
    const juce::String home = std::getenv ("HOME");
    EXPECT_TRUE (home.startsWith (juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName() + "/rezoverizo-test-home-"))
        << home;
    // A value inherited from a parent process would hold that process's number and fail here.
    EXPECT_EQ (juce::String (std::getenv ("REZOVERIZO_TEST_HOME_OWNER")), juce::String (::getpid()));
    struct stat info {};
    ASSERT_EQ (::stat (home.toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    EXPECT_EQ (info.st_uid, ::getuid());
    // The added slash keeps out a sibling whose name merely starts like the home, such as
    // "/tmp/a2" for "/tmp/a".
    for (const char* variable : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_DIRS" })
        EXPECT_TRUE (juce::String (std::getenv (variable)).startsWith (home + "/")) << variable;
    EXPECT_TRUE (CrashFolderSet::forCurrentUser().logs.isAChildOf (juce::File (home)));
}
