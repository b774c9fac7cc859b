/*
 * Does the wizard's periodic work in one timer callback, as a fixed series of small steps that
 * mostly return at once when their state is not active. Early steps follow stream starts and the
 * device rate, later ones send meters, levels and spectrum to the page, and the last polls a
 * running capture. The steps share the controller's device, timing and capture state, so a step
 * sees what an earlier one changed in the same tick. Slower work is thinned out by tick counts.
 */
#include "wizard/clock/session_timing.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/capture_flow/sensitivity_test.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/geometry_rows/geo_row_capture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/host_clock.h"
#include "wizard/localization/live_localization.h"
#include "wizard/device_selection/stream_identity.h"
#include "wizard/shell/wizard_pages.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/clock/loopback_engine_setup.h"
#include "wizard/device_selection/rate_panel.h"
#include "wizard/device_selection/session_rate_info.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr int ticksPerRateRead = 15; // about every 0.5 s at 30 Hz
// At 30 ticks a second this is about 4 s.
constexpr int loopbackRecoveryFinalTick = 120;
constexpr float silenceDb = -100.0f;
constexpr double scaledPeakUnit = 1000000.0;

float peakDb (float peak)
{
    // The logarithm of zero is not finite, so a zero or negative peak reads as -100 dB. A peak of
    // 0.5 gives about -6 dB.
    return peak > 0.0f ? 20.0f * std::log10 (peak) : silenceDb;
}

juce::var object()
{
    return juce::var (new juce::DynamicObject());
}
} // namespace

void WebWizardController::timerCallback()
{
    recordTickGaps();
    anchorNewStreamEpoch();
    parts->streamWatch->followStreamStart(); // the same follow-up as the stream-started callback's
    parts->streamWatch->testSweepWatchdog();
    pollSessionRate();
    repushSessionRateState();
    reactivateAfterRatePanel();
    pushLoopbackMeters();
    continueLoopbackStopRecovery();
    pushInputLevelAndSpectrum();
    guardMonitoringMode();
    parts->liveLocate->pushPosition();
    parts->liveLocate->pollStartMarker();
    parts->liveLocate->trackLoopbackMarkers();
    parts->liveLocate->readDeviceClockSync();
    pollCaptureCompletion();
}

void WebWizardController::recordTickGaps()
{
    // Nanoseconds become milliseconds: 33,000,000 ns is passed as 33.0.
    deviceRecovery->recordTickGaps (static_cast<double> (Platform::hostClockNanos()) / 1.0e6,
                                    static_cast<double> (Platform::continuousClockNanos()) / 1.0e6);
}

void WebWizardController::anchorNewStreamEpoch()
{
    auto& master = deviceManager.getMasterCallback();
    if (! master.streamRestartPending())
        return;

    // The epoch is read before the device facts and the rate, and compared again after them, so
    // that all the values belong to one stream start.
    const int epoch = currentStreamStartCount (deviceManager);
    const auto facts = deviceManager.openDeviceFacts();
    const double fs = deviceManager.getCurrentSampleRate();
    // No device of this platform reports a stream timestamp, so there is no measured
    // offset to wait for.
    const bool hasOffset = false;
    if (currentStreamStartCount (deviceManager) != epoch)
        return; // the stream restarted while it was read: a later tick anchors the new one
    // Taken only once the values are known to match; the early return above leaves the restart
    // pending for the next tick.
    master.takeStreamRestarted();

    const auto method = streamAnchorMethod (facts, hasOffset);
    // Without an open device the class stays empty, and the page receives a void value for it
    // instead of an empty string.
    const auto offsetClass = facts.has_value() ? streamOffsetClass (*facts, fs) : juce::String();
    log (WizardDebugLogger::info, WizardDebugLogger::device,
         "Stream anchor for epoch " + juce::String (epoch) + ": method=" + method + " class=" + offsetClass);
    deviceManager.polledStreamAnchor = { epoch, offsetClass, method, 0.0, hasOffset, fs };

    auto payload = object();
    auto* fields = payload.getDynamicObject();
    fields->setProperty ("epoch_key", deviceManager.timingEpochKey());
    fields->setProperty ("offset_class", offsetClass.isNotEmpty() ? juce::var (offsetClass) : juce::var());
    fields->setProperty ("stream_offset_frames", juce::var());
    fields->setProperty ("fs", fs);
    fields->setProperty ("method", method);
    pushToJS ("onStreamAnchor", payload);
    stopTimerIfIdle();
}

void WebWizardController::pollSessionRate()
{
    if (getCurrentPage() == Pages::sampleRateCheck)
    {
        if (sessionDevices->countRateInfoTick (ticksPerRateRead))
            parts->sessionRate->pushSampleRateInfo (false);
        return;
    }
    sessionDevices->resetRateInfoTicks();
    // The tick is counted last, so it advances only while a session rate is set and the screen
    // reads the device rate.
    if (effectiveSessionRate() <= 0 || ! Pages::readsDeviceRate (getCurrentPage()) || ! sessionDevices->countRateCheckTick (ticksPerRateRead))
        return;

    // Refreshed first, because the check below compares the device with the session rate and may
    // abort a capture.
    parts->sessionRate->refreshDeviceRateSnapshot();
    if (parts->sessionRate->deviceOffSessionRate())
        parts->geoRowRollback->abortCaptureInFlight ("rateChanged");
    parts->sessionRate->pushSessionRateState (false);
}

void WebWizardController::repushSessionRateState()
{
    // Compares with the last logged values on every tick, so a change is sent without waiting for
    // the slower rate poll.
    if (effectiveSessionRate() != device.lastLoggedSessionHz || parts->sessionRate->deviceUsableIndication() != device.lastLoggedDeviceOpen)
        parts->sessionRate->pushSessionRateState (false);
}

void WebWizardController::reactivateAfterRatePanel()
{
    if (! device.releasedForRatePanel || getCurrentPage() == Pages::sampleRateCheck)
        return;
    auto* active = juce::TopLevelWindow::getActiveTopLevelWindow();
    // The active window is null when another application is in front, which counts as having left
    // the wizard.
    if (active == nullptr || active != getTopLevelComponent())
    {
        sessionDevices->noteWindowLeftDuringRatePanel();
        return;
    }
    // Coming back counts only after a leave was noted, so a window that stayed in front does not
    // trigger a reacquire. One already in flight or an open driver panel also holds it off.
    if (device.windowLeftDuringRatePanel && ! device.reacquireInFlight && ! device.driverPanelOpen)
    {
        log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: wizard window reactivated with the device still released for a rate panel \xe2\x80\x94 reacquiring"));
        parts->ratePanel->reacquire (false, 0.0, 0.0);
    }
}

void WebWizardController::pushLoopbackMeters()
{
    if (! timing.loopbackTestActive || loopbackController == nullptr)
        return;
    auto payload = object();
    // The peaks are taken, not just read, and only while the loopback test is active.
    payload.getDynamicObject()->setProperty ("inputDb", peakDb (loopbackController->takeInputPeak()));
    payload.getDynamicObject()->setProperty ("outputDb", peakDb (loopbackController->takeOutputPeak()));
    pushToJS ("onLoopbackMeters", payload);
}

void WebWizardController::continueLoopbackStopRecovery()
{
    if (! timing.loopbackRecoveryArmed)
        return;
    parts->loopbackEngine->runStopRecovery (false);
    // Armed is tested again because the attempt above may have ended the recovery. If it has not
    // by the final tick, one last attempt runs with true.
    if (timing.loopbackRecoveryArmed && sessionTiming->countStopRecoveryTick (loopbackRecoveryFinalTick))
        parts->loopbackEngine->runStopRecovery (true);
    if (! timing.loopbackRecoveryArmed)
        stopTimerIfIdle();
}

void WebWizardController::pushInputLevelAndSpectrum()
{
    if (! parts->microphoneInput->state().levelMonitorActive && ! parts->sensitivityTest->state().sensitivityTestActive)
        return;
    auto& monitoring = parts->microphoneInput->spectrum();

    bool levelRead = false;
    float rms = 0.0f;
    int largestScaledPeak = INT_MIN;
    // Starts below every possible peak, so the first level event always replaces it.
    if (auto* levels = deviceManager.inputLevelEvents())
        levels->drain ([&] (const LevelEventRing::Event& event) {
            if (event.kind != LevelEventRing::inputLevelKind)
                return;
            levelRead = true;
            // The level is the newest event's, while the peak is the largest since the last tick.
            // Events with peaks 250000 and 500000 and levels 0.1 and 0.2 give level 0.2 and peak
            // 0.5.
            rms = event.value;
            largestScaledPeak = std::max (largestScaledPeak, event.scaledPeak);
        });
    if (levelRead)
        inputLevelChanged (rms, static_cast<float> (largestScaledPeak / scaledPeakUnit));
    // Sent even when no event arrived, so the page then gets the last level again.
    pushToJS ("onLevelUpdate", parts->microphoneInput->state().inputLevelDb);

    // The analyser publishes on its own thread; its newest bands become the page's.
    if (spectrumAnalyzer != nullptr && monitoring.spectrumEnabled)
    {
        std::vector<float> bands;
        if (spectrumAnalyzer->takePublished (bands))
        {
            {
                // A swap keeps the spin lock short; the old bands are freed after it is released.
                const juce::SpinLock::ScopedLockType lock (monitoring.spectrumLock);
                monitoring.spectrumBins.swap (bands);
            }
            monitoring.spectrumReady.store (true);
        }
    }

    // The exchange comes last, so on other screens the ready mark is not used up and the newest
    // bands wait for a screen that shows them.
    if ((getCurrentPage() == Pages::nearfield || getCurrentPage() == Pages::measurement) && monitoring.spectrumEnabled
        && monitoring.spectrumReady.exchange (false))
    {
        juce::Array<juce::var> bins;
        {
            // The bands are copied under the lock and sent after it, so the call to the page does
            // not hold it.
            const juce::SpinLock::ScopedLockType lock (monitoring.spectrumLock);
            bins.ensureStorageAllocated (static_cast<int> (monitoring.spectrumBins.size()));
            for (const float bin : monitoring.spectrumBins)
                bins.add (bin);
        }
        pushToJS ("onSpectrumUpdate", bins);
    }
}

void WebWizardController::guardMonitoringMode()
{
    // Captures, tests and loopback recovery use the callback in their own way, so the mode is put
    // back to monitoring only when none of them runs.
    if (! parts->microphoneInput->state().levelMonitorActive || parts->sensitivityTest->state().sensitivityTestActive || capture.listeningChannelIndex >= 0
        || geoCapture.geoRowInProgress || timing.loopbackTestActive || timing.loopbackRecoveryArmed)
        return;
    if (deviceManager.getMasterCallback().getMode() != WizardAudioCallback::Monitoring && measurementManager != nullptr)
        measurementManager->switchToMonitoringMode();
}

void WebWizardController::pollCaptureCompletion()
{
    // A negative channel index means that no channel is being captured; a geometry row alone is
    // enough to keep polling.
    if (measurementManager == nullptr || (capture.listeningChannelIndex < 0 && ! geoCapture.geoRowInProgress))
        return;
    measurementManager->pollCompletion();
}
} // namespace RezovErizo::Wizard
