/*
 * Scales a block of samples in place and then limits it to a fixed range; the constructor settles
 * the factor once, so process() needs no check on it.
 */
#include "plugin/engine/gain_processor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

namespace RezovErizo
{
GainProcessor::GainProcessor (float linearFactor)
    : factor (std::isfinite (linearFactor) ? std::abs (linearFactor) : 1.0f)
{
}

void GainProcessor::process (float* samples, int numSamples) noexcept
{
    if (samples == nullptr || numSamples <= 0)
        return;
    juce::FloatVectorOperations::multiply (samples, factor, numSamples);
    juce::FloatVectorOperations::clip (samples, samples, -kClipLevel, kClipLevel, numSamples);
}

juce::String GainProcessor::getDescription() const
{
    // The floor keeps the logarithm finite: a factor of 0 reads -80.0dB.
    const auto decibels = 20.0f * std::log10 (std::max (factor, kDescriptionFloor));
    return "Gain: " + juce::String (factor, 2) + " (" + juce::String (decibels, 1) + "dB)";
}
} // namespace RezovErizo
