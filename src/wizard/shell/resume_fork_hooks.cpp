#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"

namespace RezovErizo::Wizard
{
// Resume and fork: the session rate a new session starts without.
void WebWizardController::clearSessionSampleRate (const char* reason, bool keepPrevious)
{
    const int lastEffective = effectiveSessionRate();
    if (device.sessionSampleRateHz > 0)
        log (WizardDebugLogger::info, juce::String ("WebWizard: session sample rate cleared - ") + reason);
    if (! keepPrevious)
        device.previousSessionRateHz = 0;
    else if (lastEffective > 0)
        device.previousSessionRateHz = lastEffective; // a report with nothing in effect keeps the one remembered
    device.sessionSampleRateHz = 0;
}
} // namespace RezovErizo::Wizard
