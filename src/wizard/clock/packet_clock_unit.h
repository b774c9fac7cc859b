#pragma once

#include <cstdint>

namespace RezovErizo::Wizard
{
/** In which unit a back end's packet clock counts, judged from one packet stamp against
    the host time in 100 ns units. Core Audio devices never need it: it serves the
    packet-clock back ends of other platforms. */
struct PacketClockUnit
{
    static constexpr std::uint32_t native = 0;   // already 100 ns units
    static constexpr std::uint32_t rawTicks = 1; // counter ticks: multiply by scale
    static constexpr std::uint32_t mismatch = 2; // neither reading lies within 5 s of the host

    std::uint32_t verdict = mismatch;
    double scale = 1.0;
    double differenceSeconds = 0.0; // packet minus host time of the reading that won
};

/** Fills the unit from the counter frequency (ticks per second; not positive when
    unknown), a packet stamp and the host time, both in 100 ns units. A stamp that is not
    finite and positive leaves the result as it starts. */
void classifyPacketClockUnit (PacketClockUnit& unit, std::int64_t counterFrequency, double packetStamp,
                              double hostStamp100ns);
} // namespace RezovErizo::Wizard
