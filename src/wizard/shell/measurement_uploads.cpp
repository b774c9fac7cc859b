/*
 * Updates the upload state when a capture session begins and as grid positions are used.
 */
#include "wizard/shell/measurement_uploads.h"

namespace RezovErizo::Wizard
{
void MeasurementUploads::newCaptureSession() noexcept
{
    ++upload.captureSessionGeneration;
    upload.uploadCreateInFlight = false;
}

void MeasurementUploads::keepGridPast (int ordinal) noexcept
{
    // Ordinal 4 lifts the mark to at least 5; a smaller ordinal later leaves it unchanged.
    upload.uploadGridHighWater = juce::jmax (upload.uploadGridHighWater, ordinal + 1);
}
} // namespace RezovErizo::Wizard
