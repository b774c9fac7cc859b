/*
 * Logs creates that outlived their session, opens a new capture session and moves the upload
 * grid's next free ordinal forward.
 */
#include "wizard/upload/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"

namespace RezovErizo::Wizard
{
void logDroppedCreate (WizardDebugLogger* target, const juce::String& error, const char* what)
{
    if (target == nullptr)
        return;
    target->log (WizardDebugLogger::info, WizardDebugLogger::ui,
                 "WebWizard: " + juce::String (what) + " create dropped - its session ended while it was in flight ("
                     + (error.isEmpty() ? juce::String ("ok") : error) + ")");
}

void MeasurementUploads::newCaptureSession() noexcept
{
    // The number beginCreate gave to an older create no longer matches after this.
    ++upload.captureSessionGeneration;
    upload.uploadCreateInFlight = false;
}

void MeasurementUploads::keepGridPast (int ordinal) noexcept
{
    // Never lowers the mark: from 5, ordinal 2 leaves 5 and ordinal 7 gives 8.
    upload.uploadGridHighWater = juce::jmax (upload.uploadGridHighWater, ordinal + 1);
}
} // namespace RezovErizo::Wizard
