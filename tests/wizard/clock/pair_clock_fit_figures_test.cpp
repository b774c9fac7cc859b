#include "clock_series_archive.h"

#include "wizard/clock/pair_clock_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

// Five seconds of 256-frame stamps, the input at 48000 * (1 + 50e-6) Hz, every host time
// with 50 us of Gaussian jitter (make_clock_fixtures.py), against NumPy.
namespace
{
using RezovErizo::Testing::ClockSeriesArchive;
using RezovErizo::Wizard::PairClockFit;

PairClockFit fitSeries (const ClockSeriesArchive& archive, const std::string& name, std::size_t row = 0)
{
    PairClockFit fit;
    RezovErizo::Wizard::fitPairClockLines (fit, archive.stamps (name + "_in", row), archive.stamps (name + "_out", row),
                                           0.0, 0.0, 1.0, 1.0, {}, {});
    return fit;
}

using PairClockFitFigures = testing::TestWithParam<std::string>;

// "jitter": the slopes are numpy.polyfit's of all stamps; "late": 1 % of the stamps
// arrive 3 ms late and the slopes are polyfit's of the others.
TEST_P (PairClockFitFigures, SlopesMatchPolyfitOfTheStampsThatBelong)
{
    const ClockSeriesArchive archive;
    const auto& name = GetParam();
    const auto fit = fitSeries (archive, name);
    ASSERT_GT (fit.pointCount, 0u);

    const double inputSlope = archive.scalar (name + "_in_slope");
    const double outputSlope = archive.scalar (name + "_out_slope");
    EXPECT_NEAR (fit.inputRateHz, inputSlope, 1e-9 * inputSlope);
    EXPECT_NEAR (fit.outputRateHz, outputSlope, 1e-9 * outputSlope);
    EXPECT_NEAR (fit.rateRatio, inputSlope / outputSlope, 1e-9);

    const auto stamps = static_cast<std::int32_t> (archive.stamps (name + "_in").size());
    EXPECT_EQ (fit.inputPointCount, name == "late" ? stamps - stamps / 100 : stamps);
}

INSTANTIATE_TEST_SUITE_P (Series, PairClockFitFigures, testing::Values ("jitter", "late"),
                          [] (const auto& info) { return info.param; });

// The fit's standard error of the ratio says how far the ratio really scatters from one
// series to the next.
TEST (PairClockFitScatter, RatioErrorMatchesTheScatterOverSeeds)
{
    const ClockSeriesArchive archive;
    const auto seeds = archive.rows ("seeds_in");
    ASSERT_EQ (seeds, 100u);

    std::vector<double> ratios;
    double sigmaSum = 0.0;
    for (std::size_t row = 0; row < seeds; ++row)
    {
        const auto fit = fitSeries (archive, "seeds", row);
        ASSERT_GT (fit.pointCount, 0u) << row;
        EXPECT_NEAR (fit.rateRatio, 1.0 + 50e-6, 1e-5) << row;
        ratios.push_back (fit.rateRatio);
        sigmaSum += fit.sigmaRateRatio;
    }

    double mean = 0.0;
    for (const double r : ratios)
        mean += r;
    mean /= static_cast<double> (seeds);
    double squares = 0.0;
    for (const double r : ratios)
        squares += (r - mean) * (r - mean);
    const double scatter = std::sqrt (squares / static_cast<double> (seeds - 1));
    const double quotient = scatter / (sigmaSum / static_cast<double> (seeds));
    EXPECT_GE (quotient, 0.8);
    EXPECT_LE (quotient, 1.25);
}
} // namespace
