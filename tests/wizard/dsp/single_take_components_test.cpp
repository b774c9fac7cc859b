// 8-connected noise components against scipy.ndimage.label with a 3 x 3 structure, and
// the grids the labelling must refuse.

#include "dsp_fixture_files.h"

#include "wizard/dsp/single_take_components.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{
using namespace RezovErizo;
namespace Fixtures = Testing::DspFixtures;

// Checks the labelling of connected noise cells and the choice of the largest components. Grids
// with their expected components are read from text files and compared with what the labelling
// finds. Further tests feed it grids that do not fit and a fired token, which must find nothing,
// and give hand-made component lists to the step that sorts them into below, above and head.
struct ReferenceComponents
{
    int frames = 0, bins = 0;
    std::vector<std::uint8_t> flags;
    std::vector<std::int32_t> arrival;
    Wizard::NoiseComponentList expected;

    explicit ReferenceComponents (const std::string& name)
    {
        std::ifstream in (Fixtures::path ("single_take_components_" + name + ".txt"));
        in >> frames >> bins;
        flags.resize (static_cast<std::size_t> (frames * bins));
        for (auto& f : flags)
        {
            // Read through an int, because extracting into a std::uint8_t would take one
            // character, so that "1" became 49.
            int v = 0;
            in >> v;
            f = static_cast<std::uint8_t> (v);
        }
        arrival.resize (static_cast<std::size_t> (bins));
        for (auto& a : arrival)
            in >> a;
        std::size_t count = 0;
        in >> count;
        for (std::size_t i = 0; i < count; ++i)
        {
            std::int64_t cells = 0, after = 0;
            std::int32_t latest = 0;
            in >> cells >> after >> latest;
            expected.cells.push_back (cells);
            expected.after.push_back (after);
            expected.latest.push_back (latest);
        }
        // A stream failure is sticky, so one check after the last read covers the whole file, a
        // missing one included. The -1 then trips the frame check in the test before any
        // comparison.
        if (! in)
            frames = -1;
    }
};

class NoiseComponentsAgainstScipy : public ::testing::TestWithParam<const char*>
{
};

TEST_P (NoiseComponentsAgainstScipy, SameSizesArrivalsAndLatestFrames)
{
    const ReferenceComponents grid (GetParam());
    ASSERT_GE (grid.frames, 1) << "fixture missing or unreadable";

    // The lists are compared element by element, so the components must also come out in the order
    // the file gives them.
    const auto found = Wizard::labelNoiseComponents (grid.flags, grid.arrival, grid.frames, grid.bins, {});
    EXPECT_EQ (found.cells, grid.expected.cells);
    EXPECT_EQ (found.after, grid.expected.after);
    EXPECT_EQ (found.latest, grid.expected.latest);
}

// Random grids on both sides of the 8-connected percolation density, a checkerboard
// (diagonals join it into one), an empty grid and one-frame and one-bin grids.
INSTANTIATE_TEST_SUITE_P (Grids, NoiseComponentsAgainstScipy,
                          ::testing::Values ("sparse", "percolating", "dense", "checkerboard", "empty", "one_frame",
                                             "one_bin"),
                          [] (const auto& info) { return std::string (info.param); });

TEST (NoiseComponentsInputs, GridsThatDoNotFitAndAFiredTokenFindNothing)
{
    const std::vector<std::uint8_t> flags (12, 1);
    const std::vector<std::int32_t> arrival (4, 0);
    std::atomic<int> generation { 1 };
    // The token's 0 differs from the counter's 1, so it has fired before the call.
    const Wizard::DspCancelToken fired { &generation, 0 };
    struct Case
    {
        const char* name;
        int frames, bins;
        std::size_t arrivals;
        Wizard::DspCancelToken token;
    };
    // With 12 flags, 3 x 4 fits exactly and 4 x 4 asks for 16. The last grid does fit and has
    // every cell set, so only the token can explain an empty result there.
    const Case cases[] = {
        { "no frames", 0, 4, 4, {} },
        { "more cells than flags", 4, 4, 4, {} },
        { "fewer arrivals than bins", 3, 4, 3, {} },
        { "fired token", 3, 4, 4, fired },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const std::vector<std::int32_t> a (arrival.begin(), arrival.begin() + static_cast<std::ptrdiff_t> (c.arrivals));
        const auto found = Wizard::labelNoiseComponents (flags, a, c.frames, c.bins, c.token);
        EXPECT_TRUE (found.cells.empty());
        EXPECT_TRUE (found.after.empty());
        EXPECT_TRUE (found.latest.empty());
    }
}

TEST (LargestNoiseComponents, HalfAfterArrivalIsBelowAndTheHeadLimitIsStrict)
{
    struct Case
    {
        const char* name;
        std::int64_t cells, after;
        std::int32_t latest;
        double headLimit;
        Wizard::LargestNoiseComponents expected;
    };
    // Below needs twice the after count to reach the cell count: 2 * 3 = 6 against 6 is below, 6
    // against 7 is above. Head needs the latest frame to be strictly less than the limit, so 40
    // fails against 40.0 and passes against 40.25, and such a component still counts as above.
    const Case cases[] = {
        { "exactly half after arrival", 6, 3, 10, 0.0, { 6, 0, 0 } },
        { "just under half", 7, 3, 10, 0.0, { 0, 7, 0 } },
        { "latest frame at the head limit", 5, 0, 40, 40.0, { 0, 5, 0 } },
        { "latest frame just before it", 5, 0, 40, 40.25, { 0, 5, 5 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The braces hold columns, not components: cells, after, latest. The first entry of each
        // makes a component with both of its 2 cells after arrival, so below is at least 2 even
        // where the case itself expects 0.
        const Wizard::NoiseComponentList list { { 2, c.cells }, { 2, c.after }, { 1000, c.latest } };
        const auto largest = Wizard::largestNoiseComponents (list, c.headLimit);
        // The two-cell component beside it is below, never head, and never the largest.
        EXPECT_EQ (largest.below, std::max (c.expected.below, 2));
        EXPECT_EQ (largest.above, c.expected.above);
        EXPECT_EQ (largest.head, c.expected.head);
    }
}

} // namespace
