#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** What the master audio callback drives of the measurement processor: the whole block on
    one device, or one half of it on each stream of a two-device pair.

    Threads: every call on an audio thread. In a pair renderOutputStream runs on the output
    device's thread and captureInputStream on the input device's thread at the same time;
    the juce::AudioIODeviceCallback notifications come from the device that starts, stops
    or fails. */
class IMeasurementStreamTarget : public juce::AudioIODeviceCallback
{
public:
    /** The stream position of the block that the next whole-block call carries. */
    virtual void setBlockStreamPosition (std::int64_t position) noexcept = 0;

    /** The output half: writes the block that starts at streamPosition. */
    virtual void renderOutputStream (float* const* outputs, int numOutputs, int numSamples, std::int64_t streamPosition) = 0;

    /** The input half: takes the block that starts at streamPosition. */
    virtual void captureInputStream (const float* const* inputs, int numInputs, int numSamples,
                                     std::int64_t streamPosition) = 0;

    /** A capture is recording while its sweep sounds: only then does silence on the input
        count towards the input-silence watch. */
    virtual bool isRecordingSoundingSweep() const noexcept = 0;

    /** A capture was started and has not ended: the device is the capture's, and nothing else
        may take the master callback out of Measurement. Any thread. */
    virtual bool isMeasuring() const noexcept = 0;
};
} // namespace RezovErizo::Wizard
