/*
 * Pins down the arithmetic beneath the clock fits with small inputs whose results can be worked
 * out by hand. Step merging, packet stamp classification and range medians run from tables:
 * INSTANTIATE_TEST_SUITE_P feeds case structs to one TEST_P body, which reads them with GetParam.
 * The name field becomes the test's suffix, so it must be unique in its table and free of spaces
 * and punctuation. The other tests use literals directly, except one that fits two generated stamp
 * series.
 */
#include "clock_test_series.h"

#include "wizard/clock/packet_clock_unit.h"
#include "wizard/clock/pair_clock_fit.h"
#include "wizard/clock/robust_statistics.h"
#include "wizard/clock/stream_map_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace
{
using namespace RezovErizo::Wizard;

// Takes milliseconds and stores nanoseconds. The size repeats the number of milliseconds, so a
// merged event can be traced back to its origin.
StepEvent event (std::uint8_t side, std::int64_t ms)
{
    StepEvent e;
    e.side = side;
    e.hostTimeNs = ms * 1'000'000;
    e.sizeEstimate = static_cast<double> (ms);
    return e;
}

constexpr auto in = StepEvent::inputSide;
constexpr auto out = StepEvent::outputSide;

struct MergeCase
{
    std::string name;
    std::vector<StepEvent> existing;
    std::vector<StepEvent> added;
    std::vector<std::int64_t> expectedMs; // host times of the merged list, in order
};

using StepEventMerge = testing::TestWithParam<MergeCase>;

TEST_P (StepEventMerge, KeepsOnlyEventsNotAlreadyKnown)
{
    const auto& c = GetParam();
    auto steps = c.existing;
    // 5 ms on the input side, 2 ms on the output side.
    mergeStepEvents (steps, c.added, 5'000'000, 2'000'000);
    std::vector<std::int64_t> ms;
    for (const auto& s : steps)
        ms.push_back (s.hostTimeNs / 1'000'000);
    EXPECT_EQ (ms, c.expectedMs);
}

// An added event is dropped when a known event of its own side lies within that side's tolerance,
// limit included: on the input 15 against 10 is dropped and 16 kept. On the output 12 is dropped
// but 13 kept, though 3 ms would be within the input's 5. Added events 30 and 31 both stay because
// they are compared only with the existing list.
INSTANTIATE_TEST_SUITE_P (
    Cases, StepEventMerge,
    testing::Values (
        MergeCase { "InputEventWithinToleranceIsDropped", { event (in, 10) }, { event (in, 11) }, { 10 } },
        MergeCase { "ToleranceIsInclusive", { event (in, 10) }, { event (in, 15) }, { 10 } },
        MergeCase { "BeyondToleranceIsKept", { event (in, 10) }, { event (in, 16) }, { 10, 16 } },
        MergeCase { "OtherSideIsKept", { event (in, 10) }, { event (out, 11) }, { 10, 11 } },
        MergeCase { "OutputUsesItsOwnTolerance", { event (out, 10) }, { event (out, 13), event (out, 12) }, { 10, 13 } },
        MergeCase { "NewEventsAreNotComparedWithEachOther", {}, { event (in, 30), event (in, 31) }, { 30, 31 } },
        MergeCase { "ListEndsSorted", { event (in, 50), event (out, 20) }, { event (in, 5), event (out, 35) }, { 5, 20, 35, 50 } }),
    [] (const auto& info) { return info.param.name; });

TEST (StepEventMerge, MergedEventKeepsItsFields)
{
    std::vector<StepEvent> steps;
    auto added = event (in, 7);
    added.fromArrivalFit = true;
    added.provisional = true;
    mergeStepEvents (steps, std::vector<StepEvent> { added }, 0, 0);
    ASSERT_EQ (steps.size(), 1u);
    EXPECT_TRUE (steps[0].fromArrivalFit);
    EXPECT_TRUE (steps[0].provisional);
    EXPECT_EQ (steps[0].sizeEstimate, 7.0);
}

// With fewer than two stamps there is no interval, and the tolerance is 0. In the last case the
// intervals are 10, 10, 980 and 10, whose median is still 10.
TEST (StampMergeTolerance, FiveMedianIntervalsRoundedHalfAway)
{
    auto stamps = [] (std::vector<std::int64_t> times) {
        std::vector<ClockStamp> s;
        for (const auto t : times)
            s.push_back ({ 0, t, false });
        return s;
    };
    EXPECT_EQ (stampMergeTolerance (stamps ({})), 0);
    EXPECT_EQ (stampMergeTolerance (stamps ({ 100 })), 0);
    EXPECT_EQ (stampMergeTolerance (stamps ({ 100, 110 })), 50);
    // Increments 1 and 2: the median 1.5 times 5 is 7.5, which rounds to 8.
    EXPECT_EQ (stampMergeTolerance (stamps ({ 0, 1, 3 })), 8);
    // One long gap does not move the median.
    EXPECT_EQ (stampMergeTolerance (stamps ({ 0, 10, 20, 1000, 1010 })), 50);
}

TEST (FitOffsetDifference, OfAFitWithItselfIsZero)
{
    const auto input = RezovErizo::Testing::makeStamps ({ .count = 100, .rateHz = 48002.4, .jitterNs = 20'000, .seed = 7 });
    const auto output = RezovErizo::Testing::makeStamps ({ .count = 100, .startNs = 1'000'000'300'000, .jitterNs = 20'000, .seed = 8 });
    PairClockFit fit;
    fitPairClockLines (fit, input, output, 0.0, 0.0, 1.0, 1.0, {}, {});
    ASSERT_GT (fit.pointCount, 0u);
    const auto difference = fitOffsetDifference (fit, fit);
    ASSERT_TRUE (difference.has_value());
    // Exact zero is expected because equal reference times leave nothing to extrapolate; the
    // stored offset must equal the difference of the two frame counts at the reference.
    EXPECT_EQ (*difference, 0.0);
}

// The offset of 500 frames grows by 1 frame a second, the difference of the two rates, and is 502
// after 2 s. Ignoring the rates would give 2 instead of 4.
TEST (FitOffsetDifference, CarriesTheFirstOffsetToTheSecondReferenceTime)
{
    PairClockFit a;
    a.pointCount = 10;
    a.referenceTimeNs = 5'000'000'000;
    a.inputFramesAtReference = 1000.0;
    a.outputFramesAtReference = 500.0;
    a.inputRateHz = 48001.0;
    a.outputRateHz = 48000.0;
    PairClockFit b;
    b.pointCount = 10;
    b.referenceTimeNs = 7'000'000'000;
    b.offsetFrames = 498.0;
    // (1000 + 2 * 48001) - (500 + 2 * 48000) - 498 = 4
    EXPECT_EQ (fitOffsetDifference (a, b), std::optional<double> (4.0));

    auto refused = b;
    refused.pointCount = 0;
    EXPECT_FALSE (fitOffsetDifference (a, refused).has_value());
    EXPECT_FALSE (fitOffsetDifference (refused, a).has_value());

    auto broken = b;
    broken.offsetFrames = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE (fitOffsetDifference (a, broken).has_value());
}

struct PacketCase
{
    std::string name;
    std::int64_t frequency;
    double packet;
    double host;
    std::uint32_t verdict;
    double scale;
    double differenceSeconds;
};

using PacketClockUnitCase = testing::TestWithParam<PacketCase>;

TEST_P (PacketClockUnitCase, ClassifiesTheReading)
{
    const auto& c = GetParam();
    PacketClockUnit unit;
    // Values that no case expects, so a field the classifier fails to write is noticed.
    unit.verdict = 99;
    unit.scale = 99.0;
    classifyPacketClockUnit (unit, c.frequency, c.packet, c.host);
    EXPECT_EQ (unit.verdict, c.verdict);
    EXPECT_DOUBLE_EQ (unit.scale, c.scale);
    EXPECT_NEAR (unit.differenceSeconds, c.differenceSeconds, 1e-9);
}

constexpr double hostNow = 3.6e11; // 10 hours in 100 ns units
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Readings agree up to and including 5 s, which is 5e7 units of 100 ns. A 24 MHz tick count is
// first scaled by 1e7 / 24e6, so hostNow * 2.4 comes back to hostNow. For hostNow * 1.5 the plain
// reading is 18000 s ahead and the scaled one 13500 s behind; the smaller difference is reported,
// with the scale left at 1. Readings that aren't finite and positive give a mismatch with
// difference 0.
INSTANTIATE_TEST_SUITE_P (
    Cases, PacketClockUnitCase,
    testing::Values (
        PacketCase { "EqualStamps", 0, hostNow, hostNow, PacketClockUnit::native, 1.0, 0.0 },
        PacketCase { "EqualStampsWithAFrequency", 24'000'000, hostNow, hostNow, PacketClockUnit::native, 1.0, 0.0 },
        PacketCase { "NativeWithinFiveSeconds", 0, hostNow + 4e7, hostNow, PacketClockUnit::native, 1.0, 4.0 },
        PacketCase { "ExactlyFiveSecondsStillAgrees", 0, hostNow - 5e7, hostNow, PacketClockUnit::native, 1.0, -5.0 },
        PacketCase { "RawTicksOfA24MHzCounter", 24'000'000, hostNow * 2.4, hostNow, PacketClockUnit::rawTicks, 1e7 / 24e6, 0.0 },
        PacketCase { "TenMegahertzNeverRescales", 10'000'000, hostNow + 1e7, hostNow, PacketClockUnit::native, 1.0, 1.0 },
        PacketCase { "BothReadingsFarOff", 24'000'000, hostNow * 1.5, hostNow, PacketClockUnit::mismatch, 1.0, -0.375 * hostNow * 1e-7 },
        PacketCase { "NativeFarOff", 0, hostNow + 6e7, hostNow, PacketClockUnit::mismatch, 1.0, 6.0 },
        PacketCase { "PacketNotPositive", 24'000'000, 0.0, hostNow, PacketClockUnit::mismatch, 1.0, 0.0 },
        PacketCase { "HostNotFinite", 0, hostNow, nan, PacketClockUnit::mismatch, 1.0, 0.0 },
        PacketCase { "PacketNotFinite", 0, std::numeric_limits<double>::infinity(), hostNow, PacketClockUnit::mismatch, 1.0, 0.0 }),
    [] (const auto& info) { return info.param.name; });

TEST (StreamEpoch, EqualOnlyWhenAllFourNumbersAre)
{
    const StreamEpoch base { 10, 3, 2, 1 };
    EXPECT_EQ (base, (StreamEpoch { 10, 3, 2, 1 }));
    // Each of these differs from the base in a single number, so a comparison that left one out
    // would fail here.
    for (const auto& other : { StreamEpoch { 11, 3, 2, 1 }, StreamEpoch { 10, 4, 2, 1 },
                               StreamEpoch { 10, 3, 3, 1 }, StreamEpoch { 10, 3, 2, 2 } })
        EXPECT_NE (base, other);
}

struct MedianCase
{
    std::string name;
    std::vector<double> values;
    std::size_t from, to;
    double median;
};

using MedianOfRange = testing::TestWithParam<MedianCase>;

TEST_P (MedianOfRange, MiddleValueOrMeanOfTheTwoMiddleValues)
{
    const auto& c = GetParam();
    const auto before = c.values;
    // The -1 in front shows that deviations are appended, not written over what the vector holds.
    // They follow the order of the values, not the sorted order.
    std::vector<double> deviations { -1.0 };
    EXPECT_EQ (medianOfRange (c.values, c.from, c.to, &deviations), c.median);
    EXPECT_EQ (c.values, before);

    std::vector<double> expected { -1.0 };
    for (auto i = c.from; i < c.to; ++i)
        expected.push_back (std::abs (c.values[i] - c.median));
    EXPECT_EQ (deviations, expected);
}

// The range excludes its end: from 1 to 4 covers 4, 1 and 3, and leaves out both outliers. An
// empty range gives 0 and appends nothing.
INSTANTIATE_TEST_SUITE_P (
    Cases, MedianOfRange,
    testing::Values (MedianCase { "Odd", { 9, 1, 5, 3, 7 }, 0, 5, 5.0 },
                     MedianCase { "Even", { 9, 1, 4, 3 }, 0, 4, 3.5 },
                     MedianCase { "EvenWithTies", { 2, 2, 2, 8 }, 0, 4, 2.0 },
                     MedianCase { "SubRange", { 100, 4, 1, 3, -100 }, 1, 4, 3.0 },
                     MedianCase { "Empty", { 1, 2 }, 1, 1, 0.0 }),
    [] (const auto& info) { return info.param.name; });

// The factor 1.4826 makes the median absolute deviation match the standard deviation of normally
// distributed values. The outlier 100 barely counts, since the median depends on rank, not size.
TEST (MadSigma, RobustSpreadOfTheValues)
{
    EXPECT_EQ (madSigma (std::vector<double> {}), 0.0);
    EXPECT_EQ (madSigma (std::vector<double> { 4.0, 4.0, 4.0 }), 0.0);
    // Deviations from the median 3 are 2, 1, 0, 1, 97: their median is 1.
    EXPECT_DOUBLE_EQ (madSigma (std::vector<double> { 1, 2, 3, 4, 100 }), 1.4826);
}
} // namespace
