#pragma once

#include <juce_core/juce_core.h>

class RezovErizoProcessor;

namespace RezovErizo
{
/** The groups of the page's state record (onState), each built whole from the processor
    in a fixed field order, so that an unchanged group gives the same JSON text. Each
    copies what it reads under the lock that guards it, one lock at a time. Message
    thread. */
namespace PageStateGroups
{
/** The eighteen fields of volume, bypass, dim, mute, the calibration and the view. */
juce::var core (RezovErizoProcessor& processor);
/** authState ("authenticated" or "none") and authEmail. */
juce::var account (RezovErizoProcessor& processor);
/** Names, height hints and LFE flags of the meter channels, and the configured counts. */
juce::var meterLayout (RezovErizoProcessor& processor);
/** The per-channel mute and solo flags. */
juce::var meterMuteSolo (RezovErizoProcessor& processor);
/** Engine kind, GPU, latency options and status. */
juce::var engine (RezovErizoProcessor& processor);
/** engineDiagnostics: the running convolver's figures, or null. */
juce::var engineDiagnostics (RezovErizoProcessor& processor);
/** The snapshot slots and the shared snapshot settings. */
juce::var snapshots (RezovErizoProcessor& processor);
/** routingText and routingTitle. */
juce::var routing (RezovErizoProcessor& processor);
/** Version, build time, platform word, the release check's addresses and host. */
juce::var buildInformation (RezovErizoProcessor& processor);

/** The label of a latency option: "Off", "10.7 ms (1 block)", or "4 blocks" without a
    usable rate or block size. */
juce::String latencyOptionText (int q, int blockSize, double sampleRate);
/** A latency option's time: q x block size x 1000 / rate, or 0 for q below 1 or without
    a usable rate or block size. */
double latencyOptionMs (int q, int blockSize, double sampleRate);
/** A channel name that names a height loudspeaker. */
bool isHeightChannelName (const juce::String& name);
} // namespace PageStateGroups
} // namespace RezovErizo
