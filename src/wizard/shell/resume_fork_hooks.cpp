#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// Resume and fork: the session rate they latch comes with the capture flow.
void WebWizardController::clearSessionSampleRate (const char*, bool) {}
} // namespace RezovErizo::Wizard
