/*
 * Plays a list of sweeps back to back and adds them to the block it is given. setSweep copies the
 * audio and the list and resets the progress; getNextAudioBlock carries index and position from
 * one block to the next through the atomics; stop empties the list, so later blocks return at
 * once. The list and the sweep buffers are plain members and may change only while no block is
 * rendered.
 */
#include "wizard/audio/capture/geo_test_sweep_source.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
namespace
{
/** Channel 0 of source as a one-channel buffer; a marked-clear source stays marked clear. */
void copyFirstChannel (const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& target)
{
    // A buffer without channels counts as length 0, since there is no channel 0 to copy.
    const int n = source.getNumChannels() > 0 ? source.getNumSamples() : 0;
    target.setSize (1, n);
    if (n == 0)
        return;
    if (source.hasBeenCleared())
        target.clear();
    else
        target.copyFrom (0, 0, source, 0, 0, n);
}
} // namespace

void GeoTestSweepSource::prepareToPlay (int, double) {}

void GeoTestSweepSource::releaseResources() {}

void GeoTestSweepSource::setSweep (const juce::AudioBuffer<float>& hf, const juce::AudioBuffer<float>& sub,
                                   const std::vector<Play>& newPlays)
{
    copyFirstChannel (hf, hfSweep);
    copyFirstChannel (sub, subSweep);
    plays = newPlays;
    playIndex.store (0);
    playPosition.store (0);
    playsCompleted.store (0);
    // An empty list is finished at once, because getNextAudioBlock returns early for it and would
    // not set the flag.
    finished.store (plays.empty());
}

std::int32_t GeoTestSweepSource::stop()
{
    // Read before the counters are zeroed, since it is the answer.
    const auto completed = playsCompleted.load();
    plays.clear();
    playIndex.store (0);
    playPosition.store (0);
    playsCompleted.store (0);
    finished.store (true);
    return completed;
}

void GeoTestSweepSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    // Audio thread: no lock, no allocation.
    const auto playCount = (std::int32_t) plays.size();
    auto index = playIndex.load();
    if (info.buffer == nullptr || index >= playCount)
        return;

    auto& block = *info.buffer;
    auto at = playPosition.load();
    int written = 0;
    // With sweeps of 1000 samples and blocks of 480, the third block takes the last 40 samples of
    // the first play and starts the second play at its sample 40.
    while (written < info.numSamples && index < playCount)
    {
        const auto& play = plays[(size_t) index];
        const auto& sweep = play.useSubSweep ? subSweep : hfSweep;
        const int length = sweep.getNumSamples();
        // An empty sweep fails the last test, so it is passed over and still counted as completed.
        if (play.outputChannel >= 0 && play.outputChannel < block.getNumChannels() && at < length)
        {
            const int n = std::min (length - at, info.numSamples - written);
            // A silent sweep skips the mixing but still takes up its time, as the position moves
            // on below.
            if (n > 0 && ! sweep.hasBeenCleared())
            {
                const bool blockWasClear = block.hasBeenCleared(); // getWritePointer drops the mark
                float* target = block.getWritePointer (play.outputChannel, info.startSample + written);
                const float* samples = sweep.getReadPointer (0, at);
                // A block marked clear holds zeros, so overwriting equals adding; a second play in
                // the same block finds the mark gone and adds.
                if (blockWasClear)
                    juce::FloatVectorOperations::copyWithMultiply (target, samples, play.gain, n);
                else
                    juce::FloatVectorOperations::addWithMultiply (target, samples, play.gain, n);
            }
            at += n;
            written += n;
            if (at < length)
                break; // the block is full; this play continues in the next one
        }
        // Played out, or a channel this block does not have: on to the next play.
        ++index;
        at = 0;
        playsCompleted.store (index);
    }
    playIndex.store (index);
    playPosition.store (at);
    finished.store (index >= playCount);
}
} // namespace RezovErizo::Wizard
