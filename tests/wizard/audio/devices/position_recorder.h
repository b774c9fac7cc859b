#pragma once

// A measurement target of the master audio callback that keeps the stream position of
// every block it renders or captures, for tests that drive the callback by a device.

#include "wizard/audio/devices/measurement_stream_target.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace RezovErizo::Testing
{
/** Records the stream position of every half and whole block it is given. */
class PositionRecorder final : public Wizard::IMeasurementStreamTarget
{
public:
    void setBlockStreamPosition (std::int64_t position) noexcept override { blockPosition = position; }
    void renderOutputStream (float* const* outputs, int numOutputs, int numSamples, std::int64_t position) override
    {
        for (int c = 0; c < numOutputs; ++c)
            juce::FloatVectorOperations::clear (outputs[c], numSamples);
        keep (rendered, position);
    }
    void captureInputStream (const float* const*, int, int, std::int64_t position) override { keep (captured, position); }
    bool isRecordingSoundingSweep() const noexcept override { return false; }
    bool isMeasuring() const noexcept override { return false; }
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        renderOutputStream (outputs, numOutputs, numSamples, blockPosition);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    std::vector<std::int64_t> positions (bool ofRendered)
    {
        const std::lock_guard guard (lock);
        return ofRendered ? rendered : captured;
    }

private:
    void keep (std::vector<std::int64_t>& into, std::int64_t position)
    {
        const std::lock_guard guard (lock);
        into.push_back (position);
    }

    std::int64_t blockPosition = -1;
    std::mutex lock;
    std::vector<std::int64_t> rendered, captured;
};
} // namespace RezovErizo::Testing
