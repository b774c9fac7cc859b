/*
 * Keeps the one DeviceState that the controller's areas share through state(), and groups the
 * changes that must happen together into single operations. Poll ticks are counted here against a
 * period, telemetry times are stored under a joined event and phase key, and deferred work is
 * queued until a caller takes or drops it. Nothing here runs the deferred actions.
 */
#include "wizard/device_selection/session_devices.h"

#include <utility>

namespace RezovErizo::Wizard
{
namespace
{
/** Counts one tick; true (and back to 0) on every period-th. */
bool countTick (int& ticks, int period)
{
    // With period 3, calls that find 0 and 1 return false; the call that finds 2 resets the count
    // and returns true. A period of 1 or less is true on every call.
    if (ticks++ < period - 1)
        return false;
    ticks = 0;
    return true;
}
} // namespace

std::vector<std::function<void()>> SessionDevices::takeDeferredActions()
{
    // The member is already empty when the caller gets the list, so an action that defers more
    // work while running adds to a fresh queue, not to the list being walked.
    return std::exchange (device.deferredActions, {});
}

void SessionDevices::noteTelemetryQueued (const juce::String& event, const juce::String& phase, double nowMs)
{
    device.telemetryQueuedAt[event + "|" + phase] = nowMs;
}

void SessionDevices::deferUntilHoldSettles (std::function<void()> action)
{
    device.deferredActions.push_back (std::move (action));
}

void SessionDevices::leaveFlow()
{
    device.vasqFlowEntered = false;
    device.flowEntryPage = -1;
    ++device.flowGeneration;
    ++device.holdGeneration;
}

void SessionDevices::dropDeferredActions()
{
    device.deferredActions.clear();
}

void SessionDevices::takeRateSnapshot (bool valid, double deviceHz, double inputHz, double outputHz)
{
    device.rateSnapshotValid = valid;
    device.snapshotDeviceHz = valid ? deviceHz : 0.0;
    device.snapshotInputHz = valid ? inputHz : 0.0;
    device.snapshotOutputHz = valid ? outputHz : 0.0;
}

void SessionDevices::clearRateSnapshot()
{
    device.rateSnapshotValid = false;
    device.snapshotDeviceHz = device.snapshotInputHz = device.snapshotOutputHz = 0.0;
}

void SessionDevices::clearSessionRate (int rememberedHz)
{
    device.previousSessionRateHz = rememberedHz;
    device.sessionSampleRateHz = 0;
}

void SessionDevices::restartSampleRateInfo()
{
    device.sampleRateInfoTicks = 0;
    // A negative rate means nothing was reported, so the next unforced pushSampleRateInfo cannot
    // be held back as a repeat.
    device.lastReportedRate = -1.0;
}

bool SessionDevices::countRateInfoTick (int period)
{
    return countTick (device.sampleRateInfoTicks, period);
}

void SessionDevices::resetRateInfoTicks()
{
    device.sampleRateInfoTicks = 0;
}

bool SessionDevices::countRateCheckTick (int period)
{
    return countTick (device.rateCheckTicks, period);
}

void SessionDevices::noteWindowLeftDuringRatePanel()
{
    device.windowLeftDuringRatePanel = true;
}

double SessionDevices::lastTelemetryQueuedMs (const juce::String& event, const juce::String& phase) const
{
    // The key must be joined exactly as in noteTelemetryQueued. A lookup with find leaves the map
    // unchanged for an unknown pair.
    const auto it = device.telemetryQueuedAt.find (event + "|" + phase);
    return it == device.telemetryQueuedAt.end() ? -1.0 : it->second;
}
} // namespace RezovErizo::Wizard
