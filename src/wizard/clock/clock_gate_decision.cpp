/*
 * Carries a clock verdict through to the page, the log and the telemetry. applyVerdict is the way
 * in: it logs the verdict and then tries the remedies, and one that takes hold returns early so
 * that the verdict is not shown as final. When none does, a window refusal is recorded and the
 * device closed, and the result goes to the rate panel or to the device selection page, depending
 * on the context. The selection page's answer waits in run.pendingSplitDevicesSelected, and the
 * paths here either send it once or drop it. userMessage and the mismatch handling read
 * run.clockGateOutcome, so that has to be filled before applyVerdict runs.
 */
#include "wizard/clock/clock_gate_run.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/devices/buffer_size_ladder.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/device_selection/device_texts.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/rate_texts.h"
#include "wizard/device_selection/session_devices.h"

#include <cmath>
#include <initializer_list>
#include <utility>

namespace RezovErizo::Wizard
{
// What the clock gate does with its verdict on the surface that asked for it: ready on a
// pass, one buffer size up and a silent reopen on dropouts, a reopen at the pair's own rate or a
// rate resync on a reported-rate mismatch, and otherwise a refusal with its telemetry and text.
namespace
{
// The ellipsis is given as UTF-8 bytes, so it has to go through fromUTF8; the plain juce::String
// constructor expects ASCII.
const juce::String checkingClockSync = juce::String::fromUTF8 ("Checking clock sync\xe2\x80\xa6");
constexpr const char* restartText = "Restart your computer, then try again.";
constexpr const char* supportText = "If the problem persists, please contact support.";

const char* surfaceWord (ClockGateContext context)
{
    return context == ClockGateContext::SampleRateCheck ? "sample_rate_check"
                                                        : "select_output_or_resume_gate";
}

const char* surfaceLabel (ClockGateContext context)
{
    return context == ClockGateContext::SampleRateCheck
             ? "Sample Rate Check (4)"
             : "Select Output Device (23) / resume-fork gate (14/16)";
}

juce::String reasonAndSide (const ClockGate::Verdict& verdict)
{
    return verdict.reason + (verdict.side.isNotEmpty() ? ", " + verdict.side : juce::String());
}

/** The payload the split selection holds back, without its rate-mismatch properties. */
void dropRateMismatch (juce::DynamicObject& payload)
{
    // Removing a property that is not there does nothing, so a payload without a mismatch passes
    // through unchanged.
    for (const char* key : { "rateMismatch", "inputNominalRate", "outputNominalRate", "rateMismatchText" })
        payload.removeProperty (key);
}

/** Sets `out` to a new object holding the pairs as properties, in their order. */
void makeVarObject (juce::var& out, std::initializer_list<std::pair<const char*, juce::var>> pairs)
{
    auto* object = new juce::DynamicObject();
    out = juce::var (object);
    for (const auto& [name, value] : pairs)
        object->setProperty (name, value);
}

juce::var doubles (const std::vector<double>& values)
{
    juce::Array<juce::var> array;
    for (const auto value : values)
        array.add (value);
    return array;
}
} // namespace

// Words the stored outcome, not the verdict handed to applyVerdict. The mode goes only to the
// mismatch text: the rate panel passes 1 and the device selection 0.
juce::String ClockGateRun::userMessage (int mode) const
{
    // No outcome yet gives an empty text.
    if (! run.clockGateOutcome.has_value())
        return {};
    const auto& outcome = *run.clockGateOutcome;
    const auto& reason = outcome.verdict.reason;
    const juce::String tail = juce::String (restartText) + " " + supportText;
    if (reason == "step" || reason == "discontinuity")
        return "Dropouts were detected in the audio. " + tail;
    if (reason == "rate_vs_host" || reason == "device_clock")
    {
        // Any side other than "input", an empty one included, names the output device.
        const bool input = outcome.verdict.side == "input";
        const auto& selection = devices.getRequestedConfiguration();
        return capitalizeFirst (deviceRoleText (input, input ? selection.inputDeviceName : selection.outputDeviceName))
               + " is not running at its reported sample rate. " + tail;
    }
    if (reason == "drift_max")
        return "The device clocks could not be synced. " + tail;
    if (reason == "reported_rate")
    {
        const auto& note = outcome.note;
        return sampleRateMismatchText (note.sharedRatesHz, note.noSharedRate, mode, note.inputRateHz, note.outputRateHz,
                                       note.sessionRateHz, note.wantedRateHz, note.offeredSwitchRateHz);
    }
    // Reached by "no_settle", "no_map" and any reason not listed above.
    return juce::String ("The audio devices could not start. Check their connections and restart your computer. ") + supportText;
}

void ClockGateRun::applyVerdict (const ClockGate::Verdict& verdict, ClockGateContext context)
{
    // Counts every call, including those whose verdict is then withheld or answered with a reopen.
    ++run.clockGateVerdictsApplied;
    const bool isReportedRate = verdict.reason == "reported_rate";
    // A refusal that came from measuring the streams. It closes the device and fails the
    // selection, whereas a reported-rate mismatch leaves the device open and follows its own path.
    const bool windowRefusal = ! verdict.pass && ! isReportedRate;
    const double requestedRateHz = run.clockGateWantedRateHz > 0.0 ? run.clockGateWantedRateHz : 0.0;

    // The input side's own device clock is only noted; it never gates.
    const auto input = devices.describeClockSource (2);
    const double inputNominal = requestedRateHz > 0.0 ? requestedRateHz : input.reportedRate;
    // The limit is 2000 ppm, which is 96 Hz at 48000 Hz: 48100 Hz is 2083 ppm away and reads
    // "off_rate", 48090 Hz is 1875 ppm away and reads "on_rate". An unknown nominal rate is caught
    // before the division and reads "on_rate". The word ends up only in the log line.
    const char* inputState = ! input.clockRateValid ? "no_clock"
                             : ! (inputNominal > 0.0) ? "on_rate"
                             : std::abs (input.clockRateHz - inputNominal) / inputNominal / 1e-6 > 2000.0 ? "off_rate"
                                                                                                           : "on_rate";
    const auto& fit = verdict.fit;
    juce::String line = juce::String ("WebWizard: clock gate ") + (verdict.pass ? "PASS" : "REFUSED") + " (" + reasonAndSide (verdict)
                      + ") window=" + juce::String (double (verdict.windowNs) / 1e9, 2) + " s r="
                      + juce::String (fit.rateRatio, 9) + " sigma_r_ppm=" + juce::String (fit.sigmaRateRatio / 1e-6, 3)
                      + " n=" + juce::String (juce::int64 (fit.pointCount)) + " steps=" + juce::String (juce::int64 (fit.stepCount))
                      + " epoch=" + devices.timingEpochKey() + " s2_input=" + inputState + " ("
                      + juce::String (input.clockRateHz, 3) + " Hz vs " + juce::String (inputNominal, 3) + " Hz, gates_s2=0)";
    if (verdict.reason == "no_map")
        line << " no_map_reason=" << devices.lastClockVerdictReason();
    host.log (verdict.pass ? WizardDebugLogger::info : WizardDebugLogger::warning, WizardDebugLogger::ui, line);

    if (verdict.pass)
    {
        // The push is made only when the flag was set, so a later pass does not repeat it.
        if (run.clockGateOwed)
        {
            run.clockGateOwed = false;
            host.pushSessionRateState (false);
        }
        // Only back ends that rescale a raw-tick input packet clock report a units correction.
    }
    else if (verdict.reason == "step" || verdict.reason == "discontinuity")
    {
        // While the rate is about to change, a dropout says little about the buffer size. Without
        // this test the climb would store a larger size and close the device in the middle of the
        // resync.
        if (devices.resyncState() == SampleRateResync::State::pending)
        {
            host.log (WizardDebugLogger::info, WizardDebugLogger::ui,
                      "WebWizard: clock check " + verdict.reason + " while the sample rate resync is pending - withheld, no climb (climb "
                          + juce::String (pairReopenChain.climbCount) + " of this chain unchanged; Q16)");
            withholdVerdict (context);
            return;
        }
        // False means that no side could grow. The verdict then goes on below as an ordinary
        // refusal.
        if (climbBufferSizeFloor (verdict, context))
            return;
    }
    else if (isReportedRate)
    {
        // Without an outcome the rates are all 0, so the calls below get plain values instead of
        // reading an empty optional.
        const auto& note = run.clockGateOutcome.has_value() ? run.clockGateOutcome->note : ReportedRateNote {};
        const double sessionRate = host.sessionRateHz();
        const auto rate = noteStandardRateAttempt (pairReopenChain, note.inputRateHz, note.outputRateHz, sessionRate,
                                                   note.wantedRateHz);
        // A positive rate is one to reopen the pair at; otherwise the resync is considered next.
        if (rate > 0.0)
        {
            host.log (WizardDebugLogger::info, WizardDebugLogger::ui,
                      juce::String ("WebWizard: ") + surfaceLabel (context) + ": the pair runs at " + juce::String (rate, 0)
                          + " Hz on both sides, not the " + juce::String (note.wantedRateHz, 0) + " Hz asked for - reopening at it (C2)");
            // The held answer describes the pair as it was opened at the old rate, so it is
            // dropped before the reopen is posted.
            if (context == ClockGateContext::DeviceSelection)
                run.pendingSplitDevicesSelected = juce::var();
            host.postPairReentry (context, rate, 0.0);
            return;
        }

        // A resync is started only when the device was not released for the rate panel and already
        // runs within 1 Hz of the session rate: against 48000 Hz, 48000.4 passes and 44100 does
        // not. No session rate counts as agreement.
        const bool rateOk = ! device.releasedForRatePanel
                         && (sessionRate <= 0.0 || std::abs (devices.getCurrentSampleRate() - sessionRate) <= 1.0);
        const auto resync = devices.resyncState();
        // A resync already under way will settle the rate, so the mismatch is not reported now.
        if (resync == SampleRateResync::State::pending)
        {
            withholdVerdict (context);
            return;
        }
        // A state other than pending or none falls through to the mismatch report, so no second
        // resync is started from here.
        if (resync == SampleRateResync::State::none && rateOk)
        {
            const auto error = devices.resyncToNominalSampleRate ("reported_rate pass");
            if (error.isNotEmpty())
            {
                reportResyncOpenFailure (error, context);
                return;
            }
            // Read again because the call above can change the state. If it returned no error and
            // nothing is pending, the mismatch is reported below.
            if (devices.resyncState() == SampleRateResync::State::pending)
            {
                withholdVerdict (context);
                return;
            }
        }
    }

    // Comes before the page is told, as it gathers its facts from the open device and then closes
    // it.
    if (windowRefusal)
        reportRefusal (verdict, context);

    // A mismatch has a word of its own; "fail" is left for the refusals that closed the device.
    pushState (verdict.pass ? "pass" : isReportedRate ? "mismatch"
                                                      : "fail");

    if (context == ClockGateContext::SampleRateCheck)
    {
        device.windowLeftDuringRatePanel = false;
        if (verdict.pass)
        {
            // Clears the release, which would otherwise keep rateOk false at the next
            // reported-rate mismatch.
            device.releasedForRatePanel = false;
            device.deviceReleaseCause = 0;
            host.pushRatePanelDeviceState ("ready", {});
            return;
        }
        if (isReportedRate)
        {
            const auto& note = run.clockGateOutcome.has_value() ? run.clockGateOutcome->note : ReportedRateNote {};
            const auto& selection = devices.getRequestedConfiguration();
            // Holds the same text the panel can show, next to the numbers it was made from.
            juce::var record;
            makeVarObject (record, { { "surface", "sample_rate_check" },
                                     { "side", note.side },
                                     { "requested_rate_hz", requestedRateHz },
                                     { "wanted_rate_hz", note.wantedRateHz },
                                     { "side_reported_rate_hz", note.sideReportedRateHz },
                                     { "input_rate_hz", note.inputRateHz },
                                     { "output_rate_hz", note.outputRateHz },
                                     { "shared_rates_hz", doubles (note.sharedRatesHz) },
                                     { "shared_rates_probed", note.sharedRatesProbed },
                                     { "no_shared_rate", note.noSharedRate },
                                     { "session_rate_hz", note.sessionRateHz },
                                     { "offered_switch_rate_hz", note.offeredSwitchRateHz },
                                     { "shown", userMessage (1) },
                                     { "input_name", selection.inputDeviceName },
                                     { "output_name", selection.outputDeviceName } });
            host.sendDeviceStateTelemetry ("device_pair", "rate_mismatch",
                                           "reported rate mismatch (" + note.side + "): input " + juce::String (note.inputRateHz, 0)
                                               + " Hz, output " + juce::String (note.outputRateHz, 0) + " Hz, wanted "
                                               + juce::String (note.wantedRateHz, 0) + " Hz",
                                           record, true);
            // With a session rate in place the panel goes to "ready" despite the mismatch. Without
            // one it fails with the message, and the flag after the retry flag is true only when
            // both rates are known and the sides share one.
            if (host.sessionRateHz() > 0)
                host.pushRatePanelDeviceState ("ready", {});
            else
                host.pushRatePanelDeviceStateFull ("failed", {}, userMessage (1), true,
                                                   note.inputRateHz > 0.0 && note.outputRateHz > 0.0 && ! note.noSharedRate,
                                                   note.offeredSwitchRateHz);
            host.pushSessionRateState (true);
            return;
        }
        // reportRefusal has closed the device by now, and the flag records that until a pass
        // clears it. The cause tells the paths apart: 4 here, 5 for a buffer size climb, 7 for a
        // failed resync reopen.
        device.releasedForRatePanel = true;
        device.deviceReleaseCause = 4;
        host.pushRatePanelDeviceStateFull ("failed", {}, userMessage (1), true, false, 0.0);
        host.pushSessionRateState (true);
        return;
    }

    // Taken out of the slot before it is pushed, so the same answer cannot go out twice. An empty
    // slot yields no object and nothing is sent.
    auto payload = std::exchange (run.pendingSplitDevicesSelected, juce::var());
    if (auto* object = payload.getDynamicObject())
    {
        // Only a window refusal turns the answer into a failure. Both device ids are blanked
        // because the device is closed. After a mismatch the answer goes out as it was held, with
        // its rate-mismatch properties.
        if (windowRefusal)
        {
            object->setProperty ("success", false);
            object->setProperty ("error", userMessage (0));
            object->setProperty ("inputUid", juce::String());
            object->setProperty ("outputUid", juce::String());
            host.storeDeviceInfoInState (false);
        }
        host.pushToPage ("onSplitDevicesSelected", payload);
    }
}

// Sends the telemetry of a window refusal and closes the device, in that order.
void ClockGateRun::reportRefusal (const ClockGate::Verdict& verdict, ClockGateContext context)
{
    const auto in = devices.describeClockSource (2);
    const auto out = devices.describeClockSource (1);
    // Names the side without a callback: stamps on the input alone give "output", stamps on
    // neither give "both".
    const char* silentSide = in.hasStamps && out.hasStamps ? "none" : in.hasStamps ? "output" : out.hasStamps ? "input" : "both";
    // These two reasons mean that no usable clock data came, so the record is filed as
    // "did_not_start" and not as a clock refusal.
    const bool didNotStart = verdict.reason == "no_settle" || verdict.reason == "no_map";
    auto message = "clock gate refused (" + reasonAndSide (verdict) + ")";
    if (didNotStart)
        message << "; no callback yet from: " << silentSide;

    const auto& c = verdict.counters;
    const auto& fit = verdict.fit;
    const auto& selection = devices.getRequestedConfiguration();
    // Stays void, and so null in the record, when the outcome carries no restart count.
    juce::var restarts;
    if (run.clockGateOutcome.has_value() && run.clockGateOutcome->json.hasProperty ("window_restarts"))
        restarts = run.clockGateOutcome->json["window_restarts"];
    juce::var record;
    makeVarObject (record, { { "reason", verdict.reason },
                             { "side", verdict.side },
                             { "silent_side", silentSide },
                             { "surface", surfaceWord (context) },
                             { "no_map_reason", devices.lastClockVerdictReason() },
                             { "window_s", double (verdict.windowNs) / 1e9 },
                             { "requested_rate_hz", run.clockGateWantedRateHz > 0.0 ? run.clockGateWantedRateHz : 0.0 },
                             { "session_rate_hz", host.sessionRateHz() },
                             { "counters_settled", c.countersSettled },
                             { "period_in", c.periodIn },
                             { "period_out", c.periodOut },
                             { "xruns_in", juce::int64 (c.xrunsIn) },
                             { "xruns_out", c.xrunsOutKnown ? juce::var (juce::int64 (c.xrunsOut)) : juce::var() },
                             { "discontinuities_in", juce::int64 (c.discontinuitiesIn) },
                             { "frames_discarded_in", juce::int64 (c.framesDiscardedIn) },
                             { "fit_n", juce::int64 (fit.pointCount) },
                             { "fit_n_in", fit.inputPointCount },
                             { "fit_n_out", fit.outputPointCount },
                             { "fit_steps", juce::int64 (fit.stepCount) },
                             { "drift_ppm", fit.pointCount >= 1 ? juce::var ((fit.rateRatio - 1.0) / 1e-6) : juce::var() },
                             { "window_restarts", restarts },
                             { "dropout_retries", pairReopenChain.climbCount },
                             { "input_name", selection.inputDeviceName },
                             { "output_name", selection.outputDeviceName } });
    host.sendDeviceStateTelemetry ("device_pair", didNotStart ? "did_not_start" : "clock_refused", message, record, true);
    // Last, since the clock facts and device names above are read while the device is still there.
    devices.closeDeviceKeepReservation();
}

// Returns true once a reopen has been posted, and the caller must then leave the verdict alone.
// Returns false with the device still open when no side has a larger size.
bool ClockGateRun::climbBufferSizeFloor (const ClockGate::Verdict& verdict, ClockGateContext context)
{
    std::vector<bool> sides; // true: the input
    // A verdict without a side adds both entries, so each side gets a chance to climb.
    if (verdict.side != "output")
        sides.push_back (true);
    if (verdict.side != "input")
        sides.push_back (false);

    const bool pair = devices.isPairRunning();
    juce::AudioIODevice* main = devices.getJuceDeviceManager().getCurrentAudioDevice();
    // Outside a running pair both sides resolve to the one main device.
    const auto deviceOf = [&] (bool isInput) { return isInput && pair ? devices.getPairInputDevice() : main; };
    const auto currentSize = [&] (bool isInput) {
        auto* d = deviceOf (isInput);
        return d != nullptr ? d->getCurrentBufferSizeSamples() : 0;
    };

    juce::String climbs;
    for (const bool isInput : sides)
    {
        auto* d = deviceOf (isInput);
        const int cur = currentSize (isInput);
        const auto name = isInput ? devices.getCurrentInputDeviceName() : devices.getCurrentOutputDeviceName();
        const char* word = isInput ? "input" : "output";
        int next = 0;
        // Takes the first size above the current one, which is the next step up as long as the
        // ladder ascends: from 256 in 128, 256, 512 it picks 512.
        if (d != nullptr)
            for (const auto size : buildBufferSizeLadder (d->getAvailableBufferSizes(), pair, 0, d->getCurrentSampleRate()))
                if (size > cur)
                {
                    next = size;
                    break;
                }
        // Also the way out when the side has no device, with a current size of 0. The loop goes
        // on, because the other side may still climb.
        if (next == 0)
        {
            host.log (WizardDebugLogger::info, WizardDebugLogger::audio,
                      juce::String ("Buffer-size floor (3a): the ") + word + " device \"" + name + "\" is MAXED at " + juce::String (cur)
                          + " samples (no admitted size above it)");
            continue;
        }
        // Handed over before the device is closed, so that the size is in place when the pair
        // reopens.
        devices.bufferSizeLadder().setReopenRung (name, isInput, next);
        host.log (WizardDebugLogger::info, WizardDebugLogger::audio,
                  juce::String ("Buffer-size floor (3a): the ") + word + " device \"" + name + "\" climbs from " + juce::String (cur)
                      + " to " + juce::String (next) + " samples for the rest of this process");
        if (climbs.isNotEmpty())
            climbs << ", ";
        climbs << word << " " << cur << " -> " << next;
    }

    const auto sideText = verdict.side.isNotEmpty() ? verdict.side : juce::String ("no side");
    // Every named side is at its top, so nothing has been closed or counted.
    if (climbs.isEmpty())
    {
        host.log (WizardDebugLogger::warning, WizardDebugLogger::ui,
                  juce::String ("WebWizard: ") + surfaceLabel (context) + ": clock check " + verdict.reason + " (" + sideText
                      + ") and every side it names is MAXED (input " + juce::String (currentSize (true)) + ", output "
                      + juce::String (currentSize (false)) + " samples) - the terminal dropout sentence (3a)");
        return false;
    }

    // One climb per reopen, even when both sides grow.
    ++pairReopenChain.climbCount;
    host.log (WizardDebugLogger::info, WizardDebugLogger::ui,
              juce::String ("WebWizard: ") + surfaceLabel (context) + ": clock check " + verdict.reason + " (" + sideText
                  + ") - silent reopen one buffer size up (" + climbs + " samples), climb "
                  + juce::String (pairReopenChain.climbCount) + " of this chain (3a)");
    // Read before the close, as the current rate belongs to the open device.
    const double rate = run.clockGateWantedRateHz > 0.0 ? run.clockGateWantedRateHz : devices.getCurrentSampleRate();
    devices.closeDeviceKeepReservation();
    pushState ("running");
    if (context == ClockGateContext::SampleRateCheck)
    {
        // The panel shows the clock check as still running and the reopen is given the rate. The
        // device selection branch drops its held answer instead and passes no rate.
        device.releasedForRatePanel = true;
        device.deviceReleaseCause = 5;
        host.pushRatePanelDeviceStateFull ("clock", checkingClockSync, {}, false, false, 0.0);
        host.postPairReentry (context, 0.0, rate);
    }
    else
    {
        run.pendingSplitDevicesSelected = juce::var();
        pushDeviceOpenStatus ("clock", checkingClockSync);
        host.postPairReentry (context, 0.0, 0.0);
    }
    return true;
}

// Ends the run without showing its verdict, because a rate resync is pending. Nothing is closed
// here.
void ClockGateRun::withholdVerdict (ClockGateContext context)
{
    run.clockGateVerdictWithheld = true;
    // The rate panel is left as it stands; the rest concerns the held selection answer.
    if (context == ClockGateContext::SampleRateCheck)
        return;
    pushState ("none");
    auto payload = std::exchange (run.pendingSplitDevicesSelected, juce::var());
    // The page still gets its answer, so the selection does not hang on the resync. Its success
    // value is left untouched.
    if (auto* object = payload.getDynamicObject())
    {
        dropRateMismatch (*object);
        // The rate may have moved since the answer was put together, so it is refreshed while a
        // device is open.
        if (devices.hasCurrentDevice())
            object->setProperty ("sampleRate", devices.getCurrentSampleRate());
        host.pushToPage ("onSplitDevicesSelected", payload);
    }
}

void ClockGateRun::reportResyncOpenFailure (const juce::String& error, ClockGateContext context)
{
    // Filled in by the call below; 0 and false stand for no rate to offer and no remedy in the
    // panel.
    double switchRateHz = 0.0;
    bool fixInPanel = false;
    const auto text = host.describePairOpenFailure (error, context == ClockGateContext::SampleRateCheck ? 1 : 0, &switchRateHz, &fixInPanel);
    // The failed reopen left the pair closed: pair mode, not a running pair, names the record.
    const bool pair = devices.isPairTopologyActive();
    const auto& failure = devices.getPairOpenFailure();
    // Side and cause are taken from the failure record only in pair mode and only when it is
    // marked as failed. Otherwise both stay empty, so that an unrelated record is not reported.
    const bool facts = pair && failure.failed;
    static constexpr const char* causes[] { "held", "disconnected", "exclusive_access_disabled", "permission_denied", "buffer_size" };
    const auto& selection = devices.getRequestedConfiguration();
    juce::var record;
    makeVarObject (record, { { "surface", surfaceWord (context) },
                             { "path", "mac_rate_resync_reopen" },
                             { "error", error },
                             { "side", ! facts ? "" : failure.side == 2 ? "input" : failure.side == 1 ? "output" : "both" },
                             { "cause", ! facts ? "" : failure.cause >= 1 && failure.cause <= 5 ? causes[failure.cause - 1] : "other" },
                             { "attempted_rate_hz", pair ? failure.failedRateHz : 0.0 },
                             { "input_name", selection.inputDeviceName },
                             { "output_name", selection.outputDeviceName } });
    host.sendDeviceStateTelemetry (pair ? "device_pair" : "device_open", "resync_open_failed", text.isNotEmpty() ? text : error, record,
                                   true);
    pushState ("none");

    if (context == ClockGateContext::SampleRateCheck)
    {
        device.windowLeftDuringRatePanel = false;
        // The failed reopen left no open device, so the release is recorded as it is for a refused
        // clock check.
        device.releasedForRatePanel = true;
        device.deviceReleaseCause = 7;
        host.pushRatePanelDeviceStateFull ("failed", {}, text, true, fixInPanel, switchRateHz);
        host.pushSessionRateState (true);
        return;
    }
    auto payload = std::exchange (run.pendingSplitDevicesSelected, juce::var());
    if (auto* object = payload.getDynamicObject())
    {
        // The mismatch properties go first, so the page shows the open failure and not the rate
        // difference that led to it.
        dropRateMismatch (*object);
        object->setProperty ("success", false);
        object->setProperty ("error", text);
        object->setProperty ("inputUid", juce::String());
        object->setProperty ("outputUid", juce::String());
        host.storeDeviceInfoInState (false);
        // The rate and its label are set together or not at all, so the page never gets one
        // without the other.
        if (switchRateHz > 0.0)
        {
            object->setProperty ("switchRateHz", switchRateHz);
            object->setProperty ("switchLabel", "Switch both to " + formatKilohertz (switchRateHz));
        }
        host.pushToPage ("onSplitDevicesSelected", payload);
    }
}
} // namespace RezovErizo::Wizard
