/*
 * Readies the loopback engine, applies the page's level and test-tone calls, and turns a listening
 * position's two marker recordings into a clock drift and a start time. The engine is fetched from
 * the host on each call because it may still be null. Settings and the armed recovery live in the
 * shared TimingState, so a level chosen early waits there until setUp applies it.
 */
#include "wizard/clock/loopback_engine_setup.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/clock/loopback_controller.h"
#include "wizard/clock/session_timing.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
LoopbackEngineSetup::LoopbackEngineSetup (Host& hostToUse, WizardAudioDeviceManager& devicesToUse, TimingState& timingToUse)
    : host (hostToUse), devices (devicesToUse), timing (timingToUse)
{
}

// Positive values also land on 0. Snapping 0, -3 or -15 again returns the same value, so setUp can
// snap a stored level twice.
int LoopbackEngineSetup::snapLevel (int dbfs)
{
    if (dbfs >= -1)
        return 0;
    return dbfs >= -9 ? -3 : -15;
}

void LoopbackEngineSetup::attach()
{
    auto* engine = host.loopback();
    // The flag is set only once an engine exists, so an early call leaves the hand-over to a later
    // one.
    if (timing.loopbackEngaged || engine == nullptr)
        return;
    devices.setLoopbackController (engine);
    timing.loopbackEngaged = true;
}

void LoopbackEngineSetup::syncRate()
{
    auto* engine = host.loopback();
    if (engine == nullptr)
        return;
    const double deviceHz = devices.getCurrentSampleRate();
    // No rate yet: the engine keeps the one it has rather than being rebuilt for nothing.
    if (! std::isfinite (deviceHz) || std::lround (deviceHz) <= 0)
        return;
    // The cap is applied before narrowing to int: 44099.6 Hz gives 44100, and 384000 Hz gives
    // 192000.
    const int rate = static_cast<int> (std::min (std::lround (deviceHz), long { LoopbackController::maximumRate }));
    const int previous = engine->adoptedRate();
    // Leaving here matters while the tone plays or a window is armed: prepareForRate would refuse
    // then, and otherwise it would disarm everything for nothing.
    if (rate == previous)
        return;

    // The audio calls leave the engine alone while it rebuilds its marker.
    const bool wasEnabled = engine->isEnabled();
    engine->setEnabled (false);
    const bool adopted = engine->prepareForRate (rate);
    if (wasEnabled)
        engine->setEnabled (true);
    if (! adopted)
        host.log (WizardDebugLogger::warning, "WebWizard: the loopback engine refused to adopt " + juce::String (rate)
                                                  + " Hz (a capture window or the test tone is still armed); it stays at "
                                                  + juce::String (previous) + " Hz");
}

// Call only with an engine present: attach and syncRate accept null, the lines after them do not.
// Enabling comes last, so a first run starts with its rate, level and channels set.
void LoopbackEngineSetup::setUp()
{
    attach();
    syncRate();
    auto* engine = host.loopback();
    engine->setLevel (snapLevel (timing.loopbackLevelDbfs));
    engine->setChannels (timing.loopbackOutputChannel, timing.loopbackInputChannel);
    engine->setEnabled (true);
}

void LoopbackEngineSetup::nativeSetLoopbackLevelDbfs (const juce::Array<juce::var>& args, Completion completion)
{
    if (! args.isEmpty() && (args[0].isInt() || args[0].isInt64() || args[0].isDouble()))
    {
        const double asked = args[0];
        // Clamping first keeps the cast in int range. The cast drops the fraction towards zero, so
        // -9.7 becomes -9 and snaps to -3; NaN and infinities become -3 directly.
        const int level = std::isfinite (asked) ? static_cast<int> (std::clamp (asked, -1000.0, 1000.0)) : -3;
        timing.loopbackLevelDbfs = level;
        if (auto* engine = host.loopback())
        {
            timing.loopbackLevelDbfs = snapLevel (level);
            engine->setLevel (timing.loopbackLevelDbfs);
        }
    }
    completion (juce::var());
}

void LoopbackEngineSetup::nativeStartLoopbackTest (const juce::Array<juce::var>&, Completion completion)
{
    if (auto* engine = host.loopback())
    {
        setUp();
        // The tone goes on after setUp because the engine refuses a new rate while it plays.
        engine->setTestTone (true);
        timing.loopbackTestActive = true;
        host.startPoll(); // restarts the count when the poll already runs
    }
    completion (juce::var());
}

void LoopbackEngineSetup::nativeStopLoopbackTest (const juce::Array<juce::var>&, Completion completion)
{
    if (auto* engine = host.loopback())
        engine->setTestTone (false); // fades out; the engine stays enabled
    timing.loopbackTestActive = false;
    host.stopTimerIfIdle();
    completion (juce::var());
}

void LoopbackEngineSetup::runStopRecovery (bool finalAttempt)
{
    auto& t = timing;
    const auto disarm = [&t] {
        t.loopbackRecoveryArmed = false;
        t.loopbackRecoverySid = -1;
        t.loopbackRecoveryTicks = 0;
    };
    auto* engine = host.loopback();
    if (! t.loopbackRecoveryArmed || engine == nullptr)
    {
        t.loopbackRecoveryArmed = false;
        t.loopbackRecoverySid = -1;
        return;
    }
    auto& loopback = *engine;
    const int sid = t.loopbackRecoverySid;
    const int length = loopback.captureWindowLength();
    const auto& startWindow = loopback.startCaptureWindow();
    const auto& stopWindow = loopback.stopCaptureWindow();

    // Only the stop window is waited for. An incomplete start window skips the detection below and
    // ends as a failed result.
    if (! stopWindow.isComplete (length))
    {
        if (! finalAttempt)
            return; // the next tick looks again
        if (sid >= 0)
            t.loopbackPositionResults[sid] = LoopbackPositionResult {};
        host.log (WizardDebugLogger::warning, "WebWizard: loopback stop recovery abandoned for sid=" + juce::String (sid) + " (window not ready)");
        disarm();
        return;
    }

    LoopbackPositionResult result;
    const int rate = loopback.adoptedRate();
    double latencyMean = loopback.latencyMean;
    if (rate > 0 && length > 0 && startWindow.isComplete (length))
    {
        const auto startAt = startWindow.start.load (std::memory_order_acquire);
        const auto stopAt = stopWindow.start.load (std::memory_order_acquire);
        const bool startScheduled = loopback.startMarkerOutput() >= 0;
        // Emit values are output-stream positions, while the anchor is the input-stream position
        // where the marker was expected. Without a scheduled marker, the window's start stands in
        // for both.
        const double startEmit = startScheduled ? (double) loopback.startMarkerOutput() : (double) startAt;
        const double anchor = startScheduled ? loopback.startExpectedInput() : (double) startAt;
        const double stopEmit = loopback.stopMarkerOutput() >= 0 ? (double) loopback.stopMarkerOutput() : (double) stopAt;

        if (startAt >= 0 && stopAt >= 0 && startEmit >= 0.0 && stopEmit >= 0.0 && stopEmit - startEmit > 0.0)
        {
            // The coarse pass covers the window's first half second at whole samples: at 48000 Hz,
            // 12000 either side of offset 12000. The fine pass then searches only 480 samples
            // either side, in sixteenths of a sample.
            const int coarseWidth = (int) std::ceil (0.25 * rate);
            const int fineWidth = (int) std::ceil (0.01 * rate);
            double startCoarse = 0.0, stopCoarse = 0.0, startFine = 0.0, stopFine = 0.0;
            double peak = 0.0, startNcc = 0.0, stopNcc = 0.0;
            // The chain stops at the first miss, so a fine search always has its coarse arrival.
            // Detection returns input positions, hence the window start is subtracted to get an
            // offset again.
            const bool found = loopback.detectMarker (startWindow, length, coarseWidth, 1, coarseWidth, startCoarse, peak)
                               && loopback.detectMarker (stopWindow, length, coarseWidth, 1, coarseWidth, stopCoarse, peak)
                               && loopback.detectMarker (startWindow, length, fineWidth, 16, startCoarse - (double) startAt,
                                                         startFine, startNcc)
                               && loopback.detectMarker (stopWindow, length, fineWidth, 16, stopCoarse - (double) stopAt,
                                                         stopFine, stopNcc);
            if (found)
            {
                // The sample is added before the mean is read back, so t0 uses this position's
                // latency too. With an anchor of 100000 and an arrival at 100480.5, a first sample
                // of 480.5 gives a t0 of 100000.
                loopback.addLatencySample (startFine - anchor);
                latencyMean = loopback.latencyMean;
                result.ok = true;
                // A constant latency cancels out in the difference. Markers sent 480000 output
                // samples apart and heard 480004.8 input samples apart give 1.00001, or 10 ppm.
                result.driftRatio = (stopFine - startFine) / (stopEmit - startEmit);
                result.driftPpm = (result.driftRatio - 1.0) * 1.0e6;
                result.t0 = startFine - latencyMean;
                result.startMarker = startFine;
                result.stopMarker = stopFine;
                result.startEmit = startEmit;
                result.stopEmit = stopEmit;
                result.startNcc = startNcc;
                result.stopNcc = stopNcc;
            }
        }
        // Read once: the next position starts from empty windows and no scheduled markers.
        loopback.clearStartStopMarkers();
    }

    // A failed result is stored as well, replacing an earlier one for that sid.
    if (sid >= 0)
        t.loopbackPositionResults[sid] = result;
    auto line = "WebWizard: loopback position sid=" + juce::String (sid);
    if (result.ok)
        line << " drift=" << juce::String (result.driftPpm, 2) << "ppm t0=" << juce::String (result.t0, 1) << " (L="
             << juce::String (latencyMean, 1) << ")";
    else
        line << " recovery FAILED (wiring/level?)";
    host.log (WizardDebugLogger::info, line);
    disarm();
}
} // namespace RezovErizo::Wizard
