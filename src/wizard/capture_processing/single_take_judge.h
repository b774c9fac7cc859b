#pragma once

#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/dsp/dsp_cancel_token.h"

#include <array>
#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{

// The sweep-noise verdict of one single-take sweep. Filled by judgeSweepNoise on the DSP
// worker and read by the commit on the message thread once the job has finished; the two
// never touch it at the same time.
struct SweepNoiseResult
{
    bool supported = false; // the recording matched the single-take profile of its rate
    bool computed = false;  // the lock detection ran (false for unsupported, cancelled, geometry)
    bool locked = false;    // the correlation peak rose above the lock threshold
    std::int32_t lag = 0;   // samples; the recorded sweep starts at startSilence + lag
    // Largest flagged-component sizes: below at x0.25, x1, x4; above at x0.25, x1, x4; head
    // at x0.25, x1, x4.
    std::array<std::int32_t, 9> cmax {};
    std::array<double, 3> ffrac {}; // flagged fraction at x0.25, x1, x4
    bool failed = false;            // some cmax value exceeded its limit
    // "not-judged", "unsupported", "cancelled", "nolock", "geometry", "" (judged, passed)
    // or the failure code of the first value over its limit ("below_x0.25" ... "head_x4").
    const char* why = "not-judged";
};

// The limit of each cmax entry; a value equal to its limit passes.
inline constexpr std::array<std::int32_t, 9> sweepNoiseLimits { 171, 225, 350, 2104, 5208, 251, 34, 74, 125 };

// Judges one single-take recording (channel 0, `sampleCount` samples; null or empty: no
// recording) made at `rate` with `profile` (null when the rate has none): finds the sweep
// by FFT cross-correlation with `referenceSweep` (the profile's reference sweep, total
// samples long) within plus or minus the start silence, and when it locks, runs the noise
// analysis at the scales 0.25, 1 and 4 and compares the sizes with sweepNoiseLimits. A
// judge that cannot decide never fails the take. The reference's spectrum is kept per
// profile and transform size for the life of the process; callable from any thread.
SweepNoiseResult judgeSweepNoise (const float* samples, std::int64_t sampleCount, std::int32_t rate,
                                  const MultiTakeProfile* profile, const std::vector<double>& referenceSweep,
                                  const DspCancelToken& token);

// The largest |correlation| at lags 0 .. window (e[j]) and then -window .. -1 (e[size + lag]);
// only a strictly larger value replaces the best, so the earliest lag wins a tie and a
// positive lag wins over a negative one. Value -1 at lag 0 when window < 0.
struct CorrelationPeak
{
    double value = -1.0;
    std::int64_t lag = 0;
};
CorrelationPeak findCorrelationPeak (const std::vector<double>& e, std::int64_t window);

// How many noise sigmas the peak must exceed to lock at a transform size: sqrt(2 ln t) + 5
// (about 10.40 at 2^21 and 10.52 at 2^22).
double sweepLockThresholdSigmas (std::size_t transformSize);

// Sets failed and why from cmax: the first value over its limit, in cmax order.
void applySweepNoiseLimits (SweepNoiseResult& result);

// How far a failed sweep is over its limits: the largest cmax / limit, at least 0.
double sweepNoiseScore (const SweepNoiseResult& result);

} // namespace RezovErizo::Wizard
