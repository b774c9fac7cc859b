#pragma once

#include "plugin/engine/audio_processor_base.h"

#include <span>
#include <vector>

namespace RezovErizo
{
/** One second-order section in transposed direct form II,
    H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2), followed by a clip to
    +-kClipLevel. The pass-through section (b0 = 1, the rest 0) costs nothing and leaves the
    block untouched.

    process runs with denormals flushed to zero and restores the caller's floating-point
    mode before it returns. Threads and real-time use as for every stage. */
class BiquadProcessorOptimized final : public AudioProcessorBase
{
public:
    static constexpr float kClipLevel = 10.0f;
    /** State values smaller than this after a block are set to 0. */
    static constexpr float kStateFlushLevel = 1e-15f;
    /** Rates closer than this need no re-mapping. */
    static constexpr double kSameRateTolerance = 1.0;
    /** Below this the re-mapping's common denominator counts as zero. */
    static constexpr double kMinRemapDenominator = 1e-12;
    static constexpr std::size_t kCoefficientCount = 5;

    /** coefficients: b0, b1, b2, a1, a2 (a0 is 1); values past the fifth are ignored. Fewer
        than five, or any of the five not finite, give the pass-through section. */
    explicit BiquadProcessorOptimized (std::span<const float> coefficients);

    /** Re-maps b0, b1, b2, a1, a2 designed at configRate so that the filter keeps its analog
        response at processingRate (bilinear-transform frequency mapping). The array is
        returned unchanged when it has fewer than five values, when a rate is not a positive
        finite number, when the rates are within kSameRateTolerance, or when the mapping is
        degenerate; otherwise the result is the five re-mapped values. */
    static std::vector<float> remapCoefficients (std::span<const float> coefficients, double configRate, double processingRate);

    void prepare (double newSampleRate, int newMaxBlockSize) override;
    void process (float* samples, int numSamples) noexcept override;
    void reset() override;
    juce::String getDescription() const override;
    juce::String getType() const override { return "biquad"; }

    bool isPassThrough() const noexcept;
    float getStateS1() const noexcept { return s1; }
    float getStateS2() const noexcept { return s2; }

private:
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f; // feed-forward coefficients
    float a1 = 0.0f, a2 = 0.0f;            // feedback coefficients (a0 = 1)
    float s1 = 0.0f, s2 = 0.0f;            // the two state values
};
} // namespace RezovErizo
