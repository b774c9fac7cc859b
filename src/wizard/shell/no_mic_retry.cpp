#include "wizard/shell/session_timing.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/wizard_pages.h"

namespace RezovErizo::Wizard
{
// The page's Retry after a no-microphone verdict: the selection is closed and reopened (a
// two-device pair is closed and left to the Sample Rate Check page), once it is known that
// it could be reopened at all; otherwise the device stays open and the page is told why.
// Message thread.

void WebWizardController::nativeRetryNoMicSignal (const juce::Array<juce::var>&,
                                                  juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    handleRetryNoMicSignal();
    completion (juce::var::undefined());
}

void WebWizardController::pushNoMicRetryResult (bool refused, const juce::String& text)
{
    auto payload = juce::var (new juce::DynamicObject());
    payload.getDynamicObject()->setProperty ("refused", refused);
    payload.getDynamicObject()->setProperty ("text", text);
    pushToJS ("onNoMicRetryResult", payload);
}

void WebWizardController::handleRetryNoMicSignal()
{
    if (! recovery.noMicSignalPending)
    {
        log (WizardDebugLogger::info, "WebWizard: retryNoMicSignal ignored - no no-microphone verdict is outstanding");
        pushNoMicRetryResult (false, {});
        return;
    }

    recovery.noMicSignalPending = false;
    abortCaptureInFlight ("noMicSignal");
    const bool alreadyClosed = deviceManager.isDeadStreamLatched();
    const bool rateReadPage = Pages::readsDeviceRate (getCurrentPage());
    constexpr int failedSwitchBack = 3;

    juce::String declined;
    const bool pairWay = isTwoDevicePair();
    if (pairWay)
    {
        if (! rateReadPage)
            declined = "two clocks, off the rate-read pages";
    }
    else if (deviceManager.isPairTopologyActive() || lostDeviceReopenPending() || streamWatch.driverPanelOpen || ! rateReadPage
             || (device.releasedForRatePanel && device.deviceReleaseCause != failedSwitchBack))
    {
        declined = "the user's reopen would be refused now";
    }
    if (declined.isNotEmpty())
    {
        log (WizardDebugLogger::info, "WebWizard: no-microphone Retry - " + declined + " (page " + juce::String (getCurrentPage())
                                          + "); nothing closed, the verdict cleared");
        pushNoMicRetryResult (false, {});
        return;
    }

    // The rules run for a close that has not happened yet.
    const auto resolution = buildReopenResolution (true);
    if (const auto refusal = reopenRefusalBeforeClose (resolution.get()); refusal.isNotEmpty())
    {
        recovery.lostReopenError = refusal;
        recovery.noMicSignalPending = true;
        log (WizardDebugLogger::info, "WebWizard: no-microphone Retry - the selection was refused before the close; nothing closed");
        if (! device.releasedForRatePanel)
            takeDeviceRateSnapshot();
        pushSessionRateState (true);
        pushNoMicRetryResult (true, refusal);
        return;
    }

    log (WizardDebugLogger::info, juce::String ("WebWizard: no-microphone Retry - ")
                                      + (alreadyClosed ? "the selection is already closed"
                                                       : "closing the selection at the user's request"));
    pushNoMicRetryResult (false, {});

    if (pairWay)
    {
        const bool separateDevices = deviceManager.isPairTopologyActive(); // as set up before the close
        if (! alreadyClosed)
            deviceManager.closeSelectionForMicRetry();
        if (separateDevices)
        {
            stopClockGateWindow ("no microphone signal - Retry");
            timing.clockGateVerdictWithheld = false;
            refreshClockGateVerdict();
        }
        if (! device.releasedForRatePanel)
            takeDeviceRateSnapshot();
        // No reopen: the session-rate state now offers the Sample Rate Check recovery for the pair.
        pushSessionRateState (true);
        return;
    }

    recovery.deviceRestartUnderWay = true;
    if (! alreadyClosed)
        deviceManager.closeSelectionForMicRetry();
    if (! device.releasedForRatePanel)
        takeDeviceRateSnapshot();
    pushSessionRateState (true);
    attemptLostDeviceReopen (true, resolution.get());
}
} // namespace RezovErizo::Wizard
