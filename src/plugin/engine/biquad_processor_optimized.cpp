/*
 * Filters a block in place through one second-order section and then clips it. The constructor
 * fixes the five coefficients; remapCoefficients is a separate static step for a caller whose
 * design rate differs from the running rate. Two state values carry the filter from one process
 * call to the next, and prepare and reset both zero them without touching the coefficients.
 */
#include "plugin/engine/biquad_processor_optimized.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace RezovErizo
{
BiquadProcessorOptimized::BiquadProcessorOptimized (std::span<const float> coefficients)
{
    if (coefficients.size() < kCoefficientCount)
        return;
    // Either all five values are taken or none: returning here keeps the member defaults, so one
    // NaN cannot leave a half-set filter.
    if (! std::all_of (coefficients.begin(), coefficients.begin() + kCoefficientCount, [] (float v) { return std::isfinite (v); }))
        return;
    b0 = coefficients[0];
    b1 = coefficients[1];
    b2 = coefficients[2];
    a1 = coefficients[3];
    a2 = coefficients[4];
}

std::vector<float> BiquadProcessorOptimized::remapCoefficients (std::span<const float> coefficients, double configRate, double processingRate)
{
    std::vector<float> unchanged (coefficients.begin(), coefficients.end());
    if (coefficients.size() < kCoefficientCount)
        return unchanged;
    if (! std::isfinite (configRate) || ! std::isfinite (processingRate) || configRate <= 0.0 || processingRate <= 0.0)
        return unchanged;
    if (std::abs (configRate - processingRate) < kSameRateTolerance)
        return unchanged;

    // z^-1 -> (m + p z^-1) / (p + m z^-1) keeps tan (w/2) scaled by the rate ratio.
    const double r = processingRate / configRate;
    // From 48000 to 96000, r = 2, m = -1 and p = 3. With r = 1, m would be 0 and each coefficient
    // would come back unchanged.
    const double m = 1.0 - r;
    const double p = 1.0 + r;
    const double cb0 = coefficients[0], cb1 = coefficients[1], cb2 = coefficients[2];
    const double ca1 = coefficients[3], ca2 = coefficients[4];

    // d is the mapped a0. Dividing the other five by it brings a0 back to 1, which the recursion
    // in process assumes.
    const double d = p * p + ca1 * p * m + ca2 * m * m;
    if (std::abs (d) < kMinRemapDenominator)
        return unchanged;

    return {
        static_cast<float> ((cb0 * p * p + cb1 * p * m + cb2 * m * m) / d),
        static_cast<float> ((2.0 * p * m * (cb0 + cb2) + cb1 * (p * p + m * m)) / d),
        static_cast<float> ((cb0 * m * m + cb1 * p * m + cb2 * p * p) / d),
        static_cast<float> ((2.0 * p * m * (1.0 + ca2) + ca1 * (p * p + m * m)) / d),
        static_cast<float> ((m * m + ca1 * p * m + ca2 * p * p) / d),
    };
}

bool BiquadProcessorOptimized::isPassThrough() const noexcept
{
    // The comparison is exact, and process returns on it before the clip, so samples beyond the
    // clip level then stay as they are.
    return b0 == 1.0f && b1 == 0.0f && b2 == 0.0f && a1 == 0.0f && a2 == 0.0f;
}

void BiquadProcessorOptimized::prepare (double newSampleRate, int newMaxBlockSize)
{
    AudioProcessorBase::prepare (newSampleRate, newMaxBlockSize);
    s1 = s2 = 0.0f;
}

void BiquadProcessorOptimized::reset()
{
    s1 = s2 = 0.0f;
}

void BiquadProcessorOptimized::process (float* samples, int numSamples) noexcept
{
    if (samples == nullptr || numSamples < 1 || isPassThrough())
        return;

    const juce::ScopedNoDenormals noDenormals;

    float z1 = s1, z2 = s2;
    // The order matters: y needs the old z1, and z1 needs the old z2 before the last line
    // overwrites it.
    const auto step = [&] (float x) noexcept {
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    };

    int i = 0;
    for (; i + 4 <= numSamples; i += 4)
    {
        samples[i] = step (samples[i]);
        samples[i + 1] = step (samples[i + 1]);
        samples[i + 2] = step (samples[i + 2]);
        samples[i + 3] = step (samples[i + 3]);
    }
    for (; i < numSamples; ++i)
        samples[i] = step (samples[i]);

    s1 = std::abs (z1) < kStateFlushLevel ? 0.0f : z1;
    s2 = std::abs (z2) < kStateFlushLevel ? 0.0f : z2;

    // Clipping comes after the state is stored, so the recursion runs on unclipped values.
    juce::FloatVectorOperations::clip (samples, samples, -kClipLevel, kClipLevel, numSamples);
}

juce::String BiquadProcessorOptimized::getDescription() const
{
    char text[160];
    std::snprintf (text, sizeof (text), "Biquad b: %.6f %.6f %.6f a: 1.0 %.6f %.6f",
                   static_cast<double> (b0), static_cast<double> (b1), static_cast<double> (b2),
                   static_cast<double> (a1), static_cast<double> (a2));
    return juce::String (text);
}
} // namespace RezovErizo
