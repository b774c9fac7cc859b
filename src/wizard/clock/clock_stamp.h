#pragma once

#include <cstdint>

namespace RezovErizo::Wizard
{
/** One element of a stream's clock series: the stream's frame position at a host time.
    A series holds its stamps in increasing host time. */
struct ClockStamp
{
    std::int64_t position = 0;   // frames since the stream started
    std::int64_t hostTimeNs = 0; // monotonic host ns: callback arrival or the device's own stamp
    bool hardware = false;       // the stamp came from the device clock, not from the arrival time
};
} // namespace RezovErizo::Wizard
