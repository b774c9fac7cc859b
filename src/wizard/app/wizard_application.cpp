/*
 * Brings the application's objects up from the ones without dependants to the window, and takes
 * them down the other way. The controller inside the window is handed references to the device
 * manager, the authentication service and the state, and a pointer to the logger.
 */
#include "wizard/app/wizard_application.h"

#include "common/crash/crash_handler.h"
#include "common/network/client_identity.h"
#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
const juce::String WizardApplication::getApplicationVersion()
{
    return WebWizardController::applicationVersion;
}

void WizardApplication::initialise (const juce::String&)
{
    // First of all, so that a crash anywhere in the start-up leaves a report.
    CrashHandler::install (appTag, WebWizardController::applicationVersion);

    setClientIdentity ({ "wizard", WebWizardController::applicationVersion, {} });
    logger = std::make_unique<WizardDebugLogger>();
    deviceManager = std::make_unique<WizardAudioDeviceManager>();
    authService = std::make_unique<AuthenticationService>();
    authService->startTimer (AuthenticationService::authFilePollIntervalMs);

    mainWindow = std::make_unique<MainWindow> (std::make_unique<WebWizardController> (
        *deviceManager, *authService, wizardState, nullptr, nullptr, logger.get()));
}

void WizardApplication::shutdown()
{
    // Must stay first: the controller would otherwise be left with references to deleted objects.
    mainWindow.reset();
    authService.reset();
    deviceManager.reset();
    logger.reset();
}
} // namespace RezovErizo::Wizard
