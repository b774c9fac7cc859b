#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>

namespace RezovErizo
{
/** The host-facing processor and the parameters it owns, as the core and its
    collaborators reach them. Set once at construction; host is cleared by the teardown's
    last phase, after which no worker reaches any of these. Used on the host's threads,
    the audio thread and the message thread (the parameters' values are lock-free). */
struct HostParameters
{
    static constexpr int kSnapshotSlots = 16;

    juce::AudioProcessor* host = nullptr;
    juce::AudioParameterFloat* volumeParam = nullptr;
    juce::AudioParameterBool* bypassParam = nullptr;
    juce::AudioParameterBool* dimParam = nullptr;
    juce::AudioParameterInt* snapshotParam = nullptr;
    std::array<juce::AudioParameterBool*, kSnapshotSlots> snapshotTriggerParams {};

    /** Sets a parameter without telling the host (adoption, linked recalls). */
    static void setQuietly (juce::RangedAudioParameter& parameter, float plainValue)
    {
        static_cast<juce::AudioProcessorParameter&> (parameter).setValue (parameter.convertTo0to1 (plainValue));
    }
};
} // namespace RezovErizo
