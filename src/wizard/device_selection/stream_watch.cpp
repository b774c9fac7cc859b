/*
 * Detects that the audio stream has started anew by comparing start counts, and settles what the
 * restart means for the session. followStreamStart hands a changed count to handleStreamRestart,
 * which tells the wizard's own reopen from another restart by the epoch that handleDeviceReopened
 * stored, then has the host abort captures, report interruptions and renew the rate state. The
 * test sweep keeps its own cycle in the same State: testSweepStarted resets the progress record,
 * testSweepWatchdog advances it on each call, and finishTestSweep closes it.
 */
#include "wizard/device_selection/stream_watch.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/audio_property_service.h"
#include "platform/host_clock.h"
#include "wizard/audio/capture/geo_test_sweep_source.h"
#include "wizard/audio/devices/os_event_ring.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/device_selection/power_events.h"
#include "wizard/device_selection/stream_diag_budget.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/shell/wizard_pages.h"

#include <algorithm>
#include <utility>

namespace RezovErizo::Wizard
{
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
    static std::shared_ptr<Platform::Audio::AudioPropertyService> service;
    static std::unique_ptr<OsEventWatch> watch;
    auto current = Platform::Audio::audioPropertyService();
    // The static shared_ptr keeps the previous service alive, so a new service cannot reuse its
    // address and pass for the old one.
    if (watch == nullptr || current != service)
    {
        service = current;
        watch = std::make_unique<OsEventWatch> (current);
    }
    return *watch;
}
} // namespace

StreamWatch::StreamWatch (Host& hostToUse, WizardAudioDeviceManager& devicesToUse, const WizardState& wizardStateToUse,
                          GeometryRows& geometryToUse, ClockGateRunState& clockGateToUse, DeviceRecovery& recoveryToUse)
    : host (hostToUse),
      devices (devicesToUse),
      wizardState (wizardStateToUse),
      geometry (geometryToUse),
      clockGate (clockGateToUse),
      recovery (recoveryToUse)
{
}

// Defined here, where GeoTestSweepSource is a complete type; the header only forward declares it,
// and the unique_ptr in State needs the full type to delete it.
StreamWatch::~StreamWatch() = default;

int StreamWatch::startCount (WizardAudioDeviceManager& devices)
{
    const WizardAudioCallback* callback = &devices.getMasterCallback();
    // The count is taken from the last callback of the partner chain; a single device has no
    // partner and uses the master itself. The walk ends only if the chain has no cycle.
    while (callback->getPartner() != nullptr)
        callback = callback->getPartner();
    return callback->startCount();
}

void StreamWatch::adoptCurrentStream()
{
    state.streamEpoch = startCount (devices);
    armOsEventWatch();
}

void StreamWatch::followStreamStart()
{
    const int epoch = startCount (devices);
    if (epoch == state.streamEpoch)
        return;
    // The new epoch is stored before the restart is handled, so a nested call finds nothing new
    // and returns. Arming comes last: until then sleptDuringStream still compares with the old
    // stream's start.
    const int previous = std::exchange (state.streamEpoch, epoch);
    handleStreamRestart (previous, epoch);
    armOsEventWatch();
}

void StreamWatch::handleDeviceReopened()
{
    host.stopLocalizationForDeviceReopen();
    host.settleLoopbackForNewStream();
    // Read before the new stream starts: with 7 noted here, the restart that belongs to this open
    // is the one from 7 to 8.
    state.streamEpochAtOpen = startCount (devices);
    clockGate.clockGateOwed = false;
    recovery.state().noMicSignalPending = false;
}

void StreamWatch::handleStreamRestart (int previousEpoch, int epoch)
{
    // A refusal of the reopen rules is worth a line again after a restart.
    host.forgetReopenRefusals();
    host.refreshClockGateVerdict();

    const bool sessionRate = host.sessionRateHz() > 0;
    // Read before abortCaptureInFlight below, so the reports describe the capture as the restart
    // found it. Without a session rate no capture counts as in flight.
    const auto capture = host.captureInFlight();
    const bool geoRow = sessionRate && capture.geoRow;
    const bool captureInFlight = sessionRate && (capture.positionRecording || capture.geoRow);
    const bool liveLocate = host.liveLocateRunning();

    if (devices.isPairTopologyActive())
    {
        const auto now = devices.currentEpoch();
        const auto& outcome = clockGate.clockGateOutcome;
        // The old pass counts only for the same device instance and for exactly the generation
        // that just ended: with previousEpoch 4, a pass of generation 3 does not qualify.
        const bool passBefore = outcome.has_value() && outcome->verdict.pass
                                && outcome->verdict.epoch.instanceId == now.instanceId
                                && (int) outcome->verdict.epoch.generation == previousEpoch;
        const bool healthy = devices.getJuceDeviceManager().getCurrentAudioDevice() != nullptr
                             && devices.getPairInputDevice() != nullptr && ! devices.isDeadStreamLatched();
        const auto stored = devices.storedClockVerdictFor (now);
        const bool passNow = devices.isPairRunning() && stored.has_value() && stored->pass;
        const bool ownOpen = devices.getStartCountAtOpen() == epoch;
        // A new check is owed only if the pair had passed, is still healthy, has no passing
        // verdict for the new epoch and was not started by the device layer's own open. Sample
        // Rate Check is left out because refreshClockGateVerdict runs the gate again there.
        if (passBefore && healthy && host.currentPage() != Pages::sampleRateCheck && ! passNow && ! ownOpen)
            noteRestartWithoutClockCheck (previousEpoch, epoch, captureInFlight, geoRow, liveLocate);
    }

    if (sessionRate)
        host.abortCaptureInFlight ("deviceRestart");

    // The wizard's own reopen advances the epoch by exactly one from the one it recorded.
    const bool ownReopen = epoch == previousEpoch + 1 && state.streamEpochAtOpen == previousEpoch;
    // Reset so one open explains one restart: after an open at 7, the step from 7 to 8 is the
    // wizard's own, but a later step from 8 to 9 meets -1 and counts as foreign.
    state.streamEpochAtOpen = -1;
    if (ownReopen && ! sessionRate)
        return;

    // An own reopen skips this block, since handleDeviceReopened already settled the loopback and
    // stopped the localization; it goes on to the rate state below.
    if (! ownReopen)
    {
        host.settleLoopbackForNewStream();
        if (! sessionRate)
            return;

        host.stopLocalizationForDeviceReopen();
        if (captureInFlight && ! liveLocate)
        {
            const auto differs = devices.openDeviceDiffersFromSelection();
            const bool moved = (differs & 0x1) != 0 || (differs & 0x100) != 0;
            const bool lossExpected = devices.getDeviceState() == WizardAudioDeviceManager::Initialized
                                      || devices.isDeadStreamLatched();
            if (moved && lossExpected)
            {
                // The device moved away from the selection: a loss report follows and carries these.
                auto& pending = recovery.state().pendingCaptureInterruption;
                pending.armed = true;
                pending.previousEpoch = previousEpoch;
                pending.epoch = epoch;
                pending.geoRow = geoRow;
            }
            else
            {
                // Reached when the device still matches the selection or no loss is expected, so
                // the interruption is sent at once and not left pending.
                auto facts = newObject();
                facts.getDynamicObject()->setProperty ("previous_epoch", previousEpoch);
                facts.getDynamicObject()->setProperty ("epoch", epoch);
                facts.getDynamicObject()->setProperty ("geo_row", geoRow);
                host.sendDeviceStateTelemetry (lossEvent, lossPhase, "audio stream restarted by the driver/OS during a capture",
                                               facts, true);
            }
        }
    }

    if (! host.releasedForRatePanel())
        host.takeDeviceRateSnapshot();
    host.pushSessionRateState (false);
}

void StreamWatch::noteRestartWithoutClockCheck (int previousEpoch, int epoch, bool captureInFlight, bool geoRow,
                                                bool liveLocateRunning)
{
    // Set ahead of the once-per-epoch return, so a repeated call still marks the check as owed,
    // and ahead of the push, so the page's state can reflect it.
    clockGate.clockGateOwed = true;
    host.pushSessionRateState (false);
    if (state.lastRestartNoPassEpoch == epoch)
        return;
    state.lastRestartNoPassEpoch = epoch;

    auto report = newObject();
    auto* o = report.getDynamicObject();
    o->setProperty ("reason", "restart_no_pass");
    o->setProperty ("path", "stream_restart");
    o->setProperty ("rig", "pair");
    o->setProperty ("page", host.currentPage());
    o->setProperty ("previous_epoch", previousEpoch);
    o->setProperty ("epoch", epoch);
    o->setProperty ("os_events", osEventsToJson());
    o->setProperty ("power", host.powerEventsDiag());
    o->setProperty ("timer", host.timerGapDiag());
    if (captureInFlight && ! liveLocateRunning)
    {
        auto interrupted = newObject();
        interrupted.getDynamicObject()->setProperty ("previous_epoch", previousEpoch);
        interrupted.getDynamicObject()->setProperty ("epoch", epoch);
        interrupted.getDynamicObject()->setProperty ("geo_row", geoRow);
        o->setProperty ("capture_interrupted", interrupted);
    }
    // Trimmed after the last property is added, so capture_interrupted counts towards the size as
    // well.
    trimDiagRecordToBudget (report, report["os_events"], report["power"]);
    host.sendDeviceStateTelemetry (lossEvent, lossPhase,
                                   "stream restart (pair): no clock check, page " + juce::String (host.currentPage()), report,
                                   true);
}

void StreamWatch::armOsEventWatch()
{
    // Nanoseconds times 1e-6 give milliseconds. Two clocks are stamped because they drift apart by
    // the time the machine slept.
    state.streamStartContinuousMs = (double) Platform::continuousClockNanos() * 1.0e-6;
    state.streamStartAwakeMs = (double) Platform::hostClockNanos() * 1.0e-6;
    const auto& selection = wizardState.deviceSelection;
    processOsEventWatch().arm (selection.outputUid, selection.inputUid);
}

bool StreamWatch::sleptDuringStream() const
{
    // lastMs is compared with the continuous stamp, the one that counts sleep; the awake stamp
    // would fall behind after an earlier sleep and could make an old event look new.
    for (const auto& entry : PowerEventHistory::process().entries())
        if (entry.kind == PowerEventHistory::willSleep && (double) entry.lastMs > state.streamStartContinuousMs)
            return true;
    return false;
}

GeoTestSweepSource& StreamWatch::testSweepSource()
{
    if (state.geoTestSweepSource == nullptr)
        state.geoTestSweepSource = std::make_unique<GeoTestSweepSource>();
    return *state.geoTestSweepSource;
}

void StreamWatch::testSweepStarted (double rateHz)
{
    state.geoTestSweepRateHz = rateHz;
    // With -1 the first play, index 0, already counts as progress and gets announced.
    state.geoTestSweepProgressIndex = -1;
    // The watchdog's clock: its no-progress limit counts from here.
    state.geoTestSweepProgressMs = (double) Platform::hostClockNanos() * 1.0e-6;
}

void StreamWatch::testSweepWatchdog()
{
    // Reads the pointer directly and not through testSweepSource(), which would create a source
    // just to find it idle.
    auto* source = state.geoTestSweepSource.get();
    if (! geometry.testSweepActive() || source == nullptr)
        return;

    auto* open = devices.getJuceDeviceManager().getCurrentAudioDevice();
    // Checked before the progress, so a stopped device ends the sweep under its own reason and not
    // later as a watchdog timeout.
    if (open == nullptr || ! open->isPlaying())
    {
        finishTestSweep ("the audio device stopped", true, true);
        return;
    }

    const double now = (double) Platform::hostClockNanos() * 1.0e-6;
    const int cur = source->getPlayIndex();
    const int total = source->getPlayCount();
    const bool done = source->isFinished();

    if (cur > state.geoTestSweepProgressIndex)
    {
        // Several plays may pass between two calls: with index 1 announced and cur at 4, the page
        // gets 2, 3 and 4 in order. The bound on total keeps getPlay in range if cur runs past the
        // last play.
        for (int i = state.geoTestSweepProgressIndex + 1; i <= cur && i < total; ++i)
        {
            auto event = newObject();
            auto* o = event.getDynamicObject();
            o->setProperty ("test_id", geometry.currentTestId());
            o->setProperty ("parked_ch", geometry.testParkedChannel());
            o->setProperty ("out_ch", (int) source->getPlay (i).outputChannel);
            o->setProperty ("idx", i);
            o->setProperty ("total", total);
            host.pushToPage ("onGeoTestSweep", event);
        }
        state.geoTestSweepProgressIndex = cur;
        state.geoTestSweepProgressMs = now;
    }

    // Handled after the announcements above, so those reach the page before onGeoTestSweepDone.
    if (done)
    {
        finishTestSweep ("finished", false, true);
        return;
    }

    const double rate = state.geoTestSweepRateHz;
    const double sweepSamples = cur >= 0 && cur < total ? (double) source->getSweepLength (source->getPlay (cur).useSubSweep) : 0.0;
    // The limit is the current sweep's length plus one second: 96000 samples at 48000 Hz allow
    // 3000 ms. Before the first play, or with no valid rate, just the second remains. Each new
    // play restarts the count.
    const double allowedMs = (rate > 0.0 ? sweepSamples / rate * 1000.0 : 0.0) + 1000.0;
    if (now - state.geoTestSweepProgressMs > allowedMs)
        finishTestSweep ("watchdog: speaker " + juce::String (cur + 1) + "/" + juce::String (total)
                             + " made no progress within " + juce::String (allowedMs) + " ms",
                         true, true);
}

void StreamWatch::finishTestSweep (const juce::String& reason, bool stopped, bool notifyPage)
{
    // Makes a second call harmless: endTestSweep below clears the active flag, so a sweep is
    // logged and announced once.
    if (! geometry.testSweepActive())
        return;

    int played = 0, total = 0;
    if (auto* source = state.geoTestSweepSource.get())
    {
        // The source is emptied only once it is out of the mixer: the removal returns when no
        // block renders it any more, so the audio thread never reads a play list being cleared.
        devices.removeAudioSource (source);
        // Both counts are read before stop() empties the play list, because the log line needs
        // them; the minimum keeps an index past the end from showing more plays than the total.
        total = source->getPlayCount();
        played = std::min (total, (int) source->getPlayIndex());
        source->stop();
    }

    // Copied before endTestSweep, as the log line and the page event still need the values of the
    // sweep that ended.
    const int id = geometry.currentTestId();
    const int parked = geometry.testParkedChannel();
    geometry.endTestSweep();
    state.geoTestSweepProgressIndex = -1;

    host.log (WizardDebugLogger::info, juce::String ("WebWizard: geoTestSweep ") + (stopped ? "STOP" : "DONE") + " id="
                                           + juce::String (id) + " parked=" + juce::String (parked) + " played="
                                           + juce::String (played) + "/" + juce::String (total) + " (" + reason + ")");
    // Without a notification the timer is left alone too, so a caller passing false must not count
    // on stopTimerIfIdle having run.
    if (! notifyPage)
        return;

    auto event = newObject();
    event.getDynamicObject()->setProperty ("test_id", id);
    event.getDynamicObject()->setProperty ("parked_ch", parked);
    event.getDynamicObject()->setProperty ("stopped", stopped);
    host.pushToPage ("onGeoTestSweepDone", event);
    host.stopTimerIfIdle();
}
} // namespace RezovErizo::Wizard
