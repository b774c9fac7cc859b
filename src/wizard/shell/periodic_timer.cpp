#include "wizard/shell/session_timing.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/host_clock.h"
#include "wizard/shell/live_locate_run.h"
#include "wizard/shell/stream_identity.h"
#include "wizard/shell/wizard_pages.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr int ticksPerRateRead = 15; // about every 0.5 s at 30 Hz
constexpr int loopbackRecoveryFinalTick = 120;
constexpr double markerCorrelationGate = 0.3;
constexpr float silenceDb = -100.0f;
constexpr double scaledPeakUnit = 1000000.0;

/** Counts one tick; true (and back to 0) on every 15th. */
bool countTick (int& ticks)
{
    if (ticks++ < ticksPerRateRead - 1)
        return false;
    ticks = 0;
    return true;
}

float peakDb (float peak)
{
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
    handleStreamRestarted(); // the same follow-up as the stream-started callback's
    geoTestSweepWatchdog();
    pollSessionRate();
    repushSessionRateState();
    reactivateAfterRatePanel();
    pushLoopbackMeters();
    continueLoopbackStopRecovery();
    pushInputLevelAndSpectrum();
    guardMonitoringMode();
    pushLiveLocalization();
    pollStartMarker();
    trackLoopbackMarkers();
    readDeviceClockSync();
    pollCaptureCompletion();
}

void WebWizardController::recordTickGaps()
{
    deviceRecovery->recordTickGaps (static_cast<double> (Platform::hostClockNanos()) / 1.0e6,
                                    static_cast<double> (Platform::continuousClockNanos()) / 1.0e6);
}

void WebWizardController::anchorNewStreamEpoch()
{
    auto& master = deviceManager.getMasterCallback();
    if (! master.streamRestartPending())
        return;

    const int epoch = currentStreamStartCount (deviceManager);
    const auto facts = deviceManager.openDeviceFacts();
    const double fs = deviceManager.getCurrentSampleRate();
    // No device of this platform reports a stream timestamp, so there is no measured
    // offset to wait for.
    const bool hasOffset = false;
    if (currentStreamStartCount (deviceManager) != epoch)
        return; // the stream restarted while it was read: a later tick anchors the new one
    master.takeStreamRestarted();

    const auto method = streamAnchorMethod (facts, hasOffset);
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
        if (countTick (device.sampleRateInfoTicks))
            pushSampleRateInfo (false);
        return;
    }
    device.sampleRateInfoTicks = 0;
    if (effectiveSessionRate() <= 0 || ! Pages::readsDeviceRate (getCurrentPage()) || ! countTick (device.rateCheckTicks))
        return;

    refreshDeviceRateSnapshot();
    if (isDeviceOffSessionRate())
        abortCaptureInFlight ("rateChanged");
    pushSessionRateState (false);
}

void WebWizardController::repushSessionRateState()
{
    if (effectiveSessionRate() != device.lastLoggedSessionHz || deviceUsableIndication() != device.lastLoggedDeviceOpen)
        pushSessionRateState (false);
}

void WebWizardController::reactivateAfterRatePanel()
{
    if (! device.releasedForRatePanel || getCurrentPage() == Pages::sampleRateCheck)
        return;
    auto* active = juce::TopLevelWindow::getActiveTopLevelWindow();
    if (active == nullptr || active != getTopLevelComponent())
    {
        device.windowLeftDuringRatePanel = true;
        return;
    }
    if (device.windowLeftDuringRatePanel && ! device.reacquireInFlight && ! streamWatch.driverPanelOpen)
    {
        log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: wizard window reactivated with the device still released for a rate panel \xe2\x80\x94 reacquiring"));
        handleReacquireDeviceAfterRatePanel (false, 0.0, 0.0);
    }
}

void WebWizardController::pushLoopbackMeters()
{
    if (! timing.loopbackTestActive || loopbackController == nullptr)
        return;
    auto payload = object();
    payload.getDynamicObject()->setProperty ("inputDb", peakDb (loopbackController->takeInputPeak()));
    payload.getDynamicObject()->setProperty ("outputDb", peakDb (loopbackController->takeOutputPeak()));
    pushToJS ("onLoopbackMeters", payload);
}

void WebWizardController::continueLoopbackStopRecovery()
{
    if (! timing.loopbackRecoveryArmed)
        return;
    runLoopbackStopRecovery (false);
    if (timing.loopbackRecoveryArmed && timing.loopbackRecoveryTicks++ >= loopbackRecoveryFinalTick)
        runLoopbackStopRecovery (true);
    if (! timing.loopbackRecoveryArmed)
        stopTimerIfIdle();
}

void WebWizardController::pushInputLevelAndSpectrum()
{
    if (! capture.levelMonitorActive && ! capture.sensitivityTestActive)
        return;

    bool levelRead = false;
    float rms = 0.0f;
    int largestScaledPeak = INT_MIN;
    if (auto* levels = deviceManager.inputLevelEvents())
        levels->drain ([&] (const LevelEventRing::Event& event) {
            if (event.kind != LevelEventRing::inputLevelKind)
                return;
            levelRead = true;
            rms = event.value;
            largestScaledPeak = std::max (largestScaledPeak, event.scaledPeak);
        });
    if (levelRead)
        inputLevelChanged (rms, static_cast<float> (largestScaledPeak / scaledPeakUnit));
    pushToJS ("onLevelUpdate", capture.inputLevelDb);

    // The analyser publishes on its own thread; its newest bands become the page's.
    if (spectrumAnalyzer != nullptr && monitoring.spectrumEnabled)
    {
        std::vector<float> bands;
        if (spectrumAnalyzer->takePublished (bands))
        {
            {
                const juce::SpinLock::ScopedLockType lock (monitoring.spectrumLock);
                monitoring.spectrumBins.swap (bands);
            }
            monitoring.spectrumReady.store (true);
        }
    }

    if ((getCurrentPage() == Pages::nearfield || getCurrentPage() == Pages::measurement) && monitoring.spectrumEnabled
        && monitoring.spectrumReady.exchange (false))
    {
        juce::Array<juce::var> bins;
        {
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
    if (! capture.levelMonitorActive || capture.sensitivityTestActive || capture.listeningChannelIndex >= 0
        || capture.geoRowInProgress || timing.loopbackTestActive || timing.loopbackRecoveryArmed)
        return;
    if (deviceManager.getMasterCallback().getMode() != WizardAudioCallback::Monitoring && measurementManager != nullptr)
        measurementManager->switchToMonitoringMode();
}

void WebWizardController::pushLiveLocalization()
{
    if (localizationController == nullptr || ! localizationController->isRunning())
        return;
    if (localizationController->hasEpochBreak())
    {
        log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: live localization stopped \xe2\x80\x94 device stream restarted, absolute (stereo) ranges no longer valid"));
        localizationController->stop();
        pushToJS ("onLocalizationStopped");
        sendDeviceStateTelemetry ("live_locate", "stream_restart", "live localization stopped: the device stream restarted", {}, true);
        return;
    }

    LocalizationController::Solution estimate;
    int sequence = 0;
    const bool valid = localizationController->readSolution (estimate, sequence);
    auto& run = LiveLocateRun::current();
    if (valid && sequence != monitoring.lastMicPositionSeq)
    {
        monitoring.lastMicPositionSeq = sequence;
        run.weakTicks = 0;
        run.weakReported = false;
        auto payload = object();
        auto* fields = payload.getDynamicObject();
        fields->setProperty ("x", estimate.x);
        fields->setProperty ("y", estimate.y);
        fields->setProperty ("z", estimate.z);
        fields->setProperty ("residualMs", estimate.residualSec * 1000.0);
        fields->setProperty ("speakers", estimate.usedCount);
        pushToJS ("onMicPositionUpdate", payload);
        return;
    }
    if (run.weakTicks < run.weakTickLimit)
        ++run.weakTicks;
    if (run.weakTicks >= run.weakTickLimit && ! run.weakReported)
    {
        run.weakReported = true;
        pushToJS ("onLocalizationWeak");
    }
}

void WebWizardController::trackLoopbackMarkers()
{
    auto& run = LiveLocateRun::current();
    if (! run.markerTrackingEnabled)
        return;
    if (loopbackController == nullptr || localizationController == nullptr || ! localizationController->isRunning())
    {
        resetLiveLocateState();
        return;
    }
    const std::int64_t position = deviceManager.getMasterCallback().streamPosition();

    bool missed = false;
    if (run.pingArmed)
    {
        if (loopbackController->isPingWindowComplete())
        {
            double offset = 0.0, ncc = 0.0;
            const bool detected = loopbackController->consumeDetection (offset, ncc);
            run.pingArmed = false;
            run.nextPing = position + run.pingInterval;
            if (detected && ncc >= markerCorrelationGate)
            {
                localizationController->armLoopbackAnchor (std::llround (offset - run.pingStart), position,
                                                           juce::Time::getMillisecondCounterHiRes());
                run.missCount = 0;
            }
            else
            {
                missed = true;
            }
        }
        else if (position > run.pingDeadline)
        {
            loopbackController->cancelPing();
            run.pingArmed = false;
            run.nextPing = position + run.pingInterval;
            missed = true;
        }
    }
    else if (position >= run.nextPing)
    {
        if (! disarmLoopbackTimingRefOnCollision())
        {
            log (WizardDebugLogger::warning, "live locate: the loopback channel guard no longer holds - the marker tracker is stopped for this run and the measured offset is dropped.");
            resetLiveLocateState();
            return;
        }
        if (loopbackController->armPing (position) < 0)
        {
            run.nextPing = position + run.pingInterval;
        }
        else
        {
            run.pingArmed = true;
            run.pingDeadline = position + 2 * run.pingWindow;
        }
    }

    if (! missed)
        return;
    if (++run.missCount < run.missBudget)
        return;
    localizationController->disarmLoopbackAnchor();
    run.markerBaseline = 0.0;
    if (! run.missReported)
    {
        run.missReported = true;
        log (WizardDebugLogger::warning, "live locate: " + juce::String (run.missCount) + " consecutive loopback markers missed (budget "
                                             + juce::String (run.missBudget)
                                             + ") - the tracked offset is no longer trusted and is dropped. The gain law's band falls back to the device-clock sync shift where this run armed one, and otherwise stays anchored where the run started. Check the loopback wiring/level. Logged once per run.");
    }
}

void WebWizardController::readDeviceClockSync()
{
    auto& run = LiveLocateRun::current();
    if (! run.clockSyncEnabled)
        return;
    // The sync points track the two clocks of a split rig; a rig that is no longer one ends them.
    if (localizationController == nullptr || ! localizationController->isRunning() || ! isTwoDevicePair())
    {
        if (localizationController != nullptr)
            localizationController->disarmClockSyncAnchor();
        run.resetClockSync();
        return;
    }

    const double now = juce::Time::getMillisecondCounterHiRes();
    if (run.nextClockDueMs > now)
        return;
    // After a stall the next read is one interval away, not a burst of the missed ones.
    run.nextClockDueMs = now >= run.nextClockDueMs + run.clockIntervalMs ? now + run.clockIntervalMs
                                                                         : run.nextClockDueMs + run.clockIntervalMs;

    const double before = juce::Time::getMillisecondCounterHiRes();
    const auto anchor = deviceManager.readTimingAnchor();
    const double after = juce::Time::getMillisecondCounterHiRes();

    if (! anchor.method.has_value() || *anchor.method != "clock" || ! anchor.timingFit)
    {
        if (! run.silentReported)
        {
            run.silentReported = true;
            log (WizardDebugLogger::warning, "live locate: the device-clock sync read stopped answering (method \""
                                                 + (anchor.method.has_value() ? *anchor.method : juce::String ("none"))
                                                 + "\") - the clock shift is held at its last measured value and the drift from here is untracked; where this run also armed a loopback marker, that is the anchor in use and the band still follows it. Logged once per run.");
        }
        return;
    }

    const double readSeconds = std::max (0.0, (after - before) * 0.001);
    if (readSeconds < run.fastestReadSeconds)
    {
        run.fastestReadSeconds = readSeconds;
        // The longest interval over which the drift bound keeps the shift within half the tolerance.
        const double allowed = run.toleranceSamples * 0.5;
        const double driftPerSecond = std::abs (run.driftBoundPpm) * 1.0e-6 * run.streamRate;
        const double driftLimited = allowed > 0.0 && driftPerSecond > 0.0 && std::isfinite (allowed) && std::isfinite (driftPerSecond)
                                        ? allowed / driftPerSecond
                                        : 0.0;
        run.clockIntervalMs = 1000.0 * std::max ({ 1.0 / 30.0, readSeconds, driftLimited });
    }

    if (anchor.epoch != run.referenceEpoch)
    {
        localizationController->disarmClockSyncAnchor();
        run.clockSyncEnabled = false;
        if (! run.reopenedReported)
        {
            run.reopenedReported = true;
            log (WizardDebugLogger::warning, "live locate: the audio stream re-opened during the run (epoch " + juce::String (run.referenceEpoch) + " -> "
                                                 + juce::String (anchor.epoch)
                                                 + ") - the device-clock sync reference no longer describes this stream and the measured offset is dropped. Logged once per run.");
        }
        return;
    }

    const double shift = std::round (anchor.offset - run.baseOffset);
    const bool stepped = anchor.frontPads != 0 || anchor.overflows != 0;
    localizationController->armClockSyncAnchor (std::llround (shift), juce::Time::currentTimeMillis(), stepped,
                                                 juce::Time::getMillisecondCounterHiRes());
    if (stepped && ! run.steppedReported)
    {
        run.steppedReported = true;
        log (WizardDebugLogger::info, "live locate: the capture timeline STEPPED between two sync points (" + juce::String (anchor.frontPads) + " front pad(s), "
                                          + juce::String (anchor.overflows) + " overflow(s)) - the new offset " + juce::String (static_cast<juce::int64> (shift))
                                          + " samples is adopted whole, which is what a sync point is for. Logged once per run.");
    }
}

void WebWizardController::pollCaptureCompletion()
{
    if (measurementManager == nullptr || (capture.listeningChannelIndex < 0 && ! capture.geoRowInProgress))
        return;
    measurementManager->pollCompletion();
}
} // namespace RezovErizo::Wizard
