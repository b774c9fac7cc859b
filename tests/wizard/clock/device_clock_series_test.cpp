/*
 * Exercises DeviceClockSeries by feeding it hand-made stamps and counter samples on a time axis
 * that starts at 1 s. A series has to be reset onto an epoch before it counts as valid; stamps
 * then collect per side, counter samples go into a shared log, and trim drops what is older than
 * the history. The tests follow that data into the device-clock latch, the counter differences and
 * the render axis, and check what a trim or a reset clears and what it keeps.
 */
#include "wizard/clock/device_clock_series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
using Side = DeviceClockSeries::Side;
constexpr std::int64_t second = 1'000'000'000;
constexpr StreamEpoch epochA { 10, 3, 2, 1 };

/** A series reset on epochA with `count` stamps per side, 0.1 s apart from t = 1 s, device host times
    on the sides asked for. */
DeviceClockSeries seriesWith (int count, bool inputHostTimes, bool outputHostTimes)
{
    DeviceClockSeries series;
    series.reset (epochA, 0, 0);
    for (int i = 0; i < count; ++i)
    {
        const std::int64_t t = second + i * (second / 10);
        // The offsets of 7 and 9 ns tell device times from arrivals and one side from the other; 0
        // stands for no device time. 4800 frames in 0.1 s is 48 kHz.
        series.addStamp (Side::input, i * 4800, t, inputHostTimes ? t + 7 : 0);
        series.addStamp (Side::output, i * 4800, t, outputHostTimes ? t + 9 : 0);
    }
    return series;
}

TEST (DeviceClockSeries, StampsGoToTheirSideWithTheHostTimeStampsApart)
{
    auto series = seriesWith (3, true, false);
    const auto& input = series.side (Side::input);
    const auto& output = series.side (Side::output);
    ASSERT_EQ (input.arrivals.size(), 3u);
    ASSERT_EQ (input.deviceClock.size(), 3u);
    EXPECT_EQ (input.deviceClock[1].hostTimeNs, second + second / 10 + 7);
    EXPECT_TRUE (input.deviceClock[1].hardware);
    EXPECT_FALSE (input.arrivals[1].hardware);
    EXPECT_EQ (input.clockLabel, "coreaudio_hosttime");
    EXPECT_EQ (input.firstArrivalNs, second);
    EXPECT_EQ (output.arrivals.size(), 3u);
    EXPECT_TRUE (output.deviceClock.empty()) << "a host time of 0 gives an arrival stamp only";
    EXPECT_EQ (output.clockLabel, "");
    EXPECT_TRUE (series.isFor (epochA));
    EXPECT_FALSE (series.isFor ({ 10, 4, 2, 2 }));
    EXPECT_FALSE (DeviceClockSeries {}.isFor (StreamEpoch {})) << "not valid before the first reset";
}

TEST (DeviceClockSeries, TheDeviceClockLatchesAfterMoreThanTenStampsAndSurvivesTheTrim)
{
    struct Case
    {
        int stamps;
        bool latched;
    };
    for (const auto c : { Case { 10, false }, Case { 11, true } })
    {
        auto series = seriesWith (c.stamps, true, true);
        // With the ten-second history the cutoff is at -8 s, so this trim removes nothing and the
        // stamp count alone decides the latch.
        series.trim (2 * second);
        EXPECT_EQ (series.side (Side::input).hasDeviceClock, c.latched) << c.stamps;
        EXPECT_EQ (series.side (Side::output).hasDeviceClock, c.latched) << c.stamps;
    }

    auto series = seriesWith (11, true, false);
    series.trim (2 * second);
    // The cutoff is now 90 s, past every stamp, so the latch can no longer rest on stored ones.
    series.trim (100 * second);
    EXPECT_TRUE (series.side (Side::input).deviceClock.empty());
    EXPECT_TRUE (series.side (Side::input).hasDeviceClock) << "kept when trimmed";
    EXPECT_FALSE (series.side (Side::output).hasDeviceClock);
    series.reset (epochA, 0, 0);
    EXPECT_FALSE (series.side (Side::input).hasDeviceClock) << "cleared by a reset only";
}

TEST (DeviceClockSeries, TheTrimKeepsAStampAtTheCutoffAndRecordsTheNewestDropped)
{
    auto series = seriesWith (5, true, true); // arrivals at 1.0 .. 1.4 s
    series.addCounterSample ({ second, 0, 0, 0, 0 });
    series.addCounterSample ({ second + second / 5, 0, 0, 0, 0 });
    series.trim (11 * second + second / 5); // cutoff 1.2 s
    const auto& input = series.side (Side::input);
    ASSERT_FALSE (input.arrivals.empty());
    EXPECT_EQ (input.arrivals.front().hostTimeNs, second + second / 5) << "the stamp at the cutoff stays";
    EXPECT_EQ (input.arrivals.size(), 3u);
    // The marker covers arrivals and device stamps together: the arrival of 1.1 s went too, but
    // its device time is 7 ns later.
    EXPECT_EQ (input.newestDroppedNs, second + second / 10 + 7) << "the device stamp of 1.1 s is the newest removed";
    ASSERT_EQ (series.counterLog().size(), 1u);
    EXPECT_EQ (series.counterLogNewestDroppedNs(), second);
}

TEST (DeviceClockSeries, HistoryIsNeverBelowTenSecondsNorAboveADayAndResetsToTen)
{
    struct Case
    {
        double asked, kept;
    };
    // Values that are not finite fall back to the minimum instead of the upper limit, so infinity
    // gives 10 while 1e12 gives 86400.
    for (const auto c : { Case { 5, 10 }, Case { std::nan (""), 10 }, Case { std::numeric_limits<double>::infinity(), 10 },
                          Case { 10, 10 }, Case { 30, 30 }, Case { 1.0e12, 86400 } })
    {
        DeviceClockSeries series;
        series.setHistorySeconds (c.asked);
        EXPECT_EQ (series.historySeconds(), c.kept) << c.asked;
    }

    auto series = seriesWith (1, false, false); // one stamp at 1 s
    series.setHistorySeconds (30);
    // At 30 s a 30-second history puts the cutoff at 0 and keeps the stamp at 1 s; ten seconds
    // would put it at 20 s and drop the stamp.
    series.trim (30 * second);
    EXPECT_EQ (series.side (Side::input).arrivals.size(), 1u) << "30 s kept";
    series.reset (epochA, 0, 0);
    EXPECT_EQ (series.historySeconds(), 10.0) << "until the reset";
}

TEST (DeviceClockSeries, AResetEmptiesBothSidesAndTheLogAndKeepsTheLostBaselines)
{
    auto series = seriesWith (12, true, true);
    series.addCounterSample ({ 2 * second, 1, 1, 0, 0 });
    series.trim (2 * second);
    const StreamEpoch next { 10, 4, 2, 2 };
    // The baselines differ so that a swap of the two sides would show.
    series.reset (next, 5, 7);
    for (const auto side : { Side::input, Side::output })
    {
        const auto& s = series.side (side);
        EXPECT_TRUE (s.arrivals.empty());
        EXPECT_TRUE (s.deviceClock.empty());
        EXPECT_EQ (s.firstArrivalNs, 0);
        EXPECT_EQ (s.clockLabel, "");
        EXPECT_EQ (s.lastSecondMarker, std::numeric_limits<std::int64_t>::min());
    }
    EXPECT_EQ (series.side (Side::input).lostBaseline, 5);
    EXPECT_EQ (series.side (Side::output).lostBaseline, 7);
    EXPECT_TRUE (series.counterLog().empty());
    EXPECT_TRUE (series.isFor (next));
}

/** Counter samples at 1.0, 1.1, ... s with xrunsIn = 2i and xrunsOut = i, on a series whose first
    stamps came at 1 s. */
DeviceClockSeries seriesWithCounters (int samples)
{
    auto series = seriesWith (1, false, false);
    // Input xruns grow twice as fast as output ones, so a mix-up of the sides changes the
    // differences checked below.
    for (int i = 0; i < samples; ++i)
        series.addCounterSample ({ second + i * (second / 10), 2 * i, i, 0, 0 });
    return series;
}

TEST (DeviceClockSeries, CountersRunFromTheFirstSampleAfterTheLaterStreamsFirstBlock)
{
    const auto series = seriesWithCounters (10);
    struct Case
    {
        const char* what;
        std::int64_t since;
        std::int32_t periodIn, periodOut;
        double rate;
        bool settled;
        std::int64_t baselineNs, xrunsIn, xrunsOut;
    };
    // Ten samples run to 1.9 s, where the counts are 18 and 9. With since 0 the first block ends
    // at 1.1 s, where they are 2 and 1, giving 16 and 8; from 1.5 s they start at 10 and 5, giving
    // 8 and 4.
    const Case cases[] = {
        { "since 0: the first block (4800 frames = 0.1 s) is skipped", 0, 4800, 256, 48000, true, second + second / 10, 16, 8 },
        { "a later since", second + second / 2, 256, 256, 48000, true, second + second / 2, 8, 4 },
        { "the newest sample as the baseline", second + 9 * (second / 10), 256, 256, 48000, true,
          second + 9 * (second / 10), 0, 0 },
        { "after the newest sample", 3 * second, 256, 256, 48000, false, 0, 0, 0 },
        { "rate 0", 0, 256, 256, 0, false, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        const auto counters = series.countersSince (c.since, c.periodIn, c.periodOut, c.rate);
        EXPECT_EQ (counters.countersSettled, c.settled) << c.what;
        EXPECT_EQ (counters.baselineTimeNs, c.baselineNs) << c.what;
        EXPECT_EQ (counters.xrunsIn, c.xrunsIn) << c.what;
        EXPECT_EQ (counters.xrunsOut, c.xrunsOut) << c.what;
        EXPECT_EQ (counters.xrunsOutKnown, c.settled) << c.what;
        EXPECT_EQ (counters.periodIn, c.periodIn) << c.what;
    }
}

TEST (DeviceClockSeries, CountersNeedBothSidesAKnownMainDeviceAndAnUntrimmedBaseline)
{
    DeviceClockSeries oneSide;
    oneSide.reset (epochA, 0, 0);
    oneSide.addStamp (Side::output, 0, second, 0);
    oneSide.addCounterSample ({ 2 * second, 1, 1, 0, 0 });
    EXPECT_FALSE (oneSide.countersSince (0, 256, 256, 48000).countersSettled) << "the input has not stamped";

    auto missingMain = seriesWithCounters (0);
    // An output count of -1 stands for no main device; subtracting it would turn 5 into 6, so the
    // difference stays 0 and is marked unknown.
    missingMain.addCounterSample ({ 2 * second, 1, -1, 0, 0 });
    missingMain.addCounterSample ({ 3 * second, 4, 5, 0, 0 });
    const auto counters = missingMain.countersSince (0, 256, 256, 48000);
    EXPECT_TRUE (counters.countersSettled);
    EXPECT_EQ (counters.xrunsIn, 3);
    EXPECT_FALSE (counters.xrunsOutKnown) << "no main device at the baseline";
    EXPECT_EQ (counters.xrunsOut, 0);

    auto trimmed = seriesWithCounters (10);
    // The newest dropped sample is that of 1.4 s. A baseline wanted from about 1.005 s could have
    // been among the dropped ones, while one from 1.5 s could not. The arrivals at 1 s go as well,
    // so the recorded start of the streams has to outlast the trim.
    trimmed.trim (11 * second + second / 2); // drops the samples before 1.5 s
    EXPECT_FALSE (trimmed.countersSince (0, 256, 256, 48000).countersSettled) << "the baseline may have been trimmed";
    EXPECT_TRUE (trimmed.countersSince (second + second / 2, 256, 256, 48000).countersSettled);
}

TEST (DeviceClockSeries, TheRenderAxisArmsPerMainEpochAndKeepsTheTwoNewestOutputArrivals)
{
    DeviceClockSeries series;
    series.reset (epochA, 0, 0);
    for (int i = 0; i < 5; ++i)
        series.addStamp (Side::output, i * 512, second + i * 1000, 0);
    // Arming takes the newest two of the five arrivals, at positions 3 * 512 and 4 * 512.
    series.followRenderAxis (2, 0, 0);
    // Held as a reference, so the checks after the later calls see the updated state.
    const auto& axis = series.renderAxis();
    EXPECT_TRUE (axis.armed);
    EXPECT_EQ (axis.armedMainEpoch, 2u);
    ASSERT_EQ (axis.copiedArrivals.size(), 2u);
    EXPECT_EQ (axis.copiedArrivals.front().position, 3 * 512);
    EXPECT_EQ (axis.lastCopiedPosition, 4 * 512);
    EXPECT_FALSE (axis.moved);
    EXPECT_FALSE (axis.seeded);
    EXPECT_TRUE (axis.baselineOffsets.empty());

    series.addStamp (Side::output, 5 * 512, second + 5000, 0);
    // The new arrival pushes out the oldest copy, so the pair is now 4 * 512 and 5 * 512.
    series.followRenderAxis (2, 5, 6);
    EXPECT_EQ (axis.copiedArrivals.back().position, 5 * 512) << "only the update's new stamps are copied";
    EXPECT_EQ (axis.copiedArrivals.size(), 2u);

    series.followRenderAxis (3, 6, 6);
    EXPECT_EQ (axis.armedMainEpoch, 3u);
    EXPECT_TRUE (axis.copiedArrivals.empty()) << "a new main epoch clears the state";
    // With nothing copied the last position is the smallest int64, below any real one, 0 included.
    EXPECT_EQ (axis.lastCopiedPosition, std::numeric_limits<std::int64_t>::min());
}
} // namespace
} // namespace RezovErizo::Wizard
