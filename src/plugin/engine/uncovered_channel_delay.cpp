#include "plugin/engine/uncovered_channel_delay.h"

#include <algorithm>
#include <cstddef>

namespace RezovErizo
{
UncoveredChannelDelay::~UncoveredChannelDelay()
{
    delete active;
    delete incoming.exchange (nullptr);
    delete outgoing.exchange (nullptr);
}

void UncoveredChannelDelay::setLength (int samples, int channels)
{
    const std::lock_guard<std::mutex> lock (requestMutex);
    delete outgoing.exchange (nullptr);
    samples = std::max (0, samples);
    channels = std::max (0, channels);
    // The same delay asked again keeps the ring, and the sound running through it.
    if (samples == requestedLength && channels == requestedChannels)
        return;
    const int previousLength = requestedLength;
    requestedLength = samples;
    requestedChannels = channels;
    makeRing (previousLength);
}

void UncoveredChannelDelay::setBypassReach (int samples)
{
    const std::lock_guard<std::mutex> lock (requestMutex);
    delete outgoing.exchange (nullptr);
    samples = std::max (0, samples);
    if (samples == requestedReach)
        return;
    requestedReach = samples;
    if (requestedLength >= 0) // without a length there are no channels to hold yet
        makeRing (requestedLength);
}

void UncoveredChannelDelay::makeRing (int previousLength)
{
    auto* ring = new Ring();
    ring->length = requestedLength;
    // The ring also keeps the history the delay it replaces reads, so that the read
    // position can glide from the one to the other, and the history the bypass reads.
    ring->capacity = std::max ({ requestedLength, std::max (0, previousLength), requestedReach });
    ring->channels = ring->capacity > 0 ? requestedChannels : 0;
    ring->samples.assign (static_cast<std::size_t> (ring->capacity) * static_cast<std::size_t> (ring->channels), 0.0f);
    delete incoming.exchange (ring);
}

void UncoveredChannelDelay::takeOver (Ring* ring) noexcept
{
    const int previousLength = active != nullptr ? active->length : 0;
    int history = 0;
    if (active != nullptr && ! restartPending && active->capacity > 0 && ring->capacity > 0)
    {
        history = std::min (active->capacity, ring->capacity);
        const int channels = std::min (active->channels, ring->channels);
        for (int c = 0; c < channels; ++c)
        {
            const float* from = active->samples.data() + static_cast<std::size_t> (c) * static_cast<std::size_t> (active->capacity);
            float* to = ring->samples.data() + static_cast<std::size_t> (c) * static_cast<std::size_t> (ring->capacity);
            for (int i = 1; i <= history; ++i)
                to[ring->capacity - i] = from[(active->position - i + active->capacity) % active->capacity];
        }
        ring->position = 0;
    }
    if (restartPending || active == nullptr)
    {
        // Nothing played through a ring before: the new one starts from silence.
        glideDone = kGlideSamples;
        restartPending = false;
    }
    else
    {
        // The glide starts once the new delay reads sound the ring holds: a longer delay
        // than the history carried over waits on the old one until then.
        glideFrom = std::min (previousLength, ring->capacity);
        glideDone = glideFrom == ring->length ? kGlideSamples : -std::max (0, ring->length - history);
    }
    outgoing.store (active);
    active = ring;
}

bool UncoveredChannelDelay::process (float* const* channels, int count, int numSamples, bool inputClear) noexcept
{
    return process (channels, count, numSamples, inputClear, Blend());
}

bool UncoveredChannelDelay::process (float* const* channels, int count, int numSamples, bool inputClear, const Blend& blend) noexcept
{
    if (outgoing.load() == nullptr)
        if (auto* ring = incoming.exchange (nullptr))
            takeOver (ring);
    if (active == nullptr)
        return false;
    if (restartPending)
    {
        std::fill (active->samples.begin(), active->samples.end(), 0.0f);
        active->position = 0;
        glideDone = kGlideSamples;
        restartPending = false;
    }
    const int length = active->length;
    const int capacity = active->capacity;
    if (capacity == 0) // no delay to play and no history to keep: the channels pass as they are
        return false;

    const int ringChannels = std::min (count, active->channels);
    const auto readAt = [capacity] (const float* ring, int position, int delay, float current) {
        return delay == 0 ? current : ring[(position - delay + capacity) % capacity];
    };
    const auto bypassDelayOf = [&blend, capacity] (int channel) {
        const int host = blend.firstChannel + channel;
        const int delay = blend.bypassDelays != nullptr && host >= 0 && host < static_cast<int> (blend.bypassDelays->size())
                              ? (*blend.bypassDelays)[static_cast<std::size_t> (host)]
                              : blend.defaultBypassDelay;
        // A calibration published before its history arrived reads what the ring holds.
        return std::clamp (delay, 0, capacity);
    };
    for (int c = 0; c < ringChannels; ++c)
    {
        float* ring = active->samples.data() + static_cast<std::size_t> (c) * static_cast<std::size_t> (capacity);
        float* samples = channels[c];
        const int bypassDelay = bypassDelayOf (c);
        // A channel as late in bypass as in correction has one sound on both sides: nothing to fade.
        const bool oneSound = bypassDelay == length && glideDone >= kGlideSamples;
        const auto mode = oneSound ? Blend::Mode::correction : blend.mode;
        int position = active->position;
        int glide = glideDone;
        for (int i = 0; i < numSamples; ++i)
        {
            const float in = inputClear || samples == nullptr ? 0.0f : samples[i];
            float out = 0.0f;
            if (mode != Blend::Mode::bypass)
            {
                out = readAt (ring, position, length, in);
                if (glide < kGlideSamples)
                {
                    const float weight = static_cast<float> (std::max (0, glide)) / static_cast<float> (kGlideSamples);
                    out = out * weight + readAt (ring, position, glideFrom, in) * (1.0f - weight);
                }
            }
            if (mode == Blend::Mode::bypass)
                out = readAt (ring, position, bypassDelay, in);
            else if (mode == Blend::Mode::fade)
                out = out * blend.correctionWeight[i] + readAt (ring, position, bypassDelay, in) * blend.bypassWeight[i];
            ++glide;
            ring[position] = in;
            if (++position == capacity)
                position = 0;
            if (samples != nullptr)
                samples[i] = out;
        }
    }
    active->position = static_cast<int> ((active->position + static_cast<long long> (numSamples)) % capacity);
    glideDone = std::min (kGlideSamples, glideDone + numSamples);
    return ringChannels > 0;
}
} // namespace RezovErizo
