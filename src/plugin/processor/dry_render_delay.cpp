/*
 * Delays audio by swapping each sample with the one its channel's ring stored length samples
 * earlier. setLength prepares rings and process adopts them, with two atomic pointers as the only
 * link between the two.
 */
#include "plugin/processor/dry_render_delay.h"

#include <algorithm>

namespace RezovErizo
{
DryRenderDelay::~DryRenderDelay()
{
    // active is freed without synchronisation, so no process call may still be running.
    delete active;
    delete incoming.exchange (nullptr);
    delete outgoing.exchange (nullptr);
}

void DryRenderDelay::setLength (int samples, int channels)
{
    // Comes before the early return, so that even an unchanged latency frees the replaced ring.
    delete outgoing.exchange (nullptr);
    // The same latency reported again keeps the ring, and a render running through it.
    if (samples == requestedLength && channels == requestedChannels)
        return;
    requestedLength = samples;
    requestedChannels = channels;
    auto* ring = new Ring();
    ring->length = std::max (0, samples);
    ring->channels = ring->length > 0 ? std::max (0, channels) : 0;
    ring->samples.assign (static_cast<size_t> (ring->length) * static_cast<size_t> (ring->channels), 0.0f);
    // A ring still waiting here was never adopted, so it can be freed at once.
    delete incoming.exchange (ring);
}

void DryRenderDelay::process (juce::AudioBuffer<float>& buffer) noexcept
{
    if (outgoing.load() == nullptr)
    {
        if (auto* ring = incoming.exchange (nullptr))
        {
            outgoing.store (active);
            active = ring;
            restartPending = true;
        }
    }
    if (active == nullptr || active->length == 0)
        return;
    if (restartPending)
    {
        std::fill (active->samples.begin(), active->samples.end(), 0.0f);
        active->position = 0;
        restartPending = false;
    }
    const int length = active->length;
    const int numSamples = buffer.getNumSamples();
    const int channels = std::min (buffer.getNumChannels(), active->channels);
    // Read before getWritePointer, which resets the buffer's cleared flag.
    const bool clear = buffer.hasBeenCleared();
    for (int c = 0; c < channels; ++c)
    {
        float* ring = active->samples.data() + static_cast<size_t> (c) * static_cast<size_t> (length);
        float* samples = buffer.getWritePointer (c);
        int position = active->position;
        for (int i = 0; i < numSamples; ++i)
        {
            const float in = clear ? 0.0f : samples[i];
            samples[i] = ring[position];
            ring[position] = in;
            if (++position == length)
                position = 0;
        }
    }
    // Moved once after the loop, because every channel starts from the same position: with length
    // 4, position 3 plus 6 samples gives 9 % 4 = 1.
    active->position = static_cast<int> ((active->position + static_cast<long long> (numSamples)) % length);
}
} // namespace RezovErizo
