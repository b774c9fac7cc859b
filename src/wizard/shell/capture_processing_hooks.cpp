#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// Capture processing's hook at the end of every page report: there is no autosaver to
// point at a measurement until the session's objects exist.
void WebWizardController::syncMetadataAutosaver() {}
} // namespace RezovErizo::Wizard
