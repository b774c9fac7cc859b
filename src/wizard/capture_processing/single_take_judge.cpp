/*
 * Decides whether a recorded sweep is disturbed by noise, by comparing it with its reference
 * sweep. An FFT cross-correlation first finds the lag at which the sweep sits in the recording;
 * without a clear peak the judgement ends there. With a lock, the take is analysed at three scales
 * using that lag, which fills nine maxima that are then tested against fixed limits. Reference
 * spectra are kept in a process-wide cache, since they depend only on the profile and the
 * transform size.
 */
#include "wizard/capture_processing/single_take_judge.h"

#include "wizard/dsp/fft.h"
#include "wizard/dsp/single_take_analysis.h"
#include "wizard/dsp/single_take_cache.h"
#include "wizard/dsp/single_take_params.h"
#include "wizard/dsp/single_take_statistics.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double scales[3] = { 0.25, 1.0, 4.0 };
// Indexed like SweepNoiseResult::cmax, metric * 3 + scale, so the order must follow both `scales`
// and the way judgeSweepNoise stores its values.
constexpr const char* failureCodes[9] = { "below_x0.25", "below_x1", "below_x4", "above_x0.25", "above_x1",
                                          "above_x4", "head_x0.25", "head_x1", "head_x4" };
// 1 / (the standard normal's 0.75 quantile): a median absolute level as a deviation.
constexpr double medianToSigma = 1.4825796886582654;

bool judgedRate (std::int32_t rate)
{
    return rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000;
}

struct SpectrumKey
{
    // Held by value and compared by content, so the entry does not depend on the caller's profile
    // staying alive.
    MultiTakeProfile profile;
    std::size_t size;

    bool operator== (const SpectrumKey& other) const { return sameSweepProfile (profile, other.profile) && size == other.size; }
};

// Bins 0 .. size / 2 of the zero-padded reference sweep's transform.
KeyedOnceCache<SpectrumKey, ComplexBuffer>& referenceSpectrumCache()
{
    static KeyedOnceCache<SpectrumKey, ComplexBuffer> cache;
    return cache;
}

// |cross-correlation| of x with the reference at every circular lag of the transform size.
std::vector<double> correlationMagnitudes (const std::vector<double>& x, const ComplexBuffer& reference, std::size_t size)
{
    ComplexBuffer y (size);
    std::copy (x.begin(), x.end(), y.begin());
    fftInPlace (y, false);
    const std::size_t half = size / 2;
    for (std::size_t k = 0; k <= half; ++k)
        y[k] *= std::conj (reference[k]);
    // The reference holds only the lower half, so the upper bins are rebuilt as conjugate mirrors,
    // which makes the inverse transform real. With size 8, k = 1..3 writes bins 7, 6 and 5; bins 0
    // and 4 are their own mirrors.
    for (std::size_t k = 1; k < half; ++k)
        y[size - k] = std::conj (y[k]);
    fftInPlace (y, true);

    std::vector<double> magnitude (size);
    for (std::size_t j = 0; j < size; ++j)
        magnitude[j] = std::abs (y[j].real());
    return magnitude;
}

} // namespace

// The flags tell how far the judgement got: supported after the format checks, computed once the
// correlation is evaluated, locked when its peak stands out. Only the limit test at the end sets
// failed, so an unsupported, cancelled or unlocked take is not a failed one; why names the reason.
SweepNoiseResult judgeSweepNoise (const float* samples, std::int64_t sampleCount, std::int32_t rate,
                                  const MultiTakeProfile* profile, const std::vector<double>& referenceSweep,
                                  const DspCancelToken& token)
{
    SweepNoiseResult r;
    if (profile == nullptr || samples == nullptr || sampleCount <= 0)
        return r;
    if (! judgedRate (rate) || rate != profile->rate || sampleCount != profile->totalSamples
        || referenceSweep.size() != static_cast<std::size_t> (profile->totalSamples))
    {
        r.why = "unsupported";
        return r;
    }
    r.supported = true;
    if (token.cancelled())
    {
        r.why = "cancelled";
        return r;
    }

    const std::vector<double> x (samples, samples + sampleCount);
    // Doubling leaves room for negative lags without wrapping onto positive ones: 100000 samples
    // need 200000, rounded up to 262144.
    const std::size_t size = nextPowerOfTwo (2 * static_cast<std::size_t> (sampleCount));
    const auto reference = referenceSpectrumCache().findOrCompute (SpectrumKey { *profile, size }, [&referenceSweep, size] {
        ComplexBuffer spectrum (size);
        std::copy (referenceSweep.begin(), referenceSweep.end(), spectrum.begin());
        fftInPlace (spectrum, false);
        spectrum.resize (size / 2 + 1);
        return spectrum;
    });
    auto e = correlationMagnitudes (x, *reference, size);

    const auto peak = findCorrelationPeak (e, profile->startSilence);
    // The median barely notices the few large values around the peak, so sigma reflects the
    // correlation's background.
    const double sigma = medianToSigma * medianInPlace (e); // after the scan: it reorders e
    r.lag = static_cast<std::int32_t> (peak.lag);
    r.computed = true;
    r.locked = peak.value > sweepLockThresholdSigmas (size) * sigma;
    if (! r.locked)
    {
        r.why = "nolock";
        return r;
    }

    // Empty stands for a pass and remains unless a step below fails or stops.
    r.why = "";
    for (int s = 0; s < 3; ++s)
    {
        // Stopping here withdraws computed, because the maxima of the remaining scales were not
        // filled in.
        if (token.cancelled())
        {
            r.why = "cancelled";
            r.computed = false;
            return r;
        }
        const auto params = singleTakeAnalysisParams (*profile, scales[s]);
        if (params.frameCount <= 0 || params.binCount <= 0)
        {
            r.why = "geometry";
            r.computed = false;
            return r;
        }
        SingleTakeNoiseStats stats;
        processLegacySingleTake (stats, x, referenceSweep, *profile, r.lag, params, token);
        if (stats.cancelled || ! stats.done)
        {
            r.why = stats.cancelled ? "cancelled" : "geometry";
            r.computed = false;
            return r;
        }
        // One scale fills every third slot: s = 1 writes cmax 1, 4 and 7.
        r.cmax[static_cast<std::size_t> (s)] = stats.below;
        r.cmax[static_cast<std::size_t> (3 + s)] = stats.above;
        r.cmax[static_cast<std::size_t> (6 + s)] = stats.head;
        r.ffrac[static_cast<std::size_t> (s)] = stats.flaggedFraction;
    }
    applySweepNoiseLimits (r);
    return r;
}

CorrelationPeak findCorrelationPeak (const std::vector<double>& e, std::int64_t window)
{
    CorrelationPeak peak;
    const auto size = static_cast<std::int64_t> (e.size());
    if (window < 0)
        return peak;
    // The transform holds at least twice the recording, so the two lag ranges never meet.
    for (std::int64_t j = 0; j <= window && j < size; ++j)
        if (e[static_cast<std::size_t> (j)] > peak.value)
            peak = { e[static_cast<std::size_t> (j)], j };
    // Negative lags sit at the top of the circular result. With size 16 and window 3 this visits j
    // = 13..15, lags -3..-1; starting no lower than window + 1 keeps a short input from being
    // scanned twice.
    for (std::int64_t j = std::max<std::int64_t> (size - window, window + 1); j < size; ++j)
        if (e[static_cast<std::size_t> (j)] > peak.value)
            peak = { e[static_cast<std::size_t> (j)], j - size };
    return peak;
}

double sweepLockThresholdSigmas (std::size_t transformSize)
{
    // The root approximates the largest of that many unit Gaussian values, so the threshold grows
    // slowly with the number of lags; 5 is the margin above it. For 262144 it is about 5.0 + 5.0 =
    // 10 sigmas.
    return std::sqrt (2.0 * std::log (static_cast<double> (transformSize))) + 5.0;
}

void applySweepNoiseLimits (SweepNoiseResult& result)
{
    // The limits are tested scale by scale: below, above and head at x0.25, then at x1, x4.
    for (std::size_t s = 0; s < 3; ++s)
        for (std::size_t metric = 0; metric < 3; ++metric)
        {
            const std::size_t i = metric * 3 + s;
            // A value equal to its limit passes. The first excess ends the search, so above_x0.25
            // (index 3) is reported ahead of below_x1 (index 1) when both are exceeded.
            if (result.cmax[i] > sweepNoiseLimits[i])
            {
                result.failed = true;
                result.why = failureCodes[i];
                return;
            }
        }
}

double sweepNoiseScore (const SweepNoiseResult& result)
{
    double score = 0.0;
    // The worst ratio counts, not the sum: a single maximum at twice its limit gives at least 2,
    // however low the others are.
    for (std::size_t i = 0; i < result.cmax.size(); ++i)
        score = std::max (score, static_cast<double> (result.cmax[i]) / sweepNoiseLimits[i]);
    return score;
}

} // namespace RezovErizo::Wizard
