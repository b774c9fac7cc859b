/*
 * Reacts to reopened and restarted audio streams and follows the geometry test sweep.
 * handleDeviceReopened records the stream's epoch, and handleStreamRestart compares it with the
 * epoch before the restart to tell the wizard's own reopen from one made elsewhere. A restart
 * first notes what was running, then aborts the capture, then cleans up and reports, since the
 * report needs facts from before the abort. An interruption is either reported at once or left
 * pending for a loss report. armOsEventWatch stores the start time that sleptDuringStream compares
 * with.
 */
#include "wizard/shell/session_timing.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/clock_gate_run.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/device_loss_reports.h"

#include "wizard/shell/geometry_rows.h"
#include "wizard/shell/stream_diag_budget.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/audio_property_service.h"
#include "platform/host_clock.h"
#include "wizard/audio/devices/os_event_ring.h"
#include "wizard/shell/os_events_diag.h"
#include "wizard/shell/power_events.h"
#include "wizard/shell/wizard_pages.h"

namespace RezovErizo::Wizard
{
// The watches on the running stream: what a stream restart (by the driver, the system or
// the wizard's own reopen) changes, the OS property listeners that follow the selected
// devices, the geometry test sweep's progress and watchdog, and the abort of a capture the
// stream no longer serves. Message thread throughout; the property listeners themselves
// run on the property service's notifier thread and only record into the event ring.

namespace
{
constexpr const char* lossEvent = "device_lost";
constexpr const char* lossPhase = "recovery_reopen";

juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

/** The process's listener registry: the system object's listeners are installed once per
    process (per property service, which tests replace), the device slots re-armed at every
    new stream. */
OsEventWatch& processOsEventWatch()
{
    // Holding the service keeps it alive, so a replacement cannot turn up at the same address and
    // pass for the old one in the comparison below. The statics have no lock, which relies on
    // calls from the message thread alone.
    static std::shared_ptr<Platform::Audio::AudioPropertyService> service;
    static std::unique_ptr<OsEventWatch> watch;
    auto current = Platform::Audio::audioPropertyService();
    if (watch == nullptr || current != service)
    {
        service = current;
        watch = std::make_unique<OsEventWatch> (current);
    }
    return *watch;
}
} // namespace

// A change gets the same treatment as a reopen. If both notices arrive, the second records the
// epoch anew.
void WebWizardController::handleDeviceChanging()
{
    handleDeviceReopened();
}

void WebWizardController::handleDeviceReopened()
{
    stopLocalizationForDeviceReopen();
    if (loopbackController != nullptr)
    {
        // An armed recovery runs while the start and stop markers are still in place; they are
        // cleared after it.
        if (timing.loopbackRecoveryArmed)
            runLoopbackStopRecovery (true);
        loopbackController->clearStartStopMarkers();
    }
    // handleStreamRestart recognises the wizard's own reopen by this value, so it has to be
    // recorded before that restart is handled.
    streamWatch.streamEpochAtOpen = currentStreamStartCount (deviceManager);
    clockGate->state().clockGateOwed = false;
    recovery.noMicSignalPending = false;
}

void WebWizardController::handleStreamRestart (int previousEpoch, int epoch)
{
    // A refusal of the reopen rules is worth a line again after a restart.
    for (auto& key : lastReopenRefusalKeys)
        key.clear();
    refreshClockGateVerdict();

    // These flags are read before abortCaptureInFlight and stopLocalizationForDeviceReopen, which
    // end the very work they describe. Without a session rate, no capture counts as in flight.
    const bool sessionRate = effectiveSessionRate() > 0;
    const bool geoRow = sessionRate && capture.geoRowInProgress;
    const bool captureInFlight = sessionRate && (capture.recordingPositionIndex >= 0 || capture.geoRowInProgress);
    const bool liveLocate = localizationController != nullptr && localizationController->isRunning();

    if (deviceManager.isPairTopologyActive())
    {
        const auto now = deviceManager.currentEpoch();
        const auto& outcome = clockGate->state().clockGateOutcome;
        // The earlier pass counts only if it belongs to this device instance and to the epoch just
        // left. With previousEpoch 4, a pass from generation 3 says nothing about the stream that
        // restarted.
        const bool passBefore = outcome.has_value() && outcome->verdict.pass
                                && outcome->verdict.epoch.instanceId == now.instanceId
                                && (int) outcome->verdict.epoch.generation == previousEpoch;
        const bool healthy = deviceManager.getJuceDeviceManager().getCurrentAudioDevice() != nullptr
                             && deviceManager.getPairInputDevice() != nullptr && ! deviceManager.isDeadStreamLatched();
        const auto stored = deviceManager.storedClockVerdictFor (now);
        const bool passNow = deviceManager.isPairRunning() && stored.has_value() && stored->pass;
        // The start count noted at the open equals the new epoch when this start came from the
        // open itself, so no missing clock check is noted for it.
        const bool ownOpen = deviceManager.getStartCountAtOpen() == epoch;
        // A note needs a lost pass: the clock was good before, the devices are healthy, and the
        // new epoch has no pass of its own. On the sample rate page nothing is noted.
        if (passBefore && healthy && getCurrentPage() != Pages::sampleRateCheck && ! passNow && ! ownOpen)
            noteRestartWithoutClockCheck (previousEpoch, epoch, captureInFlight, geoRow, liveLocate);
    }

    if (sessionRate)
        abortCaptureInFlight ("deviceRestart");

    // The wizard's own reopen advances the epoch by exactly one from the one it recorded.
    const bool ownReopen = epoch == previousEpoch + 1 && streamWatch.streamEpochAtOpen == previousEpoch;
    // Used up by this restart: unless another reopen records an epoch, the next restart counts as
    // a foreign one.
    streamWatch.streamEpochAtOpen = -1;
    if (ownReopen && ! sessionRate)
        return;

    // The wizard's own reopen has already done this clean-up in handleDeviceReopened. For other
    // restarts the loopback part is done even without a session rate, and the rest only with one.
    if (! ownReopen)
    {
        if (loopbackController != nullptr)
        {
            if (timing.loopbackRecoveryArmed)
                runLoopbackStopRecovery (true);
            loopbackController->clearStartStopMarkers();
        }
        if (! sessionRate)
            return;

        stopLocalizationForDeviceReopen();
        // A run of the localization controller is not reported as an interrupted capture.
        if (captureInFlight && ! liveLocate)
        {
            const auto differs = deviceManager.openDeviceDiffersFromSelection();
            const bool moved = (differs & 0x1) != 0 || (differs & 0x100) != 0;
            const bool lossExpected = deviceManager.getDeviceState() == WizardAudioDeviceManager::Initialized
                                      || deviceManager.isDeadStreamLatched();
            // Both conditions are needed for the facts to wait. If the device has moved but no
            // loss is expected, or the reverse, they are sent right away, since no later report
            // would carry them.
            if (moved && lossExpected)
            {
                // The device moved away from the selection: a loss report follows and carries these.
                auto& pending = recovery.pendingCaptureInterruption;
                pending.armed = true;
                pending.previousEpoch = previousEpoch;
                pending.epoch = epoch;
                pending.geoRow = geoRow;
            }
            else
            {
                auto facts = newObject();
                facts.getDynamicObject()->setProperty ("previous_epoch", previousEpoch);
                facts.getDynamicObject()->setProperty ("epoch", epoch);
                facts.getDynamicObject()->setProperty ("geo_row", geoRow);
                sendDeviceStateTelemetry (lossEvent, lossPhase, "audio stream restarted by the driver/OS during a capture",
                                          facts, true);
            }
        }
    }

    // While the device is released for the rate panel the stored snapshot is left as it is; the
    // page still gets the session rate state.
    if (! device.releasedForRatePanel)
        takeDeviceRateSnapshot();
    pushSessionRateState (false);
}

void WebWizardController::noteRestartWithoutClockCheck (int previousEpoch, int epoch, bool captureInFlight, bool geoRow,
                                                         bool liveLocateRunning)
{
    clockGate->state().clockGateOwed = true;
    pushSessionRateState (false);
    // The owed check and the page's state are renewed on each call, but the report goes out once
    // per epoch.
    if (streamWatch.lastRestartNoPassEpoch == epoch)
        return;
    streamWatch.lastRestartNoPassEpoch = epoch;

    auto report = newObject();
    auto* o = report.getDynamicObject();
    o->setProperty ("reason", "restart_no_pass");
    o->setProperty ("path", "stream_restart");
    o->setProperty ("rig", "pair");
    o->setProperty ("page", getCurrentPage());
    o->setProperty ("previous_epoch", previousEpoch);
    o->setProperty ("epoch", epoch);
    o->setProperty ("os_events", osEventsToJson());
    o->setProperty ("power", lossReports->powerEventsDiag());
    o->setProperty ("timer", lossReports->timerGapDiag());
    if (captureInFlight && ! liveLocateRunning)
    {
        auto interrupted = newObject();
        interrupted.getDynamicObject()->setProperty ("previous_epoch", previousEpoch);
        interrupted.getDynamicObject()->setProperty ("epoch", epoch);
        interrupted.getDynamicObject()->setProperty ("geo_row", geoRow);
        o->setProperty ("capture_interrupted", interrupted);
    }
    // Trimmed after the last property is set, so that the optional capture_interrupted part counts
    // towards the budget as well.
    trimDiagRecordToBudget (report, report["os_events"], report["power"]);
    sendDeviceStateTelemetry (lossEvent, lossPhase, "stream restart (pair): no clock check, page " + juce::String (getCurrentPage()),
                              report, true);
}

void WebWizardController::armOsEventWatch()
{
    // Nanoseconds times 1.0e-6 give milliseconds: 2,500,000 ns become 2.5 ms. The start is kept on
    // two clocks because they are read for different comparisons.
    streamWatch.streamStartContinuousMs = (double) Platform::continuousClockNanos() * 1.0e-6;
    streamWatch.streamStartAwakeMs = (double) Platform::hostClockNanos() * 1.0e-6;
    const auto& selection = wizardState.deviceSelection;
    processOsEventWatch().arm (selection.outputUid, selection.inputUid);
}

bool WebWizardController::sleptDuringStream() const
{
    // Only a sleep entry later than the stream's start counts. The entry times must therefore be
    // on the continuous clock, like the start time they are compared with.
    for (const auto& entry : PowerEventHistory::process().entries())
        if (entry.kind == PowerEventHistory::willSleep && (double) entry.lastMs > streamWatch.streamStartContinuousMs)
            return true;
    return false;
}

// Meant to be called repeatedly while a test sweep runs; each call looks at the source once. A
// stopped device is checked first, then progress is sent, then the end is handled, and only an
// unfinished sweep can time out.
void WebWizardController::geoTestSweepWatchdog()
{
    auto* source = streamWatch.geoTestSweepSource.get();
    if (! geometry->testSweepActive() || source == nullptr)
        return;

    auto* open = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    if (open == nullptr || ! open->isPlaying())
    {
        finishGeoTestSweep ("the audio device stopped", true, true);
        return;
    }

    const double now = (double) Platform::hostClockNanos() * 1.0e-6;
    const int cur = source->getPlayIndex();
    const int total = source->getPlayCount();
    const bool done = source->isFinished();

    if (cur > streamWatch.geoTestSweepProgressIndex)
    {
        // Catches up on plays passed between two calls: with index 1 last sent, cur 3 and 8 plays,
        // events go out for 2 and 3. The limit at total keeps a cursor past the end from reading a
        // play that does not exist.
        for (int i = streamWatch.geoTestSweepProgressIndex + 1; i <= cur && i < total; ++i)
        {
            auto event = newObject();
            auto* o = event.getDynamicObject();
            o->setProperty ("test_id", geometry->currentTestId());
            o->setProperty ("parked_ch", geometry->testParkedChannel());
            o->setProperty ("out_ch", (int) source->getPlay (i).outputChannel);
            o->setProperty ("idx", i);
            o->setProperty ("total", total);
            pushToJS ("onGeoTestSweep", event);
        }
        streamWatch.geoTestSweepProgressIndex = cur;
        streamWatch.geoTestSweepProgressMs = now;
    }

    // Handled after the progress events, so the last speaker is announced before the sweep ends.
    if (done)
    {
        finishGeoTestSweep ("finished", false, true);
        return;
    }

    const double rate = streamWatch.geoTestSweepRateHz;
    const double sweepSamples = cur >= 0 && cur < total ? (double) source->getSweepLength (source->getPlay (cur).useSubSweep) : 0.0;
    // The time allowed is the current sweep's length plus one second, counted from the last
    // progress: 96000 samples at 48000 Hz allow 3000 ms. An unknown rate or a cursor outside the
    // plays leaves just the 1000 ms.
    const double allowedMs = (rate > 0.0 ? sweepSamples / rate * 1000.0 : 0.0) + 1000.0;
    if (now - streamWatch.geoTestSweepProgressMs > allowedMs)
        finishGeoTestSweep ("watchdog: speaker " + juce::String (cur + 1) + "/" + juce::String (total)
                                + " made no progress within " + juce::String (allowedMs) + " ms",
                            true, true);
}

// Does nothing when neither a listening position nor a nearfield row is active, so it can be
// called on any restart. If both are set, the log names the nearfield row; abortSweep is called
// once either way.
void WebWizardController::abortCaptureInFlight (const char* reason)
{
    const bool listening = capture.recordingPositionIndex >= 0 || capture.listeningChannelIndex >= 0;
    const bool nearfieldRow = capture.geoRowInProgress;
    if (! listening && ! nearfieldRow)
        return;
    log (WizardDebugLogger::warning,
         juce::String ("WebWizard: aborting the ") + (nearfieldRow ? "nearfield row" : "listening position") + " in flight - "
             + reason);
    abortSweep (reason);
}

} // namespace RezovErizo::Wizard
