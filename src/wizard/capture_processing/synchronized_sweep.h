#pragma once

#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{
/** A synchronized exponential swept sine between silences: the start frequency is moved
    (37 Newton steps) until f1 * L is the whole number nearest to the given f1 * L, with
    L = T / ln (f2 / f1) and T = sweepSamples / rate, so that harmonic distortion products
    land at fixed times before the linear response after deconvolution. Peak
    1 / (2 sqrt 2); optional half-cosine fade-in and fade-out (applied only when they span
    2 to sweepSamples samples); pre- and post-silence truncated to whole samples, negative
    ones read as none.

    Empty for f1 >= f2, f1 <= 0, f2 <= 0, rate < 1 or sweepSamples < 1. A pure function,
    safe on any thread; it allocates its result. */
std::vector<float> generateSSSCustom (std::int32_t rate, std::int32_t sweepSamples, double f1, double f2,
                                      double fadeInSeconds, double fadeOutSeconds, double preSilenceSeconds,
                                      double postSilenceSeconds);
} // namespace RezovErizo::Wizard
