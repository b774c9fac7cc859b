/*
 * Sums borrowed audio sources into the device outputs. Each source renders into a shared scratch
 * buffer, which is then added to the outputs, so the caller must have cleared them first. One lock
 * covers the list, the buffer and the rendering, so a change to the list waits for a mix in
 * progress.
 */
#include "wizard/audio/monitor/playback_mixer.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
PlaybackMixer::PlaybackMixer() : mixBuffer (maxChannels, maxBlockSamples)
{
    // Up to this many sources can be added without the list reallocating while the audio thread
    // waits for the lock.
    sources.reserve (reservedSources);
    mixBuffer.clear();
}

bool PlaybackMixer::add (juce::AudioSource* source)
{
    if (source == nullptr)
        return false;
    const juce::ScopedLock lock (sourcesLock);
    if (std::find (sources.begin(), sources.end(), source) != sources.end())
        return false;
    sources.push_back (source);
    return true;
}

bool PlaybackMixer::remove (juce::AudioSource* source)
{
    if (source == nullptr)
        return false;
    const juce::ScopedLock lock (sourcesLock);
    if (std::find (sources.begin(), sources.end(), source) == sources.end())
        return false;
    // Released under the lock, so the source cannot be in the middle of rendering a block.
    source->releaseResources();
    sources.erase (std::remove (sources.begin(), sources.end(), source), sources.end());
    return true;
}

void PlaybackMixer::releaseAll()
{
    const juce::ScopedLock lock (sourcesLock);
    for (auto* source : sources)
        source->releaseResources();
    sources.clear();
}

bool PlaybackMixer::isEmpty() const
{
    const juce::ScopedLock lock (sourcesLock);
    return sources.empty();
}

void PlaybackMixer::mixInto (float* const* outputs, int numOutputs, int n)
{
    if (outputs == nullptr || numOutputs <= 0 || n <= 0)
        return;
    n = std::min (n, maxBlockSamples);
    const auto channels = std::min (numOutputs, maxChannels);

    const juce::ScopedLock lock (sourcesLock);
    for (auto* source : sources)
    {
        if (source == nullptr)
            continue;
        // Cleared for each source, on all channels it may write; otherwise leftovers of the
        // previous source would be added a second time.
        for (int c = 0; c < maxChannels; ++c)
            juce::FloatVectorOperations::clear (mixBuffer.getWritePointer (c), n);
        // The buffer keeps its full size: a source must not be able to make it reallocate.
        const juce::AudioSourceChannelInfo info (&mixBuffer, 0, n);
        source->getNextAudioBlock (info);
        for (int c = 0; c < channels; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::add (outputs[c], mixBuffer.getReadPointer (c), n);
    }
}
} // namespace RezovErizo::Wizard
