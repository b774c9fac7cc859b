#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{
/** The live-localization microphone ring: the input monitor is its only writer, the
    localization analysis its only reader. Stream sample n lives at index (n AND mask).

    Threads: the owner sizes samples and mask before it hands the ring to the device layer
    and never while the layer holds it. The writer stores the block's samples, then
    publishes writePos, recordAnchor and recordAnchorValid with release stores; the reader
    loads writePos with acquire before it copies samples. */
struct MicRing
{
    /** A ring of capacity samples (a power of two), all zero. */
    explicit MicRing (std::size_t capacity) : samples (capacity, 0.0f), mask (static_cast<std::int64_t> (capacity) - 1) {}

    std::vector<float> samples;
    const std::int64_t mask;                          // capacity - 1
    std::atomic<std::int64_t> writePos { 0 };         // samples written since the ring was made
    std::atomic<std::int64_t> recordAnchor { 0 };     // writePos + recordAnchor = stream position of the next sample
    std::atomic<bool> recordAnchorValid { false };    // recordAnchor was set at least once
};

/** What the input monitor keeps up to date of the localization probe source: which
    sample of the probe period is playing at the current stream position.

    Threads: the source sets periodSamples, phaseOrigin and armed on the message thread;
    the monitor writes phase and phaseValid on an audio thread every block; the source's
    audio path reads them. All fields are atomics. */
struct ProbePhase
{
    std::atomic<std::int32_t> periodSamples { 16384 }; // probe period L
    std::atomic<std::int64_t> phaseOrigin { 0 };       // stream position at which the period starts
    std::atomic<std::int64_t> phase { 0 };             // 0 <= phase < L while phaseValid
    std::atomic<bool> phaseValid { false };
    std::atomic<std::int32_t> armed { 0 };             // 0: the probes are not armed
};

/** Copies n samples into the ring and re-anchors it so that writePos + recordAnchor is
    streamPositionAfter, the stream position just past this block. Audio thread. */
void feedMicRing (MicRing& ring, const float* samples, int n, std::int64_t streamPositionAfter) noexcept;

/** Sets the probe's phase at streamPosition, or marks it invalid while the probe is not
    armed or has no positive period. Audio thread. */
void updateProbePhase (ProbePhase& probe, std::int64_t streamPosition) noexcept;
} // namespace RezovErizo::Wizard
