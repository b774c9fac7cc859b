#pragma once

#include <cstdint>

namespace RezovErizo::Wizard
{
/** Host-clock ticks to nanoseconds: numerator over denominator, 1.0 for a denominator of 0. */
double timebaseRatio (std::uint32_t numerator, std::uint32_t denominator) noexcept;

/** The host clock's tick-to-nanosecond ratio, obtained once per process. The liveness clock and the close
    timings multiply continuous-clock ticks by it (and by 1e-6 for milliseconds). Any thread. */
double machTimebaseRatio() noexcept;
} // namespace RezovErizo::Wizard
