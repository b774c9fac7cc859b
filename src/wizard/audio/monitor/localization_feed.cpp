/*
 * Writes a microphone block into the localization ring and ties the ring's sample count to the
 * device stream.
 */
#include "wizard/audio/monitor/localization_feed.h"

namespace RezovErizo::Wizard
{
void feedMicRing (MicRing& ring, const float* samples, int n, std::int64_t streamPositionAfter) noexcept
{
    if (samples == nullptr || n <= 0 || ring.samples.empty())
        return;
    const auto written = ring.writePos.load (std::memory_order_relaxed);
    for (int i = 0; i < n; ++i)
        ring.samples[static_cast<std::size_t> ((written + i) & ring.mask)] = samples[i];
    const auto newWritten = written + n;
    ring.writePos.store (newWritten, std::memory_order_release);
    // With 1000 samples written before, a block of 256 and a stream position of 5256 after it, the
    // anchor is 5256 - 1256 = 4000.
    ring.recordAnchor.store (streamPositionAfter - newWritten, std::memory_order_release);
    ring.recordAnchorValid.store (true, std::memory_order_release);
}
} // namespace RezovErizo::Wizard
