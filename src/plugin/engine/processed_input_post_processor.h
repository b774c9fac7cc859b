#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace RezovErizo
{
/** A post-processor that the routing engine runs over its input-stage buffer,
    after the input stages and before any route reads the inputs. The user input
    EQ is the one implementation.

    process() runs on the audio thread: it must not allocate, lock or block. */
class IProcessedInputPostProcessor
{
public:
    virtual ~IProcessedInputPostProcessor() = default;

    /** Processes the buffer's channels in place, numSamples samples each. */
    virtual void process (juce::AudioBuffer<float>& buffer, int numSamples) = 0;
};
} // namespace RezovErizo
