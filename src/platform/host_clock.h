#pragma once

#include <cstdint>

namespace RezovErizo::Platform
{
/** Monotonic host clock in nanoseconds (stops while the machine sleeps). */
std::uint64_t hostClockNanos() noexcept;

/** Monotonic clock in nanoseconds that keeps counting while the machine sleeps. */
std::uint64_t continuousClockNanos() noexcept;
} // namespace RezovErizo::Platform
