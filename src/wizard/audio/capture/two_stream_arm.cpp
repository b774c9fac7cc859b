#include "wizard/audio/capture/two_stream_arm.h"

#include "wizard/audio/capture/two_stream_map_report.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// The acoustic tolerance length (m) and the speed of sound (m/s): the fit must place a
// frame to within half of this path's time.
constexpr double acousticToleranceMetres = 0.01782206073438198;
constexpr double speedOfSound = 343.0;
constexpr double minimumWindowSeconds = 10.0;

std::int64_t ceilFrames (double value)
{
    return (std::int64_t) std::ceil (value);
}

double windowSecondsFor (const TwoStreamArmFacts& facts)
{
    const int in = facts.inputBufferSize, out = facts.outputBufferSize;
    const int smaller = in > 0 && out > 0 ? std::min (in, out) : std::max (in, out);
    const double blocksPerSecond = smaller > 0 ? facts.sampleRate / smaller : 0.0;

    double spread = std::nan ("");
    if (facts.fit && facts.fit->pointCount >= 1)
    {
        const double jitter = std::max (facts.fit->inputJitterFrames, facts.fit->outputJitterFrames);
        spread = jitter > 0.0 ? jitter : facts.fit->residualFrames;
    }
    if (! (blocksPerSecond > 0.0 && spread >= 0.0))
        return minimumWindowSeconds;

    const double halfTolerance = 0.5 * (acousticToleranceMetres / speedOfSound) * facts.sampleRate;
    if (! (halfTolerance > 0.0))
        return minimumWindowSeconds;
    const double needed = 8.0 * spread * spread / (blocksPerSecond * halfTolerance * halfTolerance);
    if (! std::isfinite (needed))
        return minimumWindowSeconds;
    if (needed < minimumWindowSeconds)
        return minimumWindowSeconds;
    // The longest history worth asking for at this block rate.
    const double cap = 8388608.0 / (192.0 * blocksPerSecond);
    return needed <= cap ? needed : std::max (cap, minimumWindowSeconds);
}
std::int64_t leadInFrames (double sampleRate)
{
    return ceilFrames (0.05 * sampleRate);
}

/** The render's frame a lead-in after the output's, and the capture's: the callbacks' line says
    where the input stream is now (the capture cannot begin in its past), the devices' line where
    the render is heard; the capture begins at the earlier of the two (the capacity holds the
    frames between them). */
void placeArmedFrames (TwoStreamArmPlan& plan, std::int64_t outputFrames, double sampleRate)
{
    plan.armedRenderFrame = outputFrames + leadInFrames (sampleRate);
    const double onDevices = plan.mapRatio * (double) plan.armedRenderFrame + plan.mapOffset;
    const double onCallbacks = onDevices - plan.latencyFrames;
    plan.armedCaptureFrame = (std::int64_t) std::floor (std::min (onDevices, onCallbacks)) - plan.margin;
}
} // namespace

TwoStreamArmPlan moveTwoStreamArm (TwoStreamArmPlan plan, std::int64_t outputFrames, double sampleRate)
{
    if (outputFrames + leadInFrames (sampleRate) > plan.armedRenderFrame)
        placeArmedFrames (plan, outputFrames, sampleRate);
    return plan;
}

bool isUsablePairClockFit (const std::optional<PairClockFit>& fit)
{
    if (! fit || fit->pointCount < 1)
        return false;
    return std::all_of (fit->steps.begin(), fit->steps.end(), [] (const StepEvent& s) { return s.provisional; });
}

TwoStreamArmPlan planTwoStreamArm (const TwoStreamArmFacts& facts)
{
    TwoStreamArmPlan plan;
    const auto bIn = (std::int64_t) std::max (1, facts.inputBufferSize);
    const auto bOut = (double) std::max (1, facts.outputBufferSize);

    double sigma = 0.0;
    // How far the devices' block times place the input from the callbacks' line: the capture is
    // cut on the former once it is complete, so the recording spans both.
    double latency = 0.0;
    if (isUsablePairClockFit (facts.fit))
    {
        plan.mapRatio = facts.fit->rateRatio;
        plan.mapOffset = facts.fit->inputFramesAtReference - plan.mapRatio * facts.fit->outputFramesAtReference;
        sigma = facts.fit->sigmaOffsetFrames;
        plan.mapFromFit = true;
        const auto& known = facts.fit->latencyFrames;
        if (known.has_value() && std::isfinite (*known) && std::abs (*known) <= kArmLatencyBoundSeconds * facts.sampleRate)
            latency = *known;
    }
    else
    {
        plan.mapOffset = (double) (facts.inputFrames - facts.outputFrames);
    }

    const double r = plan.mapRatio;
    const auto outInInputFrames = ceilFrames (bOut * r);
    plan.margin = ceilFrames (sigma * kPairClockBoundSigmas) + bIn + outInInputFrames;
    plan.driftAllowance = ceilFrames ((double) facts.renderLength * 2000.0 * 1e-6);
    plan.lead = 15 * std::max (bIn, outInInputFrames);
    const auto pre = leadInFrames (facts.sampleRate);

    plan.mapOffset += latency;
    plan.latencyFrames = latency;
    placeArmedFrames (plan, facts.outputFrames, facts.sampleRate);
    plan.capacity = ceilFrames ((double) facts.renderLength * r) + plan.driftAllowance + plan.lead
                    + ceilFrames ((double) pre * r) + 2 * plan.margin + ceilFrames (std::abs (latency));

    plan.windowSeconds = windowSecondsFor (facts);
    plan.historySeconds = (double) plan.capacity / facts.sampleRate + 0.05 + plan.windowSeconds;
    return plan;
}
} // namespace RezovErizo::Wizard
