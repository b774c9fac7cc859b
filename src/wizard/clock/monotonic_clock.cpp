#include "wizard/clock/monotonic_clock.h"

#include "platform/host_clock.h"

namespace RezovErizo::Wizard
{
// The host clock already counts nanoseconds, so there is no timebase to scale by.
std::int64_t monotonicNowNs() noexcept
{
    return static_cast<std::int64_t> (Platform::hostClockNanos());
}
} // namespace RezovErizo::Wizard
