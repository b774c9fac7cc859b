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
