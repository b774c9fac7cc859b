#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The clock gate's hooks in the controller; the gate itself comes with the timing
// reference.
juce::String WebWizardController::clockGateUserMessage (bool) const
{
    return {};
}

std::optional<WebWizardController::ClockVerdict> WebWizardController::storedClockVerdictFor (const StreamEpoch& epochKey) const
{
    if (timing.storedClockVerdict.has_value() && timing.storedClockVerdict->epochKey == epochKey)
        return timing.storedClockVerdict;
    return std::nullopt;
}
} // namespace RezovErizo::Wizard
