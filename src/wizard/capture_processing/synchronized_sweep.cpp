/*
 * Solves for the start frequency first, then writes the sweep into the middle of a zeroed buffer
 * and finally shapes its two ends. The silences are the zeros left on either side, so the fades
 * index from the sweep pointer and stay inside the sweep. Nothing is kept between calls.
 */
#include "wizard/capture_processing/synchronized_sweep.h"

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double sweepPeak = 0.3535533905932738; // 1 / (2 sqrt 2)
constexpr double twoPi = 6.283185307179586476925286766559;
constexpr int newtonSteps = 37;

/** Whole samples of a span in seconds: truncated, none when negative or not finite. */
std::int64_t wholeSamples (double seconds, std::int32_t rate) noexcept
{
    const double samples = seconds * rate;
    // Written as a negated comparison so that NaN ends here as well.
    if (! (samples > 0.0))
        return 0;
    // Clamped before the cast, because converting a double outside the integer's range is
    // undefined.
    if (samples >= (double) std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return (std::int64_t) samples;
}
} // namespace

std::vector<float> generateSSSCustom (std::int32_t rate, std::int32_t sweepSamples, double f1, double f2,
                                      double fadeInSeconds, double fadeOutSeconds, double preSilenceSeconds,
                                      double postSilenceSeconds)
{
    if (! (f1 < f2) || ! (f1 > 0.0) || ! (f2 > 0.0) || rate < 1 || sweepSamples < 1)
        return {};

    const double length = (double) sweepSamples / rate;
    // Newton on g(r) = r T / ln (f2 / r) - target, a fixed number of steps.
    const double target = std::nearbyint (f1 * length / std::log (f2 / f1));
    double start = f1;
    for (int step = 0; step < newtonSteps; ++step)
    {
        const double t = std::log (f2 / start);
        const double g = start * length / t - target;
        // The derivative of g: the denominator ln (f2 / r) shrinks as r grows, which adds the 1 /
        // t term.
        const double slope = (length / t) * (1.0 / t + 1.0);
        start -= g / slope;
    }
    const double rateConstant = length / std::log (f2 / start);
    // A whole number of turns at i = 0, so the sweep begins at phase zero.
    const double phaseScale = twoPi * start * rateConstant;

    const auto pre = wholeSamples (preSilenceSeconds, rate);
    const auto post = wholeSamples (postSilenceSeconds, rate);
    std::vector<float> out ((size_t) (pre + sweepSamples + post), 0.0f);
    float* sweep = out.data() + pre;
    for (std::int32_t i = 0; i < sweepSamples; ++i)
        sweep[i] = (float) (sweepPeak * std::sin (std::fmod (std::exp ((double) i / rate / rateConstant) * phaseScale, twoPi)));

    // Fade-out first, then fade-in: where both overlap the gains multiply.
    if (fadeOutSeconds > 0.0)
    {
        const auto n = wholeSamples (fadeOutSeconds, rate);
        // One sample would divide by n - 1 = 0. Three samples get the gains 1, 0.5 and 0.
        if (n > 1 && n <= sweepSamples)
            for (std::int64_t j = 0; j < n; ++j)
                sweep[sweepSamples - n + j] *= (float) ((1.0 + std::cos (M_PI * (double) j / (double) (n - 1))) / 2.0);
    }
    if (fadeInSeconds > 0.0)
    {
        const auto n = wholeSamples (fadeInSeconds, rate);
        if (n > 1 && n <= sweepSamples)
            for (std::int64_t j = 0; j < n; ++j)
                sweep[j] *= (float) ((1.0 - std::cos (M_PI * (double) j / (double) (n - 1))) / 2.0);
    }
    return out;
}
} // namespace RezovErizo::Wizard
