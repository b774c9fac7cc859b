/*
 * Checks the straight-line fit of stream position against host time, for one side on its own and
 * for an input and output pair. The refusal cases feed series that cannot be fitted and expect a
 * record put back to its defaults, while the floor cases feed stamps lying exactly on a line and
 * expect spreads that stay above zero. The remaining tests compare rates, offset, flags and frame
 * steps with the values the generated stamps were built from. Pair tests go through one helper
 * that hands the fit a record already holding stale values, so an early return that skips the
 * reset shows up.
 */
#include "clock_test_series.h"

#include "wizard/clock/clock_line_fit.h"
#include "wizard/clock/pair_clock_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace
{
using RezovErizo::Testing::makeStamps;
using RezovErizo::Testing::StampSeriesShape;
using RezovErizo::Wizard::ClockStamp;
using RezovErizo::Wizard::PairClockFit;
using RezovErizo::Wizard::SideLineFit;
using Stamps = std::vector<ClockStamp>;

PairClockFit fitPair (const Stamps& input, const Stamps& output, double inputFrameStep = 1.0,
                      double outputFrameStep = 1.0, const Stamps& inputPrior = {}, const Stamps& outputPrior = {})
{
    PairClockFit fit;
    fit.rateRatio = 7.0; // the fit must reset what a reused record held
    fit.steps.resize (3);
    RezovErizo::Wizard::fitPairClockLines (fit, input, output, 0.0, 0.0, inputFrameStep, outputFrameStep,
                                           inputPrior, outputPrior);
    return fit;
}

// The floor a fit puts under its spreads for stamps quantised to quantumSeconds.
double quantisationFloor (double quantumSeconds, double rateHz)
{
    // An error spread evenly over one quantum has a standard deviation of quantum / sqrt (12), and
    // the rate turns seconds into frames: 1 ms at 48 kHz is 48 / 3.4641 = 13.856 frames.
    return quantumSeconds * rateHz / std::sqrt (12.0);
}

struct RefusalCase
{
    std::string name;
    Stamps input;
    Stamps output;
    bool spanKnown; // the two series share a time span, so its bounds are kept
};

using PairClockFitRefusal = testing::TestWithParam<RefusalCase>;

TEST_P (PairClockFitRefusal, GivesNoFitAndKeepsWhatWasSetBefore)
{
    const auto& c = GetParam();
    // Unequal steps show that the sides are not swapped. The 512 is kept even though the fit is
    // refused, and 0.5 comes back as 1 because it is below one frame.
    const auto fit = fitPair (c.input, c.output, 512.0, 0.5);

    EXPECT_EQ (fit.pointCount, 0u);
    EXPECT_EQ (fit.rateRatio, 1.0);
    EXPECT_TRUE (fit.steps.empty());
    EXPECT_EQ (fit.stepCount, 0u);
    EXPECT_EQ (fit.inputFrameStep, 512.0);
    EXPECT_EQ (fit.outputFrameStep, 1.0);
    // The first stamp can speak for its side because these cases give one flag to a whole series.
    // The emptiness check comes first so that front() is not called on an empty input.
    EXPECT_EQ (fit.inputAllHardware, ! c.input.empty() && c.input.front().hardware);
    if (c.spanKnown)
    {
        EXPECT_EQ (fit.firstStampNs, std::min (c.input.front().hostTimeNs, c.output.front().hostTimeNs));
        EXPECT_EQ (fit.lastStampNs, std::max (c.input.back().hostTimeNs, c.output.back().hostTimeNs));
        EXPECT_GT (fit.referenceTimeNs, fit.firstStampNs);
    }
    else
    {
        EXPECT_EQ (fit.firstStampNs, 0);
        EXPECT_EQ (fit.lastStampNs, 0);
        EXPECT_EQ (fit.referenceTimeNs, 0);
    }
}

// Works on its own copy: positions are negated and host times kept, which gives a line with a
// falling slope.
Stamps backwards (Stamps s)
{
    for (auto& stamp : s)
        stamp.position = -stamp.position;
    return s;
}

// Time advances while the position stays at 0, so the slope is zero rather than undefined, and the
// case that uses this still has a known span.
Stamps standingStill (Stamps s)
{
    for (auto& stamp : s)
        stamp.position = 0;
    return s;
}

// A slope divides by the spread in time, which is zero here.
Stamps oneHostTime (int count)
{
    Stamps s = makeStamps ({ .count = count });
    for (auto& stamp : s)
        stamp.hostTimeNs = s.front().hostTimeNs;
    return s;
}

const auto kStart = StampSeriesShape {}.startNs;
const auto kSeries = makeStamps ({ .count = 50 });
const auto kHardwareSeries = makeStamps ({ .count = 50, .hardware = true });

// Series refused before a shared span is found leave the times at 0, and those refused for their
// slopes keep them. In TouchingSpans the output begins on the host time where the input ends, so
// an overlap of zero length counts as none. OutputRunsBackwards takes the hardware input to show
// that its flag survives a refusal caused by the other side.
INSTANTIATE_TEST_SUITE_P (
    Cases, PairClockFitRefusal,
    testing::Values (
        RefusalCase { "TwoInputStamps", makeStamps ({ .count = 2, .hardware = true }), kSeries, false },
        RefusalCase { "TwoOutputStamps", kSeries, makeStamps ({ .count = 2 }), false },
        RefusalCase { "NoInputStamps", {}, kSeries, false },
        RefusalCase { "DisjointSpans", kSeries, makeStamps ({ .count = 50, .startNs = kStart + 1'000'000'000 }), false },
        RefusalCase { "TouchingSpans", kSeries, makeStamps ({ .count = 50, .startNs = kSeries.back().hostTimeNs }), false },
        RefusalCase { "OneHostTime", oneHostTime (50), kSeries, false },
        RefusalCase { "OutputRunsBackwards", kHardwareSeries, backwards (kSeries), true },
        RefusalCase { "InputStandsStill", standingStill (kSeries), kSeries, true }),
    [] (const auto& info) { return info.param.name; });

// Twenty stamps do not help when they share one time, and the count then reads 0, not 20.
TEST (PairClockFit, LineOfStampsAllAtOneHostTimeIsInvalid)
{
    SideLineFit fit;
    RezovErizo::Wizard::fitClockLine (fit, oneHostTime (20), 0, 7.0, 0.0);
    EXPECT_FALSE (fit.valid);
    EXPECT_EQ (fit.pointCount, 0);
}

// Stamps whose host times come in whole steps: the fit's spreads never claim to place a
// point more finely than that step (at least 100 ns).
struct FloorCase
{
    std::string name;
    Stamps stamps;
    // Computed by quantisationFloor, while the rounded figure below is written by hand, so a
    // mistake in that formula cannot pass unnoticed.
    double floorFrames;
    double roundedFloor; // the figure at 48 kHz, to its last digit
    double digit;
};

using ClockLineFloor = testing::TestWithParam<FloorCase>;

// Alternating 5 ms and 6 ms blocks at exactly 48 kHz: host times in whole milliseconds.
Stamps millisecondStamps()
{
    Stamps s;
    std::int64_t position = 0, time = kStart;
    for (int i = 0; i < 200; ++i)
    {
        s.push_back ({ position, time, false });
        // 240 frames in 5 ms and 288 in 6 ms are both 48 frames per millisecond, so the points
        // stay exactly on the line while the time steps have 1 ms as their greatest common
        // divisor.
        const bool shortBlock = i % 2 == 0;
        position += shortBlock ? 240 : 288;
        time += shortBlock ? 5'000'000 : 6'000'000;
    }
    return s;
}

// Blocks of exactly 5 ms: every increment equal, so the quantum is unknown and 100 ns
// stands in for it.
Stamps regularStamps()
{
    return makeStamps ({ .count = 200, .framesPerStamp = 240, .rateHz = 48000.0 });
}

// The points have no scatter of their own, so the residual spread is about zero and both sigmas
// consist of the floor alone.
TEST_P (ClockLineFloor, SpreadsNeverFallBelowTheQuantisationFloor)
{
    const auto& c = GetParam();
    SideLineFit fit;
    RezovErizo::Wizard::fitClockLine (fit, c.stamps, c.stamps[100].hostTimeNs, 7.5, 0.0);
    ASSERT_TRUE (fit.valid);
    EXPECT_NEAR (fit.slope, 48000.0, 1e-6);
    EXPECT_NEAR (fit.sigma, c.floorFrames, 1e-9 * c.floorFrames);
    EXPECT_NEAR (fit.jitterSigma, c.floorFrames, 1e-9 * c.floorFrames);
    // Half a unit of the last digit is the rounding allowance: 13.856 lies within 0.005 of 13.86,
    // and 0.0013856 within 0.00005 of 0.0014.
    EXPECT_NEAR (fit.jitterSigma, c.roundedFloor, c.digit / 2);
    EXPECT_NEAR (fit.residualSpread, 0.0, 1e-6);

    const auto pair = fitPair (c.stamps, c.stamps);
    EXPECT_NEAR (pair.inputJitterFrames, c.floorFrames, 1e-9 * c.floorFrames);
    EXPECT_NEAR (pair.outputJitterFrames, c.floorFrames, 1e-9 * c.floorFrames);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, ClockLineFloor,
    testing::Values (FloorCase { "AllIncrementsEqual", regularStamps(), quantisationFloor (1e-7, 48000.0), 0.0014, 0.0001 },
                     FloorCase { "MillisecondGcd", millisecondStamps(), quantisationFloor (1e-3, 48000.0), 13.86, 0.01 }),
    [] (const auto& info) { return info.param.name; });

TEST (PairClockFit, RatioOffsetAndZeroTimesOfTwoCleanStreams)
{
    // Input 100 ppm fast and 1 ms later, with jitter small against the block.
    const auto input = makeStamps ({ .count = 400, .rateHz = 48004.8, .startNs = kStart + 1'000'000, .jitterNs = 2000, .seed = 3 });
    // A different seed keeps the two sides from sharing one jitter pattern, which would cancel in
    // the ratio.
    const auto output = makeStamps ({ .count = 400, .jitterNs = 2000, .seed = 4 });
    const auto fit = fitPair (input, output);

    ASSERT_GT (fit.pointCount, 390u);
    EXPECT_NEAR (fit.rateRatio, 1.0001, 1.5e-6);
    EXPECT_NEAR (fit.inputRateHz, 48004.8, 0.05);
    EXPECT_NEAR (fit.outputRateHz, 48000.0, 0.05);
    EXPECT_GT (fit.sigmaRateRatio, 0.0);
    EXPECT_LT (fit.sigmaRateRatio, 1e-6);
    const auto spanStart = input.front().hostTimeNs;
    // The reference is the middle of the shared span, from the input's later first stamp to the
    // output's last one, whereas the first and last stamp times below enclose both series.
    EXPECT_EQ (fit.referenceTimeNs, spanStart + (output.back().hostTimeNs - spanStart) / 2);
    EXPECT_EQ (fit.firstStampNs, output.front().hostTimeNs);
    EXPECT_EQ (fit.lastStampNs, input.back().hostTimeNs);
    // Each line reaches frame 0 where its stream started.
    EXPECT_NEAR (static_cast<double> (fit.inputZeroFrameTimeNs - (kStart + 1'000'000)), 0.0, 2000.0);
    EXPECT_NEAR (static_cast<double> (fit.outputZeroFrameTimeNs - kStart), 0.0, 2000.0);
    // The offset is input minus output frames: the 1 ms late start takes about 48 frames off it,
    // and the faster input gives back 4.8 frames a second.
    EXPECT_NEAR (fit.offsetFrames, fit.inputFramesAtReference - fit.outputFramesAtReference, 1e-9);
    EXPECT_TRUE (fit.stepTestRan);
    EXPECT_TRUE (fit.steps.empty());
    EXPECT_FALSE (fit.inputAllHardware);
}

TEST (PairClockFit, HardwareFlagsNeedEveryStampFromTheDeviceClock)
{
    auto input = makeStamps ({ .count = 40, .hardware = true });
    auto output = makeStamps ({ .count = 40, .hardware = true });
    // One stamp of forty is enough to clear the output's flag, and the input's flag is judged
    // separately.
    output[17].hardware = false;
    const auto fit = fitPair (input, output);
    EXPECT_TRUE (fit.inputAllHardware);
    EXPECT_FALSE (fit.outputAllHardware);
}

TEST (PairClockFit, FrameStepsBelowOneOrNotFiniteCountAsOne)
{
    const auto stamps = makeStamps ({ .count = 40 });
    // NaN fails every ordered comparison and infinity passes a plain lower bound, so both are
    // tried beside zero and a negative step.
    for (const double step : { 0.0, -4.0, 1.0, std::nan (""), std::numeric_limits<double>::infinity() })
    {
        const auto fit = fitPair (stamps, stamps, step, step);
        EXPECT_EQ (fit.inputFrameStep, 1.0) << step;
        EXPECT_EQ (fit.outputFrameStep, 1.0) << step;
    }
    EXPECT_EQ (fitPair (stamps, stamps, 1.5, 256.0).outputFrameStep, 256.0);
}
} // namespace
