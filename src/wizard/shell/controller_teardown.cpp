#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
WebWizardController::~WebWizardController()
{
    // Nothing that outlives the controller may still call into it: its poll, the
    // callbacks it installed and the listener registrations go first.
    stopTimer();

    deviceManager.onDeviceListChanged = nullptr;
    deviceManager.onDeviceChanging = nullptr;
    deviceManager.onDeviceLost = nullptr;
    deviceManager.onStreamHealed = nullptr;
    deviceManager.onDeadStreamClosing = nullptr;
    deviceManager.onInputSilent = nullptr;
    deviceManager.onStreamRestarted = nullptr;
    sessionParts.handshakeSession().onBusyChanged = nullptr;

    if (uploadManager != nullptr)
    {
        uploadManager->removeListener (this);
        uploadManager->onDiagCapturesReleased = nullptr;
    }
    if (playbackManager != nullptr)
        playbackManager->removeListener (this);
    if (measurementManager != nullptr)
        measurementManager->setStatusListener (nullptr);
    if (loopbackController != nullptr)
        loopbackController->setOutToIn (nullptr);
    if (browser != nullptr)
        authService.removeChangeListener (this);
    authenticator.removeListener (this);
}
} // namespace RezovErizo::Wizard
