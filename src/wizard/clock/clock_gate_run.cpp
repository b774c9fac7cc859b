/*
 * Checks whether the input and output devices of the open pair agree on their clock, and keeps the
 * page told of the progress. A start is either turned down, failed at once on the reported rates,
 * or followed by a window that one-shot timers advance every 33 ms. A run that reaches a verdict
 * ends in recordVerdict, which stores it if its epoch is still current and then hands it to
 * applyVerdict. A run id ties each timer callback to the run that scheduled it: start and
 * stopWindow raise the id, so a late callback of an older run ends without effect.
 */
#include "wizard/clock/clock_gate_run.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/clock/monotonic_clock.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/shell/wizard_pages.h"

#include <cmath>
#include <utility>

namespace RezovErizo::Wizard
{
// The clock gate's run: its start and stop, its 33 ms window tick, the refusal on a reported
// rate, the page's gate state, the refresh from the stored verdict, and the recording of the verdict.
namespace
{
constexpr int clockGateTickMs = 33; // lround (100 / 3)
// Rates up to and including 1 Hz apart count as equal: 44101 matches 44100, 44102 does not.
constexpr double sameRateHz = 1.0;

// The literal holds bytes outside ASCII, which juce::String's plain char constructor does not
// accept, hence fromUTF8.
const juce::String checkingClockSync = juce::String::fromUTF8 ("Checking clock sync\xe2\x80\xa6");
} // namespace

ClockGateRun::ClockGateRun (Host& hostToUse, WizardAudioDeviceManager& devicesToUse, PairReopenChain& reopenChain,
                            DeviceState& deviceToUse)
    : host (hostToUse), devices (devicesToUse), pairReopenChain (reopenChain), device (deviceToUse)
{
}

void ClockGateRun::pushDeviceOpenStatus (const juce::String& stage, const juce::String& message)
{
    // DynamicObject is reference counted; the var made from it below takes ownership, so there is
    // no delete.
    auto* object = new juce::DynamicObject();
    object->setProperty ("stage", stage);
    object->setProperty ("message", message);
    host.pushToPage ("onDeviceOpenStatus", juce::var (object));
}

void ClockGateRun::pushState (const juce::String& state)
{
    // State, running flag and epoch key together decide whether there is anything new to send.
    // "running" is therefore sent again when the pair moves to a new stream, while a repeat on the
    // same stream is dropped. Without a running pair the epoch part stays empty, as in "none|0|".
    const bool required = devices.isPairRunning();
    const auto epochKey = required ? devices.timingEpochKey() : juce::String();
    const auto key = state + "|" + (required ? "1" : "0") + "|" + epochKey;
    if (key == run.lastClockGateStateKey)
        return;
    if (run.lastClockGateStateKey.isEmpty() && key == "none|0|")
        return; // the page starts in that state
    run.lastClockGateStateKey = key;

    auto* object = new juce::DynamicObject();
    object->setProperty ("required", required);
    object->setProperty ("state", state);
    object->setProperty ("epochKey", epochKey);
    host.pushToPage ("onClockGateState", juce::var (object));
}

// Returns nothing when both reported rates match the reference, otherwise a finished failing
// verdict with the note that explains it. The input is tested first, so if both sides are off the
// input is the one named.
std::optional<ClockGateRun::Facts> ClockGateRun::gatherFacts (double wantedRateHz)
{
    const auto input = devices.describeClockSource (2);
    const auto output = devices.describeClockSource (1);
    // With no wanted rate the output's own rate is the reference, so a mismatch is put down to the
    // input: 48000 in against 44100 out gives side "input".
    const auto reference = wantedRateHz > 0.0 ? wantedRateHz : output.reportedRate;
    // The negated test also catches NaN, which the difference test alone would let through because
    // comparisons with NaN are false.
    const auto offRate = [reference] (double rate) { return ! (rate > 0.0) || std::abs (rate - reference) > sameRateHz; };

    Facts facts;
    auto& note = facts.note;
    if (offRate (input.reportedRate))
    {
        note.side = "input";
        note.sideReportedRateHz = input.reportedRate;
    }
    else if (offRate (output.reportedRate))
    {
        note.side = "output";
        note.sideReportedRateHz = output.reportedRate;
    }
    else
    {
        return std::nullopt;
    }
    note.wantedRateHz = reference;
    note.inputRateHz = input.reportedRate;
    note.outputRateHz = output.reportedRate;
    note.sessionRateHz = host.sessionRateHz();
    note.sharedRatesHz = host.commonSampleRates (note.noSharedRate, note.sharedRatesProbed);
    // A switch rate is offered only while the session has no rate of its own, both sides report
    // one and the probe found shared rates. The rates the reopen chain has already tried go into
    // the choice.
    if (note.sessionRateHz <= 0.0 && note.inputRateHz > 0.0 && note.outputRateHz > 0.0 && note.sharedRatesProbed
        && ! note.sharedRatesHz.empty())
        note.offeredSwitchRateHz = suggestSwitchRate (note.sharedRatesHz, pairReopenChain.triedWantedRates, note.inputRateHz,
                                                      note.outputRateHz, reference);

    auto& verdict = facts.verdict;
    verdict.pass = false;
    verdict.reason = "reported_rate";
    verdict.side = note.side;
    verdict.epoch = devices.currentEpoch();
    // No window has measured anything at this point; the verdict rests on the reported rates
    // alone.
    verdict.fit.pointCount = 0;
    return facts;
}

// Starting while another window is active replaces that run, unless the start is turned down. The
// verdict can arrive within this call, when a reported rate is off, or later from a timer tick.
void ClockGateRun::start (ClockGateContext context)
{
    run.clockGateVerdictWithheld = false;

    const char* refusal = nullptr;
    if (devices.isMeasurementSessionActive())
        refusal = "a measurement session is active";
    else if (context == ClockGateContext::SampleRateCheck && host.currentPage() != Pages::sampleRateCheck)
        refusal = "not on Sample Rate Check";
    if (refusal != nullptr)
    {
        host.log (WizardDebugLogger::warning, WizardDebugLogger::ui, juce::String ("WebWizard: clock gate not run - ") + refusal);
        pushState ("none");
        if (context == ClockGateContext::DeviceSelection)
        {
            // The page still gets the held selection when the gate cannot run. The exchange
            // empties the slot so that it is not sent twice, and a void var, meaning nothing was
            // held, is not an object and is skipped.
            const auto held = std::exchange (run.pendingSplitDevicesSelected, juce::var());
            if (held.isObject())
                host.pushToPage ("onSplitDevicesSelected", held);
        }
        return;
    }

    // Ticks of an earlier run carry the old number and stop when they compare it.
    const auto runId = ++run.clockGateRunId;
    run.clockGateWindowActive = true;
    run.clockGateContext = context;

    const auto epoch = devices.currentEpoch();
    const auto output = devices.describeClockSource (1);
    // A rate set for the gate itself wins over the session's rate; zero means that nobody asked
    // for one.
    const double wantedRateHz = run.clockGateWantedRateHz > 0.0 ? run.clockGateWantedRateHz
                                                                : double (host.sessionRateHz());
    pushState ("running");
    if (context == ClockGateContext::SampleRateCheck)
        host.pushRatePanelDeviceStateFull ("clock", checkingClockSync, {}, false, false, 0.0);
    else
        pushDeviceOpenStatus ("clock", checkingClockSync);

    ClockGateRunRequest request;
    request.context = context;
    // The requested rate stays 0 when none is wanted, while the nominal rate falls back to the
    // output's, say 0 and 48000. Keeping the 0 lets the checks after a window restart take the new
    // stream's output rate as reference.
    request.requestedRateHz = wantedRateHz > 0.0 ? wantedRateHz : 0.0;
    request.nominalRateHz = wantedRateHz > 0.0 ? wantedRateHz : output.reportedRate;

    if (auto facts = gatherFacts (wantedRateHz))
    {
        recordVerdict (request, facts->verdict, facts->note, 0);
        return;
    }

    auto window = std::make_shared<ClockGate::Window>();
    // This is a plain pointer; windowTick makes sure the gate still exists and the run is current
    // before it touches the window.
    window->source = &devices;
    window->epoch = epoch;
    window->startNs = monotonicNowNs();
    window->nominalRateHz = request.nominalRateHz;
    window->params = request.params;
    window->maxRestarts = request.maxRestarts;
    window->restartsLeft = request.maxRestarts;

    // Only the pending timer callbacks hold the tick: it, and the window with it, goes when the last
    // scheduled tick has run without scheduling another.
    auto tick = std::make_shared<std::function<void()>>();
    // The function must not hold itself strongly: that cycle would keep it and the window alive
    // for good.
    std::weak_ptr<std::function<void()>> self = tick;
    *tick = [owner = juce::WeakReference<ClockGateRun> (this), request, runId, window, self] {
        windowTick (owner, request, runId, window, self);
    };
    juce::Timer::callAfterDelay (clockGateTickMs, [tick] { (*tick)(); });
}

void ClockGateRun::scheduleTick (const std::weak_ptr<Tick>& tick)
{
    // The lock succeeds while the calling timer callback still holds the tick. The new callback
    // takes its own reference before the old one is released, and since callAfterDelay fires once,
    // each further tick has to be scheduled here.
    if (auto next = tick.lock())
        juce::Timer::callAfterDelay (clockGateTickMs, [next] { (*next)(); });
}

void ClockGateRun::windowTick (const juce::WeakReference<ClockGateRun>& owner, const ClockGateRunRequest& request, int runId,
                               const std::shared_ptr<ClockGate::Window>& window, const std::weak_ptr<Tick>& self)
{
    auto* gate = owner.get();
    // The owner is tested first because the id is read through it. If run 4 is stopped the id
    // becomes 5, and the pending tick finds 4, returns without scheduling another and so frees the
    // window.
    if (gate == nullptr || gate->run.clockGateRunId != runId)
        return; // superseded or stopped: no verdict

    auto outcome = ClockGate::advanceWindow (*window, monotonicNowNs());
    if (outcome.kind == ClockGate::TickOutcome::wait)
    {
        scheduleTick (self);
        return;
    }

    if (outcome.kind == ClockGate::TickOutcome::restarted)
    {
        gate->host.log (WizardDebugLogger::info, WizardDebugLogger::ui,
                        "WebWizard: clock gate window restarted on the pair's new stream (" + gate->devices.timingEpochKey()
                            + ")");
        // The new stream may report other rates than the old one, so they are checked again before
        // measuring goes on.
        if (auto facts = gate->gatherFacts (request.requestedRateHz))
        {
            gate->recordVerdict (request, facts->verdict, facts->note, window->restartsUsed());
            return;
        }
        gate->pushState ("running"); // the new stream's key
        scheduleTick (self);
        return;
    }

    // A pass is tested once more against the output's own device clock, where it has one.
    auto& verdict = outcome.verdict;
    if (verdict.pass)
    {
        const auto output = gate->devices.describeClockSource (1);
        const auto nominal = request.requestedRateHz > 0.0 ? request.requestedRateHz : output.reportedRate;
        // The deviation is in parts per million: 48004.8 Hz measured against 48000 Hz is 4.8 /
        // 48000 * 1e6 = 100 ppm. The test on nominal also guards the division.
        if (output.clockRateValid && nominal > 0.0
            && std::abs (output.clockRateHz - nominal) / nominal * 1e6 > request.params.drift_ppm_max)
        {
            verdict.pass = false;
            verdict.reason = "device_clock";
            verdict.side = "output";
        }
    }
    // The empty note keeps the reported-rate fields out of the report.
    gate->recordVerdict (request, verdict, {}, window->restartsUsed());
}

// Does nothing unless a window is active. A pending callAfterDelay cannot be cancelled, so raising
// the run id is what disarms it.
void ClockGateRun::stopWindow (const char* reason)
{
    if (! run.clockGateWindowActive)
        return;
    ++run.clockGateRunId;
    run.clockGateWindowActive = false;
    host.log (WizardDebugLogger::info, WizardDebugLogger::ui,
              juce::String ("WebWizard: clock gate window stopped without a verdict (") + reason + ")");
    // Unlike a refused start, a stop drops the held selection without sending it to the page.
    run.pendingSplitDevicesSelected = juce::var();
    pushState ("none");
}

void ClockGateRun::restartCheck (const char* reason)
{
    // The stop has to come first, because refreshVerdict returns early while a window is active.
    stopWindow (reason);
    run.clockGateVerdictWithheld = false;
    refreshVerdict();
}

void ClockGateRun::startHoldingSelection (const juce::var& splitResult)
{
    // Must be set before start, which may already pass it on or reach a verdict within the same
    // call.
    run.pendingSplitDevicesSelected = splitResult;
    start (ClockGateContext::DeviceSelection);
}

// Leaves a window in progress alone, so its "running" state is not overwritten. A stored failure
// counts the same as no verdict: the page is told "none", and on the Sample Rate Check page a new
// run begins.
void ClockGateRun::refreshVerdict()
{
    if (! (devices.isSplitMode() && devices.isPairOpen()) || run.clockGateWindowActive)
        return;
    bool passed = false;
    if (devices.isPairRunning())
    {
        // Looked up by the current epoch, so a pass earned on an earlier stream does not count for
        // this one.
        const auto verdict = devices.storedClockVerdictFor (devices.currentEpoch());
        passed = verdict.has_value() && verdict->pass;
    }
    pushState (passed ? "pass" : "none");
    if (! passed && host.currentPage() == Pages::sampleRateCheck && ! devices.isMeasurementSessionActive() && devices.isPairRunning())
        start (ClockGateContext::SampleRateCheck);
}

void ClockGateRun::recordVerdict (const ClockGateRunRequest& request, const ClockGate::Verdict& verdict,
                                  const ReportedRateNote& note, int restartsUsed)
{
    // Cleared before applyVerdict, so that a refreshVerdict from then on is not held back by the
    // finished window.
    run.clockGateWindowActive = false;

    const auto in = devices.describeClockSource (2);
    const auto out = devices.describeClockSource (1);
    // A missing reading becomes a void var, so it cannot be mistaken for a measured 0.
    const auto orNull = [] (bool present, double value) { return present ? juce::var (value) : juce::var(); };
    auto* report = new juce::DynamicObject();
    juce::var reportVar (report);
    report->setProperty ("requested_rate_hz", request.requestedRateHz);
    report->setProperty ("reported_rate_in_hz", in.reportedRate);
    report->setProperty ("reported_rate_out_hz", out.reportedRate);
    report->setProperty ("clock_source_in", in.clockSource);
    report->setProperty ("clock_source_out", out.clockSource);
    report->setProperty ("clock_note_in", in.clockNote);
    report->setProperty ("clock_note_out", out.clockNote);
    report->setProperty ("clock_frequency_in", in.clockFrequency);
    report->setProperty ("clock_frequency_out", out.clockFrequency);
    report->setProperty ("device_clock_ratio_in", orNull (in.deviceClockRatio > 0.0, in.deviceClockRatio));
    report->setProperty ("device_clock_ratio_out", orNull (out.deviceClockRatio > 0.0, out.deviceClockRatio));
    report->setProperty ("clock_rate_in_hz", orNull (in.clockRateValid, in.clockRateHz));
    report->setProperty ("clock_rate_out_hz", orNull (out.clockRateValid, out.clockRateHz));
    // Only the output's device clock can refuse a pass; the input's is logged.
    report->setProperty ("clock_check_in", in.clockRateValid ? "device_clock_log_only" : "reported_rate_only");
    report->setProperty ("clock_check_out", out.clockRateValid ? "device_clock" : "reported_rate_only");
    report->setProperty ("window_restarts", restartsUsed);
    report->setProperty ("dropout_retries", pairReopenChain.climbCount);
    report->setProperty ("reopen_rung_in", devices.bufferSizeLadder().reopenRungFor (devices.getCurrentInputDeviceName(), true));
    report->setProperty ("reopen_rung_out", devices.bufferSizeLadder().reopenRungFor (devices.getCurrentOutputDeviceName(), false));
    // Only gatherFacts fills in a side, so these fields mark a refusal on reported rates.
    if (note.side.isNotEmpty())
    {
        report->setProperty ("reported_rate_side", note.side);
        report->setProperty ("reported_rate_hz", note.sideReportedRateHz);
        report->setProperty ("wanted_rate_hz", note.wantedRateHz);
    }

    const auto current = devices.currentEpoch();
    const auto epochKey = devices.timingEpochKey();
    // Only a verdict measured on the stream that is still open may be stored.
    if (verdict.epoch == current)
    {
        devices.storeClockVerdict (verdict);
        juce::String line = "Clock gate verdict stored for " + epochKey + ": " + (verdict.pass ? "PASS" : "FAIL");
        // A refusal on the input's reported rate ends in "FAIL (reported_rate, input)".
        if (verdict.reason.isNotEmpty())
            line << " (" << verdict.reason << (verdict.side.isNotEmpty() ? ", " + verdict.side : juce::String()) << ")";
        host.log (WizardDebugLogger::info, WizardDebugLogger::audio, line);
        if (! verdict.pass && verdict.reason == "step")
            writeStepLines (verdict);
    }
    else
    {
        // A stale verdict is still rendered, kept and decided; captures only ever see stored ones.
        host.log (WizardDebugLogger::info, WizardDebugLogger::audio,
                  "Clock gate verdict for a stale pair epoch ignored (verdict pair " + juce::String (verdict.epoch.generation)
                      + ", current " + juce::String (current.generation) + ")");
    }

    auto json = clockGateVerdictToVar (verdict, epochKey, request.params, request.nominalRateHz, reportVar);
    // Set before applyVerdict, so code reached from there finds this run's outcome.
    run.clockGateOutcome = ClockGateOutcome { verdict, note, std::move (json) };
    applyVerdict (verdict, request.context);
}

void ClockGateRun::writeStepLines (const ClockGate::Verdict& verdict)
{
    const auto watch = devices.renderHoleWatchText();
    if (verdict.fit.steps.empty())
    {
        // A step refusal without events still gets one line, so the hole watch text is logged
        // either way.
        host.log (WizardDebugLogger::info, WizardDebugLogger::audio, "Clock gate step: refusal carries no event; " + watch);
        return;
    }
    for (const auto& step : verdict.fit.steps)
    {
        const bool input = step.side == StepEvent::inputSide;
        // The smallest step logged is half a frame step: 0.5 frames for the arrival series, whose
        // frame step is 1, or 240 for a device clock that advances by 480.
        const double frameStep = step.fromArrivalFit ? 1.0 : input ? verdict.fit.inputFrameStep
                                                                   : verdict.fit.outputFrameStep;
        host.log (WizardDebugLogger::info, WizardDebugLogger::audio,
                  juce::String ("Clock gate step: side ") + (input ? "input" : "output") + ", size "
                      + juce::String (step.sizeEstimate, 2) + " frames, series "
                      + (step.fromArrivalFit ? "arrival" : "device_clock") + ", min step " + juce::String (frameStep / 2.0, 2)
                      + " frames, t " + juce::String (step.hostTimeNs) + " ns; " + watch);
    }
}

} // namespace RezovErizo::Wizard
