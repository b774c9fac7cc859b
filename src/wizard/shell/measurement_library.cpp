#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The measurement library's hooks: what sign-in and navigation call of the calibration
// jobs. Until the library's jobs exist there is nothing to refresh.
void WebWizardController::afterSignIn() {}

void WebWizardController::handleFetchCalibrations() {}
void WebWizardController::handleFetchMeasurements() {}

} // namespace RezovErizo::Wizard
