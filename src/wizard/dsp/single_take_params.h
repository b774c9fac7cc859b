#pragma once

#include "wizard/audio/capture/sweep_profile_tables.h"

#include <array>
#include <cstdint>

namespace RezovErizo::Wizard
{

// The time-frequency grid of one single-take noise analysis: a window of h samples moved
// by g, bins f .. e of width rate / h, F frames over the recording.
struct SingleTakeAnalysisParams
{
    std::int32_t window = 0;     // h
    std::int32_t hop = 0;        // g
    std::int32_t firstBin = 0;   // f
    std::int32_t lastBin = 0;    // e
    std::int32_t binCount = 0;   // B = e - f + 1
    std::int32_t frameCount = 0; // F
    std::int32_t windowHops = 0; // W = h / g
    // Dj: how many hops earlier the j-th harmonic passes a frequency than the fundamental
    // (j = 1 .. 4, the first always 0).
    std::array<std::int32_t, 4> harmonicOffsets {};
};

// The grid of analysis scale `scale` (0.25, 1 and 4 are the ones used) for a recording of
// the profile's total length: h is the power of two nearest to 0.05 * rate times the
// scale, the hop a twentieth of it, the bins from 18 Hz to min (20 kHz, 0.475 * rate).
// A recording shorter than the window gives no frame (frameCount 0).
SingleTakeAnalysisParams singleTakeAnalysisParams (const MultiTakeProfile& profile, double scale);

// Whether two profiles describe the same sweep and take, field by field.
bool sameSweepProfile (const MultiTakeProfile& a, const MultiTakeProfile& b);

// A sample lag in whole hops, rounded half to even (-2.5 hops is -2). hop >= 1.
std::int32_t lagInHops (std::int32_t lag, std::int32_t hop);

} // namespace RezovErizo::Wizard
