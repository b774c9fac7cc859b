/*
 * Turns the epoch, counters and clock fit reported by a stream source into a wait, a restart or a
 * verdict. On each tick advanceWindow checks the epoch, then waits for settled counters, then
 * hands a fit to evaluateClockGateWindow, which holds the rules and keeps no state. What must last
 * between ticks lives in the caller's Window, and a restart rewinds it at the cost of one of its
 * restarts. A window held up by provisional steps alone goes through confirmProvisionalSteps
 * before it is decided. The remaining functions render facts, verdicts and the render-hole state
 * for telemetry and logs.
 */
#include "wizard/clock/clock_gate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
// Keeps NaN and infinity out of the telemetry object, since JSON has no number for either.
double finiteOrZero (double value)
{
    return std::isfinite (value) ? value : 0.0;
}

std::int64_t nanoseconds (double seconds)
{
    return std::llround (seconds * 1.0e9);
}

/** The window's block period in ns at its nominal rate (0 without one). */
std::int64_t periodNsOf (const ClockGate::Window& window, const StreamCounters& counters)
{
    if (! (window.nominalRateHz > 0.0))
        return 0;
    // The slower side sets the period. With 256 frames in and 512 out at 48000 Hz it is 512 /
    // 48000 s = 10666667 ns.
    return std::llround (double (std::max (counters.periodIn, counters.periodOut)) / window.nominalRateHz * 1.0e9);
}

ClockGate::TickOutcome decided (ClockGate::Verdict verdict)
{
    ClockGate::TickOutcome outcome;
    outcome.kind = ClockGate::TickOutcome::decided;
    outcome.verdict = std::move (verdict);
    return outcome;
}

// Spends one restart without testing whether any is left, so callers check restartsLeft first.
// settledAtNs and fitFromNs keep their old values; with settled false they are rewritten at the
// next settled tick before anything reads them.
ClockGate::TickOutcome restart (ClockGate::Window& window, const StreamEpoch& epoch, std::int64_t nowNs)
{
    window.restartsLeft -= 1;
    window.epoch = epoch;
    window.startNs = nowNs;
    window.settled = false;
    ClockGate::TickOutcome outcome;
    outcome.kind = ClockGate::TickOutcome::restarted;
    return outcome;
}

ClockGate::TickOutcome waitForNextTick()
{
    return {};
}

/** The steps of a fit all are provisional: confirm them against a longer fit that reaches past the
    window once 14 periods have followed it. */
ClockGate::TickOutcome confirmProvisionalSteps (ClockGate::Window& window, std::int64_t nowNs, std::int64_t elapsedNs,
                                                std::int64_t capNs, std::int64_t periodNs,
                                                const std::optional<PairClockFit>& fit, const StreamCounters& counters,
                                                const ClockGateEvaluation& evaluation)
{
    const auto windowNs = std::min (elapsedNs, capNs);
    // The end of the original fit. A window with provisional steps becomes final only at the cap,
    // so this point stays fixed while later ticks wait for the 14 periods to pass.
    const auto windowEnd = window.fitFromNs + windowNs;
    if (nowNs < windowEnd + 14 * periodNs)
        return waitForNextTick();

    // Runs up to nowNs and is not clipped to the cap, so it has data on both sides of a step near
    // the window's end.
    const auto longer = window.source->clockVerdict (window.epoch, window.fitFromNs, nowNs);
    // Without a longer fit the steps stay unresolved and the original "no_map" refusal stands.
    if (! longer)
        return decided (makeClockGateVerdict (window, evaluation, windowNs, fit, counters));

    // Confirmed steps are looked for first, so one of them outweighs a provisional step listed
    // before it. Steps after the window's end are ignored. The verdict carries the longer fit, as
    // that is the one that shows the step, while windowNs still gives the original length.
    for (const auto& event : longer->steps)
        if (! event.provisional && event.hostTimeNs <= windowEnd)
            return decided (makeClockGateVerdict (window, { true, false, "step", clockSideWord (event.side) }, windowNs, longer,
                                                  counters));

    // A step that is provisional even in the longer fit can be neither blamed nor dismissed, so
    // the window is refused with the original evaluation.
    for (const auto& event : longer->steps)
        if (event.provisional && event.hostTimeNs <= windowEnd)
            return decided (makeClockGateVerdict (window, evaluation, windowNs, fit, counters));

    // No step of the longer fit lies inside the window: the provisional ones are dismissed.
    auto dismissed = *fit;
    // The count and the list have to be cleared together: evaluateClockGateWindow reads a count of
    // 1 or more with an empty list as a real step and would refuse.
    dismissed.stepCount = 0;
    dismissed.steps.clear();
    const std::optional<PairClockFit> withoutSteps { dismissed };
    // The same elapsed time has already reached the cap, so this evaluation is decided too, now by
    // the counters, drift and rate rules.
    const auto again = evaluateClockGateWindow (withoutSteps, counters, elapsedNs, window.params, window.nominalRateHz);
    return decided (makeClockGateVerdict (window, again, windowNs, withoutSteps, counters));
}
} // namespace

juce::var SideClockFacts::toVar() const
{
    auto* object = new juce::DynamicObject();
    // The var takes the reference-counted object at once, so the raw pointer stays valid for as
    // long as result lives.
    juce::var result (object);
    object->setProperty ("open", isOpen);
    object->setProperty ("reported_rate_hz", finiteOrZero (reportedRate));
    object->setProperty ("period_frames", bufferSize);
    object->setProperty ("hardware_clock", hasDeviceClock);
    object->setProperty ("clock_source", clockSource);
    object->setProperty ("clock_note", clockNote);
    object->setProperty ("clock_frequency", finiteOrZero (clockFrequency));
    object->setProperty ("device_clock_ratio", finiteOrZero (deviceClockRatio));
    object->setProperty ("clock_refused_at_open", clockRefusedAtOpen);
    object->setProperty ("clock_read_failed", clockReadFailed);
    object->setProperty ("clock_rate_hz", finiteOrZero (clockRateHz));
    object->setProperty ("clock_rate_valid", clockRateValid);
    object->setProperty ("type_name", typeName.substring (0, 64));
    object->setProperty ("first_callback_seen", hasStamps);
    object->setProperty ("frames_delivered", juce::int64 (framesProcessed));
    object->setProperty ("device_thread_running", deviceThreadRunning);
    if (packetClockUnit.isNotEmpty())
    {
        object->setProperty ("qpc_unit", packetClockUnit);
        object->setProperty ("qpc_scale", finiteOrZero (packetClockScale));
        object->setProperty ("qpc_host_offset_sec", finiteOrZero (packetClockOffsetSec));
    }
    return result;
}

double clockGateKSigma (double falseAlarmP, std::uint32_t pointCount)
{
    auto p = falseAlarmP > 0.0 ? falseAlarmP : 1e-9;
    if (p >= 1.0)
        p = 0.5;
    // With p = 1e-9 and 1000 points this is ln(1e12) = 27.63, which gives k = 7.43. More points
    // raise k, because more values have a chance to stray.
    const auto logarithm = std::log (double (std::max<std::uint32_t> (pointCount, 1)) / p);
    return logarithm > 0.0 ? std::sqrt (2.0 * logarithm) : 0.0;
}

const char* clockSideWord (int side) noexcept
{
    return side == StepEvent::outputSide ? "output" : side == StepEvent::inputSide ? "input" : "";
}

ClockGateEvaluation evaluateClockGateWindow (const std::optional<PairClockFit>& fit, const StreamCounters& counters,
                                             std::int64_t elapsedNs, const ClockGate::Params& params, double nominalRateHz)
{
    const auto refuse = [] (const char* reason, const char* side) { return ClockGateEvaluation { true, false, reason, side }; };
    // No fit counts as no points. k is still computed then, but it is used only after a fit has
    // been found.
    const auto n = fit ? fit->pointCount : 0u;
    const auto k = clockGateKSigma (params.step_false_alarm_p, n);

    bool anyProvisional = false;
    if (fit)
        for (const auto& event : fit->steps)
            anyProvisional = anyProvisional || event.provisional;

    // A confirmed step refuses at once, without waiting for the cap. A count without listed events
    // is treated as confirmed with no side to name. Provisional steps alone fall through and come
    // up again in the final rules.
    if (fit && fit->stepCount >= 1)
    {
        if (fit->steps.empty())
            return refuse ("step", "");
        for (const auto& event : fit->steps)
            if (! event.provisional)
                return refuse ("step", clockSideWord (event.side));
    }

    if (counters.countersSettled)
    {
        // Also refuses before the cap. The input is tested first, so when both sides lost data the
        // verdict names the input.
        if (counters.xrunsIn >= 1 || counters.discontinuitiesIn >= 1 || counters.framesDiscardedIn >= 1)
            return refuse ("discontinuity", "input");
        // An output count that is not known is no evidence of a dropout, so it is left out of the
        // decision.
        if (counters.xrunsOutKnown && counters.xrunsOut >= 1)
            return refuse ("discontinuity", "output");
    }

    const auto elapsedSeconds = double (elapsedNs) / 1.0e9;
    bool final = params.cap_s <= elapsedSeconds;
    // Any provisional step closes this early exit, so such a window runs to its cap. With a 5 s
    // cap at 48000 Hz, k sigma has to be at most 1 / 240000, about 4.17 ppm.
    if (! final && fit && n >= 1 && ! anyProvisional && nominalRateHz > 0.0 && params.cap_s > 0.0)
    {
        // The rate is known to under a frame over a full window, and the drift it shows has had time
        // to grow early_drift_frames.
        if (k * fit->sigmaRateRatio <= 1.0 / (params.cap_s * nominalRateHz))
        {
            const auto deviation = std::abs (fit->rateRatio - 1.0);
            // A drift of 50 ppm at 48000 Hz gains 2.4 frames per second, so 3 frames take 1.25 s.
            // A ratio of exactly 1 never gets there and waits for the cap.
            const auto t = deviation > 0.0 ? params.early_drift_frames / (deviation * nominalRateHz)
                                           : std::numeric_limits<double>::infinity();
            final = t <= elapsedSeconds;
        }
    }
    if (! final)
        return {};

    if (! counters.countersSettled)
        return refuse ("no_settle", "");
    if (! fit || n < 1)
        return refuse ("no_map", "");
    // Confirmed steps have returned above, so those left are provisional. advanceWindow acts on
    // this "no_map" by seeking a longer fit.
    if (fit->stepCount >= 1)
        return refuse ("no_map", "");
    // In ppm: a ratio of 1.0021 is 2100 and is refused at the default limit of 2000, while a drift
    // equal to the limit passes.
    if (std::abs (fit->rateRatio - 1.0) / 1e-6 > params.drift_ppm_max)
        return refuse ("drift_max", "");
    // Without a nominal rate, or with the check disarmed as it is by default, the window passes on
    // drift alone.
    if (! (nominalRateHz > 0.0) || ! params.rate_vs_host_armed)
        return { true, true, {}, {} };

    // In Hz: a bound of 100 ppm at 48000 Hz allows 4.8 Hz on top of the k sigma uncertainty. The
    // default bound of 0 leaves the uncertainty alone.
    const auto tolerance = params.crystal_bound_ppm * 1e-6 * nominalRateHz;
    if (std::abs (fit->inputRateHz - nominalRateHz) > k * fit->sigmaInputRateHz + tolerance)
        return refuse ("rate_vs_host", "input");
    if (std::abs (fit->outputRateHz - nominalRateHz) > k * fit->sigmaOutputRateHz + tolerance)
        return refuse ("rate_vs_host", "output");
    return { true, true, {}, {} };
}

ClockGate::Verdict makeClockGateRefusal (const ClockGate::Window& window, const juce::String& reason, const juce::String& side,
                                         std::int64_t windowNs, const std::optional<PairClockFit>& fit,
                                         const StreamCounters& counters)
{
    return makeClockGateVerdict (window, { true, false, reason, side }, windowNs, fit, counters);
}

ClockGate::Verdict makeClockGateVerdict (const ClockGate::Window& window, const ClockGateEvaluation& evaluation,
                                         std::int64_t windowNs, const std::optional<PairClockFit>& fit,
                                         const StreamCounters& counters)
{
    ClockGate::Verdict verdict;
    verdict.pass = evaluation.pass;
    verdict.epoch = window.epoch;
    verdict.reason = evaluation.reason;
    verdict.side = evaluation.side;
    // The point count doubles as the flag for an attached fit. clockGateVerdictToVar tests it and
    // writes the fit's values as null when it is 0.
    if (fit)
        verdict.fit = *fit;
    else
        verdict.fit.pointCount = 0;
    verdict.counters = counters;
    verdict.windowNs = windowNs;
    return verdict;
}

namespace ClockGate
{
TickOutcome advanceWindow (Window& window, std::int64_t nowNs)
{
    const auto capNs = nanoseconds (window.params.cap_s);
    const auto historyNs = nanoseconds (window.params.history_s);
    // The window's source has to be set before the first tick.
    auto& source = *window.source;

    const auto current = source.currentEpoch();
    // Tested before anything else, because the counters and the fit below are requested for
    // window.epoch and would describe streams that have since been replaced.
    if (! (current == window.epoch))
    {
        // With the default single restart, the first epoch change starts over and a second one
        // refuses.
        if (window.restartsLeft < 1)
        {
            // The main stream is the pair's output: when the second stream's epoch stayed, the output moved.
            const char* side = current.secondEpoch == window.epoch.secondEpoch ? "output" : "input";
            return decided (makeClockGateRefusal (window, "discontinuity", side, nowNs - window.startNs, std::nullopt, {}));
        }
        return restart (window, current, nowNs);
    }

    // Before settling, the counters are asked from the window's start; afterwards from the
    // baseline kept at the first settled tick, so every later tick counts from the same point.
    const auto counters = source.streamOffsets (window.epoch, window.settled ? window.settledAtNs : window.startNs);
    if (! counters.countersSettled)
    {
        if (! window.settled)
        {
            if (nowNs - window.startNs < capNs)
                return waitForNextTick();
            return decided (makeClockGateRefusal (window, "no_settle", "", nowNs - window.startNs, std::nullopt, counters));
        }
        // The counters had settled and no longer are, so the baseline is of no use. The epoch is
        // unchanged, and the window starts over on it if a restart is left.
        if (window.restartsLeft > 0)
            return restart (window, window.epoch, nowNs);
        return decided (makeClockGateRefusal (window, "no_map", "", nowNs - window.startNs, std::nullopt, counters));
    }

    const auto periodNs = periodNsOf (window, counters);
    if (! window.settled)
    {
        // Fixed once, at the first settled tick. Moving the baseline on later ticks would push the
        // fit start ahead and the window might never fill.
        window.settledAtNs = counters.baselineTimeNs;
        window.settled = true;
        // With the 10666667 ns period of 512 frames at 48000 Hz, the fit starts about 149 ms after
        // the baseline.
        window.fitFromNs = window.settledAtNs + 14 * periodNs;
    }
    // Keeps the fit range from running backwards and the elapsed time from going negative.
    if (nowNs < window.fitFromNs)
        return waitForNextTick();

    const auto fit = source.clockVerdict (window.epoch, window.fitFromNs, std::min (window.fitFromNs + capNs, nowNs));
    // Not clipped, unlike the fit's end: the cap and history tests need the real time since the
    // fit start.
    const auto elapsed = nowNs - window.fitFromNs;
    const auto evaluation = evaluateClockGateWindow (fit, counters, elapsed, window.params, window.nominalRateHz);
    if (! evaluation.decided)
        return waitForNextTick();

    if (evaluation.reason == "no_map")
    {
        // With the defaults a window is final at 5 s, so this takes a tick that comes 10 s or more
        // after the fit start.
        if (elapsed >= historyNs && window.restartsLeft > 0)
            return restart (window, window.epoch, nowNs);

        // A "no_map" can also mean no fit or an empty one, so both are ruled out before the fit is
        // dereferenced. all_of is true for an empty list, hence the separate test.
        const bool allProvisional = fit && fit->pointCount >= 1 && fit->stepCount >= 1 && ! fit->steps.empty()
                                    && std::all_of (fit->steps.begin(), fit->steps.end(),
                                                    [] (const StepEvent& event) { return event.provisional; });
        if (allProvisional)
            return confirmProvisionalSteps (window, nowNs, elapsed, capNs, periodNs, fit, counters, evaluation);
    }
    return decided (makeClockGateVerdict (window, evaluation, std::min (elapsed, capNs), fit, counters));
}
} // namespace ClockGate

juce::String renderHoleWatchText (const RenderAxisState& axis, bool current)
{
    // The median here is the element at index count / 2 of the sorted values.
    const auto upperMedian = [] (std::vector<double> values) {
        // Works on a copy, since nth_element reorders the values. The list must not be empty,
        // which the test below ensures. The values 4, 1, 3, 2 give index 2 and so 3, not 2.5.
        const auto middle = values.begin() + std::ptrdiff_t (values.size() / 2);
        std::nth_element (values.begin(), middle, values.end());
        return *middle;
    };
    juce::String text = juce::String ("render-hole watch: ") + (current ? "current" : "not current") + ", moved "
                        + (axis.moved ? "1" : "0") + ", seeded " + (axis.seeded ? "1" : "0") + ", baseline offsets "
                        + juce::String (int (axis.baselineOffsets.size()));
    if (! axis.baselineOffsets.empty() && ! axis.recentOffsets.empty())
    {
        const auto baseline = upperMedian (axis.baselineOffsets);
        const auto recent = upperMedian ({ axis.recentOffsets.begin(), axis.recentOffsets.end() });
        text << ", baseline median " << juce::String (baseline, 1) << ", recent median " << juce::String (recent, 1)
             << ", drift " << juce::String (recent - baseline, 1);
    }
    return text;
}

juce::var clockGateVerdictToVar (const ClockGate::Verdict& verdict, const juce::String& epochKey,
                                 const ClockGate::Params& params, double nominalRateHz, const juce::var& extra)
{
    const auto& f = verdict.fit;
    const auto& c = verdict.counters;
    const bool hasFit = f.pointCount >= 1;
    const bool hasNominal = hasFit && nominalRateHz > 0.0;
    const auto k = clockGateKSigma (params.step_false_alarm_p, f.pointCount);
    // Both arguments are evaluated before the test, so the ppm divisions run even with a nominal
    // rate of 0. In floating point that yields an infinity or NaN, which is then dropped for null.
    const auto orNull = [] (bool present, juce::var value) { return present ? value : juce::var(); };

    auto* object = new juce::DynamicObject();
    juce::var result (object);
    const auto set = [object] (const char* key, juce::var value) { object->setProperty (key, std::move (value)); };
    set ("pass", verdict.pass);
    set ("reason", verdict.reason);
    set ("side", verdict.side);
    set ("epoch_key", epochKey);
    set ("window_s", double (verdict.windowNs) / 1e9);
    set ("fs_nominal", nominalRateHz);
    set ("cap_s", params.cap_s);
    set ("history_s", params.history_s);
    set ("crystal_bound_ppm", orNull (params.rate_vs_host_armed, params.crystal_bound_ppm));
    set ("rate_vs_host_armed", params.rate_vs_host_armed);
    set ("drift_ppm_max", params.drift_ppm_max);
    set ("step_false_alarm_p", params.step_false_alarm_p);
    set ("r", orNull (hasFit, f.rateRatio));
    set ("drift_ppm", orNull (hasFit, (f.rateRatio - 1.0) / 1e-6));
    set ("sigma_r_ppm", orNull (hasFit, f.sigmaRateRatio / 1e-6));
    set ("a_frames", orNull (hasFit, f.offsetFrames));
    set ("sigma_a_frames", orNull (hasFit, f.sigmaOffsetFrames));
    set ("residual_frames", orNull (hasFit, f.residualFrames));
    set ("n", orNull (hasFit, juce::int64 (f.pointCount)));
    set ("n_in", orNull (hasFit, f.inputPointCount));
    set ("n_out", orNull (hasFit, f.outputPointCount));
    set ("quality_in", orNull (hasFit, f.inputAllHardware ? "hardware" : "arrival"));
    set ("quality_out", orNull (hasFit, f.outputAllHardware ? "hardware" : "arrival"));
    set ("rate_in_hz", orNull (hasFit, f.inputRateHz));
    set ("rate_out_hz", orNull (hasFit, f.outputRateHz));
    set ("sigma_rate_in_hz", orNull (hasFit, f.sigmaInputRateHz));
    set ("sigma_rate_out_hz", orNull (hasFit, f.sigmaOutputRateHz));
    set ("k", orNull (hasFit, k));
    set ("rate_in_dev_ppm", orNull (hasNominal, (f.inputRateHz - nominalRateHz) / nominalRateHz / 1e-6));
    set ("rate_out_dev_ppm", orNull (hasNominal, (f.outputRateHz - nominalRateHz) / nominalRateHz / 1e-6));
    set ("k_sigma_rate_in_ppm", orNull (hasNominal, f.sigmaInputRateHz * k / nominalRateHz / 1e-6));
    set ("k_sigma_rate_out_ppm", orNull (hasNominal, k * f.sigmaOutputRateHz / nominalRateHz / 1e-6));
    set ("step_test_ran", orNull (hasFit, f.stepTestRan));
    set ("steps", orNull (hasFit, juce::int64 (f.stepCount)));

    juce::Array<juce::var> events;
    for (const auto& step : f.steps)
    {
        auto* event = new juce::DynamicObject();
        event->setProperty ("side", clockSideWord (step.side));
        event->setProperty ("host_time_ns", juce::int64 (step.hostTimeNs));
        event->setProperty ("size_est", step.sizeEstimate);
        events.add (juce::var (event));
    }
    set ("step_events", events);
    set ("stamps_lost_in", orNull (hasFit, juce::int64 (f.stampsLostInput)));
    set ("stamps_lost_out", orNull (hasFit, juce::int64 (f.stampsLostOutput)));
    set ("counters_settled", c.countersSettled);
    // Null until the counters settle, so that a zero here means that no event was counted.
    set ("xruns_in", orNull (c.countersSettled, juce::int64 (c.xrunsIn)));
    set ("xruns_out", orNull (c.countersSettled && c.xrunsOutKnown, juce::int64 (c.xrunsOut)));
    set ("discontinuities_in", orNull (c.countersSettled, juce::int64 (c.discontinuitiesIn)));
    set ("frames_discarded_in", orNull (c.countersSettled, juce::int64 (c.framesDiscardedIn)));
    set ("period_in", c.periodIn);
    set ("period_out", c.periodOut);

    // Written last, so an extra property with the name of a verdict key replaces its value. A void
    // extra has no object and adds nothing.
    if (auto* more = extra.getDynamicObject())
        for (const auto& property : more->getProperties())
            object->setProperty (property.name, property.value);
    return result;
}
} // namespace RezovErizo::Wizard
