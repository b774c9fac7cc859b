#include "platform/audio/system_audio/stream_slack.h"

#include <algorithm>

namespace RezovErizo::Platform::Audio
{
StreamSlack::StreamSlack (int mostPieces) noexcept : most (std::max (0, mostPieces)) {}

void StreamSlack::start (std::int64_t nowNs) noexcept
{
    added = 0;
    grown = false;
    quietSinceNs = nowNs;
}

int StreamSlack::dropout (std::int64_t nowNs) noexcept
{
    const auto sameDropout = grown && nowNs - lastGrowthNs < sameDropoutNs;
    quietSinceNs = nowNs;
    if (sameDropout || added >= most)
        return 0;
    const auto pieces = std::min (std::max (1, added), most - added);
    added += pieces;
    lastGrowthNs = nowNs;
    grown = true;
    return pieces;
}

int StreamSlack::giveBack (std::int64_t nowNs) noexcept
{
    if (added == 0 || nowNs - quietSinceNs < quietSpellNs)
        return 0;
    const auto pieces = added - added / 2;
    added -= pieces;
    quietSinceNs = nowNs;
    return pieces;
}
} // namespace RezovErizo::Platform::Audio
