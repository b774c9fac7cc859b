#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The measurement library's hooks: what sign-in, the upload callbacks and navigation
// call of the calibration jobs. Until the library's jobs and the interrupted-upload
// offer exist there is nothing to refresh, submit or forget.
void WebWizardController::afterSignIn() {}
void WebWizardController::clearInterruptedUploadOffer() {}

juce::var WebWizardController::buildUploadMetadata() const
{
    return {};
}

void WebWizardController::beginResumeMicCalParse() {}
void WebWizardController::submitAndConnectWebSocket() {}
void WebWizardController::pushUploadProgress() {}
void WebWizardController::pushJobUpdate (const juce::String&, bool) {}
void WebWizardController::handleFetchCalibrations() {}
void WebWizardController::handleFetchMeasurements() {}

bool WebWizardController::interruptedUploadMatchesAccount() const
{
    return false;
}
} // namespace RezovErizo::Wizard
