#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The poll is started only by activities that the session's subsystems bring, so for
// now there is nothing to watch and nothing to stop.
void WebWizardController::stopTimerIfIdle()
{
}
} // namespace RezovErizo::Wizard
