#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The clock gate's hooks in the controller; the gate itself comes with the timing
// reference.
juce::String WebWizardController::clockGateUserMessage (bool) const
{
    return {};
}
} // namespace RezovErizo::Wizard
