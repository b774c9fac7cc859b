/*
 * Gives the user a window in which to change device settings and answers the page once that
 * attempt is over. A request ends in one of three ways: an alert or log line, the system's sound
 * settings program, or the panel of a temporary driver object. The open device is released before
 * the driver panel is shown, and is taken back here only when no panel came up. The flags in the
 * session's device state carry this to the reopen code, which holds back while a panel is open.
 */
#include "wizard/device_selection/device_user_actions.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/sound_settings_launcher.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/device_selection/device_texts.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/shell/wizard_neighbours.h"

#include <stdexcept>

namespace RezovErizo::Wizard
{
// The page's ways to change a device's settings outside the wizard: the driver's own control
// panel when the open device has one, else the system's sound settings program; and the two
// functions that belong to other desktop platforms and only answer here. Message thread.

void DeviceUserActions::nativeOpenControlPanel (const juce::Array<juce::var>&, Completion completion)
{
    // Runs to its end first, so with a driver panel the page gets its answer only after the panel
    // has closed. The answer is the same for every outcome; alerts and the log tell them apart.
    handleOpenControlPanel();
    completion (juce::var::undefined());
}

void DeviceUserActions::nativeOpenWindowsSoundPanel (const juce::Array<juce::var>& args, Completion completion)
{
    // The recording tab flag is read and has nothing to open on this platform.
    juce::ignoreUnused (args.isEmpty() ? false : (bool) args[0]);
    completion (juce::var::undefined());
}

void DeviceUserActions::nativeEnableExclusiveAudio (const juce::Array<juce::var>& args, Completion completion)
{
    juce::ignoreUnused (args.size() > 0 ? args[0].toString() : juce::String(), args.size() > 1 ? (bool) args[1] : false);
    // The var holds a reference to the new object, which is freed with the last var that refers to
    // it.
    auto answer = juce::var (new juce::DynamicObject());
    answer.getDynamicObject()->setProperty ("ok", false);
    answer.getDynamicObject()->setProperty ("error", "Not applicable on this platform.");
    completion (answer);
}

void DeviceUserActions::handleOpenControlPanel()
{
    // Must equal the constant in openSoundSettingsFallback().
    // LostDeviceReopen::userReopenRefused() lets a released device through only for cause 3, so
    // with 2 stored the user's reopen stays refused while releasedForRatePanel is set.
    constexpr int controlPanelLaunched = 2;
    auto& device = sessionDevices.state();
    if (device.driverPanelOpen)
    {
        host.log (WizardDebugLogger::info, "WebWizard: Open control panel ignored - a driver panel is already open");
        return;
    }

    auto* open = devices.getJuceDeviceManager().getCurrentAudioDevice();
    if (open == nullptr)
    {
        // Having no open device is expected when the rate panel released it, so only the other
        // case sends the user to the device page.
        if (! device.releasedForRatePanel)
        {
            host.showAlert ("Audio device", "Select and open an audio device on the device page first.");
            return;
        }
        if (! host.releaseDeviceForPanel())
            return;
        openSoundSettingsFallback();
        return;
    }
    // On this path the device is not released: the settings program opens while the wizard keeps
    // it.
    if (! open->hasControlPanel())
    {
        openSoundSettingsFallback();
        return;
    }

    // A copy of the name, taken before the release. The pointer in open is not used from here on,
    // since the device manager owns that object.
    const auto name = wizardState.deviceSelection.outputDeviceName;
    host.log (WizardDebugLogger::info, "WebWizard: Opening driver control panel for \"" + name + "\"");
    const bool wasOpen = device.driverPanelOpen;
    // Set before the release, so that both the user's and the silent lost-device reopen are
    // refused during the release and while the panel is up. wasOpen is false here because of the
    // check at the top, so restoring it clears the flag.
    device.driverPanelOpen = true;
    if (! host.releaseDeviceForPanel())
    {
        device.driverPanelOpen = wasOpen;
        return;
    }
    const auto result = showDriverControlPanelForDevice (name);
    // Reached after a throwing driver too, because the call above turns exceptions into a failed
    // result. The flag has to be down before the device is taken back below.
    device.driverPanelOpen = wasOpen;

    if (result == DriverPanelResult::shown)
    {
        // The cause is recorded only for a release made for the rate panel; otherwise it keeps its
        // value.
        if (device.releasedForRatePanel)
            device.deviceReleaseCause = controlPanelLaunched;
        host.log (WizardDebugLogger::info,
                  juce::String::fromUTF8 ("WebWizard: Driver control panel shown \xe2\x80\x94 device stays released until the wizard "
                                          "regains focus, then reopens at whatever rate the driver is on"));
        return;
    }
    if (result == DriverPanelResult::failed)
        host.log (WizardDebugLogger::error,
                  juce::String::fromUTF8 ("WebWizard: Driver control panel crashed \xe2\x80\x94 no panel shown; reopening the device "
                                          "immediately"));
    else
        host.log (WizardDebugLogger::warning,
                  juce::String::fromUTF8 ("WebWizard: Could not create temp device or no control panel \xe2\x80\x94 skipping "
                                          "showControlPanel(); reopening the device immediately"));
    // Both remaining results mean that no panel was shown, so the device is taken back now instead
    // of waiting for the user to return.
    host.reacquireDeviceAfterPanel();
}

// Shows the panel through a second, temporary device object of the current type, as the caller has
// already released the open one. noPanel means there was nothing to show, failed that something
// threw.
DeviceUserActions::DriverPanelResult DeviceUserActions::showDriverControlPanelForDevice (const juce::String& name)
{
    const auto layerLog = [this] (const juce::String& text) {
        if (logger != nullptr)
            logger->log (WizardDebugLogger::error, WizardDebugLogger::gen, text);
    };
    try
    {
        auto& types = devices.getJuceDeviceManager().getAvailableDeviceTypes();
        juce::AudioIODeviceType* type = nullptr;
        const auto current = devices.currentDeviceTypeName();
        for (auto* candidate : types)
            if (candidate != nullptr && candidate->getTypeName() == current)
            {
                type = candidate;
                break;
            }
        // When no listed type has the current name, the first one is tried; it can still be null,
        // hence the next check.
        if (type == nullptr && ! types.isEmpty())
            type = types.getFirst();
        if (type == nullptr)
        {
            layerLog ("showDriverControlPanelForDevice: no current device type");
            return DriverPanelResult::noPanel;
        }

        // createDevice() hands over ownership, so the object is deleted on every way out,
        // including a throw from showControlPanel().
        std::unique_ptr<juce::AudioIODevice> temporary (type->createDevice (name, name));
        if (temporary == nullptr || ! temporary->hasControlPanel())
            return DriverPanelResult::noPanel;
        temporary->showControlPanel(); // returns when the user closes the panel
        return DriverPanelResult::shown;
    }
    catch (const std::exception& e)
    {
        layerLog ("Driver control panel threw for " + name + ": " + juce::String::fromUTF8 (e.what()));
    }
    catch (...)
    {
        layerLog ("Driver control panel threw (unknown) for " + name);
    }
    // Only the two handlers lead here, since each path through the try block returns.
    return DriverPanelResult::failed;
}

void DeviceUserActions::openSoundSettingsFallback()
{
    constexpr int controlPanelLaunched = 2;
    auto& device = sessionDevices.state();
    host.log (WizardDebugLogger::info,
              juce::String::fromUTF8 ("WebWizard: Open control panel requested \xe2\x80\x94 device has no panel, showing fallback message"));
    // Chooses the alert's wording: a rate above 0 is named as the one to set the device back to,
    // while 0 gives the general advice.
    const int sessionHz = host.sessionRateHz();
    if (Platform::openSoundSettings())
    {
        if (device.releasedForRatePanel)
            device.deviceReleaseCause = controlPanelLaunched;
        return;
    }

    // Sentences that would send the user into a Mac's menus name this system's own program.
    const auto program = Platform::soundSettingsProgram();
    const auto message = sessionHz > 0
                             ? "Could not open the sound settings program (" + program
                                   + "). Open it from your desktop's applications menu, set the device back to "
                                   + formatKilohertz (sessionHz) + ", then return."
                             : "Could not open the sound settings program (" + program
                                   + juce::String::fromUTF8 (
                                       "). Open it manually from your desktop's applications menu to set the device's "
                                       "sample rate \xe2\x80\x94 96 kHz is recommended where supported \xe2\x80\x94 then return.");
    host.showAlert ("Sample rate", message);
}
} // namespace RezovErizo::Wizard
