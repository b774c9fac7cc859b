/*
 * Picks the slope a capture is combined with and reports which source it came from.
 * assessCaptureIntegrity first has firstTwoTakesStart locate takes 0 and 1 in the capture, then
 * hands that position to an estimator and weighs the answer against the clock slope, the fallback
 * and finally 1. The default estimator treats the two takes as two periods and lets
 * estimateAcousticRatio correlate them. Nothing here keeps state, and a refusal travels as a
 * value: -1 for the start, NaN or a false flag for the estimate.
 */
#include "wizard/dsp/capture_integrity.h"

#include "wizard/dsp/correlation.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
/** A slope a capture can be combined with: a positive ratio of frames. */
bool isUsableSlope (double slope)
{
    return std::isfinite (slope) && slope > 0.0;
}

/** The capture frame at which take 0 starts when takes 0 and 1 can be measured, else -1:
    both exist and are kept, no clock step lies inside them, and the capture holds both. */
std::int64_t firstTwoTakesStart (const float* samples, int count, const MultiTakeProcessor::CaptureAlign& align,
                                 int takeLength)
{
    if (samples == nullptr || takeLength < 1 || align.takes <= 1 || align.breakpoints.empty())
        return -1;
    const auto& excluded = align.excludedTakes;
    if (std::find (excluded.begin(), excluded.end(), 0) != excluded.end()
        || std::find (excluded.begin(), excluded.end(), 1) != excluded.end())
        return -1;

    // Widened before use, since twice a large takeLength may not fit an int.
    const auto twoTakes = 2 * static_cast<std::int64_t> (takeLength);
    // The two takes cover output offsets 0 to twoTakes - 1, so a step exactly at twoTakes does no
    // harm: with takes of 48000 samples a second breakpoint at 96000 passes and one at 95999
    // refuses.
    if (align.breakpoints.size() > 1 && align.breakpoints[1].outputOffset < twoTakes)
        return -1;
    const auto frame = std::floor (align.breakpoints.front().captureFrame);
    if (! (frame >= 0.0) || frame > static_cast<double> (count)) // also refuses NaN
        return -1;
    const auto start = static_cast<std::int64_t> (frame);
    return count - start >= twoTakes ? start : -1;
}
} // namespace

AcousticSlopeEstimate noAcousticEstimate (const float*, int)
{
    return {};
}

AcousticRatioEstimate estimateAcousticRatio (const float* samples, std::int64_t count, int periodSamples)
{
    AcousticRatioEstimate estimate;
    if (samples == nullptr || periodSamples < 1 || count < 2 * static_cast<std::int64_t> (periodSamples))
        return estimate;
    const auto n = static_cast<std::size_t> (periodSamples);
    const std::vector<double> first (samples, samples + n), second (samples + n, samples + 2 * n);
    // A period of 48000 samples is searched over 96 samples either way; one of 10000 would get 20
    // and is raised to 64. That wider search can find ratios beyond 2000 ppm, which the acceptance
    // test below refuses.
    const int maxLag = std::max (64, static_cast<int> (std::lround (2000.0 * periodSamples * 1e-6)));
    correlateByFft (first.data(), second.data(), periodSamples, maxLag, estimate.lag, estimate.coefficient);
    // A lag of 24 samples over a period of 48000 gives 1.0005. The ratio stays filled in when
    // refused, so a caller must look at ok.
    estimate.ratio = 1.0 + estimate.lag / periodSamples;
    estimate.ok = estimate.coefficient >= 0.5 && std::abs (estimate.ratio - 1.0) * 1e6 <= 2000.0;
    return estimate;
}

AcousticSlopeEstimate acousticSlopeFromTwoTakes (const float* firstTake, int takeLength)
{
    // The count is derived from takeLength, so it cannot reveal a short buffer: the caller must
    // guarantee two whole takes from firstTake on.
    const auto estimate = estimateAcousticRatio (firstTake, 2 * static_cast<std::int64_t> (takeLength), takeLength);
    return { estimate.ratio, estimate.ok };
}

SlopeDecision assessCaptureIntegrity (const float* samples, int count, const MultiTakeProcessor::CaptureAlign& align,
                                      int takeLength, int useFallback, double fallbackSlope,
                                      const AcousticSlopeEstimator& estimate)
{
    SlopeDecision decision;
    const bool clockKnown = align.slopeKnown && isUsableSlope (align.slope);

    AcousticSlopeEstimate acoustic;
    // An empty estimator counts as no estimate; calling it would throw.
    if (const auto start = firstTwoTakesStart (samples, count, align, takeLength); start >= 0 && estimate)
        acoustic = estimate (samples + start, takeLength);
    if (std::isfinite (acoustic.slope))
        decision.acousticSlope = acoustic.slope; // kept also when rejected, for the report

    if (acoustic.accepted && isUsableSlope (acoustic.slope))
    {
        decision.acousticOk = true;
        decision.decidedSlope = acoustic.slope;
        decision.label = "acoustic_noclock";
        if (clockKnown)
        {
            decision.clockSlope = align.slope;
            // With a clock slope of 1.0001 and a bound of 0.00002, an acoustic 1.000115 is used,
            // while 1.00015 yields to the clock. acousticOk stays true in both cases, so only the
            // label tells which one won.
            const bool agrees = std::abs (acoustic.slope - align.slope) <= align.slopeBound;
            decision.decidedSlope = agrees ? acoustic.slope : align.slope;
            decision.label = agrees ? "acoustic" : "clock";
        }
        return decision;
    }

    if (clockKnown)
    {
        decision.clockSlope = align.slope;
        decision.decidedSlope = align.slope;
        decision.label = "clock";
    }
    else if (useFallback != 0 && isUsableSlope (fallbackSlope))
    {
        decision.decidedSlope = fallbackSlope;
        decision.label = "last";
    }
    else
    {
        decision.decidedSlope = 1.0;
        decision.label = "nominal";
    }
    return decision;
}
} // namespace RezovErizo::Wizard
