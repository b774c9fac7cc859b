#pragma once

#include "wizard/audio/capture/sweep_metadata.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** The measurement sweep as the measurement processor plays it: one channel of sweep audio
    with a play position. The processor owns its source, renders it on the audio thread
    and calls releaseResources just before destroying it. */
class ISweepSource
{
public:
    virtual ~ISweepSource() = default;

    virtual bool loadFromFile (const juce::File& file) = 0;
    /** The data is read during the call, not kept. */
    virtual bool loadFromMemory (const void* data, size_t sizeInBytes, const juce::String& name) = 0;
    /** True when a sweep is loaded; a start without one fails. */
    virtual bool prepareToPlay (int samplesPerBlockExpected, double sampleRate) = 0;
    virtual void releaseResources() = 0;
    virtual void resetPosition() = 0;
    virtual void setPosition (std::int64_t position) = 0;
    virtual std::int64_t getPosition() const = 0;
    virtual void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) = 0;
    virtual bool isLoaded() const = 0;
    virtual const SweepMetadata& getSweepMetadata() const = 0;
    /** Position over total samples in [0, 1]; 0 without a sweep. */
    virtual double getProgress() const = 0;
};
} // namespace RezovErizo::Wizard
