#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

namespace RezovErizo::Wizard
{
/** Plays an audio source into one output channel of the device; every other channel stays
    silent. The master callback runs it in Playback mode.

    Threads: the block call on the audio thread (it allocates nothing: the scratch buffer is
    sized when the device starts, and a longer block is rendered in pieces of it); the start
    and stop notifications on the thread that starts or stops the device; setGain on the
    message thread. */
class ChannelRoutingCallback final : public juce::AudioIODeviceCallback
{
public:
    /** source is borrowed and outlives the callback. */
    ChannelRoutingCallback (juce::AudioSource& source, int outputChannel);

    void setGain (float newGain) noexcept { gain.store (newGain); }
    float getGain() const noexcept { return gain.load(); }

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

private:
    juce::AudioSource& source;
    const int outputChannel;
    juce::AudioBuffer<float> buffer; // one channel, the device's block
    std::atomic<float> gain { 1.0f };
};
} // namespace RezovErizo::Wizard
