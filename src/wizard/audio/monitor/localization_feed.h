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

/** The localization probe source as the input monitor stamps it: once per block, with the
    main stream's running sample position after the block, so that the source can record
    where its probe period starts in the output stream. Audio thread. */
class ProbePlayAnchor
{
public:
    virtual void stampPlayAnchor (std::int64_t mainStreamPosition) = 0;

protected:
    ~ProbePlayAnchor() = default;
};

/** Copies n samples into the ring and re-anchors it so that writePos + recordAnchor is
    streamPositionAfter, the stream position just past this block. Audio thread. */
void feedMicRing (MicRing& ring, const float* samples, int n, std::int64_t streamPositionAfter) noexcept;

} // namespace RezovErizo::Wizard
