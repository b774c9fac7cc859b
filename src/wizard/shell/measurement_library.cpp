#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The measurement library's hooks: what sign-in, the upload callbacks and navigation
// call of the calibration jobs. Until the library's jobs and the interrupted-upload
// offer exist there is nothing to refresh, submit or forget.
void WebWizardController::afterSignIn() {}
void WebWizardController::clearInterruptedUploadOffer() {}

void WebWizardController::beginResumeMicCalParse() {}
void WebWizardController::submitResumedUploadNow() {}
void WebWizardController::handleFetchCalibrations() {}
void WebWizardController::handleFetchMeasurements() {}

bool WebWizardController::interruptedUploadMatchesAccount() const
{
    return false;
}

void WebWizardController::runInterruptedUploadProbe (InterruptedUploadProbe probe)
{
    // The service's answer about the measurement comes with the library; until then the
    // check settles without an offer.
    juce::MessageManager::callAsync ([controller = probe.controller] {
        if (auto* target = controller.get())
        {
            target->navigation.offerProbeRunning = false;
            target->navigation.offerCheckSettled = true;
        }
    });
}
} // namespace RezovErizo::Wizard
