#pragma once

#include "platform/audio/device_timing_snapshot.h"
#include "platform/audio/simulated/simulated_world.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace RezovErizo::Platform::Audio
{
/** One opened simulated device, or an input and an output of two devices: JUCE's view of world streams.
    With two devices the output's stream runs the callback with the input stream's latest block. The
    devices' open faults (SimulatedOpenFaults) decide how opening, starting and the callback misbehave. A
    stream restart in the world starts the callback again on the message thread, as JUCE's own devices do
    after the system restarted a stream.

    Threads: open, close, start and stop on the message thread; the callback on the thread that advances
    the world (or the device's paced thread). `callbackLock` guards `callback` (as JUCE's own devices do).
    Each block that carries a host time publishes the cycle's time stamps (timingSnapshot, any thread):
    the input taken its input latency before the block's host time, the output heard one block and its
    output latency after it. */
class SimulatedAudioDevice final : public juce::AudioIODevice, public TimedAudioDevice
{
public:
    SimulatedAudioDevice (std::shared_ptr<SimulatedWorld> world, const juce::String& typeName,
                          const juce::String& outputName, const juce::String& outputUid,
                          const juce::String& inputName, const juce::String& inputUid);
    ~SimulatedAudioDevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;
    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return opened; }
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override { return lastError; }
    int getCurrentBufferSizeSamples() override { return blockSize; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;
    int getXRunCount() const noexcept override;
    bool hasControlPanel() const override;
    bool showControlPanel() override;

    DeviceTimingSnapshot timingSnapshot() override;

    const juce::String& uidOf (bool isInput) const { return isInput ? inputUid : outputUid; }

private:
    void runBlock (const float* const* inputs, int inputCount, float* const* outputs, int outputCount, int frames,
                   const SimulatedBlockContext& context);
    SimulatedOpenFaults openFaults() const;
    void restartCallback();
    void keepInputBlock (const float* const* inputs, int inputCount, int frames);
    std::optional<SimulatedDeviceDescription> descriptionOf (const juce::String& uid) const;

    const std::shared_ptr<SimulatedWorld> world;
    const juce::String outputUid, inputUid;
    bool opened = false;
    bool neverPlays = false;
    double rate = 0.0;
    int blockSize = 0;
    juce::BigInteger activeInputs, activeOutputs;
    juce::String lastError;

    juce::CriticalSection callbackLock;
    juce::AudioIODeviceCallback* callback = nullptr;  // guarded by callbackLock

    // Set at open, read by the audio thread.
    bool nullChannels = false;
    bool hostTimes = true;
    int inputLatencyFrames = 0, outputLatencyFrames = 0;

    // Audio thread only, sized at open.
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
    juce::AudioBuffer<float> inputBlock;  // two devices: the input stream's latest block
    TimingStampPublisher cycleStamps;      // written by the audio thread

    const std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);  // for posted restarts
};
} // namespace RezovErizo::Platform::Audio
