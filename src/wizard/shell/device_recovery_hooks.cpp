#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"

namespace RezovErizo::Wizard
{
// Device selection and recovery: the controller's members that the device layer's
// callbacks, the poll and navigation call. They do nothing until device selection
// and recovery are built.

void WebWizardController::pushSessionRateState (bool)
{
    // The page's full rate panel comes with device recovery; the rate and the usable
    // indication sent are what the poll and the idle check compare against.
    device.lastPushedSessionRateHz = effectiveSessionRate();
    device.sessionRateDeviceUsable = deviceUsableIndication();
    auto payload = juce::var (new juce::DynamicObject());
    payload.getDynamicObject()->setProperty ("sessionRateHz", device.lastPushedSessionRateHz);
    payload.getDynamicObject()->setProperty ("deviceUsable", device.sessionRateDeviceUsable);
    payload.getDynamicObject()->setProperty ("lossText", recovery.deviceLossText);
    payload.getDynamicObject()->setProperty ("closePending", deviceManager.isDeadStreamLatched()
                                                                 && deviceManager.getDeadStreamClosePhase() == 2);
    pushToJS ("onSessionRateState", payload);
}

bool WebWizardController::deviceUsableIndication() const
{
    if (effectiveSessionRate() > 0 && ! device.observedRatesValid)
        return false;
    return ! deviceManager.isDeviceLost();
}

void WebWizardController::pushSampleRateInfo (bool) {}
void WebWizardController::readPairStreamRates (double&, double&) const {}

bool WebWizardController::isDeviceOffSessionRate() const
{
    return false;
}

void WebWizardController::runLoopbackStopRecovery (bool) {}
void WebWizardController::attemptLostDeviceReopen (bool, const LostDeviceReopenResolution*) {}
void WebWizardController::endLostDeviceReopenUnopened (const juce::String&) {}
void WebWizardController::handleReacquireDeviceAfterRatePanel (bool, double, double) {}
void WebWizardController::enterVasqFlow (int entryPage)
{
    // The flow's own bookkeeping; the silent Release of the desktop host comes with the
    // handshake.
    device.vasqFlowEntered = true;
    device.flowEntryPage = entryPage;
    ++device.flowEntryCount;
    ++navigation.flowGeneration;
    log (WizardDebugLogger::info, "WebWizard: measurement flow entered at page " + juce::String (entryPage) + " - holding Tessaly Desktop (silent)");
    pushVasqHoldState ("pending", {});
}
void WebWizardController::pushVasqHoldState (const char*, const juce::String&) {}
void WebWizardController::pushRatePanelDeviceState (const juce::String&, const juce::String&) {}
void WebWizardController::pushRatePanelDeviceStateFull (const juce::String&, const juce::String&, const juce::String&,
                                                        double, bool, bool) {}
} // namespace RezovErizo::Wizard
