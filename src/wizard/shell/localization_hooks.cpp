#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// Live localization and the geometry rows, as the device callbacks and the poll use
// them; they come with localization.
void WebWizardController::startLocalization (std::function<void()>) {}

bool WebWizardController::disarmLoopbackTimingRefOnCollision()
{
    return true; // no timing reference armed, so no guard to lose
}

void WebWizardController::stopLocalizationForDeviceReopen() {}
void WebWizardController::rollBackGeoRow() {}
} // namespace RezovErizo::Wizard
