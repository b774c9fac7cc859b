// The session folders' housekeeping on real folders with old modification times.

#include "support/temp_home.h"

#include "wizard/session_files/session_housekeeping.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace RezovErizo;
using Wizard::runSessionHousekeeping;

constexpr juce::int64 dayMs = 24 * 60 * 60 * 1000;

class SessionHousekeepingTest : public ::testing::Test
{
protected:
    /** A folder with one file in it, last modified daysOld days before now. */
    juce::File folderAt (const juce::String& path, int daysOld)
    {
        auto folder = root.getChildFile (path);
        EXPECT_TRUE (folder.createDirectory());
        EXPECT_TRUE (folder.getChildFile ("take.wav").replaceWithText ("x"));
        EXPECT_TRUE (folder.setLastModificationTime (juce::Time (now - daysOld * dayMs)));
        return folder;
    }

    Testing::TempHome home;
    juce::File root = Wizard::sessionTemporaryRoot();
    juce::int64 now = juce::Time::currentTimeMillis();
};

TEST_F (SessionHousekeepingTest, OldChildrenGoTheCurrentSessionAndYoungOnesStay)
{
    struct Case
    {
        const char* path;
        int daysOld;
        bool kept;
    };
    const Case cases[] {
        { "Sessions/this-run", 40, true }, // the current session, however old
        { "Sessions/last-month", 22, false },
        { "Sessions/yesterday", 1, true },
        { "Sessions/almost-three-weeks", 20, true },
        { "BundleIngest/old-bundle", 22, false },
        { "BundleIngest/new-bundle", 1, true },
        { "BundleIngest/this-run", 40, false }, // the session id protects only its session
        { "Positions", 0, false },              // the legacy folders always go
        { "Envelopes", 0, false },
        { "Arrivals", 0, false },
        { "Geo", 0, false },
        { "Other", 40, true }, // nothing else directly under the root is touched
    };
    std::vector<juce::File> folders;
    for (const auto& c : cases)
        folders.push_back (folderAt (c.path, c.daysOld));

    ASSERT_EQ (::chmod (root.getFullPathName().toRawUTF8(), 0755), 0);

    runSessionHousekeeping (root, "this-run", now);

    for (size_t i = 0; i < std::size (cases); ++i)
        EXPECT_EQ (folders[i].isDirectory(), cases[i].kept) << cases[i].path;
    struct stat status {};
    ASSERT_EQ (::stat (root.getFullPathName().toRawUTF8(), &status), 0);
    EXPECT_EQ (status.st_mode & 07777, 0700u); // the root is the user's alone
}

TEST_F (SessionHousekeepingTest, WithoutASessionIdEveryOldSessionGoes)
{
    const auto old = folderAt ("Sessions/this-run", 30);
    runSessionHousekeeping (root, {}, now);
    EXPECT_FALSE (old.exists());
}

TEST_F (SessionHousekeepingTest, LinksAreDeletedNeverFollowed)
{
    const auto outside = home.home().getChildFile ("precious");
    ASSERT_TRUE (outside.createDirectory());
    const auto keep = outside.getChildFile ("keep.txt");
    ASSERT_TRUE (keep.replaceWithText ("mine"));

    const auto old = folderAt ("Sessions/old", 30);
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), old.getChildFile ("link").getFullPathName().toRawUTF8()), 0);
    ASSERT_TRUE (old.setLastModificationTime (juce::Time (now - 30 * dayMs)));
    // A legacy folder that is a link to another folder: the link goes, not the folder.
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), root.getChildFile ("Geo").getFullPathName().toRawUTF8()), 0);

    runSessionHousekeeping (root, "this-run", now);

    EXPECT_FALSE (old.exists());
    EXPECT_FALSE (root.getChildFile ("Geo").isSymbolicLink());
    EXPECT_TRUE (keep.existsAsFile());
}

TEST_F (SessionHousekeepingTest, WithoutARealRootNothingHappens)
{
    // No root at all: nothing is made.
    runSessionHousekeeping (root, "this-run", now);
    EXPECT_FALSE (root.exists());

    // A root that is a link to someone's folder: its contents stay.
    const auto elsewhere = home.home().getChildFile ("elsewhere");
    const auto geo = elsewhere.getChildFile ("Geo");
    ASSERT_TRUE (geo.createDirectory());
    ASSERT_TRUE (root.getParentDirectory().createDirectory());
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), root.getFullPathName().toRawUTF8()), 0);
    runSessionHousekeeping (root, "this-run", now);
    EXPECT_TRUE (geo.isDirectory());
}
} // namespace
