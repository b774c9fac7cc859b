#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo::Wizard
{
/** The physical output of each stored speaker (compact order) when "speaker_channels" is
    missing or invalid: the service's nearfield channel list, sorted, used only when it
    names exactly one output per speaker, increasing, below 1000, within the recorded
    outputs, and no auto-named speaker ("Speaker N", "Sub N") would land on an output
    whose default name differs. Plain function. */
struct HealedSpeakerChannels
{
    juce::Array<int> channels; // empty: compact equals physical
    juce::String refusal;      // why the list was not used; empty when it was or nothing was tried
};

/** defaultName (output, asSub) gives the output's default speaker or sub name. */
HealedSpeakerChannels healSpeakerChannels (const juce::var& speakerNames, const juce::var& geoMeasuredChannels,
                                           int expectedOutputCount,
                                           const std::function<juce::String (int output, bool asSub)>& defaultName);
} // namespace RezovErizo::Wizard
