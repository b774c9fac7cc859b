#pragma once

#include "plugin/engine/user_eq/user_input_eq.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace RezovErizo::Testing
{
/** An EQ prepared for the rate and channels, holding the document (a JSON text). The EQ
    is large (its filter memory is inside it), so it lives on the heap. */
inline std::unique_ptr<UserInputEQ> makeEq (const juce::String& document, double fs = 48000.0, int channels = 2)
{
    auto eq = std::make_unique<UserInputEQ>();
    eq->prepare (fs, channels);
    eq->setStateJsonIfChanged (document, false);
    return eq;
}

/** A buffer of the given shape with every sample set to value. */
inline juce::AudioBuffer<float> constantBuffer (int channels, int samples, float value)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), value, samples);
    return buffer;
}

inline int generationOf (const UserInputEQ& eq)
{
    const auto snapshot = eq.getSnapshot();
    return snapshot != nullptr ? snapshot->generation : 0;
}
} // namespace RezovErizo::Testing
