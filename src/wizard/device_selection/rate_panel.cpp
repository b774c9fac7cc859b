/*
 * Gives up the audio device while its sample rate is changed outside the program and takes it back
 * afterwards. A release closes the device and notes a cause, or tells the page why it is refused.
 * The way back has two steps: reacquire() settles what needs no reopen and gathers the facts, then
 * reopenAfterRatePanel() opens the selection from them once the host's gate lets it through. The
 * shared device state carries the release flag and cause between calls, and lastSentState lets
 * pushDeviceState() drop a repeat.
 */
#include "wizard/device_selection/rate_panel.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/device_selection/device_texts.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/rate_texts.h"
#include "wizard/device_selection/selection_texts.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_pages.h"
#include "wizard/shell/wizard_neighbours.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace RezovErizo::Wizard
{
// The operating system's rate panel: the device released for it (unless the measurement's rate
// is fixed), the user's word that the rate was changed, the device reopened afterwards (the rate
// it opens at, the pair's clock check) and the page's rate-panel state. Message thread.
namespace
{
using Log = WizardDebugLogger;

constexpr std::array<long, 6> standardRates { 44100, 48000, 88200, 96000, 176400, 192000 };

// Finiteness is tested first because lround gives no usable result for infinity or NaN. Rounding
// lets a reported 47999.6 count as 48000, while 47999.4 becomes 47999 and does not.
bool isStandardRate (double hz)
{
    return std::isfinite (hz) && std::find (standardRates.begin(), standardRates.end(), std::lround (hz)) != standardRates.end();
}

// The index is the number kept in deviceReleaseCause, so a new cause needs its words at its own
// position; a number outside the table reads "unknown".
const char* releaseCauseWords (int cause)
{
    static constexpr const char* words[] { "none",           "released for a panel (none launched)",
                                           "control panel launched", "failed switch back",
                                           "clock-check refusal",    "dropout climb",
                                           "agreed-rate reopen (C2)", "rate resync failed" };
    return cause >= 0 && cause < (int) std::size (words) ? words[cause] : "unknown";
}

const juce::String checkingClockSync = juce::String::fromUTF8 ("Checking clock sync\xe2\x80\xa6");
} // namespace

RatePanel::RatePanel (Host& hostToUse, WizardAudioDeviceManager& devicesToUse, const WizardState& wizardStateToUse,
                      DeviceState& deviceToUse, const TimingState& timingToUse, ClockGateRunState& clockGateToUse,
                      PairReopenChain& pairReopenChainToUse)
    : host (hostToUse),
      devices (devicesToUse),
      wizardState (wizardStateToUse),
      device (deviceToUse),
      timing (timingToUse),
      clockGate (clockGateToUse),
      pairReopenChain (pairReopenChainToUse)
{
}

RatePanel::~RatePanel() = default;

// The page's calls ------------------------------------------------------------------------------

void RatePanel::nativeReleaseDeviceForRatePanel (const juce::Array<juce::var>&, Completion completion)
{
    completion (releaseDevice());
}

void RatePanel::nativeReacquireDeviceAfterRatePanel (const juce::Array<juce::var>&, Completion completion)
{
    // Not the user's own check, so no reopen is asked for: a device that was not released stays as
    // it is.
    reacquire (false, 0.0, 0.0);
    completion (juce::var());
}

void RatePanel::nativeUserRateCheck (const juce::Array<juce::var>& args, Completion completion)
{
    // Text, a bool or a missing argument counts as 0, which asks for no particular rate: the
    // number 48000 is passed on, the string "48000" is not.
    const bool numeric = ! args.isEmpty() && (args[0].isDouble() || args[0].isInt() || args[0].isInt64());
    userRateCheck (numeric ? (double) args[0] : 0.0);
    completion (juce::var());
}

// The release -----------------------------------------------------------------------------------

bool RatePanel::releaseDevice()
{
    // With nothing open there is nothing to close. The release is only recorded, so that a later
    // reacquire() goes on to open the device.
    if (! devices.hasCurrentDevice())
    {
        if (! device.releasedForRatePanel)
        {
            host.refreshDeviceRateSnapshot();
            // Tested again after the host call, so that a release recorded during it keeps its own
            // cause.
            if (! device.releasedForRatePanel)
            {
                device.releasedForRatePanel = true;
                device.deviceReleaseCause = 1;
            }
        }
        else if (device.deviceReleaseCause == 2)
        {
            device.deviceReleaseCause = 1; // the control panel is no longer what holds it
        }
        device.windowLeftDuringRatePanel = false;
        pushDeviceState ("released", {});
        return true;
    }

    if (! device.releasedForRatePanel)
        host.refreshDeviceRateSnapshot();
    const int sessionHz = host.sessionRateHz();
    // A device off the session's rate may be released even during a measurement. With the session
    // at 48000, a device at 44100 is released and one at 48000 is refused. With no session rate
    // fixed, the release depends on no measurement session being active.
    if (host.deviceOffSessionRate() || (sessionHz == 0 && ! devices.isMeasurementSessionActive()))
    {
        device.windowLeftDuringRatePanel = false;
        // Looked up for the log before the close, while there is still a current device to name.
        const auto* open = devices.getJuceDeviceManager().getCurrentAudioDevice();
        host.log (Log::info, "WebWizard: Releasing audio device for external rate-change panel (\""
                                 + (open != nullptr ? open->getName() : juce::String()) + "\")");
        devices.finishDeadStreamClose();
        devices.closeForRatePanel();
        device.releasedForRatePanel = true;
        device.deviceReleaseCause = 1;
        pushDeviceState ("released", {});
        return true;
    }

    auto* refusal = new juce::DynamicObject();
    // The device was not off the session's rate, or it would have been released above, so a
    // positive rate here means the device is already on it.
    if (sessionHz > 0)
    {
        host.log (Log::warning, "WebWizard: refused to release the audio device for a rate panel - the measurement's session "
                                "sample rate is fixed and the device is on it");
        refusal->setProperty ("title", "The sample rate is fixed");
        refusal->setProperty ("message", "This measurement is recorded at " + formatRoundedKilohertz (sessionHz)
                                             + ", so its sample rate stays the same until it's finished. To use a "
                                               "different rate, start a new measurement.");
        refusal->setProperty ("reason", "session_rate_fixed");
    }
    else
    {
        host.log (Log::warning, "WebWizard: refused to release the audio device for a rate panel - a measurement session is "
                                "active and the device must stay open for the whole phase (a reopen would move the "
                                "input/output offset and corrupt two-device timing)");
        refusal->setProperty ("title", "Can't change the sample rate here");
        refusal->setProperty ("message", "The audio device stays open on this page, so the sample rate can't be changed "
                                         "here. To change it, go back to Sample Rate Check before you record anything.");
        refusal->setProperty ("reason", "measurement_session_active");
    }
    // Wrapping the object in a var gives it its owner; an early return added above this line would
    // leak it.
    host.pushToPage ("onRatePanelReleaseRefused", juce::var (refusal));
    return false;
}

void RatePanel::userRateCheck (double rateHz)
{
    lastSentState.clear(); // the state that follows is sent even when it repeats
    // Steps still waiting from an earlier chain must not reopen the pair once the user's own check
    // has begun.
    pairReopenChain.moveOn();
    // A single device that was lost while in use goes to the loss recovery. A pair, or a device
    // released for the panel, goes through reacquire().
    if (! devices.isPairTopologyActive() && devices.isDeadStreamLatched() && ! device.releasedForRatePanel)
        host.reopenLostDevice();
    else
        reacquire (true, rateHz, 0.0);
}

// The page's state ------------------------------------------------------------------------------

void RatePanel::pushDeviceState (const juce::String& state, const juce::String& error)
{
    // An error is sent even when the state repeats, so a second failure in a row still reaches the
    // page.
    if (state == lastSentState && error.isEmpty())
        return;
    lastSentState = state;
    auto* object = new juce::DynamicObject();
    object->setProperty ("state", state);
    // Derived from the name alone: "checking" and "failed" both read as released here.
    object->setProperty ("released", state != "ready");
    object->setProperty ("error", error);
    host.pushToPage ("onRatePanelDeviceState", juce::var (object));
}

void RatePanel::pushDeviceStateFull (const juce::String& state, const juce::String& message, const juce::String& error,
                                     bool refusal, bool fixInPanel, double switchRateHz)
{
    // Sent without the repeat test but still recorded, so a plain push of the same state that
    // follows is dropped.
    lastSentState = state;
    auto* object = new juce::DynamicObject();
    object->setProperty ("state", state);
    // After a failure the device may or may not be marked released, so "failed" reports the actual
    // flag instead of deriving it from the name.
    object->setProperty ("released", state == "failed" ? device.releasedForRatePanel : state != "ready");
    object->setProperty ("error", error);
    object->setProperty ("message", message);
    object->setProperty ("refusal", refusal);
    object->setProperty ("fixInPanel", fixInPanel);
    // Both keys are left out when there is no rate to propose.
    if (switchRateHz > 0.0)
    {
        object->setProperty ("switchRateHz", switchRateHz);
        object->setProperty ("switchLabel", "Switch both to " + formatKilohertz (switchRateHz));
    }
    host.pushToPage ("onRatePanelDeviceState", juce::var (object));
}

// The reacquire ---------------------------------------------------------------------------------

void RatePanel::reacquire (bool user, double requestedRateHz, double pairOpenRateHz)
{
    if (device.driverPanelOpen)
    {
        // The driver's panel is still being opened: nothing to reopen yet.
        lastSentState.clear();
        // Goes out even if the state is unchanged, because lastSentState was just cleared: the
        // page's call gets an answer although nothing is reopened.
        pushDeviceState (device.releasedForRatePanel ? "released" : "ready", {});
        return;
    }
    const int sessionHz = host.sessionRateHz();
    const bool pairMode = devices.isPairTopologyActive();
    ReacquireFacts facts;
    facts.requestedRateHz = requestedRateHz;
    facts.pairOpenRateHz = pairOpenRateHz;
    // Only the user's own check can ask for the reopen of a device that is not released; for other
    // callers these facts keep their defaults.
    if (user)
    {
        if (! device.releasedForRatePanel)
            host.refreshDeviceRateSnapshot();
        facts.offRate = sessionHz > 0 && host.deviceOffSessionRate();
        // Looked up by the current epoch, so a verdict stored for an earlier open is not taken for
        // this one.
        const auto stored = devices.storedClockVerdictFor (devices.currentEpoch());
        facts.reportedRateRefusal = sessionHz == 0 && devices.isPairRunning() && stored.has_value()
                                    && stored->reason == "reported_rate";
        // A requested rate counts only for a pair without a fixed session rate, and only if it is
        // standard: 48000 is taken, 50000 is dropped.
        facts.standardRateRequest = requestedRateHz > 0.0 && sessionHz == 0 && pairMode && isStandardRate (requestedRateHz);
        facts.pairIncomplete = pairMode && ! devices.hasCurrentDevice();
    }
    const auto passing = devices.storedClockVerdictFor (devices.currentEpoch());
    // A pair wants a check unless it is running with a passed verdict for this open. Despite its
    // name, passing may hold a failed verdict, hence the test of its pass field.
    const bool clockCheckWanted = pairMode && (! devices.isPairRunning() || ! passing.has_value() || ! passing->pass)
                                  && (user || host.currentPage() == Pages::sampleRateCheck);
    // A check whose window is already active is left to finish; no second one is started over it.
    const auto startClockGate = [this] {
        if (! clockGate.clockGateWindowActive)
            host.runClockCheck();
    };

    const bool reopenAsked = facts.standardRateRequest || facts.offRate || facts.reportedRateRefusal || facts.pairIncomplete;
    // Nothing was released and nothing calls for another rate, so the open device is left alone.
    if (! reopenAsked && ! device.releasedForRatePanel)
    {
        if (clockCheckWanted && devices.isPairRunning())
            startClockGate();
        else
            pushDeviceState ("ready", {});
        return;
    }
    // The device is open although it is marked released, so clearing the mark is enough and the
    // running stream is not interrupted.
    if (! reopenAsked && devices.hasCurrentDevice())
    {
        device.releasedForRatePanel = false;
        device.deviceReleaseCause = 0;
        device.windowLeftDuringRatePanel = false;
        if (clockCheckWanted)
            startClockGate();
        else
            pushDeviceState ("ready", {});
        return;
    }

    // During a pair re-entry the page keeps the clock-check text, so a reopen within the check
    // does not look like a new start.
    if (timing.pairReentryActive)
        pushDeviceStateFull ("clock", checkingClockSync, {}, false, false, 0.0);
    else
        pushDeviceState ("checking", {});
    // Taken before the gate and the reopen, which may change the latch and the cause; the failure
    // path needs both as they were at entry.
    facts.lossLatched = devices.isDeadStreamLatched();
    facts.releaseCause = device.deviceReleaseCause;
    facts.pairReentry = timing.pairReentryActive;

    juce::WeakReference<RatePanel> weak (this);
    // The facts are copied and the panel is held weakly, since the gate may answer after this call
    // has returned or after the panel is gone. If the gate refuses, the release flag and cause
    // stay as they are, so a later reacquire can try again.
    host.beginReacquireGate (
        [weak, facts] {
            if (auto* panel = weak.get())
                panel->reopenAfterRatePanel (facts);
        },
        [weak] (const juce::String& message) {
            auto* panel = weak.get();
            if (panel == nullptr)
                return;
            panel->device.windowLeftDuringRatePanel = false;
            panel->pushDeviceStateFull ("failed", {}, message, true, false, 0.0);
            panel->host.pushSessionRateState (true);
        });
}

// The first source that applies wins: the session's rate, the user's standard rate, the rate the
// pair was open at, a single device's current standard rate, then the highest listed rate up to 96
// kHz. A session at 48000 therefore overrules a request for 96000.
double RatePanel::reacquireTargetRate (const ReacquireFacts& facts) const
{
    if (const int sessionHz = host.sessionRateHz(); sessionHz > 0)
        return sessionHz;
    if (facts.standardRateRequest && facts.requestedRateHz > 0.0)
        return facts.requestedRateHz;
    if (facts.pairOpenRateHz > 0.0)
    {
        host.log (Log::info, "WebWizard: reacquire - the dropout climb keeps the pair's open rate " + juce::String (facts.pairOpenRateHz));
        return facts.pairOpenRateHz;
    }
    const auto& selected = wizardState.deviceSelection;
    const auto info = devices.getOutputEndpointInfo (selected.outputDeviceName);
    if (! selected.split && isStandardRate (info.currentSampleRate))
        return info.currentSampleRate;
    double highest = 0.0;
    // The half hertz admits a rate reported slightly above 96000. A list of 44100, 96000 and
    // 192000 gives 96000; 192000 alone leaves highest at 0, and the fallback of 96000 applies.
    for (const double rate : info.sampleRates)
        if (rate > 0.0 && rate <= 96000.5)
            highest = std::max (highest, rate);
    return highest > 0.0 ? highest : 96000.0;
}

// Ends in one of three ways: a further try at a rate both devices agreed on, an open device, or a
// failure reported to the page and, unless a loss is being handled, to the user in an alert.
void RatePanel::reopenAfterRatePanel (const ReacquireFacts& facts)
{
    // A side relisted under its key while released is followed; one rebound under another
    // identifier is opened by its new name and checked once it is up.
    const auto resolution = host.resolveReopenRules();
    host.followRelistedNames (resolution, "reacquire - the device was relisted while released (same open key)");
    const auto& selected = wizardState.deviceSelection;
    const int sessionHz = host.sessionRateHz();
    const bool rebound = resolution.rebound();
    bool refused = resolution.incomplete;
    juce::String error;
    if (refused)
    {
        error = host.reopenRefusalText (resolution);
        host.log (Log::warning, juce::String ("WebWizard: reacquire - the stored open key of the ")
                                    + (resolution.inputGone ? "input" : "output")
                                    + " side is no longer listed or was refused; nothing reopened");
    }
    const double target = reacquireTargetRate (facts);
    // Set before the open, so a clock check started during or after it finds the rate this attempt
    // asked for.
    clockGate.clockGateWantedRateHz = target;

    if (! refused)
    {
        const bool force = host.deviceOffSessionRate() || facts.reportedRateRefusal;
        // Read before the open, which may change the latch; the check of a rebound device is given
        // the earlier value.
        const bool latchBefore = devices.isDeadStreamLatched();
        error = devices.reinitialiseWithDevice (
            rebound ? resolution.inputName : selected.inputDeviceName, rebound ? resolution.outputName : selected.outputDeviceName,
            selected.split ? WizardAudioDeviceManager::TwoStreamPair : WizardAudioDeviceManager::SingleDevice, -1, -1, target,
            selected.deviceKeyIdentifier, force);
        // A side found under another identifier may turn out to be a different device. If the host
        // does not accept it, the attempt counts as refused although the open itself reported no
        // error.
        if (error.isEmpty() && rebound && ! host.acceptReboundOpen (resolution, "reacquire", latchBefore))
        {
            error = selectedDeviceNotConnectedText (wizardState, resolution.inputRebound && ! resolution.outputRebound);
            refused = true;
        }
    }

    const auto& failure = devices.getPairOpenFailure();
    // Refusals are kept out: they already have their text, and the failure record need not be
    // about them.
    const bool pairOpenFailure = ! refused && error.isNotEmpty() && devices.isPairTopologyActive() && failure.failed;
    if (pairOpenFailure && failure.rateMismatch)
    {
        pairReopenChain.noteTriedRate (failure.failedRateHz);
        // Say 96000 was asked for, no session rate is fixed and both sides came up at 48000: 96000
        // is in the wanted list, 48000 joins the output list and is returned. If the same mismatch
        // comes back, the result is 0 and the failure is reported below.
        const double agreed = noteStandardRateAttempt (pairReopenChain, failure.inputRateHz, failure.outputRateHz, sessionHz,
                                                       failure.failedRateHz);
        if (agreed > 0.0)
        {
            // Marked as released, so that a reacquire that asks for no reopen of its own still
            // goes on to open the pair instead of returning early.
            device.releasedForRatePanel = true;
            device.deviceReleaseCause = 6;
            device.windowLeftDuringRatePanel = false;
            host.log (Log::info, "WebWizard: Sample Rate Check (4): both devices came up at " + juce::String (agreed)
                                     + " Hz, not the " + juce::String (failure.failedRateHz) + " Hz asked for - reopening at it (C2)");
            host.postPairReentry (agreed);
            return;
        }
    }

    double switchRateHz = 0.0;
    bool fixInPanel = false;
    // The host words the error for the user and may fill in a rate to switch both devices to; a
    // refusal keeps the text it has.
    if (error.isNotEmpty() && ! refused)
        error = host.describePairOpenFailure (error, host.currentPage() == Pages::sampleRateCheck ? 1 : 0, &switchRateHz,
                                              &fixInPanel);

    if (error.isNotEmpty())
        host.log (Log::info, juce::String::fromUTF8 ("WebWizard: Reacquire after rate-change panel failed \xe2\x80\x94 ") + error
                                 + " [release cause at entry: " + releaseCauseWords (facts.releaseCause) + "]");
    else
        host.log (Log::info, "WebWizard: Reacquired audio device after rate-change panel (target " + juce::String (target) + " Hz)");

    if (error.isEmpty())
    {
        // Cleared before the host calls below, so that a release made during them shows up in the
        // test that follows.
        device.releasedForRatePanel = false;
        device.deviceReleaseCause = 0;
        device.windowLeftDuringRatePanel = false;
        // After a successful open, a rate that failed earlier may be tried again.
        pairReopenChain.forgetRates();
        host.relatchChannelCounts();
        host.pushSampleRateInfo (true);
        if (device.releasedForRatePanel)
            return; // released again meanwhile
        // An open pair is not reported as ready here: its clocks have to be checked first.
        if (devices.isPairRunning())
            host.runClockCheck();
        else
            pushDeviceState ("ready", {});
        return;
    }

    device.windowLeftDuringRatePanel = false;
    // A user's check can get here without a release, so the mark is set now. Cause 3 is also the
    // one release cause that a no-microphone Retry of a single device lets through.
    if (facts.offRate || facts.reportedRateRefusal)
    {
        device.releasedForRatePanel = true;
        device.deviceReleaseCause = 3;
    }
    // The full form adds the refusal mark and the proposed rate. An incomplete pair gets it too,
    // except after a control panel launch (cause 2) or within a re-entry.
    if (pairOpenFailure || (facts.pairIncomplete && facts.releaseCause != 2 && ! facts.pairReentry))
        pushDeviceStateFull ("failed", {}, error, true, fixInPanel, switchRateHz);
    else
        pushDeviceState ("failed", error);
    host.pushSessionRateState (true);

    // The page already has the failure; only the alert is left out, so the user is not told twice.
    if (facts.lossLatched)
        return; // the loss handling speaks
    // Chooses the wording. With a session at 48000, release cause 1 and no re-entry, the alert
    // names the rate that could not be restored; without a session rate it speaks of a failed
    // reopen.
    const bool switchBack = facts.offRate
                            || (sessionHz > 0 && facts.releaseCause != 0 && ! facts.pairReentry && ! facts.reportedRateRefusal
                                && ! facts.standardRateRequest);
    if (switchBack)
        host.showAlert ("Audio device", "Could not switch the audio device back to " + formatRoundedKilohertz (sessionHz)
                                            + ".\n\n" + error);
    else
        host.showAlert ("Audio device", "Could not reopen the audio device.\n\n" + error);
}
} // namespace RezovErizo::Wizard
