#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"

namespace RezovErizo::Wizard
{
// Device selection and recovery: the controller's members that the device layer's
// callbacks, the poll and navigation call. They do nothing until device selection
// and recovery are built.

void WebWizardController::attemptLostDeviceReopen (bool, const LostDeviceReopenResolution*) {}
void WebWizardController::endLostDeviceReopenUnopened (const juce::String&) {}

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
void WebWizardController::pushVasqHoldState (const char* state, const juce::String& message)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("state", state);
    payload->setProperty ("message", message);
    pushToJS ("onVasqHoldState", juce::var (payload));
}
} // namespace RezovErizo::Wizard
