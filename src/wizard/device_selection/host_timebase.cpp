#include "wizard/device_selection/host_timebase.h"

namespace RezovErizo::Wizard
{
double timebaseRatio (std::uint32_t numerator, std::uint32_t denominator) noexcept
{
    return denominator == 0 ? 1.0 : double (numerator) / double (denominator);
}

double machTimebaseRatio() noexcept
{
    // The platform's host clock (platform/host_clock.h) counts nanoseconds: one tick is one nanosecond.
    static const double ratio = timebaseRatio (1, 1);
    return ratio;
}
} // namespace RezovErizo::Wizard
