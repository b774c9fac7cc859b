#pragma once

#include "platform/resampler.h"

#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** Conversion of impulse responses from the calibration's rate to the processing rate.

    Mode kLinearPhaseConversion uses the linear-phase filter: the converted response stays
    aligned to the original, and the filter's pre-ringing before sample 0 is cut. Mode
    kMinimumPhaseConversion (any other value) uses the minimum-phase filter and keeps the
    pre spread: the converted response comes pre samples late.

    The resampler spread (pre in the low 32 bits, post in the high 32 bits) tells how many
    samples of significant output a converted unit impulse has before and after its centre,
    at the destination rate.

    Threads: every function may run on any build or worker thread at the same time; the
    spread cache is the only shared state and is guarded by one mutex. Never on the audio
    thread. */
constexpr int kLinearPhaseConversion = 0;
constexpr int kMinimumPhaseConversion = 1;

/** Rates closer than this are equal: the response is copied. */
constexpr double kEqualRateTolerance = 1e-6;
/** Rate ratios beyond this (either way) are not converted: the response is copied. */
constexpr double kMaxConversionRatio = 64.0;
/** Share of the output norm below which spread edges count as silent. */
constexpr double kSpreadThreshold = 1e-5;
/** Share of the norm that the trimmed end may hold at most. */
constexpr double kTrimThreshold = 1e-7;

inline std::uint32_t spreadPre (std::uint64_t spread) noexcept { return static_cast<std::uint32_t> (spread & 0xffffffffu); }
inline std::uint32_t spreadPost (std::uint64_t spread) noexcept { return static_cast<std::uint32_t> (spread >> 32); }
inline std::uint64_t packSpread (std::uint32_t pre, std::uint32_t post) noexcept
{
    return static_cast<std::uint64_t> (pre) | (static_cast<std::uint64_t> (post) << 32);
}

/** Converts input from sourceRate to destinationRate, keeping its gain, and trims its silent
    end. An empty input becomes a unit impulse; an all-zero input one zero sample. Rates that
    are not positive finite numbers, or too far apart, copy the input. */
void resampleImpulseResponse (const std::vector<float>& input, int mode, std::vector<float>& output,
                              double sourceRate, double destinationRate);

/** Pre and post spread of a converted unit impulse; measured once per rate pair and mode in
    this process, then taken from the cache. */
std::uint64_t measureResamplerSpread (int mode, double sourceRate, double destinationRate);

/** How a calibration's impulse responses reach the host rate. */
struct ImpulseResponseConversion
{
    int mode = kLinearPhaseConversion;
    std::int32_t latencySamples = 0; // the minimum-phase conversion's pre-spread; 0 otherwise
};

/** The standard (linear-phase) conversion, unless its latency exceeds the calibration's
    latency budget (pdcMs), when the low-latency minimum-phase one is taken; equal rates,
    or rates that are not positive, need no conversion. */
ImpulseResponseConversion chooseImpulseResponseConversion (double calibrationRate, double hostRate, double pdcMs);

/** Input samples the converter needs before its first output, rounded up to a whole number
    of rate periods (for whole-number rates); found once per rate pair and phase in this
    process. */
int resamplerInputLatency (int mode, double sourceRate, double destinationRate);

/** Feeds input (then silence) through resampler until outputCount samples are collected,
    then clears it. */
void runResampler (Platform::Resampler& resampler, const float* input, int inputCount, float* output, int outputCount);
void runResampler (Platform::Resampler& resampler, const double* input, int inputCount, double* output, int outputCount);
} // namespace RezovErizo
