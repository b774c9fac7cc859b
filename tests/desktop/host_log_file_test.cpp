// The host log's file: only with VELKO_VASQ_DEBUG_LOG exactly "1", beside the settings file,
// never cut, rotated above 2 MiB, and lost (but kept in the ring) for a worker's line once the
// message loop was told to quit; the file the user's alone (0600, in a 0700 folder) whatever
// the umask, and never written through a link. The test thread is the program's message thread
// here.

#include "desktop/shell/host_log.h"

#include "support/temp_home.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using velko::vasq::HostLog;

// HostLog is used through static calls, so its state outlives a single test and is reset on both
// sides of each one. The members are built in the order written: the temporary home exists before
// JUCE starts up and is still there when JUCE shuts down.
class HostLogFileTest : public ::testing::Test
{
protected:
    void SetUp() override { HostLog::resetForTests(); }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the log is reset while the
        // temporary folder still exists.
        HostLog::resetForTests();
        ::unsetenv ("VELKO_VASQ_DEBUG_LOG");
    }
    // This builds a path and creates nothing. The log uses it to find its folder, and host.log is
    // expected beside it.
    juce::File settingsFile() const { return home.home().getChildFile ("config/RezovErizo/Vasq/settings.json"); }

    RezovErizo::Testing::TempHome home;
    juce::ScopedJuceInitialiser_GUI messageThread; // this thread becomes the message thread
};

TEST_F (HostLogFileTest, OnlyTheValueOneOpensTheFile)
{
    // " 1" shows that the value is not trimmed, and "" that a variable which is merely set does
    // not count.
    for (const char* value : { "0", "true", " 1", "" })
    {
        ::setenv ("VELKO_VASQ_DEBUG_LOG", value, 1);
        EXPECT_FALSE (HostLog::openFileIfRequested (settingsFile())) << value;
    }
    ::unsetenv ("VELKO_VASQ_DEBUG_LOG");
    // An unset variable is a different case from the empty one above, because getenv then returns
    // null.
    EXPECT_FALSE (HostLog::openFileIfRequested (settingsFile()));
    HostLog::log ("app", "nowhere");
    EXPECT_FALSE (settingsFile().getSiblingFile ("host.log").exists());

    ::setenv ("VELKO_VASQ_DEBUG_LOG", "1", 1);
    ASSERT_TRUE (HostLog::openFileIfRequested (settingsFile()));
    const auto file = settingsFile().getSiblingFile ("host.log");
    EXPECT_EQ (HostLog::getFile(), file);
    // 3000 bytes is above the 2048 at which the ring cuts a message, so a cut applied to the file
    // as well would show here.
    const auto long3000 = juce::String::repeatedString ("w", 3000);
    HostLog::log ("engine", long3000);
    juce::StringArray lines;
    file.readLines (lines);
    lines.removeEmptyStrings();
    // Opening the file writes a start line of its own, so one logged message makes two lines.
    ASSERT_EQ (lines.size(), 2);
    const std::regex format (R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[a-z]+\] .*$)");
    for (const auto& line : lines)
        EXPECT_TRUE (std::regex_match (line.toStdString(), format)) << line;
    // The system it runs on by its own name, so that a log sent with a report says where it ran.
    EXPECT_TRUE (lines[0].endsWith ("[log] host log started (Linux)")) << lines[0];
    EXPECT_TRUE (lines[1].endsWith ("[engine] " + long3000)) << "the file line is never cut";
}

TEST_F (HostLogFileTest, AFileAbove2MiBRotatesBeforeTheNextLine)
{
    // openFile does not ask for the environment variable, so the tests from here on leave it
    // unset.
    HostLog::openFile (settingsFile());
    const auto file = HostLog::getFile();
    const auto old = file.getSiblingFile ("host.log.1");
    // This replaces the whole content, start line included, so the file has exactly the size asked
    // for. An ASSERT that fails in here leaves the lambda, not the test.
    const auto fill = [&] (juce::int64 size) {
        juce::MemoryBlock bytes ((size_t) size, true);
        bytes.fillWith ('a');
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    };
    old.replaceWithText ("older generation");
    // The size is compared before a line is written, and equal to the limit is not above it. The
    // next line is therefore appended and itself takes the file over the limit.
    fill (HostLog::rotateAboveBytes);
    HostLog::log ("app", "exactly at the limit");
    EXPECT_EQ (old.loadFileAsString(), "older generation");
    EXPECT_GT (file.getSize(), HostLog::rotateAboveBytes);

    // The file is now too large, so it is moved to host.log.1 before this line is written,
    // replacing the generation already there. The new file holds little more than this line, hence
    // the bound of 200 bytes.
    HostLog::log ("app", "first line of the new file");
    EXPECT_GT (old.getSize(), HostLog::rotateAboveBytes) << "the full log became the one old generation";
    EXPECT_FALSE (old.loadFileAsString().contains ("older generation"));
    EXPECT_TRUE (file.loadFileAsString().endsWith ("[app] first line of the new file\n"));
    EXPECT_LT (file.getSize(), 200);
}

TEST_F (HostLogFileTest, AWorkersLineAfterQuitReachesOnlyTheRing)
{
    HostLog::openFile (settingsFile());
    // The ring goes on after the file was opened, so the start line is not in it and the snapshot
    // holds just the two messages logged below.
    HostLog::setRingEnabled (true);
    HostLog::log ("app", "from the message thread");
    // This posts the quit message, and from then on the MessageManager reports that the loop was
    // told to stop. The line before it is already past that point and must be in the file.
    juce::MessageManager::getInstance()->stopDispatchLoop();
    std::thread worker ([] { HostLog::log ("wizard", "late worker line"); });
    worker.join();
    const auto text = HostLog::getFile().loadFileAsString();
    EXPECT_TRUE (text.contains ("from the message thread"));
    EXPECT_FALSE (text.contains ("late worker line"));
    const auto snapshot = HostLog::ringSnapshot();
    ASSERT_EQ (snapshot.lines.size(), 2u);
    EXPECT_EQ (snapshot.lines[1].message, "late worker line");
}

// lstat describes a link itself and not its target. A failed call gives 0, which matches none of
// the modes expected below.
mode_t modeOf (const juce::File& file)
{
    // The word struct is needed because stat is also the name of a function.
    struct stat info
    {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST_F (HostLogFileTest, TheFileIsTheUsersAloneInAPrivateFolder)
{
    struct Case
    {
        const char* what;
        juce::File settings;
        mode_t folderBefore; // 0: no folder yet
        mode_t fileBefore;   // 0: no file yet
        mode_t folderAfter;
    };
    const auto own = home.home().getChildFile (".config/RezovErizo/Vasq/settings.json");
    const auto chosen = home.home().getChildFile ("dotfiles/vasq/settings.json");
    // With a umask of 0 nothing is masked out, so a file or folder made with the usual wide modes
    // would stay open to everyone. The umask belongs to the whole process, so the old one is put
    // back after the loop.
    const auto oldUmask = ::umask (0);
    for (const auto& c : { Case { "a new folder and file, whatever the umask", own, 0, 0, 0700 },
                           Case { "the host's own folder and file an earlier version left wide", own, 0755, 0644, 0700 },
                           Case { "a folder of the user's choosing keeps its mode", chosen, 0755, 0644, 0755 } })
    {
        // The log is reset before the folder is deleted, so the row before has no file open in it,
        // and each row starts from the state it describes.
        HostLog::resetForTests();
        const auto folder = c.settings.getParentDirectory();
        const auto file = folder.getChildFile ("host.log");
        folder.deleteRecursively();
        if (c.folderBefore != 0)
        {
            ASSERT_TRUE (folder.createDirectory()) << c.what;
            // chmod sets the exact mode, so the starting point does not depend on how JUCE creates
            // a folder.
            ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), c.folderBefore), 0);
        }
        if (c.fileBefore != 0)
        {
            ASSERT_TRUE (file.replaceWithText ("earlier\n")) << c.what;
            ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), c.fileBefore), 0);
        }
        HostLog::openFile (c.settings);
        HostLog::log ("app", "a line");
        // Just the end is compared, since the third and second rows begin with a file that already
        // has a line.
        EXPECT_TRUE (file.loadFileAsString().endsWith ("[app] a line\n")) << c.what;
        EXPECT_EQ (modeOf (file), 0600u) << c.what;
        EXPECT_EQ (modeOf (folder), c.folderAfter) << c.what;
    }
    ::umask (oldUmask);
}

TEST_F (HostLogFileTest, ALinkInTheFilesPlaceIsNotWrittenThrough)
{
    const auto elsewhere = home.home().getChildFile ("elsewhere.txt");
    ASSERT_TRUE (elsewhere.replaceWithText ("untouched"));
    ASSERT_TRUE (settingsFile().getParentDirectory().createDirectory());
    // symlink takes the target first and the link's own path second. The folder had to be made
    // first, as symlink does not create it.
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(),
                          settingsFile().getSiblingFile ("host.log").getFullPathName().toRawUTF8()), 0);
    HostLog::openFile (settingsFile());
    HostLog::log ("app", "not through the link");
    // What openFile returns is left open here; the rule is that the link's target keeps its
    // content.
    EXPECT_EQ (elsewhere.loadFileAsString(), "untouched");
}
} // namespace
