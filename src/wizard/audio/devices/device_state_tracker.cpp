/*
 * Remembers the device state, the last seen device lists and the last warned device, and tells
 * callers whether an update changed anything.
 */
#include "wizard/audio/devices/device_state_tracker.h"

namespace RezovErizo::Wizard
{
const char* DeviceStateTracker::nameOf (DeviceState state) noexcept
{
    switch (state)
    {
        case Uninitialized: return "Uninitialized";
        case Initialized: return "Initialized";
        case NeedsRecovery: return "NeedsRecovery";
        case Changing: return "Changing";
    }
    return "Unknown";
}

bool DeviceStateTracker::set (DeviceState state)
{
    if (state == current)
        return false;
    current = state;
    // A mark belongs to the state it was made in, so markHealthPassRecovery has to follow the move
    // to NeedsRecovery; made earlier, it would be wiped here.
    healthPassRecovery.exchange (false);
    if (logger != nullptr)
        logger->log (WizardDebugLogger::info, WizardDebugLogger::device,
                     juce::String ("Device state changed to: ") + nameOf (state));
    return true;
}

void DeviceStateTracker::markHealthPassRecovery()
{
    healthPassRecovery.exchange (true);
    marked = true;
}

bool DeviceStateTracker::deviceListsChanged (const juce::StringArray& inputs, const juce::StringArray& outputs)
{
    // The flag makes the first call answer true even when both lists are empty and so equal the
    // initial ones.
    if (knownNamesValid && inputs == knownInputNames && outputs == knownOutputNames)
        return false;
    knownInputNames = inputs;
    knownOutputNames = outputs;
    knownNamesValid = true;
    return true;
}

bool DeviceStateTracker::needsIdentifierWarning (const void* device, std::uint64_t openNumber)
{
    if (device == identifierWarnedDevice && openNumber == identifierWarnedOpen)
        return false;
    identifierWarnedDevice = device;
    identifierWarnedOpen = openNumber;
    return true;
}
} // namespace RezovErizo::Wizard
