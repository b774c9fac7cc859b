/*
 * Only counts pieces: the caller has to apply the numbers that dropout and giveBack return. Each
 * dropout restarts the quiet clock, even one that adds nothing, and due measures from that clock.
 */
#include "platform/audio/system_audio/stream_slack.h"

#include <algorithm>

namespace RezovErizo::Platform::Audio
{
StreamSlack::StreamSlack (int mostPieces) noexcept : most (std::max (0, mostPieces)) {}

void StreamSlack::start (std::int64_t nowNs, int startPieces, int floorPieces) noexcept
{
    startAt = added = std::clamp (startPieces, 0, most);
    floor = std::clamp (floorPieces, 0, startAt);
    grown = gaveBack = false;
    quietSinceNs = nowNs;
    quietNs = quietSpellNs;
}

int StreamSlack::dropout (std::int64_t nowNs) noexcept
{
    quietSinceNs = nowNs;
    if (grown && nowNs - lastGrowthNs < sameDropoutNs)
        return 0;
    // Reads gaveBack before it is cleared below. The spell goes from 30 s to 60, 120 and at most
    // 240.
    if (gaveBack && nowNs - lastGiveBackNs < quietNs)
        quietNs = std::min (2 * quietNs, longestQuietNs);
    gaveBack = false;
    // Below the start the machine did not hold the smaller buffer: it is not tried again.
    if (added < startAt)
        floor = startAt;
    if (added >= most)
        return 0;
    // With most 16 and added 12, doubling is cut to 4.
    const auto pieces = std::min (std::max (1, added), most - added);
    added += pieces;
    lastGrowthNs = nowNs;
    grown = true;
    return pieces;
}

bool StreamSlack::due (std::int64_t nowNs) const noexcept
{
    const auto spell = added <= startAt ? std::max (quietNs, settleSpellNs) : quietNs;
    return added > floor && nowNs - quietSinceNs >= spell;
}

int StreamSlack::giveBack (std::int64_t nowNs) noexcept
{
    if (! due (nowNs))
        return 0;
    // From 5 with floor 0, 3 go back; with floor 4, only 1.
    const auto pieces = added - std::max (added / 2, floor);
    added -= pieces;
    quietSinceNs = lastGiveBackNs = nowNs;
    gaveBack = true;
    return pieces;
}
} // namespace RezovErizo::Platform::Audio
