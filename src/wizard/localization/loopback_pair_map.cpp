#include "wizard/localization/loopback_pair_map.h"

#include "wizard/clock/monotonic_clock.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// A provisional step lies near the newest stamps: the fit has not absorbed it yet.
bool allStepsSettled (const PairClockFit& fit)
{
    return std::none_of (fit.steps.begin(), fit.steps.end(), [] (const StepEvent& step) { return step.provisional; });
}

double stampSpacing (const PairClockFit& fit, std::int32_t stamps)
{
    return stamps >= 2 ? static_cast<double> (fit.lastStampNs - fit.firstStampNs) / (stamps - 1) : 0.0;
}

// The input frame at the fit's output reference on the devices' own clocks: the fit's offset is
// the callbacks' (when each one ran, which moves with how late each device's thread is woken);
// where both devices stamp their blocks the fit says how far their clocks place the streams from
// that (its latency), and the map lies there, as a pair capture's cut does, so that a loopback
// marker's latency is measured on the clock the captures are mapped onto.
double deviceInputOrigin (const PairClockFit& fit)
{
    const bool known = fit.latencyFrames.has_value() && std::isfinite (*fit.latencyFrames);
    return fit.inputFramesAtReference + (known ? *fit.latencyFrames : 0.0);
}

// The margin within which the fit's ends are not yet settled: 15 stamp intervals.
constexpr double cutoffMarginIntervals = 15.0;
} // namespace

void computeLoopbackPairMap (PairSampleMap& out, PairSampleMapCache& cache, PairClockReadings& source)
{
    const auto key = source.currentEpoch();
    const auto full = source.clockVerdictForCurrentEpoch (key);
    const bool usable = full.has_value() && full->pointCount >= 1 && allStepsSettled (*full);

    std::optional<PairClockFit> recent;
    const std::vector<StepEvent>* steps = nullptr;
    if (! usable)
    {
        recent = source.clockVerdictNow (key, monotonicNowNs() - pairMapRecentWindowNs);
        if (recent.has_value())
            steps = &recent->steps;
        else if (full.has_value())
            steps = &full->steps;
    }

    bool cached = false;
    std::int64_t cutoff = 0;
    if (cache.keyValid && cache.epochKey == key)
    {
        cached = cache.hasMap;
        cutoff = cache.cutoffPos;
    }
    else
    {
        cache.hasMap = false;
        cache.cutoffPos = 0;
        cache.epochKey = key;
        cache.keyValid = true;
    }

    out = PairSampleMap {};
    out.noMap = false;

    if (usable)
    {
        out.slope = full->rateRatio;
        out.inOrigin = deviceInputOrigin (*full);
        out.outOrigin = full->outputFramesAtReference;
        out.fresh = true;
        const double spacing = std::max (stampSpacing (*full, full->inputPointCount), stampSpacing (*full, full->outputPointCount));
        const auto margin = static_cast<std::int64_t> (std::llround (cutoffMarginIntervals * spacing));
        out.cutoffPos = std::max (full->firstStampNs + margin, full->lastStampNs - margin);
        cache.slope = out.slope;
        cache.inOrigin = out.inOrigin;
        cache.outOrigin = out.outOrigin;
        cache.hasMap = true;
        cache.cutoffPos = out.cutoffPos;
        return;
    }

    if (! cached)
    {
        out.noMap = true;
        return;
    }

    out.slope = cache.slope;
    out.inOrigin = cache.inOrigin;
    out.outOrigin = cache.outOrigin;
    if (steps == nullptr || steps->empty())
        return;
    out.stepAdjusted = true;
    for (const auto& step : *steps)
    {
        if (! step.provisional || step.hostTimeNs <= cutoff)
            continue;
        if (step.side == StepEvent::inputSide)
            out.inOrigin += step.sizeEstimate;
        else if (step.side == StepEvent::outputSide)
            out.inOrigin -= out.slope * step.sizeEstimate;
    }
}
} // namespace RezovErizo::Wizard
