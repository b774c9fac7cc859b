#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The poll's work (levels, captures, timing) comes with the activities that start it.
void WebWizardController::timerCallback()
{
}
} // namespace RezovErizo::Wizard
