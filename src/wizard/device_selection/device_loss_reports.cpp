/*
 * Turns a lost or revived audio stream into shared recovery state, posted steps and telemetry.
 * handleDeviceLoss raises the loss generation and posts the recovery step; the heal steps compare
 * that number and give up after a newer loss. reportDeviceLoss gathers the timer, power and OS
 * event sections in a ReportContext and rebuilds the report with shorter name lists until it fits
 * the byte budget. A healed stream takes another path: handleStreamHealed builds a payload,
 * scheduleHealFollowUp keeps it behind a timer, and fireHealFollowUp sends it, postpones it once
 * or drops it.
 */
#include "wizard/device_selection/device_loss_reports.h"

#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/device_state_telemetry.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/stream_diag_budget.h"
#include "wizard/shell/wizard_neighbours.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/host_clock.h"
#include "wizard/audio/devices/os_event_ring.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/device_selection/device_texts.h"
#include "wizard/device_selection/os_events_diag.h"
#include "wizard/device_selection/power_events.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// Size limit of the serialized loss report; reportDeviceLoss shortens the name lists to get down
// to it.
constexpr size_t reportBudgetBytes = 15360;
// The healed report keeps this distance from the last queued report of the same event and phase.
constexpr double reportWindowMs = 60000.0;
// Loss and healed reports are sent under this same event and phase, and lastRecoveryReopenReportMs
// looks up the same pair. Changing it for one of them alone would break the spacing between the
// two.
constexpr const char* lossEvent = "device_lost";
constexpr const char* lossPhase = "recovery_reopen";

juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

} // namespace

/** What buildDeviceLossReport puts together besides the caps. */
struct DeviceLossReports::ReportContext
{
    // Keeps a reference, not a copy, so the record must outlive the context; reportDeviceLoss
    // builds and uses the context within one call.
    explicit ReportContext (const DeviceLossRecord& r) : record (r) {}

    const DeviceLossRecord& record;
    bool twoClock = false;
    // A void activity, stream, device, reopen or captureInterrupted is left out of the report; the
    // other sections are written in every case.
    juce::var terms, activity, stream, timer, osEvents, power, device, reopen, captureInterrupted;
    double nowMs = 0.0; // the record's clock
    bool sleptDuringStream = false;
};

DeviceLossReports::DeviceLossReports (Host& hostToUse, WizardAudioDeviceManager& devicesToUse,
                                      const WizardState& wizardStateToUse, const SessionDevices& sessionDevicesToUse,
                                      DeviceRecovery& recoveryToUse, DeviceStateTelemetry& telemetryToUse)
    : host (hostToUse),
      devices (devicesToUse),
      wizardState (wizardStateToUse),
      sessionDevices (sessionDevicesToUse),
      deviceRecovery (recoveryToUse),
      recovery (recoveryToUse.state()),
      telemetry (telemetryToUse)
{
}

DeviceLossReports::~DeviceLossReports() = default;

juce::String DeviceLossReports::deviceLossReasonText (bool outputMoved, bool inputMoved, bool pairInputGone,
                                                      bool selectedOutputGone, bool streamStopped, bool inputSilent)
{
    juce::StringArray words;
    // The table's order fixes the order of the words, so equal flags give equal text: outputMoved
    // with streamStopped reads "output_moved stream_stopped".
    const std::pair<bool, const char*> flags[] = { { outputMoved, "output_moved" },
                                                   { inputMoved, "input_moved" },
                                                   { pairInputGone, "pair_input_gone" },
                                                   { selectedOutputGone, "selected_output_gone" },
                                                   { streamStopped, "stream_stopped" },
                                                   { inputSilent, "input_silent" } };
    for (const auto& [set, word] : flags)
        if (set)
            words.add (word);
    return words.isEmpty() ? juce::String ("none") : words.joinIntoString (" ");
}

juce::var DeviceLossReports::listedNamesForReport (const juce::StringArray& names, int maxCount)
{
    juce::Array<juce::var> out;
    // A maxCount of 0 gives an empty array, not void, so the list keeps its key in even the
    // smallest report.
    for (int i = 0; i < names.size() && i < maxCount; ++i)
        out.add (names[i].substring (0, 128));
    return out;
}

double DeviceLossReports::lastRecoveryReopenReportMs() const
{
    return sessionDevices.lastTelemetryQueuedMs (lossEvent, lossPhase);
}

juce::var DeviceLossReports::timerGapDiag() const
{
    // Each gap is aged on the clock it was recorded on. The two clocks drift apart by the time
    // slept, so mixing them would give a gap the wrong age.
    const double awakeNow = static_cast<double> (Platform::hostClockNanos()) / 1.0e6;
    const double bootNow = static_cast<double> (Platform::continuousClockNanos()) / 1.0e6;
    // A gap counts for a minute after it was seen, though no tick has come since to age it.
    const auto recent = [] (const TickGap& gap, double now) { return now - gap.recordedAtMs <= 60000.0 ? gap.longestGapMs : 0.0; };
    auto timer = newObject();
    auto* o = timer.getDynamicObject();
    o->setProperty ("max_gap_ms_60s", recent (deviceRecovery.awakeTickGap(), awakeNow));
    // lastTickMs is 0 before the first tick and after forgetLastTicks; -1 then says that there is
    // no tick to measure from.
    o->setProperty ("since_last_tick_ms", deviceRecovery.awakeTickGap().lastTickMs > 0.0 ? awakeNow - deviceRecovery.awakeTickGap().lastTickMs : -1.0);
    o->setProperty ("max_gap_boot_ms_60s", recent (deviceRecovery.continuousTickGap(), bootNow));
    return timer;
}

juce::var DeviceLossReports::powerEventsDiag() const
{
    const double bootNowMs = static_cast<double> (Platform::continuousClockNanos()) / 1.0e6;
    const auto now = static_cast<std::int64_t> (bootNowMs);
    const auto entries = PowerEventHistory::process().entries();
    auto power = newObject();
    auto* o = power.getDynamicObject();
    // Whether sleep and wake are watched at all: "none" with no events is not "never slept".
    o->setProperty ("source", powerEventsAvailable.load() ? "events" : "none");
    juce::Array<juce::var> events;
    for (const auto& e : entries)
    {
        auto item = newObject();
        item.getDynamicObject()->setProperty ("kind", e.kind == PowerEventHistory::didWake ? "did_wake" : "will_sleep");
        // An event stamped after now (the clocks raced) is 0 old.
        item.getDynamicObject()->setProperty ("age_ms", (juce::int64) std::max<std::int64_t> (0, now - e.firstMs));
        // One entry can stand for several events of its kind: age_ms is then the age of the first
        // and last_age_ms that of the last. With now at 90000, firstMs 30000 and lastMs 80000 they
        // are 60000 and 10000.
        if (e.count > 1)
        {
            item.getDynamicObject()->setProperty ("count", e.count);
            item.getDynamicObject()->setProperty ("last_age_ms", (juce::int64) std::max<std::int64_t> (0, now - e.lastMs));
        }
        events.add (item);
    }
    o->setProperty ("events", events);

    // The boot clock counts sleep, the awake clock does not: their difference since the
    // stream started is the time the computer slept. No stream started yet: none.
    const double awakeNowMs = static_cast<double> (Platform::hostClockNanos()) / 1.0e6;
    const auto w = host.streamStart();
    // A stream started at continuous 10000 and awake 8000, seen at 100000 and 38000, ran 90000 ms
    // on one clock and 30000 on the other, so 60000 ms were slept. The clocks are read at slightly
    // different moments, which can give a result just below zero; hence the clamp below.
    const double asleepMs = w.continuousMs > 0.0
                                ? (bootNowMs - w.continuousMs) - (awakeNowMs - w.awakeMs)
                                : 0.0;
    o->setProperty ("asleep_ms_during_stream", std::max (0.0, asleepMs));
    return power;
}

void DeviceLossReports::handleDeviceLoss()
{
    // Raised first, so that work posted for an earlier loss no longer matches: handleStreamHealed,
    // fireHealFollowUp and DeviceRecovery::beginLossStep compare against this number.
    ++recovery.lossGeneration;
    recovery.recoveryPostQueued = true;

    const auto& record = devices.getLossRecord();
    const auto& selection = wizardState.deviceSelection;
    // Stays empty when the record is not valid or no single missing device can be named. It is
    // stored even then, so the sentence of an earlier loss does not linger.
    juce::String text;
    if (record.valid)
    {
        if (record.pair || selection.split)
        {
            // A pair names a device only when exactly one side is missing; with both gone or both
            // still listed the text stays empty.
            if (record.outputListed != record.inputListed)
            {
                const bool inputGone = ! record.inputListed;
                text = capitalizeFirst (deviceRoleText (inputGone, inputGone ? record.selectedInput : record.selectedOutput))
                       + " was disconnected.";
            }
        }
        else if (! (record.outputListed && record.inputListed))
        {
            // One device serves both sides here, so either name will do, the output's first. With
            // neither known the sentence speaks of "the device" without a name in brackets.
            const auto name = record.selectedOutput.isNotEmpty() ? record.selectedOutput : record.selectedInput;
            text = capitalizeFirst (name.isNotEmpty() ? "the device (" + name + ")" : juce::String ("the device"))
                   + " was disconnected.";
        }
    }
    recovery.deviceLossText = text;
    recovery.lossPage = host.currentPage();

    // The step runs later from the message loop, when this object may be gone, hence the weak
    // reference. The generation is copied now, so the step still knows its own loss if another one
    // follows before it runs.
    juce::WeakReference<DeviceLossReports> weak (this);
    const int generation = recovery.lossGeneration;
    juce::MessageManager::callAsync ([weak, generation] {
        if (auto* self = weak.get())
            self->host.recoverFromDeviceLoss (generation);
    });
}

void DeviceLossReports::handleDeadStreamClosing()
{
    // The device layer keeps the dead stream until the page has shown the loss
    // ("deadStreamCloseShown"). Whether the device may then restart without the user is
    // the reopen rules' answer for the selection as it is before that close.
    if (devices.isDeadStreamLatched())
    {
        // Decided before the log line below reads the flag; a refusal leaves the flag as it was
        // instead of clearing it.
        if (host.silentRestartAllowedBeforeClose())
            recovery.deviceRestartUnderWay = true;
    }
    host.log (WizardDebugLogger::info, juce::String ("WebWizard: a dead audio stream will be closed once the page has shown it")
                                           + (recovery.deviceRestartUnderWay ? " (restarting the device)" : ""));
    host.pushSessionRateState (true);
}

// Builds a new object on every call, so reportDeviceLoss can call it again with a smaller cap. The
// cap shortens only the four listed_* arrays; the names, errors and driver text have fixed cuts of
// their own.
juce::var DeviceLossReports::buildDeviceLossReport (const ReportContext& c, int cap) const
{
    const auto& r = c.record;
    auto report = newObject();
    auto* o = report.getDynamicObject();
    o->setProperty ("path", "selection_loss");
    o->setProperty ("rig", r.pair ? "pair" : "single");
    o->setProperty ("two_clock", c.twoClock);
    o->setProperty ("repark", false); // no re-park is offered by this build
    o->setProperty ("terms", c.terms);
    o->setProperty ("current_null", r.noDevice);
    o->setProperty ("out_key_captured", r.outputIdStored);
    o->setProperty ("in_key_captured", r.inputIdStored);
    o->setProperty ("out_key_is_current", r.outputIdMatches);
    o->setProperty ("in_key_is_current", r.inputIdMatches);
    o->setProperty ("out_listed", r.outputListed);
    o->setProperty ("in_listed", r.inputListed);
    o->setProperty ("selected_out", r.selectedOutput.substring (0, 128));
    o->setProperty ("selected_in", r.selectedInput.substring (0, 128));
    o->setProperty ("manager_out", r.openOutputName.substring (0, 128));
    o->setProperty ("manager_in", r.openInputName.substring (0, 128));
    o->setProperty ("driver", r.deviceType.substring (0, 32));
    o->setProperty ("manager_out_last_error", r.mainError.substring (0, 256));
    o->setProperty ("in_last_error", r.secondError.substring (0, 256));
    o->setProperty ("manager_out_playing", r.mainPlaying);
    o->setProperty ("in_playing", r.secondPlaying);
    o->setProperty ("open_rate_hz", r.sampleRate);
    o->setProperty ("manager_out_rate_hz", r.mainDeviceRate);
    o->setProperty ("listed_in_before", listedNamesForReport (r.knownInputs, cap));
    o->setProperty ("listed_out_before", listedNamesForReport (r.knownOutputs, cap));
    o->setProperty ("listed_in_now", listedNamesForReport (r.listedInputs, cap));
    o->setProperty ("listed_out_now", listedNamesForReport (r.listedOutputs, cap));
    o->setProperty ("loss_count", r.sequence);
    o->setProperty ("loss_age_ms", c.nowMs - r.timeMs);
    if (! c.stream.isVoid())
        o->setProperty ("stream", c.stream);
    if (! c.activity.isVoid())
        o->setProperty ("activity", c.activity);
    o->setProperty ("timer", c.timer);
    o->setProperty ("os_events", c.osEvents);
    o->setProperty ("reason", r.reason.isNotEmpty() ? r.reason : juce::String ("device_lost"));
    if (! c.device.isVoid())
        o->setProperty ("device", c.device);
    o->setProperty ("power", c.power);
    o->setProperty ("slept_during_stream", c.sleptDuringStream);
    if (! c.reopen.isVoid())
        o->setProperty ("reopen", c.reopen);
    if (! c.captureInterrupted.isVoid())
        o->setProperty ("capture_interrupted", c.captureInterrupted);
    return report;
}

void DeviceLossReports::reportDeviceLoss (const DeviceLossRecord& r, const juce::var& activity, const juce::var& stream,
                                          const juce::var& reopen)
{
    juce::var interrupted;
    if (recovery.pendingCaptureInterruption.armed)
    {
        // ci refers to the live state that disarm() resets below, so its values go into the object
        // first.
        const auto& ci = recovery.pendingCaptureInterruption;
        interrupted = newObject();
        interrupted.getDynamicObject()->setProperty ("previous_epoch", ci.previousEpoch);
        interrupted.getDynamicObject()->setProperty ("epoch", ci.epoch);
        interrupted.getDynamicObject()->setProperty ("geo_row", ci.geoRow);
    }
    // Disarmed ahead of the validity check: a loss without a valid record sends no report but
    // still uses up the interruption, so it cannot ride on a later loss.
    recovery.pendingCaptureInterruption.disarm();
    if (! r.valid)
        return;

    ReportContext c (r);
    // Has to be the clock behind the record's timeMs, because loss_age_ms is the difference of the
    // two.
    c.nowMs = juce::Time::getMillisecondCounterHiRes();
    c.twoClock = host.isTwoDevicePair();
    c.sleptDuringStream = host.sleptDuringStream();
    c.timer = timerGapDiag();
    c.osEvents = osEventsToJson();
    c.power = powerEventsDiag();
    c.activity = activity;
    c.stream = stream;
    c.reopen = reopen;
    c.captureInterrupted = interrupted;

    // This one flag feeds the terms, the detail text and the choice to add the device section, so
    // the three agree.
    const bool streamStopped = r.byLiveness;
    c.terms = newObject();
    {
        auto* t = c.terms.getDynamicObject();
        t->setProperty ("output_moved", r.outputMoved);
        t->setProperty ("input_moved", r.inputMoved);
        t->setProperty ("pair_input_gone", r.pairInputGone);
        t->setProperty ("selected_output_gone", r.selectedOutputGone);
        t->setProperty ("stream_stopped", streamStopped);
        t->setProperty ("input_silent", r.inputSilent);
    }
    if (streamStopped)
    {
        // The main device is the output side; a pair's input stream is the second device.
        const bool inputSide = r.side == "input";
        const bool second = inputSide && r.pair;
        c.device = newObject();
        auto* d = c.device.getDynamicObject();
        d->setProperty ("is_open", second ? r.secondOpen : r.mainOpen);
        d->setProperty ("is_playing", inputSide ? r.secondPlaying : r.mainPlaying);
        d->setProperty ("last_error", (inputSide ? r.secondError : r.mainError).substring (0, 256));
        d->setProperty ("type", r.deviceType.substring (0, 32));
        d->setProperty ("block_period_ms", r.periodMs);
        d->setProperty ("callbacks_seen", (juce::int64) r.callbacks);
        d->setProperty ("callbacks_expected", (juce::int64) r.expectedCallbacks);
        d->setProperty ("dead_ticks", r.deadTicks);
        d->setProperty ("ms_since_last_callback_out", r.msSinceMainCallback);
        d->setProperty ("ms_since_last_callback_in", r.msSinceSecondCallback);
    }

    juce::var report;
    // Stops at the first cap that fits: if 32 names per list give 17000 bytes and 16 give 15000,
    // the report keeps up to 16. If a single name per list is still too much, the lists are
    // emptied.
    for (const int cap : { 32, 16, 8, 4, 2, 1 })
    {
        report = buildDeviceLossReport (c, cap);
        if (diagnosticJsonBytes (report) <= reportBudgetBytes)
            break;
        if (cap == 1)
            report = buildDeviceLossReport (c, 0);
    }
    // Emptying the lists does not shrink the event sections, so this step gets those two sections
    // along with the report the loop settled on.
    trimDiagRecordToBudget (report, report["os_events"], report["power"]);

    const auto detail = juce::String ("device loss (") + (r.pair ? "pair" : "single") + "): "
                        + deviceLossReasonText (r.outputMoved, r.inputMoved, r.pairInputGone, r.selectedOutputGone,
                                                streamStopped, r.inputSilent)
                        + ", page " + juce::String (host.currentPage());
    telemetry.send (lossEvent, lossPhase, detail, report, true);
}

void DeviceLossReports::handleStreamHealed (int posted)
{
    // After a newer loss, or with the stream latched dead again, this heal is outdated: nothing is
    // logged, pushed or cleared.
    if (posted != recovery.lossGeneration || devices.isDeadStreamLatched())
        return;
    const bool valid = devices.getHealWord().isNotEmpty();
    // Copied before clearHealPending, so the log line and the payload do not depend on what that
    // call resets.
    const auto why = devices.getHealWord();
    const double healedAfterMs = std::max (0.0, devices.getHealedAfterMs());
    const bool epochMoved = devices.getHealEpochMoved();
    devices.clearHealPending();

    host.log (WizardDebugLogger::info, "WebWizard: the audio stream is alive again (" + why + ", after " + juce::String (healedAfterMs)
                                           + " ms, epoch " + (epochMoved ? "moved" : "unchanged")
                                           + ") - the stopped state is cleared without a reopen; a take it interrupted stays aborted");
    host.pushSessionRateState (true);
    // Without a heal word the page has still been updated, but there is no cause to report, so no
    // follow-up is scheduled.
    if (! valid)
        return;

    const auto& record = devices.getLossRecord();
    auto heal = newObject();
    heal.getDynamicObject()->setProperty ("why", why);
    heal.getDynamicObject()->setProperty ("healed_after_ms", healedAfterMs);
    heal.getDynamicObject()->setProperty ("epoch_moved", epochMoved);
    auto payload = newObject();
    auto* p = payload.getDynamicObject();
    p->setProperty ("reason", "healed");
    p->setProperty ("path", "selection_heal");
    p->setProperty ("rig", record.pair ? "pair" : "single");
    p->setProperty ("two_clock", host.isTwoDevicePair());
    p->setProperty ("loss_reason", record.reason);
    p->setProperty ("loss_page", recovery.lossPage);
    p->setProperty ("page", host.currentPage());
    p->setProperty ("heal", heal);
    scheduleHealFollowUp (payload);
}

void DeviceLossReports::scheduleHealFollowUp (const juce::var& payload)
{
    auto& f = recovery.healFollowUp;
    // Only one follow-up waits at a time: a second heal replaces the first and starts with its own
    // unused postponement.
    f.clear();
    f.armed = true;
    // Lets fireHealFollowUp notice a loss that came while the timer was running.
    f.lossGeneration = recovery.lossGeneration;
    const auto& record = devices.getLossRecord();
    const double healedAfterMs = devices.getHealedAfterMs();
    // The time is rounded to whole milliseconds, so 1234.6 reads "after 1235 ms"; zero or less
    // reads 0.
    f.key = "healed: " + (record.reason.isNotEmpty() ? record.reason : juce::String ("device_lost")) + " on page "
            + juce::String (recovery.lossPage) + " after "
            + juce::String (healedAfterMs > 0.0 ? (juce::int64) std::llround (healedAfterMs) : (juce::int64) 0) + " ms";
    // A plain copy of a var shares the object it holds; the clone keeps later changes by the
    // caller out of the waiting report.
    f.payload = payload.clone();

    // A timer started by callAfterDelay cannot be cancelled, so raising this number is what
    // disables the earlier ones. The counter sits outside HealFollowUp and survives clear(); if it
    // were reset, an old timer could match again.
    const unsigned g = ++recovery.healFollowUpGeneration;
    const double last = lastRecoveryReopenReportMs();
    // With the last report queued at 100000 and now at 130000, 30000 ms of the window remain and
    // the timer gets 30001. A negative last means no report was queued, so there is nothing to
    // wait for.
    const double delay = last < 0.0 ? 0.0 : std::max (0.0, last + reportWindowMs - DeviceStateTelemetry::nowMs());
    // Rounding up and adding one keeps the timer from firing just before the window ends, which
    // would use up the single postponement.
    recovery.healFollowUpDelayMs = std::ceil (delay) + 1.0;
    juce::WeakReference<DeviceLossReports> weak (this);
    juce::Timer::callAfterDelay ((int) recovery.healFollowUpDelayMs, [weak, g] {
        if (auto* self = weak.get())
            self->fireHealFollowUp (g);
    });
}

void DeviceLossReports::fireHealFollowUp (unsigned g)
{
    auto& f = recovery.healFollowUp;
    // Turns away a timer overtaken by a later start, and one whose report was cleared meanwhile,
    // as DeviceRecovery::beginLossStep does.
    if (g != recovery.healFollowUpGeneration || ! f.armed)
        return;
    if (f.lossGeneration != recovery.lossGeneration)
    {
        f.clear();
        return;
    }
    const double last = lastRecoveryReopenReportMs();
    // Measured again because another report may have been queued while the timer ran. With that
    // one at 140000 and now at 160001, 39999 ms remain and the timer is started once more.
    const double remaining = last < 0.0 ? 0.0 : std::max (0.0, last + reportWindowMs - DeviceStateTelemetry::nowMs());
    if (remaining <= 0.0)
    {
        // f refers to the shared state that clear() resets, so key and payload are copied out
        // first. The follow-up is thus already disarmed when the send runs.
        const auto key = f.key;
        const auto payload = f.payload;
        f.clear();
        telemetry.send (lossEvent, lossPhase, key, payload, false);
        return;
    }
    if (! f.rescheduled)
    {
        // Limits the waiting to one extra round: a second wake-up inside the window falls through
        // to the drop below, so frequent reports cannot postpone this one forever.
        f.rescheduled = true;
        const unsigned next = ++recovery.healFollowUpGeneration;
        recovery.healFollowUpDelayMs = std::ceil (remaining) + 1.0;
        juce::WeakReference<DeviceLossReports> weak (this);
        juce::Timer::callAfterDelay ((int) recovery.healFollowUpDelayMs, [weak, next] {
            if (auto* self = weak.get())
                self->fireHealFollowUp (next);
        });
        return;
    }
    host.log (WizardDebugLogger::info, "WebWizard: the \"healed\" follow-up report is dropped - its key was sent again within the "
                                       "policy's window after it was rescheduled once ("
                                           + f.key + ")");
    // Comes after the log line, which still needs f.key.
    f.clear();
}
} // namespace RezovErizo::Wizard
