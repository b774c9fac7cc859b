/*
 * Reads two system clocks as whole nanoseconds; their values must not be mixed, since each sleep
 * moves them further apart.
 */
#include "platform/host_clock.h"

#include <time.h>

namespace RezovErizo::Platform
{
namespace
{
std::uint64_t readClock (clockid_t id) noexcept
{
    timespec ts {};
    clock_gettime (id, &ts);
    // Seconds are widened before multiplying: 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t> (ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t> (ts.tv_nsec);
}
} // namespace

std::uint64_t hostClockNanos() noexcept { return readClock (CLOCK_MONOTONIC); }
std::uint64_t continuousClockNanos() noexcept { return readClock (CLOCK_BOOTTIME); }
} // namespace RezovErizo::Platform
