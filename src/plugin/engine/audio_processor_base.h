#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** One processing stage of the correction: processes one channel's block in place.

    Lifecycle: constructed with fixed parameters → prepared on one build worker →
    processing (only the audio thread calls process and reset) → destroyed off the audio
    thread. Parameters never change after construction.

    Threads: prepare runs on exactly one build thread and may allocate or throw (a throw
    means the stage cannot be used). process and reset run on the audio thread only and
    neither allocate, lock nor throw. getLatencySamples, getTailLengthSeconds,
    getDescription and getType read only values fixed at construction or prepare. */
class AudioProcessorBase
{
public:
    static constexpr double kDefaultSampleRate = 44100.0;
    static constexpr int kDefaultMaxBlockSize = 512;

    virtual ~AudioProcessorBase() = default;

    /** Stores the processing rate and the largest block process will be given. */
    virtual void prepare (double newSampleRate, int newMaxBlockSize);

    virtual void process (float* samples, int numSamples) noexcept = 0;

    /** Clears the signal state (delay lines, filter state); parameters stay. */
    virtual void reset() = 0;

    /** The pure delay the stage adds, in samples. */
    virtual int getLatencySamples() const { return 0; }

    /** How long the output can go on after the input stops. */
    virtual double getTailLengthSeconds() const { return 0.0; }

    virtual juce::String getDescription() const = 0;

    virtual juce::String getType() const = 0;

    double getSampleRate() const noexcept { return sampleRate; }
    int getMaxBlockSize() const noexcept { return maxBlockSize; }

protected:
    double sampleRate = kDefaultSampleRate; // processing rate of the last prepare
    int maxBlockSize = kDefaultMaxBlockSize; // largest block of the last prepare
};
} // namespace RezovErizo
