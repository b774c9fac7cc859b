#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The measurement library's reactions to sign-in. Until the library's jobs and the
// interrupted-upload offer exist there is nothing to refresh or forget.
void WebWizardController::afterSignIn()
{
}

void WebWizardController::clearInterruptedUploadOffer()
{
}
} // namespace RezovErizo::Wizard
