#include "wizard/shell/session_timing.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/sensitivity_test.h"
#include "wizard/shell/microphone_input.h"
#include "wizard/shell/geo_row_capture.h"

#include "wizard/shell/geometry_rows.h"
#include "wizard/shell/live_localization.h"
#include "wizard/shell/resume_flow.h"
#include "wizard/shell/wizard_pages.h"

namespace RezovErizo::Wizard
{
int WebWizardController::effectiveSessionRate() const
{
    if (resumeFlow->context().mode.isNotEmpty() && resumeFlow->context().expectedSampleRate > 0)
        return resumeFlow->context().expectedSampleRate;
    const bool hasCaptures = capture.recordedPositionCount != 0 || capture.recordedGeoCaptureCount != 0;
    const bool capturing = capture.listeningChannelIndex >= 0 || geoCapture.geoRowInProgress;
    return hasCaptures || capturing ? device.sessionSampleRateHz : 0;
}

void WebWizardController::stopTimerIfIdle()
{
    const bool idle = ! microphoneInput->state().levelMonitorActive && ! sensitivityTest->state().sensitivityTestActive
                      && capture.listeningChannelIndex < 0
                      && ! geoCapture.geoRowInProgress && getCurrentPage() != Pages::sampleRateCheck && ! timing.loopbackTestActive
                      && ! timing.loopbackRecoveryArmed && ! liveLocate->run().liveLocalizationActive
                      && (localizationController == nullptr || ! localizationController->isRunning())
                      && ! deviceManager.getMasterCallback().streamRestartPending() && ! geometry->testSweepActive()
                      && effectiveSessionRate() <= 0;
    if (idle)
    {
        stopTimer();
        // The stopped time is no gap between ticks.
        deviceRecovery->forgetLastTicks();
    }
    if (effectiveSessionRate() != device.lastLoggedSessionHz)
        pushSessionRateState (false);
}
} // namespace RezovErizo::Wizard
