/*
 * Derives the analysis grid from a sweep profile: window and hop first, then the bin range, frame
 * count and harmonic offsets, which depend on them. It also compares profiles field by field and
 * converts a lag from samples to hops.
 */
#include "wizard/dsp/single_take_params.h"

#include "wizard/dsp/fft.h"
#include "wizard/dsp/single_take_statistics.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{

SingleTakeAnalysisParams singleTakeAnalysisParams (const MultiTakeProfile& profile, double scale)
{
    SingleTakeAnalysisParams p;
    const double rate = profile.rate;
    p.window = static_cast<std::int32_t> (static_cast<double> (nearestPowerOfTwo (0.05 * rate)) * scale);
    if (p.window < 1 || rate <= 0.0)
        return p;

    p.hop = std::max (1, p.window / 20);
    const double binWidth = rate / p.window;
    // At 48000 Hz and scale 1 the window is 2048 and a bin 23.4375 Hz wide, so the bins run from 1
    // to 853, both included.
    p.firstBin = std::max (1, static_cast<std::int32_t> (std::ceil (18.0 / binWidth)));
    p.lastBin = std::min (p.window / 2, static_cast<std::int32_t> (std::floor (std::min (20000.0, 0.475 * rate) / binWidth)));
    p.binCount = p.lastBin - p.firstBin + 1;
    // Floor division: a recording shorter than one window holds no frame.
    const std::int64_t span = static_cast<std::int64_t> (profile.totalSamples) - p.window;
    p.frameCount = span < 0 ? 0 : static_cast<std::int32_t> (span / p.hop + 1);
    p.windowHops = p.window / p.hop;

    const double hopsPerNeper = static_cast<double> (profile.sweepSamples) / std::log (profile.f2 / profile.f1) / p.hop;
    // In an exponential sweep, harmonic j leads the fundamental by a constant time proportional to
    // log(j), so one offset serves every bin; j = 1 gives 0.
    for (int j = 1; j <= 4; ++j)
        p.harmonicOffsets[static_cast<std::size_t> (j - 1)] = static_cast<std::int32_t> (roundHalfToEven (hopsPerNeper * std::log (static_cast<double> (j))));
    return p;
}

bool sameSweepProfile (const MultiTakeProfile& a, const MultiTakeProfile& b)
{
    return a.rate == b.rate && a.f1 == b.f1 && a.f2 == b.f2 && a.sweepSamples == b.sweepSamples
        && a.startSilence == b.startSilence && a.endSilence == b.endSilence && a.totalSamples == b.totalSamples;
}

std::int32_t lagInHops (std::int32_t lag, std::int32_t hop)
{
    // Ties go to the even hop: with a hop of 102, a lag of 153 (1.5 hops) gives 2 and 255 (2.5
    // hops) also gives 2.
    return static_cast<std::int32_t> (roundHalfToEven (static_cast<double> (lag) / hop));
}

} // namespace RezovErizo::Wizard
