/*
 * Decides when the controller's timer may stop and which sample rate the session is held to. The
 * idle test joins the states of monitoring, testing, capturing, localizing and restarting with
 * that rate, so recorded data can by itself keep the timer running. After the decision the rate is
 * compared with the last logged one, and a difference is pushed even when the timer goes on.
 */
#include "wizard/clock/session_timing.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/capture_flow/sensitivity_test.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/geometry_rows/geo_row_capture.h"

#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/localization/live_localization.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/shell/wizard_pages.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// A resumed measurement's expected rate takes precedence over the device's. Without one, the
// session rate counts once something is recorded or being captured: with one recorded position and
// a session rate of 48000 the result is 48000, with nothing recorded it is 0, meaning no rate is
// held.
int WebWizardController::effectiveSessionRate() const
{
    if (parts->resumeFlow->context().mode.isNotEmpty() && parts->resumeFlow->context().expectedSampleRate > 0)
        return parts->resumeFlow->context().expectedSampleRate;
    const bool hasCaptures = capture.recordedPositionCount != 0 || capture.recordedGeoCaptureCount != 0;
    const bool capturing = capture.listeningChannelIndex >= 0 || geoCapture.geoRowInProgress;
    return hasCaptures || capturing ? device.sessionSampleRateHz : 0;
}

void WebWizardController::stopTimerIfIdle()
{
    const bool idle = ! parts->microphoneInput->state().levelMonitorActive && ! parts->sensitivityTest->state().sensitivityTestActive
                      && capture.listeningChannelIndex < 0
                      && ! geoCapture.geoRowInProgress && getCurrentPage() != Pages::sampleRateCheck && ! timing.loopbackTestActive
                      && ! timing.loopbackRecoveryArmed && ! parts->liveLocate->run().liveLocalizationActive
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
        parts->sessionRate->pushSessionRateState (false);
}
} // namespace RezovErizo::Wizard
