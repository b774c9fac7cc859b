#pragma once

#include <cstdint>

namespace RezovErizo::Wizard
{
/** The wizard's one monotonic host clock, in nanoseconds: the time base of block stamps,
    clock series, stream anchors, clock-gate windows and verdict times. It never
    decreases, stops while the machine sleeps, and is safe on the audio thread (no lock,
    no allocation). */
std::int64_t monotonicNowNs() noexcept;
} // namespace RezovErizo::Wizard
