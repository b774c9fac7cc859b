#pragma once

// The device layer's playback mixer as the test-signal sources meet it: adding a source
// does not prepare it, removing one releases it, and each block clears the outputs,
// renders every source into a 64 x 8192 scratch buffer under the mixer's lock and adds
// the scratch into the outputs.

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <vector>

namespace RezovErizo::Testing
{
class StandInMixer
{
public:
    static constexpr int maxChannels = 64;
    static constexpr int maxBlock = 8192;

    StandInMixer() { sources.reserve (8); }

    void addAudioSource (juce::AudioSource* source)
    {
        const juce::ScopedLock held (sourcesLock);
        if (source != nullptr && std::find (sources.begin(), sources.end(), source) == sources.end())
            sources.push_back (source);
    }

    void removeAudioSource (juce::AudioSource* source)
    {
        const juce::ScopedLock held (sourcesLock);
        const auto found = std::find (sources.begin(), sources.end(), source);
        if (source == nullptr || found == sources.end())
            return;
        source->releaseResources();
        sources.erase (std::remove (sources.begin(), sources.end(), source), sources.end());
    }

    bool holds (juce::AudioSource* source) const
    {
        const juce::ScopedLock held (sourcesLock);
        return std::find (sources.begin(), sources.end(), source) != sources.end();
    }

    /** One device block: outputs.getNumSamples() samples (at most 8192) into every channel. */
    void render (juce::AudioBuffer<float>& outputs)
    {
        const int n = std::min (outputs.getNumSamples(), maxBlock);
        outputs.clear();
        const juce::ScopedLock held (sourcesLock);
        for (auto* source : sources)
        {
            mix.clear (0, n);
            source->getNextAudioBlock (juce::AudioSourceChannelInfo (&mix, 0, n));
            for (int ch = 0; ch < std::min (maxChannels, outputs.getNumChannels()); ++ch)
                outputs.addFrom (ch, 0, mix, ch, 0, n);
        }
    }

private:
    juce::CriticalSection sourcesLock;
    std::vector<juce::AudioSource*> sources;
    juce::AudioBuffer<float> mix { maxChannels, maxBlock };
};
} // namespace RezovErizo::Testing
