/*
 * Drives the step search through fitPairClockLines on synthetic stamps whose step index and size
 * are known, and checks which events come out. A test makes an input and an output series with
 * different seeds, moves one or both by addClockStep where a step is wanted, and fits them as a
 * pair. Two parameterized suites cover steps near the ends of a series and the smallest window
 * that is searched. The seeds are fixed, so the exact comparisons of step times hold from run to
 * run.
 */
#include "clock_test_series.h"

#include "wizard/clock/pair_clock_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
using RezovErizo::Testing::addClockStep;
using RezovErizo::Testing::makeStamps;
using RezovErizo::Testing::StampSeriesShape;
using RezovErizo::Wizard::ClockStamp;
using RezovErizo::Wizard::PairClockFit;
using RezovErizo::Wizard::StepEvent;
using Stamps = std::vector<ClockStamp>;

// 256-frame blocks at 48 kHz with 20 us of arrival jitter (about one frame).
StampSeriesShape blocks (int count, unsigned seed)
{
    return { .count = count, .jitterNs = 20'000, .seed = seed };
}

// Both sides get the same frame step, but prior stamps go to the input side only, so the tests of
// prior stamps put their step in the input.
PairClockFit fitPair (const Stamps& input, const Stamps& output, double frameStep = 1.0,
                      const Stamps& inputPrior = {})
{
    PairClockFit fit;
    RezovErizo::Wizard::fitPairClockLines (fit, input, output, 0.0, 0.0, frameStep, frameStep, inputPrior, {});
    return fit;
}

TEST (ClockStepSearch, CleanStepAmidTheSeriesIsOneSettledEvent)
{
    for (const std::int64_t size : { 1000, -1000 })
    {
        auto input = makeStamps (blocks (200, 11));
        // Stamp 100 is the first one moved, so the event is expected at its time and not at that
        // of stamp 99.
        addClockStep (input, 100, size);
        const auto output = makeStamps (blocks (200, 12));
        const auto fit = fitPair (input, output);

        ASSERT_EQ (fit.steps.size(), 1u) << size;
        EXPECT_EQ (fit.stepCount, 1u);
        const auto& step = fit.steps.front();
        EXPECT_EQ (step.side, StepEvent::inputSide);
        EXPECT_EQ (step.hostTimeNs, input[100].hostTimeNs);
        EXPECT_NEAR (step.sizeEstimate, static_cast<double> (size), 2.0);
        EXPECT_FALSE (step.provisional);
        EXPECT_FALSE (step.fromArrivalFit);
        EXPECT_TRUE (fit.stepTestRan);
    }
}

TEST (ClockStepSearch, StepOnTheOutputSideIsReportedForThatSide)
{
    const auto input = makeStamps (blocks (200, 13));
    auto output = makeStamps (blocks (200, 14));
    addClockStep (output, 80, 512);
    const auto fit = fitPair (input, output);

    ASSERT_EQ (fit.steps.size(), 1u);
    EXPECT_EQ (fit.steps[0].side, StepEvent::outputSide);
    EXPECT_EQ (fit.steps[0].hostTimeNs, output[80].hostTimeNs);
    EXPECT_NEAR (fit.steps[0].sizeEstimate, 512.0, 2.0);
}

TEST (ClockStepSearch, StepsOfBothSidesComeInTimeOrder)
{
    auto input = makeStamps (blocks (200, 15));
    auto output = makeStamps (blocks (200, 16));
    // The input steps at about 0.8 s (150 * 256 / 48000) and the output at about 0.32 s, so a list
    // ordered by side, input first, would fail here.
    addClockStep (input, 150, 1000);
    addClockStep (output, 60, 1000);
    const auto fit = fitPair (input, output);

    ASSERT_EQ (fit.steps.size(), 2u);
    EXPECT_EQ (fit.steps[0].side, StepEvent::outputSide);
    EXPECT_EQ (fit.steps[1].side, StepEvent::inputSide);
    EXPECT_LT (fit.steps[0].hostTimeNs, fit.steps[1].hostTimeNs);
}

// A step this close to an end of the searched series has too few points on one side to
// be sure of: it is reported, but provisional.
struct EdgeCase
{
    std::string name;
    // Index of the first moved stamp, which is also the number of stamps before the step.
    std::size_t stepAt;
};

using ClockStepNearAnEnd = testing::TestWithParam<EdgeCase>;

TEST_P (ClockStepNearAnEnd, IsProvisional)
{
    auto input = makeStamps (blocks (200, 21));
    addClockStep (input, GetParam().stepAt, 1000);
    const auto fit = fitPair (input, makeStamps (blocks (200, 22)));

    ASSERT_EQ (fit.steps.size(), 1u);
    EXPECT_EQ (fit.steps[0].hostTimeNs, input[GetParam().stepAt].hostTimeNs);
    EXPECT_NEAR (fit.steps[0].sizeEstimate, 1000.0, 2.0);
    EXPECT_TRUE (fit.steps[0].provisional);
}

std::vector<EdgeCase> edgeCases()
{
    std::vector<EdgeCase> cases;
    // The count is that of the moved stamps: 6 puts the step at stamp 194, so 194 to 199 are
    // moved; 13 puts it at 187.
    for (std::size_t fromEnd = 6; fromEnd <= 13; ++fromEnd)
        cases.push_back ({ std::to_string (fromEnd) + "BeforeTheEnd", 200 - fromEnd });
    // Here the count is that of the stamps before the step: 5 leaves stamps 0 to 4 unmoved.
    for (std::size_t at = 5; at <= 13; ++at)
        cases.push_back ({ "AtStamp" + std::to_string (at), at });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (Cases, ClockStepNearAnEnd, testing::ValuesIn (edgeCases()),
                          [] (const auto& info) { return info.param.name; });

TEST (ClockStepSearch, PriorStampsSettleAStepAtTheWindowStart)
{
    // The same series, once without and once with the stamps just before the window.
    auto all = makeStamps (blocks (214, 31));
    // Index 17 of the long series is index 3 of the window: three points precede the step without
    // the prior stamps and 17 with them, which is past the 13 that the edge cases still expect to
    // be provisional.
    addClockStep (all, 14 + 3, 1000);
    const Stamps prior (all.begin(), all.begin() + 14);
    const Stamps window (all.begin() + 14, all.end());
    const auto output = makeStamps (blocks (214, 32));

    const auto alone = fitPair (window, output);
    ASSERT_EQ (alone.steps.size(), 1u);
    EXPECT_EQ (alone.steps[0].hostTimeNs, window[3].hostTimeNs);
    EXPECT_TRUE (alone.steps[0].provisional);

    const auto withPrior = fitPair (window, output, 1.0, prior);
    ASSERT_EQ (withPrior.steps.size(), 1u);
    EXPECT_EQ (withPrior.steps[0].hostTimeNs, window[3].hostTimeNs);
    EXPECT_NEAR (withPrior.steps[0].sizeEstimate, 1000.0, 2.0);
    EXPECT_FALSE (withPrior.steps[0].provisional);
}

TEST (ClockStepSearch, PriorStampsAtOrAfterTheWindowStartAreNotUsed)
{
    auto input = makeStamps (blocks (200, 33));
    addClockStep (input, 100, 1000);
    // "Prior" stamps that overlap the window would make the step look earlier; they are
    // dropped, so the result is that of no prior stamps.
    const Stamps overlapping (input.begin(), input.begin() + 20);
    const auto fit = fitPair (input, makeStamps (blocks (200, 34)), 1.0, overlapping);
    ASSERT_EQ (fit.steps.size(), 1u);
    EXPECT_EQ (fit.steps[0].hostTimeNs, input[100].hostTimeNs);
    EXPECT_FALSE (fit.steps[0].provisional);
}

TEST (ClockStepSearch, StepBelowHalfTheFrameStepIsNotReported)
{
    // Stamps 512 frames apart: a 200-frame step is found with no frame step, and is no
    // step when the positions advance in 512-frame blocks anyway.
    const StampSeriesShape shape { .count = 200, .framesPerStamp = 512, .jitterNs = 10'000, .seed = 41 };
    auto input = makeStamps (shape);
    addClockStep (input, 100, 200);
    auto otherShape = shape;
    otherShape.seed = 42;
    const auto output = makeStamps (otherShape);

    // Half of this frame step is 0.5 frames, far below the 200; with 512 it is 256, and the same
    // step falls under it.
    const auto unstepped = fitPair (input, output, 1.0);
    ASSERT_EQ (unstepped.steps.size(), 1u);
    EXPECT_NEAR (unstepped.steps[0].sizeEstimate, 200.0, 2.0);

    const auto stepped = fitPair (input, output, 512.0);
    EXPECT_TRUE (stepped.steps.empty());
    EXPECT_TRUE (stepped.stepTestRan);
}

TEST (ClockStepSearch, SingleLateStampIsNoStep)
{
    auto input = makeStamps (blocks (200, 51));
    // 3 ms is 144 frames at 48 kHz, far outside the jitter, yet less than the 5.33 ms between
    // stamps, so the series stays in time order.
    input[90].hostTimeNs += 3'000'000;
    const auto fit = fitPair (input, makeStamps (blocks (200, 52)));
    EXPECT_TRUE (fit.steps.empty());
    // The late stamp is left out of the fit, hence one point fewer than the 200 made.
    EXPECT_EQ (fit.inputPointCount, 199);
}

// The search needs more than 10 points after the prior stamps on both sides.
struct WindowCase
{
    std::string name;
    int windowPoints;
    int priorPoints;
    bool searched;
};

using ClockStepWindowSize = testing::TestWithParam<WindowCase>;

TEST_P (ClockStepWindowSize, DecidesWhetherTheSearchRuns)
{
    const auto& c = GetParam();
    auto all = makeStamps (blocks (c.windowPoints + c.priorPoints, 61));
    const Stamps prior (all.begin(), all.begin() + c.priorPoints);
    const Stamps window (all.begin() + c.priorPoints, all.end());
    auto outputShape = blocks (c.windowPoints, 62);
    // The output has no prior stamps, so it starts with the window to cover the same time.
    outputShape.startNs = window.front().hostTimeNs;
    const auto fit = fitPair (window, makeStamps (outputShape), 1.0, prior);

    // Shows that the lines were fitted, so a search that did not run is down to the window size
    // and not to a failed fit.
    ASSERT_GT (fit.pointCount, 0u);
    EXPECT_EQ (fit.stepTestRan, c.searched);
    EXPECT_TRUE (fit.steps.empty());
    // The threshold grows with the series length: 11 points give sqrt (2 ln (2e9)), about 6.54,
    // and 14 prior stamps more give sqrt (2 ln (1.6e10)), about 6.86.
    if (c.searched)
        // The input side's series counts its prior stamps too.
        EXPECT_DOUBLE_EQ (fit.stepThresholdSigmas,
                          std::sqrt (2.0 * std::log ((c.windowPoints + c.priorPoints - 9) / 1e-9)));
    else
        EXPECT_EQ (fit.stepThresholdSigmas, 0.0);
}

// Ten window points with 14 prior ones make 24 and are still not searched, since prior stamps do
// not count towards the minimum.
INSTANTIATE_TEST_SUITE_P (Cases, ClockStepWindowSize,
                          testing::Values (WindowCase { "TenPoints", 10, 0, false },
                                           WindowCase { "ElevenPoints", 11, 0, true },
                                           WindowCase { "TenPointsAndPriorStamps", 10, 14, false },
                                           WindowCase { "ElevenPointsAndPriorStamps", 11, 14, true }),
                          [] (const auto& info) { return info.param.name; });
} // namespace
