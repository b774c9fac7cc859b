/*
 * Renders a source into a one-channel scratch buffer and copies the result, with the gain applied,
 * to one output of the device. The device start sizes the buffer and prepares the source, so it
 * has to come before the first block. Until then the buffer is empty and the block call gives
 * silence.
 */
#include "wizard/audio/capture/channel_routing_callback.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
ChannelRoutingCallback::ChannelRoutingCallback (juce::AudioSource& audioSource, int channel)
    : source (audioSource), outputChannel (channel), buffer (1, 0)
{
}

void ChannelRoutingCallback::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs,
                                                               int numOutputs, int n, const juce::AudioIODeviceCallbackContext&)
{
    if (outputs == nullptr || n <= 0)
        return;
    // Cleared before the channel is checked, so that an output channel the device lacks gives
    // silence and not old buffer contents.
    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputs[channel], n);
    if (outputChannel < 0 || outputChannel >= numOutputs || outputs[outputChannel] == nullptr)
        return;

    const int capacity = buffer.getNumSamples();
    // Loaded once, so one gain holds for the whole block even when setGain runs meanwhile.
    const float g = gain.load();
    // A device may deliver more than the block it announced: render in pieces of the buffer.
    for (int done = 0; capacity > 0 && done < n;)
    {
        // A block of 1200 with a capacity of 512 is rendered as 512, 512 and 176.
        const int count = std::min (capacity, n - done);
        buffer.clear (0, 0, count);
        juce::AudioSourceChannelInfo info (&buffer, 0, count);
        source.getNextAudioBlock (info);
        if (g != 1.0f)
            buffer.applyGain (0, 0, count, g);
        juce::FloatVectorOperations::copy (outputs[outputChannel] + done, buffer.getReadPointer (0), count);
        done += count;
    }
}

void ChannelRoutingCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device == nullptr)
        return;
    const int block = device->getCurrentBufferSizeSamples();
    if (buffer.getNumChannels() != 1 || buffer.getNumSamples() != block)
        buffer.setSize (1, block);
    source.prepareToPlay (block, device->getCurrentSampleRate());
}

void ChannelRoutingCallback::audioDeviceStopped()
{
    source.releaseResources();
}
} // namespace RezovErizo::Wizard
