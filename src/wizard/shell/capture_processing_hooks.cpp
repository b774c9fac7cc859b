#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// Capture processing's hooks: the end of every page report, and the capture status
// that the measurement manager's callbacks post. Until the captures' post-processing
// exists, only the page hears that a listening position's channel started.
void WebWizardController::syncMetadataAutosaver() {}

void WebWizardController::handleMeasurementStarted (int channel, bool nearfield)
{
    if (! nearfield)
        pushToJS ("onMeasurementChannelStarted", channel);
}

void WebWizardController::handleMeasurementCompleted (int) {}
void WebWizardController::handleMeasurementStopped() {}
void WebWizardController::handleMeasurementError (const juce::String&) {}
} // namespace RezovErizo::Wizard
