/*
 * Computes a profile's logarithmic sweep and sets it between the silences of a full-length take.
 * generateTakeFromProfile gets the sweep from generateSweepFromProfile and copies it in after the
 * pre-roll. Neither keeps any state, so equal profiles give equal samples.
 */
#include "wizard/audio/capture/profile_sweep.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double sweepPeak = 0.3535533905932738; // 1 / (2 sqrt 2)
constexpr double twoPi = 6.283185307179586476925286766559;
} // namespace

std::vector<float> generateSweepFromProfile (const MultiTakeProfile& profile)
{
    const int n = std::max (0, profile.sweepSamples);
    std::vector<float> sweep ((size_t) n);
    if (n == 0)
        return sweep;

    const double fs = (double) profile.rate;
    const double length = (double) n / fs;
    const double rateConstant = length / std::log (profile.f2 / profile.f1);
    // Where f1 * rateConstant is a whole number, the phase at i = 0 is a whole number of turns, so
    // the sweep starts at a sine of about zero.
    const double k = twoPi * profile.f1 * rateConstant;
    for (int i = 0; i < n; ++i)
        sweep[(size_t) i] = (float) (sweepPeak * std::sin (std::fmod (k * std::exp ((double) i / fs / rateConstant), twoPi)));

    // The last sample is forced to zero so the sweep ends without a click.
    const int fade = (int) (n * 0.001);
    // For 262144 samples fade is 262, and the factor falls from 1 at i = 0 to 0 at i = 261. A fade
    // of 1 would divide by zero.
    if (fade >= 2)
        for (int i = 0; i < fade; ++i)
            sweep[(size_t) (n - fade + i)] *= (float) ((std::cos (i * M_PI / (fade - 1)) + 1.0) * 0.5);
    return sweep;
}

GeneratedTake generateTakeFromProfile (const MultiTakeProfile& profile)
{
    GeneratedTake take { std::vector<float> ((size_t) std::max (0, profile.totalSamples), 0.0f), profile };
    const auto sweep = generateSweepFromProfile (profile);
    const auto start = (size_t) std::max (0, profile.startSilence);
    // The cap keeps the copy inside the take. The silences need no writing because the vector
    // starts zero-filled.
    const auto room = take.samples.size() > start ? take.samples.size() - start : 0;
    std::copy_n (sweep.begin(), std::min (sweep.size(), room), take.samples.begin() + (std::ptrdiff_t) std::min (start, take.samples.size()));
    return take;
}
} // namespace RezovErizo::Wizard
