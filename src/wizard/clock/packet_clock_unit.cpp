/*
 * Decides whether a packet stamp counts 100 ns units or raw counter ticks by keeping whichever
 * reading lies nearer the host stamp, provided they agree within five seconds.
 */
#include "wizard/clock/packet_clock_unit.h"

#include <cmath>

namespace RezovErizo::Wizard
{
void classifyPacketClockUnit (PacketClockUnit& unit, std::int64_t counterFrequency, double packetStamp,
                              double hostStamp100ns)
{
    unit = PacketClockUnit {};
    const auto usable = [] (double v) { return std::isfinite (v) && v > 0.0; };
    if (! usable (packetStamp) || ! usable (hostStamp100ns))
        return;

    constexpr double unitsPerSecond = 1e7;
    constexpr double agreementLimit = 5.0 * unitsPerSecond;
    const double nativeDifference = packetStamp - hostStamp100ns;
    const double scale = counterFrequency > 0 ? unitsPerSecond / static_cast<double> (counterFrequency) : 1.0;
    const double rescaledDifference = counterFrequency > 0 ? packetStamp * scale - hostStamp100ns : nativeDifference;

    // With a 24 MHz counter, 240000000 ticks rescale to 100000000, matching a host stamp of
    // 100000000, while the native reading is 14 s off. A tie, as at 10 MHz or without a frequency,
    // stays native.
    const bool rescaledWins = std::abs (rescaledDifference) < std::abs (nativeDifference);
    const double difference = rescaledWins ? rescaledDifference : nativeDifference;
    unit.differenceSeconds = difference / unitsPerSecond;
    if (std::abs (difference) <= agreementLimit)
    {
        unit.verdict = rescaledWins ? PacketClockUnit::rawTicks : PacketClockUnit::native;
        unit.scale = rescaledWins ? scale : 1.0;
    }
}
} // namespace RezovErizo::Wizard
