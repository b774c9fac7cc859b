#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The capture flow's helpers that navigation and the poll call; they come with the
// capture flow.
void WebWizardController::buildInputLevelInfo (juce::var&) const {}
void WebWizardController::latchSessionRateAtFirstCapture() {}
} // namespace RezovErizo::Wizard
