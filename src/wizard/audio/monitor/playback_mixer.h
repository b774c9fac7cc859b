#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** The device layer's playback mixer: borrowed juce::AudioSource objects, each rendered
    into a scratch buffer and added into the device's outputs. Whoever adds a source has
    prepared it; removal releases it; the mixer never owns or deletes one.

    Threads: add, remove and releaseAll on the message thread; mixInto on an audio thread.
    sourcesLock (recursive, priority-inheriting) guards the list and the scratch buffer, so
    a source is never rendered while it is added, removed or released. mixInto allocates
    nothing: the scratch buffer and the list's storage are made in advance. A source that
    throws leaves the lock released and the exception to the caller (the master callback
    clears that block). */
class PlaybackMixer
{
public:
    static constexpr int maxChannels = 64;
    static constexpr int maxBlockSamples = 8192;
    static constexpr int reservedSources = 64;

    PlaybackMixer();

    /** False when the source is null or already in the list. */
    bool add (juce::AudioSource* source);

    /** Releases the source and takes every occurrence out; false when it is null or not in
        the list (then it is not released). */
    bool remove (juce::AudioSource* source);

    /** Releases every source and empties the list (the device's release). */
    void releaseAll();

    bool isEmpty() const;

    /** Adds every source's first n samples (n at most maxBlockSamples) into the non-null
        outputs below maxChannels. Does nothing without outputs or sources. */
    void mixInto (float* const* outputs, int numOutputs, int n);

private:
    juce::CriticalSection sourcesLock;
    std::vector<juce::AudioSource*> sources;    // guarded by sourcesLock
    juce::AudioBuffer<float> mixBuffer;         // guarded by sourcesLock

    JUCE_DECLARE_NON_COPYABLE (PlaybackMixer)
};
} // namespace RezovErizo::Wizard
