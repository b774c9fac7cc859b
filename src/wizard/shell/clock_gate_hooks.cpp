#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/monotonic_clock.h"
#include "wizard/shell/session_timing.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/wizard_pages.h"

#include <cmath>
#include <utility>

namespace RezovErizo::Wizard
{
// The clock gate in the controller: a run's start and stop, its 33 ms window tick, the
// refusal on a reported rate, the page's gate state, and the recording of the verdict.
namespace
{
constexpr int clockGateTickMs = 33; // lround (100 / 3)
constexpr double sameRateHz = 1.0;

const juce::String checkingClockSync = juce::String::fromUTF8 ("Checking clock sync\xe2\x80\xa6");
} // namespace

void WebWizardController::pushDeviceOpenStatus (const juce::String& stage, const juce::String& message)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("stage", stage);
    object->setProperty ("message", message);
    pushToJS ("onDeviceOpenStatus", juce::var (object));
}

void WebWizardController::pushClockGateState (const juce::String& state)
{
    const bool required = deviceManager.isPairRunning();
    const auto epochKey = required ? deviceManager.timingEpochKey() : juce::String();
    const auto key = state + "|" + (required ? "1" : "0") + "|" + epochKey;
    if (key == timing.lastClockGateStateKey)
        return;
    if (timing.lastClockGateStateKey.isEmpty() && key == "none|0|")
        return; // the page starts in that state
    timing.lastClockGateStateKey = key;

    auto* object = new juce::DynamicObject();
    object->setProperty ("required", required);
    object->setProperty ("state", state);
    object->setProperty ("epochKey", epochKey);
    pushToJS ("onClockGateState", juce::var (object));
}

std::optional<WebWizardController::ClockGateFacts> WebWizardController::gatherClockGateFacts (double wantedRateHz)
{
    const auto input = deviceManager.describeClockSource (2);
    const auto output = deviceManager.describeClockSource (1);
    const auto reference = wantedRateHz > 0.0 ? wantedRateHz : output.reportedRate;
    const auto offRate = [reference] (double rate) { return ! (rate > 0.0) || std::abs (rate - reference) > sameRateHz; };

    ClockGateFacts facts;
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
    note.sessionRateHz = effectiveSessionRate();
    note.sharedRatesHz = commonSampleRates (note.noSharedRate, note.sharedRatesProbed);
    if (note.sessionRateHz <= 0.0 && note.inputRateHz > 0.0 && note.outputRateHz > 0.0 && note.sharedRatesProbed
        && ! note.sharedRatesHz.empty())
        note.offeredSwitchRateHz = suggestSwitchRate (note.sharedRatesHz, pairReopenChain.triedWantedRates, note.inputRateHz,
                                                      note.outputRateHz, reference);

    auto& verdict = facts.verdict;
    verdict.pass = false;
    verdict.reason = "reported_rate";
    verdict.side = note.side;
    verdict.epoch = deviceManager.currentEpoch();
    verdict.fit.pointCount = 0;
    return facts;
}

void WebWizardController::runClockGate (ClockGateContext context)
{
    timing.clockGateVerdictWithheld = false;

    const char* refusal = nullptr;
    if (deviceManager.isMeasurementSessionActive())
        refusal = "a measurement session is active";
    else if (context == ClockGateContext::SampleRateCheck && getCurrentPage() != Pages::sampleRateCheck)
        refusal = "not on Sample Rate Check";
    if (refusal != nullptr)
    {
        log (WizardDebugLogger::warning, juce::String ("WebWizard: clock gate not run - ") + refusal);
        pushClockGateState ("none");
        if (context == ClockGateContext::DeviceSelection)
        {
            const auto held = std::exchange (timing.pendingSplitDevicesSelected, juce::var());
            if (held.isObject())
                pushToJS ("onSplitDevicesSelected", held);
        }
        return;
    }

    const auto runId = ++timing.clockGateRunId;
    timing.clockGateWindowActive = true;
    timing.clockGateContext = context;

    const auto epoch = deviceManager.currentEpoch();
    const auto output = deviceManager.describeClockSource (1);
    const double wantedRateHz = timing.clockGateWantedRateHz > 0.0 ? timing.clockGateWantedRateHz
                                                                   : double (effectiveSessionRate());
    pushClockGateState ("running");
    if (context == ClockGateContext::SampleRateCheck)
        pushRatePanelDeviceStateFull ("clock", checkingClockSync, {}, false, false, 0.0);
    else
        pushDeviceOpenStatus ("clock", checkingClockSync);

    ClockGateRunRequest request;
    request.controller = this;
    request.context = context;
    request.requestedRateHz = wantedRateHz > 0.0 ? wantedRateHz : 0.0;
    request.nominalRateHz = wantedRateHz > 0.0 ? wantedRateHz : output.reportedRate;

    if (auto facts = gatherClockGateFacts (wantedRateHz))
    {
        recordClockGateVerdict (request, facts->verdict, facts->note, 0);
        return;
    }

    auto window = std::make_shared<ClockGate::Window>();
    window->source = &deviceManager;
    window->epoch = epoch;
    window->startNs = monotonicNowNs();
    window->nominalRateHz = request.nominalRateHz;
    window->params = request.params;
    window->maxRestarts = request.maxRestarts;
    window->restartsLeft = request.maxRestarts;

    // Only the pending timer callbacks hold the tick: it, and the window with it, goes when the last
    // scheduled tick has run without scheduling another.
    auto tick = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> self = tick;
    *tick = [request, runId, window, self] { clockGateWindowTick (request, runId, window, self); };
    juce::Timer::callAfterDelay (clockGateTickMs, [tick] { (*tick)(); });
}

void WebWizardController::scheduleClockGateTick (const std::weak_ptr<std::function<void()>>& tick)
{
    if (auto next = tick.lock())
        juce::Timer::callAfterDelay (clockGateTickMs, [next] { (*next)(); });
}

void WebWizardController::clockGateWindowTick (const ClockGateRunRequest& request, int runId,
                                               const std::shared_ptr<ClockGate::Window>& window,
                                               const std::weak_ptr<std::function<void()>>& self)
{
    auto* controller = request.controller.get();
    if (controller == nullptr || controller->timing.clockGateRunId != runId)
        return; // superseded or stopped: no verdict

    auto outcome = ClockGate::advanceWindow (*window, monotonicNowNs());
    if (outcome.kind == ClockGate::TickOutcome::wait)
    {
        scheduleClockGateTick (self);
        return;
    }

    if (outcome.kind == ClockGate::TickOutcome::restarted)
    {
        controller->log (WizardDebugLogger::info, WizardDebugLogger::ui,
                         "WebWizard: clock gate window restarted on the pair's new stream ("
                             + controller->deviceManager.timingEpochKey() + ")");
        if (auto facts = controller->gatherClockGateFacts (request.requestedRateHz))
        {
            recordClockGateVerdict (request, facts->verdict, facts->note, window->restartsUsed());
            return;
        }
        controller->pushClockGateState ("running"); // the new stream's key
        scheduleClockGateTick (self);
        return;
    }

    // A pass is tested once more against the output's own device clock, where it has one.
    auto& verdict = outcome.verdict;
    if (verdict.pass)
    {
        const auto output = controller->deviceManager.describeClockSource (1);
        const auto nominal = request.requestedRateHz > 0.0 ? request.requestedRateHz : output.reportedRate;
        if (output.clockRateValid && nominal > 0.0
            && std::abs (output.clockRateHz - nominal) / nominal * 1e6 > request.params.drift_ppm_max)
        {
            verdict.pass = false;
            verdict.reason = "device_clock";
            verdict.side = "output";
        }
    }
    recordClockGateVerdict (request, verdict, {}, window->restartsUsed());
}

void WebWizardController::stopClockGateWindow (const char* reason)
{
    if (! timing.clockGateWindowActive)
        return;
    ++timing.clockGateRunId;
    timing.clockGateWindowActive = false;
    log (WizardDebugLogger::info, WizardDebugLogger::ui,
         juce::String ("WebWizard: clock gate window stopped without a verdict (") + reason + ")");
    timing.pendingSplitDevicesSelected = juce::var();
    pushClockGateState ("none");
}

void WebWizardController::recordClockGateVerdict (const ClockGateRunRequest& request, const ClockGate::Verdict& verdict,
                                                  const ReportedRateNote& note, int restartsUsed)
{
    auto* controller = request.controller.get();
    if (controller == nullptr)
        return;
    auto& c = *controller;
    auto& devices = c.deviceManager;
    c.timing.clockGateWindowActive = false;

    const auto in = devices.describeClockSource (2);
    const auto out = devices.describeClockSource (1);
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
    report->setProperty ("dropout_retries", c.pairReopenChain.climbCount);
    report->setProperty ("reopen_rung_in", devices.bufferSizeLadder().reopenRungFor (devices.getCurrentInputDeviceName(), true));
    report->setProperty ("reopen_rung_out", devices.bufferSizeLadder().reopenRungFor (devices.getCurrentOutputDeviceName(), false));
    if (note.side.isNotEmpty())
    {
        report->setProperty ("reported_rate_side", note.side);
        report->setProperty ("reported_rate_hz", note.sideReportedRateHz);
        report->setProperty ("wanted_rate_hz", note.wantedRateHz);
    }

    const auto current = devices.currentEpoch();
    const auto epochKey = devices.timingEpochKey();
    if (verdict.epoch == current)
    {
        devices.storeClockVerdict (verdict);
        juce::String line = "Clock gate verdict stored for " + epochKey + ": " + (verdict.pass ? "PASS" : "FAIL");
        if (verdict.reason.isNotEmpty())
            line << " (" << verdict.reason << (verdict.side.isNotEmpty() ? ", " + verdict.side : juce::String()) << ")";
        c.log (WizardDebugLogger::info, WizardDebugLogger::audio, line);
        if (! verdict.pass && verdict.reason == "step")
            c.writeClockGateStepLines (verdict);
    }
    else
    {
        // A stale verdict is still rendered, kept and decided; captures only ever see stored ones.
        c.log (WizardDebugLogger::info, WizardDebugLogger::audio,
               "Clock gate verdict for a stale pair epoch ignored (verdict pair " + juce::String (verdict.epoch.generation)
                   + ", current " + juce::String (current.generation) + ")");
    }

    auto json = clockGateVerdictToVar (verdict, epochKey, request.params, request.nominalRateHz, reportVar);
    c.timing.clockGateOutcome = ClockGateOutcome { verdict, note, std::move (json) };
    c.applyClockGateVerdict (verdict, request.context);
}

void WebWizardController::writeClockGateStepLines (const ClockGate::Verdict& verdict)
{
    const auto watch = deviceManager.renderHoleWatchText();
    if (verdict.fit.steps.empty())
    {
        log (WizardDebugLogger::info, WizardDebugLogger::audio, "Clock gate step: refusal carries no event; " + watch);
        return;
    }
    for (const auto& step : verdict.fit.steps)
    {
        const bool input = step.side == StepEvent::inputSide;
        const double frameStep = step.fromArrivalFit ? 1.0 : input ? verdict.fit.inputFrameStep : verdict.fit.outputFrameStep;
        log (WizardDebugLogger::info, WizardDebugLogger::audio,
             juce::String ("Clock gate step: side ") + (input ? "input" : "output") + ", size "
                 + juce::String (step.sizeEstimate, 2) + " frames, series "
                 + (step.fromArrivalFit ? "arrival" : "device_clock") + ", min step " + juce::String (frameStep / 2.0, 2)
                 + " frames, t " + juce::String (step.hostTimeNs) + " ns; " + watch);
    }
}

} // namespace RezovErizo::Wizard
