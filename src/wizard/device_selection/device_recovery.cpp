/*
 * Changes the shared recovery state in small steps and measures the pauses between poll ticks on
 * two clocks. Generation counters let posted work see that it is outdated, and one flag admits a
 * single posted reopen at a time. Nothing is posted or reported from here; callers do that.
 */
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
        // An equal gap also renews recordedAtMs, so a repeated worst gap stays recent. After a
        // minute any gap takes over: with 500 recorded at 1000, a tick at 61020 stores its gap of
        // 20.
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
    // Zero makes the next tick a starting point only; the longest gaps already taken stay.
    awakeGap.lastTickMs = 0.0;
    continuousGap.lastTickMs = 0.0;
}

bool DeviceRecovery::beginLossStep (int postedLossGeneration)
{
    if (postedLossGeneration != recovery.lossGeneration)
        return false;
    recovery.recoveryPostQueued = false;
    recovery.noMicSignalPending = false;
    recovery.healFollowUp.clear(); // a heal report still waiting is dropped
    return true;
}

void DeviceRecovery::dropCaptureInterruptionUnless (int epochNow)
{
    if (recovery.pendingCaptureInterruption.armed && recovery.pendingCaptureInterruption.epoch != epochNow)
        recovery.pendingCaptureInterruption.disarm();
}

void DeviceRecovery::dropCaptureInterruption()
{
    recovery.pendingCaptureInterruption.disarm();
}

void DeviceRecovery::resetSilentReopenOutcome()
{
    recovery.silentReopenOutcome = {};
}

void DeviceRecovery::armSilenceWatch()
{
    ++recovery.silenceWatchGeneration;
    recovery.silenceWatchArmed = true;
}

void DeviceRecovery::disarmSilenceWatch()
{
    recovery.silenceWatchArmed = false;
}

void DeviceRecovery::noteNoMicSignal()
{
    recovery.noMicSignalPending = true;
}

void DeviceRecovery::clearNoMicSignal()
{
    recovery.noMicSignalPending = false;
}

void DeviceRecovery::forgetPendingReopen()
{
    if (! recovery.reopenPending)
        return;
    recovery.reopenPending = false;
    recovery.reopenUserInitiated = false;
    recovery.reopenDeviceRestartPending = false;
}

bool DeviceRecovery::claimReopenPost()
{
    // Needs a matching releaseReopenPost; until then every further claim is refused.
    if (recovery.reopenPosted)
        return false;
    recovery.reopenPosted = true;
    return true;
}

void DeviceRecovery::releaseReopenPost()
{
    recovery.reopenPosted = false;
}
} // namespace RezovErizo::Wizard
