// The routing matrix: its five operations, its stored and page forms, and what the audio thread sees.

#include "desktop/audio/routing_matrix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
using velko::vasq::matrixUsesSystemAudio;
using velko::vasq::RoutingMatrix;

// Rows 0 and 1 are the "sys" group, rows 2 to 4 the "hw" group, and there are two columns. The
// tests use these positions as bare indices, so setCell (4, 1, true) means "hw:2" to column 1.
// Adding or reordering a row changes what those calls mean.
RoutingMatrix makeMatrix()
{
    return RoutingMatrix ({ { "sys:0", "System L", "sys" },
                            { "sys:1", "System R", "sys" },
                            { "hw:0", "Mic 1", "hw" },
                            { "hw:1", "Mic 2", "hw" },
                            { "hw:2", "Mic 3", "hw" } },
                          2);
}

// Lists the cells that are on, row by row, as "row id>column", and gives an empty string when none
// is. On the way it compares cell() with routes() for each position, so a test that calls it also
// checks that the last change was published.
juce::String onCells (const RoutingMatrix& m)
{
    juce::StringArray cells;
    for (int r = 0; r < m.numRows(); ++r)
        for (int c = 0; c < m.numColumns(); ++c)
        {
            EXPECT_EQ (m.cell (r, c), m.routes (r, c)) << "not published: " << r << "," << c;
            if (m.routes (r, c))
                cells.add (m.getRows()[(size_t) r].id + ">" + juce::String (c));
        }
    return cells.joinIntoString (" ");
}

// Chosen row n goes to column n until the columns run out. The clearOnly case takes the same path
// but must leave nothing on.
TEST (RoutingMatrixTest, PresetsRouteTheChosenRowsOneToOne)
{
    struct Case
    {
        bool hardware, clearOnly;
        const char* expected;
    };
    const Case cases[] = {
        { false, false, "sys:0>0 sys:1>1" },
        { true, false, "hw:0>0 hw:1>1" }, // the third input has no column left
        { true, true, "" },
    };
    for (const auto& c : cases)
    {
        auto m = makeMatrix();
        // Switches on "hw:2" to column 1 first. No expected string contains "hw:2>1", so a preset
        // that only added its own cells would fail all three cases.
        m.setCell (4, 1, true);
        m.applyPreset (c.hardware, c.clearOnly);
        EXPECT_EQ (onCells (m), c.expected);
    }
}

TEST (RoutingMatrixTest, ANewShapeLosesEveryCellAndTheEnginesRowsTakeTheDefaultPreset)
{
    auto m = makeMatrix();
    m.applyPreset (false, false);
    // The column count now comes from the two labels. The third argument is the prefix for column
    // ids, read back below.
    m.setShape ({ { "out:0", "L", "out" }, { "out:1", "R", "out" }, { "out:2", "C", "out" } }, { "1 L", "2 R" }, "sink:");
    EXPECT_EQ (m.numRows(), 3);
    EXPECT_EQ (m.numColumns(), 2);
    EXPECT_EQ (m.getColumnIdPrefix(), "sink:");
    EXPECT_EQ (onCells (m), "");
    // With the hardware flag off, the preset takes the "out" rows as well, so it does not depend
    // on a "sys" id. Row "out:2" gets nothing, as there are just two columns.
    m.applyPreset (false, false); // rows that are not hardware inputs: an output matrix's
    EXPECT_EQ (onCells (m), "out:0>0 out:1>1");

    m.setShape ({ { "sys:0", "System 1", "sys" } }, { "1 L", "2 R" }, "out:");
    EXPECT_EQ (onCells (m), ""); // even a row with an id seen before starts off
    // The snapshot has the new row count without any cell having been set, so setShape itself must
    // publish.
    EXPECT_EQ (m.acquireSnapshot().numRows, 1);

    // Every shape set counts, also one of the same size: its readers see that it is new.
    const auto before = m.shapeGeneration();
    m.setShape ({ { "hw:0", "Input 1", "hw" } }, { "1 L", "2 R" }, "out:");
    EXPECT_EQ (m.shapeGeneration(), before + 1);
    EXPECT_EQ (m.numRows(), 1);
}

// Stored cells name their row by id and their column by index: cell (3, 0) is written as ["hw:1",
// 0]. The test goes from a normal round trip to malformed entries and then to a shape that
// differs.
TEST (RoutingMatrixTest, StoredCellsComeBackAndStrangersAreSkipped)
{
    auto m = makeMatrix();
    m.setCell (0, 1, true);
    m.setCell (3, 0, true);
    const auto stored = m.toSettingsVar();
    EXPECT_EQ (juce::JSON::toString (stored, true),
               R"({"rows": ["sys:0", "sys:1", "hw:0", "hw:1", "hw:2"], "cols": 2, "cells": [["sys:0", 1], ["hw:1", 0]]})");

    auto again = makeMatrix();
    // Puts "hw:0>0 hw:1>1" in place before restoring. Neither may survive, so restoreCells has to
    // replace the cells and not merge into them.
    again.applyPreset (true, false);
    again.restoreCells (stored);
    EXPECT_EQ (onCells (again), "sys:0>1 hw:1>0");
    EXPECT_TRUE (again.sameShape (stored));

    // In order: an unknown row, a column too high, a column below zero, an entry without a column,
    // an entry that is no array, and a good one. A bad entry must not stop the ones after it from
    // being read.
    const auto odd = juce::JSON::parse (R"({"cells": [["hw:9", 0], ["sys:1", 5], ["sys:1", -1], ["hw:2"], 7, ["hw:2", 1]]})");
    again.restoreCells (odd);
    EXPECT_EQ (onCells (again), "hw:2>1");
    // There are no "rows" or "cols" members here, so the shape cannot match even though one cell
    // could be restored.
    EXPECT_FALSE (again.sameShape (odd));

    RoutingMatrix wider ({ { "sys:0", "L", "sys" } }, 3);
    EXPECT_FALSE (wider.sameShape (stored));
}

// The count is of cells and not rows: "hw:0" has two on and "hw:2" one, which makes 3, while
// "hw:1" adds nothing. A second call finds them off already and returns 0.
TEST (RoutingMatrixTest, ClearingRowsByPrefixCountsTheCellsThatWereOn)
{
    auto m = makeMatrix();
    m.setCell (0, 0, true);
    m.setCell (2, 0, true);
    m.setCell (2, 1, true);
    m.setCell (4, 1, true);
    EXPECT_EQ (m.clearRowsWithPrefix ("hw:"), 3);
    EXPECT_EQ (onCells (m), "sys:0>0");
    EXPECT_EQ (m.clearRowsWithPrefix ("hw:"), 0);
    EXPECT_EQ (m.clearRowsWithPrefix ("sys:"), 1);
    EXPECT_EQ (onCells (m), "");
}

TEST (RoutingMatrixTest, ThePageSeesRowsWithLabelsAndCellsByIndex)
{
    auto m = makeMatrix();
    m.setCell (2, 1, true);
    // Row 5 and column 2 are each one past the end. Both calls must return false and leave no
    // trace, which the single cell in the page form confirms.
    EXPECT_FALSE (m.setCell (5, 0, true));
    EXPECT_FALSE (m.setCell (0, 2, true));
    const auto page = m.toPageVar();
    EXPECT_EQ (page["rows"][2]["label"].toString(), "Mic 1");
    EXPECT_EQ (page["rows"][2]["group"].toString(), "hw");
    EXPECT_EQ ((int) page["cols"], 2);
    // The page form gives the row by index, [2, 1], where the stored form would give "hw:0".
    EXPECT_EQ (juce::JSON::toString (page["cells"], true), "[[2, 1]]");
}

// A request for 200 columns is cut down to maxColumns. The last column inside the limit still
// works and the first one outside it is refused.
TEST (RoutingMatrixTest, ColumnsBeyondTheLimitAreNotAddressable)
{
    RoutingMatrix m ({ { "sys:0", "L", "sys" } }, 200);
    EXPECT_EQ (m.numColumns(), RoutingMatrix::maxColumns);
    EXPECT_TRUE (m.setCell (0, RoutingMatrix::maxColumns - 1, true));
    EXPECT_TRUE (m.routes (0, RoutingMatrix::maxColumns - 1));
    EXPECT_FALSE (m.setCell (0, RoutingMatrix::maxColumns, true));
}

// A missing "cells" member counts as the default routing, which uses system audio, but an empty
// list is a choice of nothing and does not. Keep the two apart when changing how the member is
// read.
TEST (RoutingMatrixTest, SystemAudioIsUsedByDefaultOrByAnySysRow)
{
    struct Case
    {
        const char* json;
        bool uses;
    };
    const Case cases[] = {
        { "{}", true },
        { R"({"cells": []})", false },
        { R"({"cells": [["hw:0", 0]]})", false },
        { R"({"cells": [["hw:0", 0], ["sys:1", 1]]})", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (matrixUsesSystemAudio (juce::JSON::parse (c.json)), c.uses) << c.json;
}
} // namespace

namespace
{
TEST (RoutingMatrixSnapshotTest, AHeldSnapshotSurvivesEveryPublish)
{
    auto m = makeMatrix();
    EXPECT_EQ (m.acquireSnapshot().numColumns, 2);
    m.setCell (0, 0, true);
    // This snapshot has cell (0, 0) on and the rest off. It must stay readable and unchanged until
    // acquireSnapshot() is called again.
    const auto& held = m.acquireSnapshot();
    for (int i = 0; i < 10000; ++i)
    {
        // The calls go off, off, on, on over the two cells of row 1, so the published state keeps
        // changing while cell (0, 0) is left alone.
        m.setCell (1, i % 2, (i & 2) != 0);
        // At most the held snapshot may be waiting to be freed. If old ones piled up, the count
        // would grow with the publishes.
        ASSERT_LE (m.retiredCount(), 1);
    }
    // Freed snapshots are poisoned with 0xAA; ASan would also catch a read of freed storage.
    ASSERT_EQ (held.cells.size(), 10u);
    // The size of 10 is five rows by two columns, and it is asserted first so that this index is
    // in range.
    EXPECT_EQ (held.cells[0], 1);
    for (const auto cell : held.cells)
        EXPECT_NE (cell, 0xAA);
    // columnSources lists, for each column, the rows that feed it. Column 0 has row 0 alone.
    EXPECT_EQ (held.columnSources[0], std::vector<std::int32_t> { 0 });
    EXPECT_EQ (m.retiredCount(), 1);

    // Acquiring again gives up the claim on held, so it must not be read from here on. The next
    // publish retires newer, and a count of 1 shows that held has gone.
    const auto& newer = m.acquireSnapshot();
    m.setCell (2, 1, true);
    EXPECT_EQ (m.retiredCount(), 1) << "only the snapshot in use stays";
    EXPECT_EQ (newer.numRows, 5);
}

TEST (RoutingMatrixSnapshotTest, AReaderThreadNeverSeesReleasedCells)
{
    auto m = makeMatrix();
    // Both threads touch these values, so they are atomic. The counters let the reader report to
    // the main thread, which does the asserting after the join.
    std::atomic<bool> done { false };
    std::atomic<int> poisoned { 0 }, reads { 0 };
    std::thread reader ([&]
    {
        while (! done.load())
        {
            const auto& s = m.acquireSnapshot();
            for (const auto cell : s.cells)
                if (cell == 0xAA)
                    poisoned.fetch_add (1);
            // Row indices are checked against numRows of the same snapshot, which catches a list
            // that is out of step with its shape as well as freed memory.
            for (const auto& list : s.columnSources)
                for (const auto r : list)
                    if (r < 0 || r >= s.numRows)
                        poisoned.fetch_add (1);
            reads.fetch_add (1);
        }
    });
    // Steps of 5 and 2 reach all ten cells, and the step of 3 shares no factor with them, so each
    // cell is switched both on and off.
    for (int i = 0; i < 10000; ++i)
        m.setCell (i % 5, i % 2, (i % 3) != 0);
    // The writes can end before the reader thread has run at all. Without this wait the test could
    // pass with nothing read.
    while (reads.load() < 100)
        std::this_thread::yield();
    // The reader loops until it sees this flag, so it has to be set before join() or the join
    // would never return.
    done = true;
    reader.join();
    EXPECT_EQ (poisoned.load(), 0);
}
} // namespace

namespace
{
using velko::vasq::ChannelLayout;

TEST (ChannelLayoutTest, SpeakerCodesGiveTheBufferOrderAndNames)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> codes;
        std::vector<std::int32_t> order;
        const char* names;
        bool named;
    };
    // Names follow the order of the codes, while order holds the rearrangement for the buffer: in
    // the first case positions 2 and 3 trade places with 4 and 5. Codes 4 and 5 read Ls and Rs
    // alone but Lrs and Rrs beside 9 and 10, and 9 and 10 alone read Ls and Rs.
    const std::vector<Case> cases {
        { "5.1 in device order", { 0, 1, 4, 5, 2, 3 }, { 0, 1, 4, 5, 2, 3 }, "L R Ls Rs C Lfe", true },
        { "7.1 back and side", { 0, 1, 2, 3, 4, 5, 9, 10 }, { 0, 1, 2, 3, 6, 7, 4, 5 }, "L R C Lfe Lrs Rrs Lss Rss", true },
        { "side only", { 0, 1, 9, 10 }, { 0, 1, 2, 3 }, "L R Ls Rs", true },
        { "a repeat", { 0, 1, 1 }, { 0, 1, 2 }, "1 2 3", false },
        { "an unknown code", { 0, 18 }, { 0, 1 }, "L R", true }, // two channels: stereo
        { "none", {}, { 0 }, "C", true },
    };
    for (const auto& c : cases)
    {
        const auto layout = ChannelLayout::fromSpeakerCodes (c.codes);
        EXPECT_EQ (layout.order, c.order) << c.what;
        EXPECT_EQ (layout.names.joinIntoString (" "), juce::String (c.names)) << c.what;
        EXPECT_EQ (layout.named, c.named) << c.what;
        // An empty code list still yields one channel, so the channel set is compared with the
        // expected order and not with the number of codes.
        EXPECT_EQ (layout.channelSet.size(), (int) c.order.size()) << c.what;
    }
}

// Zero and negative counts fall back to mono. Six channels are not taken for 5.1: a count says
// nothing about speakers, so they get numbers, the plain order and named set to false.
TEST (ChannelLayoutTest, ChannelCountsGiveStereoMonoOrNumberedChannels)
{
    EXPECT_EQ (ChannelLayout::forChannelCount (2).channelSet, juce::AudioChannelSet::stereo());
    EXPECT_EQ (ChannelLayout::forChannelCount (0).names.joinIntoString (" "), "C");
    EXPECT_EQ (ChannelLayout::forChannelCount (-3).channelSet, juce::AudioChannelSet::mono());
    const auto six = ChannelLayout::forChannelCount (6);
    EXPECT_FALSE (six.named);
    EXPECT_EQ (six.names.joinIntoString (" "), "1 2 3 4 5 6");
    EXPECT_EQ (six.order, (std::vector<std::int32_t> { 0, 1, 2, 3, 4, 5 }));
    EXPECT_EQ (six.channelSet.size(), 6);
}
} // namespace
