#include "wizard/clock/loopback_controller.h"

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
float blockPeak (const float* samples, int numSamples) noexcept
{
    float peak = 0.0f;
    for (int i = 0; i < numSamples; ++i)
        peak = std::fmax (peak, std::fabs (samples[i])); // fmax skips a NaN sample
    return peak;
}

void raise (std::atomic<float>& peak, float value) noexcept
{
    auto seen = peak.load();
    while (value > seen && ! peak.compare_exchange_weak (seen, value))
    {
    }
}
} // namespace

void LoopbackController::setChannels (int outputChannelIndex, int inputChannelIndex) noexcept
{
    outputChannel.store (outputChannelIndex < 0 ? noChannel : outputChannelIndex);
    inputChannel.store (inputChannelIndex < 0 ? noChannel : inputChannelIndex);
}

template <typename Sample>
const Sample* LoopbackController::channelOf (Sample* const* channels, int count, int numSamples, int channel) const noexcept
{
    if (numSamples < 1 || ! enabled.load() || channels == nullptr || channel < 0 || channel >= count)
        return nullptr;
    return channels[channel];
}

void LoopbackController::renderOutput (float* const* outputs, int numOutputs, int numSamples, std::int64_t) noexcept
{
    if (const auto* channel = channelOf (outputs, numOutputs, numSamples, outputChannel.load()))
        raise (outputPeak, blockPeak (channel, numSamples));
}

void LoopbackController::captureInput (const float* const* inputs, int numInputs, int numSamples, std::int64_t) noexcept
{
    if (const auto* channel = channelOf (inputs, numInputs, numSamples, inputChannel.load()))
        raise (inputPeak, blockPeak (channel, numSamples));
}
} // namespace RezovErizo::Wizard
