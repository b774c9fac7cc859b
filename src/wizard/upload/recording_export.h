#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** Writes a mono recording as a RIFF WAVE file of 32-bit IEEE float samples at sampleRate,
    with no metadata chunks, replacing target. The file is written beside the target under
    a temporary name and renamed over it once complete, so a failed export leaves an
    existing recording as it was. On failure, errorText (when given) receives the reason.

    Threads: any thread; it shares nothing. */
bool exportRecordingToWav (const juce::File& target, const juce::AudioBuffer<float>& recording, juce::String* errorText,
                           double sampleRate);
} // namespace RezovErizo::Wizard
