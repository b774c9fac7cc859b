#include "wizard/device_selection/session_devices.h"

#include <utility>

namespace RezovErizo::Wizard
{
std::vector<std::function<void()>> SessionDevices::takeDeferredActions()
{
    return std::exchange (device.deferredActions, {});
}

void SessionDevices::noteTelemetryQueued (const juce::String& event, const juce::String& phase, double nowMs)
{
    device.telemetryQueuedAt[event + "|" + phase] = nowMs;
}

double SessionDevices::lastTelemetryQueuedMs (const juce::String& event, const juce::String& phase) const
{
    const auto it = device.telemetryQueuedAt.find (event + "|" + phase);
    return it == device.telemetryQueuedAt.end() ? -1.0 : it->second;
}
} // namespace RezovErizo::Wizard
