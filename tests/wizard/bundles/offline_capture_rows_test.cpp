// The rows of an offline capture session: one per server name, regular files only.

#include "support/temp_home.h"
#include "wizard/bundles/offline_capture_rows.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace RezovErizo::Wizard;

// Adds rows under two server names, replaces one, then tries sources that must be refused and
// checks that the list did not move.
TEST (OfflineCaptureRows, OneRowPerServerNameAndOnlyRegularFiles)
{
    const RezovErizo::Testing::TempHome home;
    const auto file = [&] (const char* name) {
        const auto f = home.home().getChildFile (name);
        f.replaceWithText ("wav");
        return f.getFullPathName();
    };
    const auto first = file ("first.wav"), later = file ("later.wav"), other = file ("other.wav");
    const auto link = home.home().getChildFile ("link.wav").getFullPathName();
    // The link points to a regular file that is itself accepted below, so its refusal can only be
    // due to the link.
    ASSERT_EQ (::symlink (other.toRawUTF8(), link.toRawUTF8()), 0);
    const auto folder = home.home().getChildFile ("folder.wav");
    folder.createDirectory();

    OfflineCaptureRows rows;
    // The blanks around the name are trimmed before it is stored, which is why the third add,
    // without blanks, finds this row.
    EXPECT_TRUE (rows.add (first, " 000001.wav ", "p1", "Left"));
    EXPECT_TRUE (rows.add (other, "000002.wav", "p1", "Right"));
    EXPECT_TRUE (rows.add (later, "000001.wav", "p2", "Left")); // the same name: replaced in place

    struct Refused
    {
        const char* name;
        juce::String path, serverName;
    };
    const Refused refused[] {
        { "a missing file", home.home().getChildFile ("missing.wav").getFullPathName(), "000003.wav" },
        { "a folder", folder.getFullPathName(), "000003.wav" },
        { "a symbolic link to a regular file", link, "000003.wav" },
        { "a blank server name", other, "   " },
        { "no path", "", "000003.wav" },
    };
    // The server names here are either unused or blank, so a row wrongly accepted would not hide
    // as a replacement but raise the size checked next.
    for (const auto& r : refused)
        EXPECT_FALSE (rows.add (r.path, r.serverName, "p3", "")) << r.name;

    ASSERT_EQ (rows.size(), 2);
    EXPECT_EQ (rows.rows()[0].serverBasename, "000001.wav");
    // The replacement takes over path and position but keeps index 0, ahead of the row added in
    // between.
    EXPECT_EQ (rows.rows()[0].localPath, later);
    EXPECT_EQ (rows.rows()[0].positionId, "p2");
    EXPECT_EQ (rows.rows()[1].localPath, other);

    // An empty path is no wildcard: it removes nothing.
    EXPECT_EQ (rows.removeByPath (""), 0);
    EXPECT_EQ (rows.removeByPath (first), 0); // replaced earlier
    EXPECT_EQ (rows.removeByPath (other), 1);
    EXPECT_EQ (rows.size(), 1);
}

// Drops rows by a list of names and by a position in one call, and checks the returned rows, their
// order and what stays.
TEST (OfflineCaptureRows, DroppingByNameOrPositionReturnsWhatWent)
{
    const RezovErizo::Testing::TempHome home;
    OfflineCaptureRows rows;
    // Two names end in 000001.wav, so matching has to use the whole server name including its
    // folder.
    const char* names[] { "000001.wav", "000002.wav", "geo/000001.wav", "envelopes.json" };
    const char* positions[] { "p1", "p1", "g1", "" };
    for (int i = 0; i < 4; ++i)
    {
        const auto f = home.home().getChildFile ("f" + juce::String (i));
        f.replaceWithText ("x");
        ASSERT_TRUE (rows.add (f.getFullPathName(), names[i], positions[i], ""));
    }
    // Either match is enough: p1 takes the first two rows and the name takes the third, although
    // its position is g1.
    const auto dropped = rows.drop ({ "geo/000001.wav" }, "p1");
    ASSERT_EQ (dropped.size(), 3);
    // The dropped rows come back in list order, not in the order of the criteria.
    EXPECT_EQ (dropped[0].serverBasename, "000001.wav");
    EXPECT_EQ (dropped[2].serverBasename, "geo/000001.wav");
    ASSERT_EQ (rows.size(), 1);
    EXPECT_EQ (rows.rows()[0].serverBasename, "envelopes.json");
    EXPECT_TRUE (rows.drop ({}, "").isEmpty()); // an empty position matches no row

    // The count is an argument, independent of the one row still held here. The escaped bytes are
    // a UTF-8 dash, hence fromUTF8.
    EXPECT_EQ (offlineRowsClearedLine (3), juce::String::fromUTF8 ("WebWizard: offline capture \xe2\x80\x94 cleared all 3 row(s)"));
    rows.clear();
    EXPECT_TRUE (rows.isEmpty());
}
