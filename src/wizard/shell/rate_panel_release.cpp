/*
 * Decides whether the audio device may be closed while the user changes its rate outside the
 * wizard, and keeps the page informed. releaseDeviceForRatePanel either closes the device and
 * reports "released", or leaves it open and sends a refusal with a reason. When the user says the
 * rate was changed, userRateCheck picks the route by which the device is reopened. The release
 * flag, the release cause and the last state sent to the page live in the shared device struct, so
 * the order in which they are written matters.
 */
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/device_selection/device_texts.h"
#include "wizard/shell/rate_texts.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/web_wizard_controller.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace RezovErizo::Wizard
{
// The operating system's rate panel: the device released for it (unless the measurement's rate
// is fixed), the user's word that the rate was changed, and the page's rate-panel state.
// Message thread.
namespace
{
using Log = WizardDebugLogger;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
} // namespace

void WebWizardController::nativeReleaseDeviceForRatePanel (const juce::Array<juce::var>&, Completion completion)
{
    completion (releaseDeviceForRatePanel());
}

void WebWizardController::nativeUserRateCheck (const juce::Array<juce::var>& args, Completion completion)
{
    // A missing or non-numeric argument becomes 0.0, which stands for no stated rate: 48000
    // arrives as 48000.0, the string "48000" as 0.0.
    const bool numeric = ! args.isEmpty() && (args[0].isDouble() || args[0].isInt() || args[0].isInt64());
    userRateCheck (numeric ? (double) args[0] : 0.0);
    completion (juce::var());
}

bool WebWizardController::releaseDeviceForRatePanel()
{
    // With no device open there is nothing to close, so this branch only settles the release flag
    // and its cause and then reports success.
    if (! deviceManager.hasCurrentDevice())
    {
        if (! device.releasedForRatePanel)
        {
            refreshDeviceRateSnapshot();
            // The flag is read again after the refresh: if it became set meanwhile, the cause
            // stored with it is kept instead of being overwritten with 1.
            if (! device.releasedForRatePanel)
            {
                device.releasedForRatePanel = true;
                device.deviceReleaseCause = 1;
            }
        }
        else if (device.deviceReleaseCause == 2)
        {
            device.deviceReleaseCause = 1; // the control panel is no longer what holds it
        }
        device.windowLeftDuringRatePanel = false;
        pushRatePanelDeviceState ("released", {});
        return true;
    }

    // The snapshot is taken before the close below, while the device is still open. A release
    // already in force skips it, so the earlier snapshot isn't replaced.
    if (! device.releasedForRatePanel)
        refreshDeviceRateSnapshot();
    const int sessionHz = effectiveSessionRate();
    // Two cases allow the close: the device is off the session rate, or no session rate exists and
    // no measurement session is active. A session at 48000 with the device on 48000 is refused,
    // and so is a session rate of 0 during an active session.
    if (isDeviceOffSessionRate() || (sessionHz == 0 && ! deviceManager.isMeasurementSessionActive()))
    {
        device.windowLeftDuringRatePanel = false;
        const auto* open = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
        log (Log::info, "WebWizard: Releasing audio device for external rate-change panel (\""
                            + (open != nullptr ? open->getName() : juce::String()) + "\")");
        // The device name was logged above because the pointer must not be used once the device is
        // closed. The flag, the cause and the page's state follow the close, so "released" is sent
        // only after it.
        deviceManager.finishDeadStreamClose();
        deviceManager.closeForRatePanel();
        device.releasedForRatePanel = true;
        device.deviceReleaseCause = 1;
        pushRatePanelDeviceState ("released", {});
        return true;
    }

    // A refusal changes neither the device nor the release fields. The page gets its own event
    // with the texts and a machine-readable reason, and the caller gets false.
    auto* refusal = new juce::DynamicObject();
    if (sessionHz > 0)
    {
        log (Log::warning, "WebWizard: refused to release the audio device for a rate panel - the measurement's session "
                           "sample rate is fixed and the device is on it");
        refusal->setProperty ("title", "The sample rate is fixed");
        refusal->setProperty ("message", "This measurement is recorded at " + formatRoundedKilohertz (sessionHz)
                                             + ", so its sample rate stays the same until it's finished. To use a "
                                               "different rate, start a new measurement.");
        refusal->setProperty ("reason", "session_rate_fixed");
    }
    else
    {
        log (Log::warning, "WebWizard: refused to release the audio device for a rate panel - a measurement session is "
                           "active and the device must stay open for the whole phase (a reopen would move the "
                           "input/output offset and corrupt two-device timing)");
        refusal->setProperty ("title", "Can't change the sample rate here");
        refusal->setProperty ("message", "The audio device stays open on this page, so the sample rate can't be changed "
                                         "here. To change it, go back to Sample Rate Check before you record anything.");
        refusal->setProperty ("reason", "measurement_session_active");
    }
    pushToJS ("onRatePanelReleaseRefused", juce::var (refusal));
    return false;
}

void WebWizardController::userRateCheck (double rateHz)
{
    device.lastRatePanelState.clear(); // the state that follows is sent even when it repeats
    pairReopenChain.moveOn();
    // A single device whose stream is latched dead, and which was not released for the panel, goes
    // the lost-device route, where the stated rate isn't passed on. Every other case reacquires
    // the device with rateHz, which may be 0.0.
    if (! deviceManager.isPairTopologyActive() && deviceManager.isDeadStreamLatched() && ! device.releasedForRatePanel)
        attemptLostDeviceReopen (true, nullptr);
    else
        handleReacquireDeviceAfterRatePanel (true, rateHz, 0.0);
}

// Drops a state equal to the last one sent unless it carries an error: "released" twice without an
// error reaches the page once, but with an error text both are sent.
void WebWizardController::pushRatePanelDeviceState (const juce::String& state, const juce::String& error)
{
    if (state == device.lastRatePanelState && error.isEmpty())
        return;
    device.lastRatePanelState = state;
    auto* object = new juce::DynamicObject();
    object->setProperty ("state", state);
    object->setProperty ("released", state != "ready");
    object->setProperty ("error", error);
    pushToJS ("onRatePanelDeviceState", juce::var (object));
}

// Sends without checking for a repeat, yet still records the state, so a plain push of the same
// state without an error is dropped afterwards.
void WebWizardController::pushRatePanelDeviceStateFull (const juce::String& state, const juce::String& message,
                                                        const juce::String& error, bool refusal, bool fixInPanel,
                                                        double switchRateHz)
{
    device.lastRatePanelState = state;
    auto* object = new juce::DynamicObject();
    object->setProperty ("state", state);
    // "failed" alone doesn't tell whether the device is held, so the release flag answers for it;
    // any other state counts as released unless it is "ready".
    object->setProperty ("released", state == "failed" ? device.releasedForRatePanel : state != "ready");
    object->setProperty ("error", error);
    object->setProperty ("message", message);
    object->setProperty ("refusal", refusal);
    object->setProperty ("fixInPanel", fixInPanel);
    // Without a positive rate both properties are absent, not empty. 48000.0 gives the label
    // "Switch both to 48 kHz".
    if (switchRateHz > 0.0)
    {
        object->setProperty ("switchRateHz", switchRateHz);
        object->setProperty ("switchLabel", "Switch both to " + formatKilohertz (switchRateHz));
    }
    pushToJS ("onRatePanelDeviceState", juce::var (object));
}
} // namespace RezovErizo::Wizard
