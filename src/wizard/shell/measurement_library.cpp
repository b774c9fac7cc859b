#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The measurement library's hooks: what sign-in, the upload callbacks and navigation
// call of the calibration jobs. Until the library's jobs and the interrupted-upload
// offer exist there is nothing to refresh, submit or forget.
void WebWizardController::afterSignIn() {}
void WebWizardController::clearInterruptedUploadOffer() {}

void WebWizardController::beginResumeMicCalParse() {}
void WebWizardController::submitAndConnectWebSocket() {}
void WebWizardController::submitResumedUploadNow() {}
void WebWizardController::pushUploadProgress() {}
void WebWizardController::pushJobUpdate (const juce::String& error, bool authRequired)
{
    auto payload = juce::var (new juce::DynamicObject());
    payload.getDynamicObject()->setProperty ("status", "error");
    payload.getDynamicObject()->setProperty ("error", error);
    if (authRequired)
    {
        payload.getDynamicObject()->setProperty ("authRequired", true);
        awaitingSignIn = true;
    }
    pushToJS ("onJobUpdate", payload);
}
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
