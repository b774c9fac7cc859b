#include "wizard/device_selection/device_recovery.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr double gapDecayMs = 60000.0;
} // namespace

void TickGap::tick (double nowMs)
{
    if (lastTickMs > 0.0)
    {
        const double gap = nowMs - lastTickMs;
        if (gap >= longestGapMs || nowMs - recordedAtMs > gapDecayMs)
        {
            longestGapMs = gap;
            recordedAtMs = nowMs;
        }
    }
    lastTickMs = nowMs;
}

void DeviceRecovery::recordTickGaps (double awakeNowMs, double continuousNowMs)
{
    awakeGap.tick (awakeNowMs);
    continuousGap.tick (continuousNowMs);
}

void DeviceRecovery::forgetLastTicks()
{
    awakeGap.lastTickMs = 0.0;
    continuousGap.lastTickMs = 0.0;
}
} // namespace RezovErizo::Wizard
