#pragma once

#include "wizard/dsp/multi_take_processor.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <limits>

namespace RezovErizo::Wizard
{
/** What an acoustic slope estimator says of the first two takes. */
struct AcousticSlopeEstimate
{
    double slope = std::numeric_limits<double>::quiet_NaN(); // NaN when nothing could be estimated
    bool accepted = false;
};

/** Estimates the acoustic slope from two takes of takeLength samples starting at firstTake. */
using AcousticSlopeEstimator = std::function<AcousticSlopeEstimate (const float* firstTake, int takeLength)>;

/** An estimator that never estimates: the decision then rests on the clock or the fallback. */
AcousticSlopeEstimate noAcousticEstimate (const float* firstTake, int takeLength);

/** The ratio of a capture clock to the playback clock, from where the second period of
    periodSamples samples lands against the first (2000 ppm of a period searched, at least
    64 samples). Accepted when the periods correlate with a coefficient of 0.5 or more and
    the ratio lies within 2000 ppm of 1. Not estimated (NaN, refused) when count holds fewer
    than two periods. */
struct AcousticRatioEstimate
{
    bool ok = false;
    double ratio = std::numeric_limits<double>::quiet_NaN();
    double lag = 0.0;
    double coefficient = 0.0;
};
AcousticRatioEstimate estimateAcousticRatio (const float* samples, std::int64_t count, int periodSamples);

/** estimateAcousticRatio over the two takes from firstTake on, as a slope estimator. */
AcousticSlopeEstimate acousticSlopeFromTwoTakes (const float* firstTake, int takeLength);

/** Decides the slope of a two-stream capture of count samples. The acoustic slope is
    estimated from takes 0 and 1 only when both are there, neither is excluded, no clock
    step falls inside them and the capture holds both from the first breakpoint's frame on.
    An accepted estimate wins while it stays within the align record's bound of a known
    clock slope, else the clock's slope does; without one, the clock's slope, else
    fallbackSlope when useFallback is non-zero, else 1. It never fails. */
SlopeDecision assessCaptureIntegrity (const float* samples, int count, const MultiTakeProcessor::CaptureAlign& align,
                                      int takeLength, int useFallback, double fallbackSlope,
                                      const AcousticSlopeEstimator& estimate = acousticSlopeFromTwoTakes);
} // namespace RezovErizo::Wizard
