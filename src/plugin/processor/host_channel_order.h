#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace RezovErizo
{
/** Where the channels of a recognised surround layout stand in canonical order.

    The plain build processes the host's channels in canonical order: left, right,
    centre, LFE, the surrounds, then the heights. A host layout equal to one of the named
    multichannel layouts (knownChannelLayouts) is reordered into that order; any other
    layout is processed as it comes.

    Threads: any thread except the audio thread (the table is filled once under a static
    guard, the order allocates). */

/** The 35 named multichannel layouts that are recognised. */
const std::vector<juce::AudioChannelSet>& knownChannelLayouts();

/** The canonical index of a JUCE channel type, or -1 when it has none. */
int canonicalIndexOfChannelType (juce::AudioChannelSet::ChannelType type) noexcept;

/** order[k] = the host position of the k-th channel in canonical order, for a
    recognised layout of more than two channels; empty when the host order is already
    canonical, for two or fewer channels, for unrecognised layouts and for layouts with
    a channel that has no canonical index. */
std::vector<int> hostChannelOrderFor (const juce::AudioChannelSet& layout);
} // namespace RezovErizo
