#pragma once

#include "wizard/device_selection/device_state_telemetry_host.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
class SessionDevices;
struct WizardState;
struct DeviceLossRecord;

/** The device-state telemetry every device failure or recovery path reports through: send
    snapshots the page, the rig and the devices and offers the event to the process's telemetry
    (whose admission decides whether it is queued; a queued one is noted in SessionDevices), and
    the two dumps device reports carry, what the wizard was doing (activity) and what the audio
    stream was doing (stream), built before anything is stopped.

    Threads: every member belongs to the message thread; no lock of its own (the process's
    telemetry guards its queue). The host, the device layer, the wizard state and the session's
    devices outlive this object. */
class DeviceStateTelemetry
{
public:
    using Host = DeviceStateTelemetryHost;

    DeviceStateTelemetry (Host& host, WizardAudioDeviceManager& devices, const WizardState& wizardState,
                          SessionDevices& sessionDevices);

    /** withSides: the report carries both sides' clock sources. Nothing happens without a telemetry. */
    void send (const juce::String& event, const juce::String& phase, const juce::String& detail, const juce::var& extra,
               bool withSides);
    /** The listed devices with the open ones' capabilities, at most 32 entries. */
    juce::var deviceInventory();
    juce::var activityDump() const;
    juce::var streamDump (const DeviceLossRecord& facts);

    /** The steady clock the telemetry's queue stamps and its follow-ups read, ms. */
    static double nowMs();

private:
    Host& host;
    WizardAudioDeviceManager& devices;
    const WizardState& wizardState;
    SessionDevices& sessionDevices;

    JUCE_DECLARE_NON_COPYABLE (DeviceStateTelemetry)
};
} // namespace RezovErizo::Wizard
