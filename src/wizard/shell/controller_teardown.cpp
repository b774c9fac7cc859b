#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
WebWizardController::~WebWizardController()
{
    stopTimer();
    if (browser != nullptr)
        authService.removeChangeListener (this);
    authenticator.removeListener (this);
}
} // namespace RezovErizo::Wizard
