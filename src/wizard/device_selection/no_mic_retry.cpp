/*
 * Answers a Retry after a no-microphone verdict. The checks that can stop it all run before
 * anything is closed, and each path sends the page exactly one onNoMicRetryResult. Past the
 * checks, a two-device pair is only closed, while another selection is closed and then reopened by
 * the rules resolved beforehand. The pending flag in the recovery state decides whether a Retry
 * counts at all; it is spent at the start, and only a refusal puts it back.
 */
#include "wizard/device_selection/device_user_actions.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/shell/wizard_pages.h"

namespace RezovErizo::Wizard
{
// The page's Retry after a no-microphone verdict: the selection is closed and reopened (a
// two-device pair is closed and left to the Sample Rate Check page), once it is known that
// it could be reopened at all; otherwise the device stays open and the page is told why.
// Message thread.

DeviceUserActions::DeviceUserActions (Host& hostToUse, WizardAudioDeviceManager& devicesToUse,
                                      const WizardState& wizardStateToUse, SessionDevices& sessionDevicesToUse,
                                      DeviceRecovery& recoveryToUse, WizardDebugLogger* loggerToUse)
    : host (hostToUse),
      devices (devicesToUse),
      wizardState (wizardStateToUse),
      sessionDevices (sessionDevicesToUse),
      recovery (recoveryToUse),
      logger (loggerToUse)
{
}

void DeviceUserActions::nativeRetryNoMicSignal (const juce::Array<juce::var>&,
                                                Completion completion)
{
    handleRetryNoMicSignal();
    // The outcome has already gone out as an onNoMicRetryResult event; the completion only ends
    // the page's call.
    completion (juce::var::undefined());
}

void DeviceUserActions::pushNoMicRetryResult (bool refused, const juce::String& text)
{
    auto payload = juce::var (new juce::DynamicObject());
    payload.getDynamicObject()->setProperty ("refused", refused);
    payload.getDynamicObject()->setProperty ("text", text);
    host.pushToPage ("onNoMicRetryResult", payload);
}

void DeviceUserActions::handleRetryNoMicSignal()
{
    auto& state = recovery.state();
    const auto& device = sessionDevices.state();
    if (! state.noMicSignalPending)
    {
        host.log (WizardDebugLogger::info, "WebWizard: retryNoMicSignal ignored - no no-microphone verdict is outstanding");
        pushNoMicRetryResult (false, {});
        return;
    }

    // Cleared before the checks, so a second Retry is ignored unless the refusal below sets the
    // flag again.
    state.noMicSignalPending = false;
    host.abortCaptureInFlight ("noMicSignal");
    const bool alreadyClosed = devices.isDeadStreamLatched();
    const bool rateReadPage = Pages::readsDeviceRate (host.currentPage());
    constexpr int failedSwitchBack = 3;

    juce::String declined;
    const bool pairWay = host.isTwoDevicePair();
    // Both ways need a page that reads the device rate. A single device that is released with
    // cause 1 is declined, while one released with cause 3, a failed switch back, goes on.
    if (pairWay)
    {
        if (! rateReadPage)
            declined = "two clocks, off the rate-read pages";
    }
    else if (devices.isPairTopologyActive() || host.lostDeviceReopenPending() || device.driverPanelOpen || ! rateReadPage
             || (device.releasedForRatePanel && device.deviceReleaseCause != failedSwitchBack))
    {
        declined = "the user's reopen would be refused now";
    }
    if (declined.isNotEmpty())
    {
        host.log (WizardDebugLogger::info, "WebWizard: no-microphone Retry - " + declined + " (page " + juce::String (host.currentPage())
                                               + "); nothing closed, the verdict cleared");
        // To the page this looks like an accepted retry (false, no text); the reason goes to the
        // log alone.
        pushNoMicRetryResult (false, {});
        return;
    }

    // The rules run for a close that has not happened yet.
    const auto resolution = host.reopenResolutionBeforeClose();
    if (const auto refusal = host.reopenRefusalBeforeClose (resolution.get()); refusal.isNotEmpty())
    {
        state.lostReopenError = refusal;
        // Set again, so that the user can press Retry once more after reading the refusal.
        state.noMicSignalPending = true;
        host.log (WizardDebugLogger::info, "WebWizard: no-microphone Retry - the selection was refused before the close; nothing closed");
        if (! device.releasedForRatePanel)
            host.takeDeviceRateSnapshot();
        host.pushSessionRateState (true);
        pushNoMicRetryResult (true, refusal);
        return;
    }

    host.log (WizardDebugLogger::info, juce::String ("WebWizard: no-microphone Retry - ")
                                           + (alreadyClosed ? "the selection is already closed"
                                                            : "closing the selection at the user's request"));
    // Sent before the close, so the page has its answer ahead of the session-rate state pushed
    // below.
    pushNoMicRetryResult (false, {});

    if (pairWay)
    {
        const bool separateDevices = devices.isPairTopologyActive(); // as set up before the close
        if (! alreadyClosed)
            devices.closeSelectionForMicRetry();
        if (separateDevices)
        {
            host.restartClockCheck ("no microphone signal - Retry");
        }
        if (! device.releasedForRatePanel)
            host.takeDeviceRateSnapshot();
        // No reopen: the session-rate state now offers the Sample Rate Check recovery for the pair.
        host.pushSessionRateState (true);
        return;
    }

    // Set before the close, so that whatever the close sets off already finds the restart under
    // way.
    state.deviceRestartUnderWay = true;
    if (! alreadyClosed)
        devices.closeSelectionForMicRetry();
    if (! device.releasedForRatePanel)
        host.takeDeviceRateSnapshot();
    host.pushSessionRateState (true);
    // Uses the same resolution that the refusal was checked against, not one worked out after the
    // close.
    host.attemptUserReopen (resolution.get());
}
} // namespace RezovErizo::Wizard
