/*
 * Checks how computeLoopbackPairMap turns a pair-clock fit into the linear map between output and
 * input stream positions, and when it falls back on the map it cached earlier. Each test plants
 * fits in FakePairClock, makes the call with a PairSampleMap and a PairSampleMapCache, then reads
 * both. A usable fit without provisional steps gives a fresh map and fills the cache; otherwise
 * the cached map is reused, its input origin shifted by steps that came after its cut-off. The
 * cache belongs to one stream epoch, so the calls inside a test depend on their order.
 */
#include "wizard/clock/monotonic_clock.h"
#include "wizard/localization/loopback_pair_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
/** The device layer's pair clock as a test sets it: an epoch and the two fits it answers. */
struct FakePairClock final : PairClockReadings
{
    StreamEpoch currentEpoch() const override { return epoch; }

    std::optional<PairClockFit> clockVerdictForCurrentEpoch (const StreamEpoch& asked) override
    {
        // EXPECT and not ASSERT, because ASSERT returns void and this method has to return a fit;
        // a wrong epoch fails the test while the call goes on.
        EXPECT_EQ (asked, epoch);
        return full;
    }

    std::optional<PairClockFit> clockVerdictNow (const StreamEpoch& asked, std::int64_t startNs) override
    {
        EXPECT_EQ (asked, epoch);
        // The count tells the two paths apart: a fresh map must leave it at 0, a fallback on the
        // cache must raise it to 1.
        ++recentQueries;
        recentStartNs = startNs;
        return recent;
    }

    StreamEpoch epoch { 0x1234abcd, 1, 1, 1 };
    // Empty means the clock has no verdict, which differs from a fit that is present but has no
    // points.
    std::optional<PairClockFit> full;
    std::optional<PairClockFit> recent;
    int recentQueries = 0;
    std::int64_t recentStartNs = 0;
};

PairClockFit fitOf (std::int32_t inputStamps, std::int32_t outputStamps, std::int64_t firstNs, std::int64_t lastNs,
                    double rate = 1.0001, double inOrigin = 20.0, double outOrigin = 100.0)
{
    PairClockFit fit;
    fit.rateRatio = rate;
    fit.inputFramesAtReference = inOrigin;
    fit.outputFramesAtReference = outOrigin;
    fit.inputPointCount = inputStamps;
    fit.outputPointCount = outputStamps;
    // The sparser side limits the points: 100 and 50 stamps give 50, and 0 and 0 give a fit
    // without points.
    fit.pointCount = static_cast<std::uint32_t> (std::min (inputStamps, outputStamps));
    fit.firstStampNs = firstNs;
    fit.lastStampNs = lastNs;
    return fit;
}

StepEvent stepOf (std::uint8_t side, std::int64_t timeNs, double size, bool provisional)
{
    StepEvent step;
    step.side = side;
    step.hostTimeNs = timeNs;
    step.sizeEstimate = size;
    step.provisional = provisional;
    return step;
}

PairClockFit withSteps (PairClockFit fit, std::vector<StepEvent> steps)
{
    fit.steps = std::move (steps);
    // The count is read from fit.steps, since the parameter has been moved from by now.
    fit.stepCount = static_cast<std::uint32_t> (fit.steps.size());
    return fit;
}

TEST (LoopbackPairMap, FreshFitGivesTheMapAndACutOffFifteenStampsFromItsEnds)
{
    struct Case
    {
        const char* name;
        PairClockFit fit;
        std::int64_t cutoff;
    };
    // The margin is 15 mean stamp intervals, and the cut-off is the later of last stamp minus
    // margin and first stamp plus margin. With 100 stamps, 99 ms / 99 x 15 = 15 ms gives 84 ms.
    // With 20 stamps, 19 - 15 = 4 ms loses to 0 + 15 = 15 ms. With 50 stamps on one side, 99 ms /
    // 49 x 15 = 30,306,122 ns.
    const Case cases[] {
        { "100 stamps a side over 99 ms: 1 ms apart, 15 ms margin", fitOf (100, 100, 0, 99'000'000), 84'000'000 },
        { "one stamp a side: no margin, the later end", fitOf (1, 1, 5'000'000, 9'000'000), 9'000'000 },
        { "fewer than 30 intervals: first stamp plus the margin", fitOf (20, 20, 0, 19'000'000), 15'000'000 },
        { "the sparser side sets the margin", fitOf (100, 50, 0, 99'000'000), 99'000'000 - 30'306'122 },
        { "settled steps do not keep a fit from being fresh",
          withSteps (fitOf (100, 100, 0, 99'000'000), { stepOf (StepEvent::inputSide, 50'000'000, 32.0, false) }), 84'000'000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakePairClock clock;
        clock.full = c.fit;
        PairSampleMapCache cache;
        PairSampleMap map;
        computeLoopbackPairMap (map, cache, clock);
        EXPECT_FALSE (map.noMap);
        EXPECT_TRUE (map.fresh);
        EXPECT_FALSE (map.stepAdjusted);
        EXPECT_EQ (map.slope, 1.0001);
        EXPECT_EQ (map.inOrigin, 20.0);
        EXPECT_EQ (map.outOrigin, 100.0);
        EXPECT_EQ (map.cutoffPos, c.cutoff);
        // Input is (output - outOrigin) x slope + inOrigin, here 1000 x 1.0001 + 20 = 1020.1; the
        // next check takes that value back to 1100.
        EXPECT_DOUBLE_EQ (map.inputPosition (1100.0), 1000.0 * 1.0001 + 20.0);
        EXPECT_DOUBLE_EQ (map.outputPosition (map.inputPosition (1100.0)), 1100.0);
        EXPECT_EQ (clock.recentQueries, 0) << "a usable fit needs no second query";

        EXPECT_TRUE (cache.hasMap);
        EXPECT_TRUE (cache.keyValid);
        EXPECT_EQ (cache.epochKey, clock.epoch);
        // The cut-off has to reach the cache, because a later call compares step times with it.
        EXPECT_EQ (cache.cutoffPos, c.cutoff);
        EXPECT_EQ (cache.slope, 1.0001);
    }
}

// Where both devices stamp their blocks the fit carries how far their clocks place the streams
// from the callbacks' line (its latency): the map, and the cache a later step correction starts
// from, lie on the devices' line, as a pair capture is cut; without it the callbacks' line stays.
TEST (LoopbackPairMap, AFitsLatencyMovesTheMapOntoTheDevicesClocks)
{
    // The latency is added to the input origin: 20 + 37.25 = 57.25 and 20 - 300.5 = -280.5. A NaN
    // has to be left out, or every position computed through the map would become NaN too.
    const struct
    {
        const char* name;
        std::optional<double> latency;
        double inOrigin;
    } cases[] { { "latency known", 37.25, 57.25 },
                { "latency negative", -300.5, -280.5 },
                { "no latency: the callbacks' line", std::nullopt, 20.0 },
                { "a latency that is not a number is not known", std::nan (""), 20.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakePairClock clock;
        clock.full = fitOf (100, 100, 0, 99'000'000);
        clock.full->latencyFrames = c.latency;
        PairSampleMapCache cache;
        PairSampleMap map;
        computeLoopbackPairMap (map, cache, clock);
        ASSERT_TRUE (map.fresh);
        EXPECT_EQ (map.inOrigin, c.inOrigin);
        EXPECT_DOUBLE_EQ (map.inputPosition (1100.0), 1000.0 * 1.0001 + c.inOrigin);
        EXPECT_EQ (cache.inOrigin, c.inOrigin);

        // A provisional step later: the cached map moved by it, from the devices' line.
        clock.full = withSteps (fitOf (100, 100, 0, 99'000'000), { stepOf (StepEvent::inputSide, 95'000'000, 32.0, true) });
        computeLoopbackPairMap (map, cache, clock);
        EXPECT_TRUE (map.stepAdjusted);
        // The second fit carries no latency, yet 57.25 + 32 = 89.25 is expected in the first case:
        // the origin comes from the cache and not from the fit at hand, which would give 52.
        EXPECT_EQ (map.inOrigin, c.inOrigin + 32.0);
    }
}

/** A cache filled by a fresh fit (slope 1.0001, cut-off 84 ms), then a call whose fits
    are not usable. */
struct StepCase
{
    const char* name;
    std::optional<PairClockFit> full;
    std::optional<PairClockFit> recent;
    double inOrigin;
    // True when the fit consulted has steps, even if none of them moves the origin: a resolved
    // step and one at the cut-off both expect 20.0 with true.
    bool stepAdjusted;
};

TEST (LoopbackPairMap, CachedMapCarriesUnresolvedStepsAfterItsCutOff)
{
    const auto base = fitOf (100, 100, 0, 99'000'000);
    // The provisional step keeps this fit from being fresh. Its size shows which fit supplied the
    // steps: 5 frames would give an origin of 25, the recent fit's 32 give 52.
    const auto unsettled = withSteps (base, { stepOf (StepEvent::inputSide, 95'000'000, 5.0, true) });
    const auto in32 = stepOf (StepEvent::inputSide, 90'000'000, 32.0, true);
    const auto out32 = stepOf (StepEvent::outputSide, 90'000'000, 32.0, true);
    // An output step is scaled into input frames before it is subtracted: 32 x 1.0001 = 32.0032,
    // so the origin becomes -12.0032. The comparison with the cut-off is strict: a step at
    // 84,000,000 ns is left out, one at 84,000,001 ns counts.
    const StepCase cases[] {
        { "an input step adds its size", unsettled, withSteps (base, { in32 }), 52.0, true },
        { "an output step subtracts slope x size", unsettled, withSteps (base, { out32 }), 20.0 - 32.0032, true },
        { "a resolved step changes nothing", unsettled, withSteps (base, { stepOf (StepEvent::inputSide, 90'000'000, 32.0, false) }), 20.0, true },
        { "a step at the cut-off changes nothing", unsettled, withSteps (base, { stepOf (StepEvent::inputSide, 84'000'000, 32.0, true) }), 20.0, true },
        { "a step just after the cut-off counts", unsettled, withSteps (base, { stepOf (StepEvent::inputSide, 84'000'001, 32.0, true) }), 52.0, true },
        { "steps of both streams add up", unsettled,
          withSteps (base, { in32, stepOf (StepEvent::outputSide, 91'000'000, 10.0, true) }), 20.0 + 32.0 - 10.001, true },
        { "a recent fit without steps: the cached map as it is", unsettled, base, 20.0, false },
        { "no recent fit: the whole-history fit's steps", withSteps (base, { in32 }), std::nullopt, 52.0, true },
        { "a fit without points: the cached map", fitOf (0, 0, 0, 0), std::nullopt, 20.0, false },
        { "no fit at all: the cached map", std::nullopt, std::nullopt, 20.0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakePairClock clock;
        clock.full = base;
        PairSampleMapCache cache;
        PairSampleMap map;
        computeLoopbackPairMap (map, cache, clock);
        ASSERT_TRUE (map.fresh);
        ASSERT_EQ (cache.cutoffPos, 84'000'000);

        clock.full = c.full;
        clock.recent = c.recent;
        const auto before = monotonicNowNs();
        computeLoopbackPairMap (map, cache, clock);
        const auto after = monotonicNowNs();
        EXPECT_FALSE (map.noMap);
        EXPECT_FALSE (map.fresh);
        EXPECT_EQ (map.cutoffPos, 0);
        EXPECT_EQ (map.stepAdjusted, c.stepAdjusted);
        EXPECT_EQ (map.slope, 1.0001);
        EXPECT_EQ (map.outOrigin, 100.0);
        EXPECT_NEAR (map.inOrigin, c.inOrigin, 1e-9);
        EXPECT_EQ (clock.recentQueries, 1);
        // The window starts at a time read inside the call, so it can only be bracketed by the
        // clock readings taken before and after it.
        EXPECT_GE (clock.recentStartNs, before - pairMapRecentWindowNs);
        EXPECT_LE (clock.recentStartNs, after - pairMapRecentWindowNs);
        EXPECT_TRUE (cache.hasMap) << "the cached map stays for the next call";
        // Were the corrected origin stored, the next call would add the same 32 frames again and
        // give 84 instead of 52.
        EXPECT_EQ (cache.inOrigin, 20.0) << "step corrections are not stored";
    }
}

TEST (LoopbackPairMap, NoMapWithoutAFitOfTheCurrentEpoch)
{
    FakePairClock clock;
    PairSampleMapCache cache;
    PairSampleMap map;
    computeLoopbackPairMap (map, cache, clock);
    EXPECT_TRUE (map.noMap) << "no fit and nothing cached";
    EXPECT_TRUE (cache.keyValid);
    EXPECT_FALSE (cache.hasMap);

    clock.full = fitOf (100, 100, 0, 99'000'000);
    computeLoopbackPairMap (map, cache, clock);
    ASSERT_TRUE (map.fresh);

    // The stream restarts: the new epoch's fit is not valid yet, the old map is dropped.
    clock.epoch.mainEpoch = 2;
    clock.full = std::nullopt;
    // A recent fit with a step is on offer here, but a step can only correct a cached map, and the
    // new epoch has cleared that.
    clock.recent = withSteps (fitOf (100, 100, 0, 99'000'000), { stepOf (StepEvent::inputSide, 90'000'000, 32.0, true) });
    computeLoopbackPairMap (map, cache, clock);
    EXPECT_TRUE (map.noMap);
    EXPECT_FALSE (map.fresh);
    EXPECT_FALSE (map.stepAdjusted);
    EXPECT_FALSE (cache.hasMap);
    EXPECT_EQ (cache.cutoffPos, 0);
    EXPECT_EQ (cache.epochKey, clock.epoch);

    // Nor does it come back when the fit of the new epoch is still missing a call later.
    computeLoopbackPairMap (map, cache, clock);
    // The cache key already matches the new epoch in this call, so only the cleared hasMap keeps
    // the old map from being used.
    EXPECT_TRUE (map.noMap);
}
} // namespace
} // namespace RezovErizo::Wizard
