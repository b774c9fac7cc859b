#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The session's notifications. They reach the controller once it registers with the
// session's objects; until the page has their screens, they change nothing.

void WebWizardController::measurementStarted (int) {}
void WebWizardController::measurementProgress (double, double) {}
void WebWizardController::measurementCompleted (int) {}
void WebWizardController::measurementStopped() {}
void WebWizardController::measurementError (const juce::String&) {}

void WebWizardController::playbackFinished() {}

void WebWizardController::uploadProgressChanged() {}
void WebWizardController::jobStatusChanged (const UploadManager::JobInfo&) {}
void WebWizardController::allUploadsCompleted() {}
void WebWizardController::authenticationRequired() {}

void WebWizardController::inputLevelChanged (float, float) {}
} // namespace RezovErizo::Wizard
