/*
 * Runs the atomic file writer on real files in a temporary home and inspects modes, links and
 * leftover hidden files. A write goes to a hidden temporary file beside the target, which then
 * takes the target's name. The static observer is called while that temporary file exists, and the
 * tests use it to read the file's mode, to hold a writer, or to kill one. The fixture resets the
 * observer and the umask after each test, since both belong to the whole process.
 */
#include "common/files/atomic_file_writer.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
constexpr auto ownerOnly = AtomicFileWriter::Access::ownerOnly;

// Uses lstat, so a link reports its own mode and not that of its target. The mask removes the file
// type bits and keeps the permission and special bits. A failed lookup gives 0, which matches none
// of the modes expected here.
mode_t modeOf (const juce::File& file)
{
    struct stat info {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class AtomicFileWriterTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Observers hold references to locals of the test body, and a failed ASSERT leaves that
        // body early, so the reset is done here, where it runs in either case.
        AtomicFileWriter::setTemporaryFileObserver ({});
        ::umask (savedUmask);
    }

    // A writer in another process that dies (SIGKILL) once its temporary file exists:
    // what a crash mid-write leaves behind.
    static void writeAndDieInAnotherProcess (const juce::File& target)
    {
        const pid_t child = ::fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            // SIGKILL cannot be caught, so the child runs no cleanup and its temporary file stays.
            // The signal comes before the rename, so the target is not touched either.
            AtomicFileWriter::setTemporaryFileObserver ([] (const juce::File&) { ::raise (SIGKILL); });
            AtomicFileWriter::replaceContent (target, "token copy", 10, ownerOnly);
            ::_exit (0);
        }
        int status = 0;
        ASSERT_EQ (::waitpid (child, &status, 0), child);
        // Had the observer not been called, the child would have reached _exit and ended normally,
        // and this check would fail.
        ASSERT_TRUE (WIFSIGNALED (status));
    }

    // Temporary files start with a dot, so this listing finds them and leaves out the target. It
    // does not descend into subfolders.
    static juce::Array<juce::File> hiddenFiles (const juce::File& folder)
    {
        return folder.findChildFiles (juce::File::findFiles, false, ".*");
    }

    Testing::TempHome home;
    // umask returns the previous mask as it sets the new one, so this initializer both fixes the
    // mask at 022 for the test and saves the value that TearDown restores.
    mode_t savedUmask = ::umask (022);
};
} // namespace

TEST_F (AtomicFileWriterTest, CreatesTheFolderAndItsParentsWithTheFolderOwnerOnly)
{
    const auto folder = home.home().getChildFile ("a/b/Private");
    ASSERT_TRUE (AtomicFileWriter::ensurePrivateFolder (folder));
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_EQ (modeOf (folder), 0700u);
}

TEST_F (AtomicFileWriterTest, TightensAnExistingFolder)
{
    const auto folder = home.home().getChildFile ("Open");
    ASSERT_TRUE (folder.createDirectory());
    ::chmod (folder.getFullPathName().toRawUTF8(), 0755);

    ASSERT_TRUE (AtomicFileWriter::ensurePrivateFolder (folder));
    EXPECT_EQ (modeOf (folder), 0700u);
}

TEST_F (AtomicFileWriterTest, RefusesAFileInPlaceOfTheFolder)
{
    const auto notAFolder = home.home().getChildFile ("plain");
    ASSERT_TRUE (notAFolder.replaceWithText ("x"));
    EXPECT_FALSE (AtomicFileWriter::ensurePrivateFolder (notAFolder));
}

TEST_F (AtomicFileWriterTest, TemporaryFileIsOwnerOnlyFromItsCreationWhateverTheUmask)
{
    ::umask (0); // a plain create would give 0666 here
    const auto folder = home.home().getChildFile ("Private");
    ASSERT_TRUE (AtomicFileWriter::ensurePrivateFolder (folder));
    const auto target = folder.getChildFile ("secret.dat");

    std::vector<std::pair<juce::String, mode_t>> seen;
    // The mode is read inside the observer, while the file still has its temporary name; reading
    // it after the call would show only the final state.
    AtomicFileWriter::setTemporaryFileObserver ([&seen] (const juce::File& temporary) {
        seen.emplace_back (temporary.getFileName(), modeOf (temporary));
    });

    ASSERT_TRUE (AtomicFileWriter::replaceContent (target, "first", 5, ownerOnly));
    // The second write replaces an existing target and so covers the overwrite as well as the
    // first creation.
    ASSERT_TRUE (AtomicFileWriter::replaceContent (target, "second!", 7, ownerOnly));

    ASSERT_EQ (seen.size(), 2u);
    for (const auto& [name, mode] : seen)
    {
        EXPECT_TRUE (name.startsWith (".secret.dat.")) << name;
        EXPECT_EQ (mode, 0600u) << name;
    }
    // Two writes to the same target use different temporary names, so concurrent writers do not
    // share a file.
    EXPECT_NE (seen[0].first, seen[1].first);

    EXPECT_EQ (target.loadFileAsString(), "second!");
    EXPECT_EQ (modeOf (target), 0600u);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, ".*").size(), 0) << "a temporary file was left";
}

TEST_F (AtomicFileWriterTest, FailedReplaceLeavesTheTargetAndNoTemporaryFile)
{
    const auto folder = home.home().getChildFile ("Private");
    ASSERT_TRUE (AtomicFileWriter::ensurePrivateFolder (folder));

    // A non-empty folder in the target's place cannot be renamed over.
    const auto target = folder.getChildFile ("auth.dat");
    ASSERT_TRUE (target.createDirectory());
    ASSERT_TRUE (target.getChildFile ("inside").replaceWithText ("keep"));

    // The failure comes at the rename, when the temporary file already exists, so the writer has
    // to remove it itself.
    EXPECT_FALSE (AtomicFileWriter::replaceContent (target, "data", 4, ownerOnly));
    EXPECT_TRUE (target.getChildFile ("inside").existsAsFile());
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, ".*").size(), 0);

    // replaceContent does not create missing parent folders; that is left to ensurePrivateFolder.
    EXPECT_FALSE (AtomicFileWriter::replaceContent (home.home().getChildFile ("missing/auth.dat"), "data", 4, ownerOnly));
}
} // namespace RezovErizo

namespace RezovErizo
{
TEST_F (AtomicFileWriterTest, StrayTemporaryFilesOfDeadWritersGoAndThoseBeingWrittenStay)
{
    const auto folder = home.home().getChildFile ("Private");
    ASSERT_TRUE (AtomicFileWriter::ensurePrivateFolder (folder));
    const auto target = folder.getChildFile ("auth.dat");

    writeAndDieInAnotherProcess (target);
    writeAndDieInAnotherProcess (target);
    ASSERT_EQ (hiddenFiles (folder).size(), 2) << "each dead writer left its temporary file";

    // A writer of this process, held once its temporary file exists.
    std::atomic<bool> holding { false }, release { false };
    // The observer runs on the writer's thread, so waiting in it stops replaceContent between
    // creating the temporary file and renaming it. The holding flag tells the test that the file
    // exists.
    AtomicFileWriter::setTemporaryFileObserver ([&] (const juce::File&) {
        holding = true;
        while (! release)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    });
    bool written = false;
    std::thread writer ([&] { written = AtomicFileWriter::replaceContent (target, "fresh", 5, ownerOnly); });
    while (! holding)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    // Three hidden files exist now: two from the dead processes and one still being written. Only
    // the first two may be counted and removed. The checks up to the join are EXPECTs, because an
    // early return would destroy a joinable thread and end the program.
    EXPECT_EQ (AtomicFileWriter::removeStrayTemporaryFiles (target), 2);
    EXPECT_EQ (hiddenFiles (folder).size(), 1) << "the running writer's file stays";

    // This must come before the join, as the writer waits in the observer until it is set. The
    // plain bool it writes is read only after the join.
    release = true;
    writer.join();
    EXPECT_TRUE (written);
    EXPECT_EQ (target.loadFileAsString(), "fresh");
    EXPECT_TRUE (hiddenFiles (folder).isEmpty());
}

TEST_F (AtomicFileWriterTest, OnlyFilesOfOurNamingAreRemoved)
{
    const auto folder = home.home().getChildFile ("Store");
    ASSERT_TRUE (folder.createDirectory());
    const auto target = folder.getChildFile ("snapshots.json");

    // The accepted form is a dot, the target's full name, a dot, sixteen lowercase hex digits and
    // ".tmp".
    const juce::StringArray ours { ".snapshots.json.0123456789abcdef.tmp" };
    // The earlier form puts "_temp" and hex digits between the stem and the extension. Its names
    // are removed only when the second argument is true.
    const juce::StringArray juceNaming { ".snapshots_temp1a2b3c.json", ".snapshots_tempffffffff2.json" };
    // Each of these misses one of the two forms in one respect: too few digits, uppercase digits,
    // another target's name, letters that are not hex, no leading dot, or another stem.
    const juce::StringArray others { ".snapshots.json.0123.tmp", ".snapshots.json.0123456789ABCDEF.tmp", ".other.json.0123456789abcdef.tmp",
                                     ".snapshots_tempxyz.json", "snapshots.json.0123456789abcdef.tmp", ".linked_state_temp1a.json" };
    for (const auto& names : { ours, juceNaming, others })
        for (const auto& name : names)
            ASSERT_TRUE (folder.getChildFile (name).replaceWithText ("x"));
    // This folder and the link below have fitting names, so only a check of the file type can
    // spare them.
    ASSERT_TRUE (folder.getChildFile (".snapshots.json.fedcba9876543210.tmp").createDirectory());
    const auto elsewhere = home.home().getChildFile ("elsewhere");
    const auto link = folder.getChildFile (".snapshots.json.00000000000000aa.tmp");
    ASSERT_TRUE (elsewhere.replaceWithText ("not ours to remove"));
    ASSERT_TRUE (elsewhere.createSymbolicLink (link, true));

    EXPECT_EQ (AtomicFileWriter::removeStrayTemporaryFiles (target), 1);
    // The first call has already removed the one file of the current form, so this count covers
    // just the two earlier names.
    EXPECT_EQ (AtomicFileWriter::removeStrayTemporaryFiles (target, true), 2) << "the earlier naming, when asked for";

    for (const auto& name : others)
        EXPECT_TRUE (folder.getChildFile (name).existsAsFile()) << name;
    EXPECT_TRUE (folder.getChildFile (".snapshots.json.fedcba9876543210.tmp").isDirectory());
    EXPECT_TRUE (link.isSymbolicLink()) << "a link is never followed nor taken for a file of ours";
    EXPECT_TRUE (elsewhere.existsAsFile());
}
} // namespace RezovErizo

namespace RezovErizo
{
// A file the user keeps behind a link (a dotfiles folder) is written where the link leads, beside
// its target, and the link stays; what is no regular file at the end is left as it is and said.
TEST_F (AtomicFileWriterTest, AUserFileBehindALinkIsWrittenWhereTheLinkLeads)
{
    const auto config = home.home().getChildFile ("config");
    const auto dotfiles = home.home().getChildFile ("dotfiles");
    ASSERT_TRUE (config.createDirectory());
    ASSERT_TRUE (dotfiles.createDirectory());
    const auto target = config.getChildFile ("settings.json");
    const auto kept = dotfiles.getChildFile ("settings.json");
    // symlink stores the text exactly as given, which the relative and dangling cases need. A
    // relative text is resolved from the folder that holds the link, here config.
    const auto linkTo = [&target] (const juce::String& to) { return ::symlink (to.toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0; };

    struct Case
    {
        const char* name;
        // Prepares the files for one case and returns false if that fails, so a bad setup is not
        // taken for a result of the writer.
        std::function<bool()> make;
        juce::File written;      // the file that holds the new bytes; none when the write must fail
        const char* why;         // part of the reason of a failure
        const char* linkReadsAs; // the link's own text afterwards, when the name is a link
    };
    // The lambdas only run in the loop below, after both folders have been emptied, so the cases
    // do not depend on their order. In the loop case, dotfiles/a points to the target and the
    // target points back to it, so following them never reaches a file.
    const Case cases[] = {
        { "a regular file", [&] { return target.replaceWithText ("old"); }, target, "", nullptr },
        { "nothing yet", [] { return true; }, target, "", nullptr },
        { "a link to a file in another folder",
          [&] { return kept.replaceWithText ("old") && linkTo (kept.getFullPathName()); }, kept, "", "/dotfiles/settings.json" },
        { "a relative link", [&] { return kept.replaceWithText ("old") && linkTo ("../dotfiles/settings.json"); }, kept, "",
          "../dotfiles/settings.json" },
        { "a link to a link",
          [&] {
              return kept.replaceWithText ("old") && kept.createSymbolicLink (dotfiles.getChildFile ("current.json"), true)
                  && linkTo (dotfiles.getChildFile ("current.json").getFullPathName());
          },
          kept, "", "/dotfiles/current.json" },
        { "a dangling link into a folder that exists", [&] { return linkTo (kept.getFullPathName()); }, kept, "",
          "/dotfiles/settings.json" },
        { "a dangling link into a missing folder", [&] { return linkTo (home.home().getChildFile ("gone/settings.json").getFullPathName()); }, {}, "does not exist", "/gone/settings.json" },
        { "a folder", [&] { return target.createDirectory() && target.getChildFile ("inside").replaceWithText ("keep"); }, {}, "is a folder", nullptr },
        { "a link to a folder", [&] { return kept.createDirectory() && linkTo (kept.getFullPathName()); }, {}, "is a folder", "/dotfiles/settings.json" },
        { "a link to a device", [&] { return linkTo ("/dev/null"); }, {}, "is not a regular file", "/dev/null" },
        { "a loop of links",
          [&] { return target.createSymbolicLink (dotfiles.getChildFile ("a"), true) && linkTo (dotfiles.getChildFile ("a").getFullPathName()); },
          {},
          "too many symbolic links",
          "/dotfiles/a" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        for (const auto& folder : { config, dotfiles })
        {
            // The false keeps the deletion from following links, so a link left by the previous
            // case is removed without touching what it points to.
            ASSERT_TRUE (folder.deleteRecursively (false));
            ASSERT_TRUE (folder.createDirectory());
        }
        ASSERT_TRUE (c.make());
        juce::String why;
        const bool written = AtomicFileWriter::replaceContentThroughLink (target, "new", 3, ownerOnly, &why);
        // A default-constructed File in the table means that the write has to fail.
        EXPECT_EQ (written, c.written != juce::File()) << why;
        if (written)
        {
            EXPECT_EQ (c.written.loadFileAsString(), "new");
            EXPECT_EQ (modeOf (c.written), 0600u);
            EXPECT_TRUE (why.isEmpty()) << why;
        }
        else
        {
            EXPECT_TRUE (why.contains (c.why)) << why;
        }
        if (c.linkReadsAs != nullptr)
        {
            ASSERT_TRUE (target.isSymbolicLink()) << "the link stays";
            // readlink adds no terminator. The zero-filled array, with one byte held back from the
            // call, supplies it.
            char pointed[4096] = {};
            ASSERT_GT (::readlink (target.getFullPathName().toRawUTF8(), pointed, sizeof (pointed) - 1), 0);
            // Only the end is compared, because absolute links begin with the path of the
            // temporary home, which the table does not spell out.
            EXPECT_TRUE (juce::String (pointed).endsWith (c.linkReadsAs)) << pointed;
        }
        else if (! written)
        {
            // Only the plain folder case gets here, being the one failure without a link, and its
            // content must have survived.
            EXPECT_TRUE (target.getChildFile ("inside").existsAsFile()) << "the folder is kept";
        }
        // No temporary file is left beside the name nor beside the file it leads to.
        EXPECT_EQ (hiddenFiles (config).size(), 0);
        EXPECT_EQ (hiddenFiles (dotfiles).size(), 0);
    }
}

// Records that hold secrets or are shared by processes never write where a link points: their
// file takes the link's place and the link's target keeps its bytes.
TEST_F (AtomicFileWriterTest, ARecordOfItsOwnTakesALinksPlaceAndLeavesItsTargetAlone)
{
    const auto folder = home.home().getChildFile ("Private");
    ASSERT_TRUE (AtomicFileWriter::ensurePrivateFolder (folder));
    const auto elsewhere = home.home().getChildFile ("elsewhere.dat");
    ASSERT_TRUE (elsewhere.replaceWithText ("theirs"));
    const auto target = folder.getChildFile ("auth.dat");
    ASSERT_TRUE (elsewhere.createSymbolicLink (target, true));

    // The rename acts on the name itself, so it replaces the link; replaceContentThroughLink would
    // have written to elsewhere.dat instead.
    ASSERT_TRUE (AtomicFileWriter::replaceContent (target, "ours", 4, ownerOnly));
    // Loading follows links, so the text "ours" alone would not show that the link was replaced.
    EXPECT_FALSE (target.isSymbolicLink());
    EXPECT_EQ (target.loadFileAsString(), "ours");
    EXPECT_EQ (elsewhere.loadFileAsString(), "theirs");
}
} // namespace RezovErizo
