#pragma once

#include "desktop/audio/audio_interfaces.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>

namespace velko::vasq
{
class JuceDeviceSink;

/** The inputs of the device a JuceDeviceSink opened, handed to the graph block by block. Its
    reads run inside the sink's device callback and walk through that callback's input in step
    with the chunks the graph renders. A member of its sink, never deleted through ISource. */
class HardwareInputSource : public ISource
{
public:
    explicit HardwareInputSource (JuceDeviceSink& ownerSink) : owner (ownerSink) {}

    bool prepare (const ISink::Format&) override { return true; }
    void start() override {}
    void stop() override {}
    int read (float* const* channels, int numFrames) override;
    int numChannels() const override;
    juce::String label() const override;
    bool isOnSinkClock() const override { return true; }
    juce::String lastError() const override { return {}; }
    int underruns() const override { return 0; }
    int overruns() const override { return 0; }
    bool hasFailed() const override { return false; }
    double clockRatio() const override { return 1.0; }
    std::vector<std::uint8_t> speakerCodes() const override { return {}; }

private:
    JuceDeviceSink& owner;
};

/** Silence in place of a source that is wanted but unavailable. */
class SilentSource : public ISource
{
public:
    SilentSource (int channels, juce::String labelText) : channelCount (channels), labelText (std::move (labelText)) {}

    bool prepare (const ISink::Format&) override { return true; }
    void start() override {}
    void stop() override {}
    int read (float* const* channels, int numFrames) override;
    int numChannels() const override { return channelCount; }
    juce::String label() const override { return labelText; }
    bool isOnSinkClock() const override { return true; }
    juce::String lastError() const override { return {}; }
    int underruns() const override { return 0; }
    int overruns() const override { return 0; }
    bool hasFailed() const override { return false; }
    double clockRatio() const override { return 1.0; }
    std::vector<std::uint8_t> speakerCodes() const override { return {}; }

private:
    const int channelCount;
    const juce::String labelText;
};

/** An output device opened directly through a JUCE device type, its device thread driving the
    graph.

    Threads: open, start, stop, the destructor and every getter run on the message thread (the
    controller's tick polls hasFailed). The device thread runs audioDeviceIOCallbackWithContext
    and, through the graph, hardwareInput's reads: pointers, counters, memcpy and zeroing only.
    JUCE calls audioDeviceAboutToStart and audioDeviceError from its own threads; they only set
    failed. callback and failed are atomics; the callback input fields belong to the device
    thread. stop closes the device before the callback is cleared, so no callback runs after it. */
class JuceDeviceSink : public ISink, public juce::AudioIODeviceCallback
{
public:
    JuceDeviceSink (juce::String typeName, juce::String outputDeviceName, juce::String inputDeviceName,
                    bool useDefaultOutput);
    ~JuceDeviceSink() override;

    bool open (const Format& requested) override;
    bool start (Callback* callback) override;
    void stop() override;
    Format format() const override { return openedFormat; }
    juce::String lastError() const override { return lastErrorText; }
    juce::String label() const override { return typeName + ": " + outputDeviceName; }
    std::vector<int> bufferSizes() const override { return availableBufferSizes; }
    int defaultBufferSize() const override { return defaultBufferSizeValue; }
    int xrunCount() const override;
    /** Also true when the device stopped playing by itself after a start (it disappeared). */
    bool hasFailed() const override;

    /** Picks the period to open: the requested size when offered, else the nearest offered (a tie
        goes to the larger), else the default. */
    static int choosePeriod (int requested, const std::vector<int>& offered, int defaultSize);

    // Read by the engine for its log lines and status.
    int deviceOutputChannels = 0;
    int deviceInputChannels = 0;
    int activeInputChannels = 0;
    juce::String inputProblem;
    juce::StringArray outputChannelNames;
    HardwareInputSource hardwareInput { *this };

    // The device's callbacks.
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override {}
    void audioDeviceError (const juce::String& message) override;

private:
    friend class HardwareInputSource;

    void reset();
    void closeDevice();

    const juce::String typeName;
    juce::String outputDeviceName;
    juce::String inputDeviceName;
    const bool useDefaultOutput;
    std::unique_ptr<juce::AudioDeviceManager> deviceManager;
    std::unique_ptr<juce::AudioIODevice> device;
    Format openedFormat;
    juce::String lastErrorText;
    std::vector<int> availableBufferSizes;
    int defaultBufferSizeValue = 0;
    std::atomic<Callback*> callback { nullptr };
    std::atomic<bool> failed { false };
    bool playing = false;

    // Device thread only, valid during a device callback.
    const float* const* callbackInputs = nullptr;
    int callbackNumInputs = 0;
    int inputReadOffset = 0;
};
} // namespace velko::vasq
