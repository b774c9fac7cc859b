// Windowed energies and the column-wise lower quartile.

#include "wizard/dsp/signal_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using namespace RezovErizo;

// Checks helpers that sum squares over sliding windows, take a lower quartile per column and take
// a lower median, on inputs small enough to work out by hand.
TEST (WindowedEnergies, WindowsThatFitAndNoMore)
{
    const std::vector<double> x { 1.0, 2.0, -1.0, 3.0, 0.5, -2.0, 1.0 };
    struct Case
    {
        int count, length, hop;
        std::vector<double> energies;
    };
    const Case cases[] = {
        { 7, 3, 2, { 6.0, 10.25, 5.25 } }, // windows at 0, 2, 4
        { 7, 7, 1, { 20.25 } },            // count == length: one window
        { 6, 7, 1, {} },                   // count < length: none
        { 7, 2, 5, { 5.0, 5.0 } },
        { 7, 3, 0, {} },                   // no hop
        { 7, 0, 1, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.count << "/" << c.length << "/" << c.hop);
        // The stale 99 must vanish even when no window fits, so the result is rebuilt and not
        // appended to.
        std::vector<double> out { 99.0 };
        Wizard::windowedEnergies (out, x.data(), c.count, c.length, c.hop);
        EXPECT_EQ (out, c.energies);
    }
}

TEST (LowerQuartileByColumn, RankOfTheLowerHalfsMedian)
{
    // Column 0 holds descending values, column 1 ascending ones: both give the value of
    // the expected rank.
    struct Case
    {
        int rows;
        int rank;
    };
    // The rank is (rows - 1) / 4 in integer division: 4 rows give 0, 5 give 1 and 9 give 2.
    const Case cases[] = { { 1, 0 }, { 2, 0 }, { 3, 0 }, { 4, 0 }, { 5, 1 }, { 8, 1 }, { 9, 2 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rows);
        const int r0 = 2;
        // -100 lies below every value written by the loop, so a read ahead of r0 would pull the
        // quartile down.
        std::vector<double> data (static_cast<std::size_t> (2 * (c.rows + r0)), -100.0); // rows before r0 are never read
        for (int i = 0; i < c.rows; ++i)
        {
            data[static_cast<std::size_t> (2 * (r0 + i))] = 10.0 * (c.rows - i);
            data[static_cast<std::size_t> (2 * (r0 + i) + 1)] = 10.0 * (i + 1);
        }
        std::vector<double> out;
        Wizard::lowerQuartileByColumn (out, data.data(), c.rows, 2, r0);
        const double expected = 10.0 * (c.rank + 1);
        EXPECT_EQ (out, (std::vector<double> { expected, expected }));
    }

    // No rows means an empty result, whatever the column count, and the old element is dropped.
    std::vector<double> out { 1.0 };
    Wizard::lowerQuartileByColumn (out, nullptr, 0, 3, 0);
    EXPECT_TRUE (out.empty());
}

TEST (LowerMedian, ElementOfRankHalfOfKMinusOne)
{
    // The even set sorts to 1, 2, 3, 4 and rank (4 - 1) / 2 = 1 picks 2, with no averaging to 2.5.
    std::vector<double> odd { 5.0, 1.0, 3.0 }, even { 4.0, 1.0, 3.0, 2.0 }, none;
    EXPECT_EQ (Wizard::lowerMedianInPlace (odd), 3.0);
    EXPECT_EQ (Wizard::lowerMedianInPlace (even), 2.0);
    EXPECT_TRUE (std::isnan (Wizard::lowerMedianInPlace (none)));
}

} // namespace
