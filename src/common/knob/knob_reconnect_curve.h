#pragma once

#include <algorithm>
#include <cstdint>

namespace RezovErizo
{
/** The knob programs' one reconnect curve: the base wait before attempt n after n
    failures is 1000 ms doubled per failure (1000, 2000, 4000, 8000, 16000), then 30000 ms
    from the fifth on. Each user scales it by a share between one half and the whole:
    jittered callers by 0.5 + 0.5 x a random fraction, the hold-off list and the DNS-SD
    watcher by a fixed 0.75 (750, 1500, 3000, 6000, 12000, 22500 ms). No state; any thread. */
namespace KnobReconnectCurve
{
constexpr int64_t baseMs (int failures) noexcept
{
    const int64_t doubled = failures <= 0 ? 1000 : failures <= 4 ? (int64_t { 1000 } << failures) : 32000;
    return std::min<int64_t> (doubled, 30000);
}

/** The base at step failures times (0.5 + 0.5 x fraction); fraction is clamped to 0..1. */
constexpr int64_t delayMs (int failures, double fraction) noexcept
{
    return static_cast<int64_t> ((0.5 + 0.5 * std::clamp (fraction, 0.0, 1.0)) * static_cast<double> (baseMs (failures)));
}

/** The fixed three-quarter form. */
constexpr int64_t threeQuarterMs (int failures) noexcept { return baseMs (failures) * 3 / 4; }
} // namespace KnobReconnectCurve
} // namespace RezovErizo
