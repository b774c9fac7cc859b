/*
 * Derives two take counts from a channel's take set and empties its five parallel failed-take
 * lists together, so that an index keeps meaning the same sweep in each of them.
 */
#include "wizard/capture_processing/channel_capture_state.h"

namespace RezovErizo::Wizard
{
int ChannelCaptureState::takesSeen() const noexcept
{
    return (int) takeSet.takes.size() + takeSet.excludedTotal;
}

int ChannelCaptureState::takesPerCaptureWhenUnderWay() const noexcept
{
    return takeSet.clockCheck || takeSet.aligned ? 2 : 1;
}
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard
{
void ChannelCaptureState::clearNoiseTakes() noexcept
{
    noiseTakes.clear();
    noiseTakeStarts.clear();
    noiseTakeLags.clear();
    noiseTakeScores.clear();
    noiseTakeWhys.clear();
}
} // namespace RezovErizo::Wizard
