#pragma once

#include "wizard/device_selection/device_user_actions_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
class WizardDebugLogger;
class SessionDevices;
class DeviceRecovery;
struct WizardState;

/** The page's device actions outside selection: the Retry after a no-microphone verdict (the
    selection is closed and reopened, a two-device pair closed and left to the Sample Rate Check
    page, once it is known that it could be reopened at all), and the ways to change a device's
    settings outside the wizard (the driver's own control panel when the open device has one,
    else the system's sound settings program), with the two functions that belong to other
    desktop platforms and only answer here.

    Threads: every member belongs to the message thread; no lock. Showing a driver panel blocks
    in the panel's own loop: the device state's driverPanelOpen turns a second request away meanwhile.
    The host, the device layer, the wizard state, the session's devices, the recovery state and
    the logger (may be null) outlive this object. */
class DeviceUserActions
{
public:
    using Host = DeviceUserActionsHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    DeviceUserActions (Host& host, WizardAudioDeviceManager& devices, const WizardState& wizardState,
                       SessionDevices& sessionDevices, DeviceRecovery& recovery, WizardDebugLogger* logger);

    // The page's calls.
    void nativeRetryNoMicSignal (const juce::Array<juce::var>& args, Completion completion);
    void nativeOpenControlPanel (const juce::Array<juce::var>& args, Completion completion);
    void nativeOpenWindowsSoundPanel (const juce::Array<juce::var>& args, Completion completion);
    void nativeEnableExclusiveAudio (const juce::Array<juce::var>& args, Completion completion);

    void handleRetryNoMicSignal();
    void handleOpenControlPanel();

    enum class DriverPanelResult : int
    {
        noPanel = 0, // no device type, no temporary device, or a device without a panel
        shown = 1,
        failed = 2 // showing it threw
    };
    DriverPanelResult showDriverControlPanelForDevice (const juce::String& deviceName);

private:
    void pushNoMicRetryResult (bool refused, const juce::String& text);
    /** Starts the system's sound settings program (the fallback of a device without a panel). */
    void openSoundSettingsFallback();

    Host& host;
    WizardAudioDeviceManager& devices;
    const WizardState& wizardState;
    SessionDevices& sessionDevices;
    DeviceRecovery& recovery;
    WizardDebugLogger* logger;

    JUCE_DECLARE_NON_COPYABLE (DeviceUserActions)
};
} // namespace RezovErizo::Wizard
