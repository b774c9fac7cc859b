#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace RezovErizo::Testing
{
/** An open, playing device of a given rate and block size that is none of the platform's own: for the
    notifications a device sends and the questions asked of an open device. */
class FakeAudioDevice final : public juce::AudioIODevice
{
public:
    FakeAudioDevice (double deviceRate, int blockSize, const juce::String& name = "fake", const juce::String& type = "fake")
        : juce::AudioIODevice (name, type), rate (deviceRate), block (blockSize) {}

    juce::StringArray getOutputChannelNames() override { return { "1", "2" }; }
    juce::StringArray getInputChannelNames() override { return { "1", "2" }; }
    juce::Array<double> getAvailableSampleRates() override { return { rate }; }
    juce::Array<int> getAvailableBufferSizes() override { return { block }; }
    int getDefaultBufferSize() override { return block; }
    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start (juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return block; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 3; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    double rate;
    int block;
};
} // namespace RezovErizo::Testing
