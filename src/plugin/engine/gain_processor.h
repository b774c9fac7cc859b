#pragma once

#include "plugin/engine/audio_processor_base.h"

namespace RezovErizo
{
/** Scales one channel by a linear factor and clips the result to +-kClipLevel.

    The factor is never negative: a negative factor counts by its magnitude and a factor
    that is not finite gives 1.0. Threads and real-time use as for every stage. */
class GainProcessor final : public AudioProcessorBase
{
public:
    static constexpr float kClipLevel = 10.0f;
    /** Floor of the factor in the description's decibel figure. */
    static constexpr float kDescriptionFloor = 0.0001f;

    explicit GainProcessor (float linearFactor);

    void process (float* samples, int numSamples) noexcept override;
    void reset() override {}
    juce::String getDescription() const override;
    juce::String getType() const override { return "gain"; }

    float getFactor() const noexcept { return factor; }

private:
    float factor; // linear gain, >= 0
};
} // namespace RezovErizo
