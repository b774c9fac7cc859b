#include "wizard/shell/web_wizard_controller.h"

#include "wizard/shell/live_locate_run.h"

namespace RezovErizo::Wizard
{
// Live localization and the geometry rows, as the device callbacks and the poll use
// them; they come with localization.
void WebWizardController::startLocalization (std::function<void()>) {}

bool WebWizardController::disarmLoopbackTimingRefOnCollision()
{
    return true; // no timing reference armed, so no guard to lose
}

void WebWizardController::resetLiveLocateState()
{
    auto& run = LiveLocateRun::current();
    run.markerTrackingEnabled = false;
    run.pingArmed = false;
    run.missCount = 0;
    run.missReported = false;
    if (localizationController != nullptr)
        localizationController->disarmLoopbackAnchor();
}

bool WebWizardController::clockReferenceCalledFor() const
{
    return wizardState.deviceClockTimingReference;
}

void WebWizardController::stopLocalizationForDeviceReopen() {}
void WebWizardController::rollBackGeoRow() {}
} // namespace RezovErizo::Wizard
