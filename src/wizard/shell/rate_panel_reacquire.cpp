/*
 * Gets the audio device back after the rate panel, or at another rate on request.
 * handleReacquireDeviceAfterRatePanel settles the cases that need no reopening, notes the rest in
 * a ReacquireFacts and asks the host gate; once that agrees, reopenAfterRatePanel picks the rate,
 * opens the device and reports. The facts travel by value, so later steps judge by the state at
 * the time of the request even when the device flags have since changed. Those flags, the released
 * mark and its cause, are cleared on success and carry an unfinished reopen over to the next call.
 * A running pair goes on to the clock check before the page hears that it is ready.
 */
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/rate_texts.h"
#include "wizard/shell/selection_texts.h"
#include "wizard/shell/session_timing.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/clock_gate_run.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/wizard_pages.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace RezovErizo::Wizard
{
// The device reopened after the rate panel: the rate it opens at, the pair's clock check, and
// what the page and the log hear of it. Message thread.
namespace
{
using Log = WizardDebugLogger;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

constexpr std::array<long, 6> standardRates { 44100, 48000, 88200, 96000, 176400, 192000 };

// Compares the rate rounded to whole hertz: 44100.4 counts as 44100, while 44100.6 becomes 44101
// and fails. The finite check comes first because lround has no defined result for NaN or
// infinity.
bool isStandardRate (double hz)
{
    return std::isfinite (hz) && std::find (standardRates.begin(), standardRates.end(), std::lround (hz)) != standardRates.end();
}

// The position in the list is the cause number stored in deviceReleaseCause, so entries must keep
// their order: 3 is set below for a failed switch back and 6 for the agreed-rate reopen. Numbers
// outside 0 to 7 give "unknown".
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

// The page's call is answered at once with an empty value, even if the reopen is still waiting for
// the gate. The outcome reaches the page through the device state pushes.
void WebWizardController::nativeReacquireDeviceAfterRatePanel (const juce::Array<juce::var>&, Completion completion)
{
    handleReacquireDeviceAfterRatePanel (false, 0.0, 0.0);
    completion (juce::var());
}

// With user false the request-specific facts keep their defaults, so only a device marked as
// released can lead to a reopen. A rate of 0 means that none was asked for.
void WebWizardController::handleReacquireDeviceAfterRatePanel (bool user, double requestedRateHz, double pairOpenRateHz)
{
    if (device.driverPanelOpen)
    {
        // The driver's panel is still being opened: nothing to reopen yet.
        device.lastRatePanelState.clear();
        pushRatePanelDeviceState (device.releasedForRatePanel ? "released" : "ready", {});
        return;
    }
    const int sessionHz = effectiveSessionRate();
    const bool pairMode = deviceManager.isPairTopologyActive();
    ReacquireFacts facts;
    facts.requestedRateHz = requestedRateHz;
    facts.pairOpenRateHz = pairOpenRateHz;
    if (user)
    {
        if (! device.releasedForRatePanel)
            refreshDeviceRateSnapshot();
        // offRate needs an agreed session rate, while the two facts after it need there to be none
        // (0). So offRate is never set together with either of them.
        facts.offRate = sessionHz > 0 && isDeviceOffSessionRate();
        const auto stored = deviceManager.storedClockVerdictFor (deviceManager.currentEpoch());
        facts.reportedRateRefusal = sessionHz == 0 && deviceManager.isPairRunning() && stored.has_value()
                                    && stored->reason == "reported_rate";
        // A request for 48000 on a pair with no session rate yet counts; the same request with a
        // session rate in force does not, as that rate takes precedence.
        facts.standardRateRequest = requestedRateHz > 0.0 && sessionHz == 0 && pairMode && isStandardRate (requestedRateHz);
        facts.pairIncomplete = pairMode && ! deviceManager.hasCurrentDevice();
    }
    // Holds whatever verdict is stored for the current epoch, passing or not. A pair is checked
    // again unless it is running with a stored pass, and a call not made by the user asks for this
    // only on the sample rate page.
    const auto passing = deviceManager.storedClockVerdictFor (deviceManager.currentEpoch());
    const bool clockCheckWanted = pairMode && (! deviceManager.isPairRunning() || ! passing.has_value() || ! passing->pass)
                                  && (user || getCurrentPage() == Pages::sampleRateCheck);
    // Does not start a second clock check over one whose window is still open.
    const auto startClockGate = [this] {
        if (! clockGate->state().clockGateWindowActive)
            runClockGate (ClockGateContext::SampleRateCheck);
    };

    const bool reopenAsked = facts.standardRateRequest || facts.offRate || facts.reportedRateRefusal || facts.pairIncomplete;
    // Nothing to reopen: the device was not released and no fact asks for it. A running pair may
    // still lack a passing clock check, so that is started instead of reporting "ready".
    if (! reopenAsked && ! device.releasedForRatePanel)
    {
        if (clockCheckWanted && deviceManager.isPairRunning())
            startClockGate();
        else
            pushRatePanelDeviceState ("ready", {});
        return;
    }
    // The device is marked as released but is open again, so the marks are cleared without
    // reopening it.
    if (! reopenAsked && deviceManager.hasCurrentDevice())
    {
        device.releasedForRatePanel = false;
        device.deviceReleaseCause = 0;
        device.windowLeftDuringRatePanel = false;
        if (clockCheckWanted)
            startClockGate();
        else
            pushRatePanelDeviceState ("ready", {});
        return;
    }

    if (timing.pairReentryActive)
        pushRatePanelDeviceStateFull ("clock", checkingClockSync, {}, false, false, 0.0);
    else
        pushRatePanelDeviceState ("checking", {});
    // Noted before the gate and the reopen, which can change these values. The failure path below
    // has to know how things stood at the time of the request.
    facts.lossLatched = deviceManager.isDeadStreamLatched();
    facts.releaseCause = device.deviceReleaseCause;
    facts.pairReentry = timing.pairReentryActive;

    // The gate may answer after the controller is gone, so both callbacks hold a weak reference
    // and check it.
    juce::WeakReference<WebWizardController> weak (this);
    beginVasqGate (
        VasqGateSurface::ratePanelReacquire,
        [weak, facts] {
            if (auto* controller = weak.get())
                controller->reopenAfterRatePanel (facts);
        },
        [weak] (const juce::String& message) {
            auto* controller = weak.get();
            if (controller == nullptr)
                return;
            // The released mark and its cause are left as they were, so a device that was released
            // can still be reacquired by a later call.
            controller->device.windowLeftDuringRatePanel = false;
            controller->pushRatePanelDeviceStateFull ("failed", {}, message, true, false, 0.0);
            controller->pushSessionRateState (true);
        });
}

// Tries the sources in order of weight: the session rate, a standard rate the user asked for, the
// rate a pair was to be kept at, the single device's current rate, and last the highest listed
// rate up to 96 kHz.
double WebWizardController::reacquireTargetRate (const ReacquireFacts& facts) const
{
    if (const int sessionHz = effectiveSessionRate(); sessionHz > 0)
        return sessionHz;
    if (facts.standardRateRequest && facts.requestedRateHz > 0.0)
        return facts.requestedRateHz;
    if (facts.pairOpenRateHz > 0.0)
    {
        log (Log::info, "WebWizard: reacquire - the dropout climb keeps the pair's open rate " + juce::String (facts.pairOpenRateHz));
        return facts.pairOpenRateHz;
    }
    const auto& selected = wizardState.deviceSelection;
    const auto info = deviceManager.getOutputEndpointInfo (selected.outputDeviceName);
    // A split pair skips this step, because the output's current rate says nothing about the input
    // side.
    if (! selected.split && isStandardRate (info.currentSampleRate))
        return info.currentSampleRate;
    // The extra half hertz admits a 96000 reported slightly too high. Listed rates of 44100, 96000
    // and 192000 give 96000; a list with no usable rate gives 96000 as well.
    double highest = 0.0;
    for (const double rate : info.sampleRates)
        if (rate > 0.0 && rate <= 96000.5)
            highest = std::max (highest, rate);
    return highest > 0.0 ? highest : 96000.0;
}

// Runs once the gate has agreed. An empty error means the device is open; otherwise refused tells
// a decision made here from a failed open, which matters for the wording and for whether the pair
// failure details apply.
void WebWizardController::reopenAfterRatePanel (const ReacquireFacts& facts)
{
    // A side relisted under its key while released is followed; one rebound under another
    // identifier is opened by its new name and checked once it is up.
    const auto resolution = resolveDeviceReopenRules (false);
    followRelistedNames (resolution, "reacquire - the device was relisted while released (same open key)");
    const auto& selected = wizardState.deviceSelection;
    const int sessionHz = effectiveSessionRate();
    const bool rebound = resolution.rebound();
    bool refused = resolution.incomplete;
    juce::String error;
    if (refused)
    {
        error = reopenRefusalText (resolution, false);
        log (Log::warning, juce::String ("WebWizard: reacquire - the stored open key of the ")
                               + (resolution.inputGone ? "input" : "output")
                               + " side is no longer listed or was refused; nothing reopened");
    }
    const double target = reacquireTargetRate (facts);
    clockGate->state().clockGateWantedRateHz = target;

    if (! refused)
    {
        const bool force = isDeviceOffSessionRate() || facts.reportedRateRefusal;
        // Read before the open because the open may change it, and acceptReboundOpen needs the
        // earlier value.
        const bool latchBefore = deviceManager.isDeadStreamLatched();
        error = deviceManager.reinitialiseWithDevice (
            rebound ? resolution.inputName : selected.inputDeviceName, rebound ? resolution.outputName : selected.outputDeviceName,
            selected.split ? WizardAudioDeviceManager::TwoStreamPair : WizardAudioDeviceManager::SingleDevice, -1, -1, target,
            selected.deviceKeyIdentifier, force);
        // The open itself worked, but the device found under the new name was not accepted. This
        // is handled as a refusal, so the text is not rewritten as an open failure.
        if (error.isEmpty() && rebound && ! acceptReboundOpen (resolution, "reacquire", latchBefore))
        {
            error = selectedDeviceNotConnectedText (wizardState, resolution.inputRebound && ! resolution.outputRebound);
            refused = true;
        }
    }

    const auto& failure = deviceManager.getPairOpenFailure();
    // The refusal check keeps out failure details that do not come from this attempt, since after
    // a refusal of the stored key nothing was opened.
    const bool pairOpenFailure = ! refused && error.isNotEmpty() && deviceManager.isPairTopologyActive() && failure.failed;
    if (pairOpenFailure && failure.rateMismatch)
    {
        // The failed rate is noted before the chain is asked for an agreed one. If 48000 was asked
        // for and both devices came up at 44100, an agreed rate of 44100 leads to another reopen
        // at that rate, and this pass ends without showing an error.
        pairReopenChain.noteTriedRate (failure.failedRateHz);
        const double agreed = noteStandardRateAttempt (pairReopenChain, failure.inputRateHz, failure.outputRateHz, sessionHz,
                                                       failure.failedRateHz);
        if (agreed > 0.0)
        {
            // The reopen happens later through postPairReentry, so the device is marked as
            // released until then, with the cause that releaseCauseWords lists as the agreed-rate
            // reopen.
            device.releasedForRatePanel = true;
            device.deviceReleaseCause = 6;
            device.windowLeftDuringRatePanel = false;
            log (Log::info, "WebWizard: Sample Rate Check (4): both devices came up at " + juce::String (agreed)
                                + " Hz, not the " + juce::String (failure.failedRateHz) + " Hz asked for - reopening at it (C2)");
            postPairReentry (ClockGateContext::SampleRateCheck, agreed, 0.0);
            return;
        }
    }

    double switchRateHz = 0.0;
    bool fixInPanel = false;
    // Only real open failures are reworded; a refusal already carries its final text. The call may
    // also fill in a rate to switch to and whether the driver panel can fix it, which go to the
    // page below.
    if (error.isNotEmpty() && ! refused)
        error = describePairOpenFailure (error, getCurrentPage() == Pages::sampleRateCheck ? 1 : 0, &switchRateHz, &fixInPanel);

    if (error.isNotEmpty())
        log (Log::info, juce::String::fromUTF8 ("WebWizard: Reacquire after rate-change panel failed \xe2\x80\x94 ") + error
                            + " [release cause at entry: " + releaseCauseWords (facts.releaseCause) + "]");
    else
        log (Log::info, "WebWizard: Reacquired audio device after rate-change panel (target " + juce::String (target) + " Hz)");

    // The marks are cleared before the calls that follow, as one of these may release the device
    // again. That is why the mark is read once more before a clock check or "ready" is sent.
    if (error.isEmpty())
    {
        device.releasedForRatePanel = false;
        device.deviceReleaseCause = 0;
        device.windowLeftDuringRatePanel = false;
        pairReopenChain.forgetRates();
        relatchChannelCountsFromDevice();
        pushSampleRateInfo (true);
        if (device.releasedForRatePanel)
            return; // released again meanwhile
        if (deviceManager.isPairRunning())
            runClockGate (ClockGateContext::SampleRateCheck);
        else
            pushRatePanelDeviceState ("ready", {});
        return;
    }

    device.windowLeftDuringRatePanel = false;
    // The device stays marked as released, so a later call gets past the early return even if
    // nothing else asks for a reopen.
    if (facts.offRate || facts.reportedRateRefusal)
    {
        device.releasedForRatePanel = true;
        device.deviceReleaseCause = 3;
    }
    // The fuller message, with the panel hint and the switch rate, is for pair failures. An
    // incomplete pair gets it too, unless the control panel was the release cause (2) or this was
    // a re-entry.
    if (pairOpenFailure || (facts.pairIncomplete && facts.releaseCause != 2 && ! facts.pairReentry))
        pushRatePanelDeviceStateFull ("failed", {}, error, true, fixInPanel, switchRateHz);
    else
        pushRatePanelDeviceState ("failed", error);
    pushSessionRateState (true);

    if (facts.lossLatched)
        return; // the loss handling speaks
    // Decides between the two alerts. With a session rate of 48000, release cause 2 and no
    // re-entry, the user reads that the device could not be switched back; with no session rate
    // and offRate unset, that it could not be reopened.
    const bool switchBack = facts.offRate
                            || (sessionHz > 0 && facts.releaseCause != 0 && ! facts.pairReentry && ! facts.reportedRateRefusal
                                && ! facts.standardRateRequest);
    if (switchBack)
        showWizardAlert ("Audio device", "Could not switch the audio device back to " + formatRoundedKilohertz (sessionHz)
                                             + ".\n\n" + error);
    else
        showWizardAlert ("Audio device", "Could not reopen the audio device.\n\n" + error);
}
} // namespace RezovErizo::Wizard
