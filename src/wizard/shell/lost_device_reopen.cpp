/*
 * Reopens an audio device that was lost, either at the user's request or silently. An attempt is
 * checked against the reopen rules, marked pending under a new serial and sent to the gate; the
 * gate's answer either continues it to the open or ends it. Since the list, the page and the
 * device can change during the wait, the rules are checked again before opening. The pending mark,
 * the serial and the panel flag in the recovery state tie these steps together, and the ways out
 * after the gate clear the mark and push the session state.
 */
#include "wizard/shell/session_devices.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/wizard_pages.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The lost-device reopen: whether an attempt may run now, the desktop host's gate in front of it,
// the names and the rate it opens with, the open, and what is recorded and told of its end. Each
// attempt carries its serial into the gate's callbacks, so an ended or superseded attempt's late
// answers do nothing. Message thread.

namespace
{
using Log = WizardDebugLogger;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
// The release cause that a user's reopen may override; a successful open clears it.
constexpr int failedSwitchBack = 3;

// Keeps whole rates free of a decimal part in the log: 48000.0 reads 48000, while 44100.5 keeps
// its fraction. The finite test comes first because casting infinity to an integer is undefined.
juce::String plainRate (double hz)
{
    return std::isfinite (hz) && hz == std::floor (hz) ? juce::String ((juce::int64) hz) : juce::String (hz);
}
} // namespace

void WebWizardController::nativeRetryLostDevice (const juce::Array<juce::var>&, Completion completion)
{
    // Passing no resolution makes the attempt build its own. The page is answered once the attempt
    // has been started or refused; its result arrives through the state pushes.
    attemptLostDeviceReopen (true, nullptr);
    completion (juce::var());
}

void WebWizardController::nativeDeadStreamCloseShown (const juce::Array<juce::var>&, Completion completion)
{
    deviceManager.finishDeadStreamClose();
    completion (juce::var());
}

bool WebWizardController::userReopenRefused (int page, bool reopenPending) const
{
    // A two-device pair can be retried only from the sample rate check page. A release for the
    // rate panel also blocks the retry, unless a failed switch back caused it.
    return deviceManager.isPairTopologyActive() || reopenPending || (isTwoDevicePair() && page != Pages::sampleRateCheck)
           || usableDeviceOpen() || device.driverPanelOpen || ! Pages::readsDeviceRate (page)
           || (device.releasedForRatePanel && device.deviceReleaseCause != failedSwitchBack);
}

void WebWizardController::attemptLostDeviceReopen (bool userInitiated, const LostDeviceReopenResolution* resolution)
{
    const int page = getCurrentPage();
    const bool panel = page == Pages::sampleRateCheck && userInitiated;
    const auto res = resolution != nullptr ? *resolution : *buildReopenResolution (false);
    const bool pending = lostDeviceReopenPending();

    // The user's and the silent attempt have separate rules; both are told whether another attempt
    // is pending.
    const bool refused = userInitiated ? userReopenRefused (page, pending) : ! silentLostDeviceReopenAllowed (pending, &res);
    if (refused)
    {
        // A pending attempt ends the restart itself when it finishes, so the restart is closed
        // here only when there is none.
        if (! pending)
            endDeviceRestart ("the lost-device reopen was refused without an attempt");
        if (userInitiated)
        {
            pushSessionRateState (true);
            if (page == Pages::sampleRateCheck)
            {
                if (pending)
                {
                    // The panel waits for the attempt already under way.
                    recovery.reopenOnSampleRateCheck = true;
                    pushRatePanelDeviceState ("checking", {});
                }
                else
                {
                    pushRatePanelStateAfterReopen();
                }
            }
        }
        return;
    }
    // Ends before the gate is asked, since there is no listed device to open. The panel flag is
    // set first because the ending reads it to decide whether to tell the panel.
    if (userInitiated && res.unlisted())
    {
        recovery.reopenOnSampleRateCheck = panel;
        endLostDeviceReopenUnlisted (res);
        return;
    }

    // The new serial turns away late answers to earlier attempts: once attempt 5 starts, an answer
    // carrying 4 is ignored.
    const int serial = ++recovery.reopenSerial;
    recovery.reopenPending = true;
    recovery.reopenHoldGeneration = 0;
    recovery.reopenOnSampleRateCheck = panel;
    recovery.lostReopenError.clear();
    pushSessionRateState (true);
    if (panel)
        pushRatePanelDeviceState ("checking", {});

    // The gate may answer after the controller is gone, so the callbacks hold it weakly and do
    // nothing then.
    juce::WeakReference<WebWizardController> weak (this);
    beginVasqGate (
        userInitiated ? VasqGateSurface::lostDeviceRetry : VasqGateSurface::lostDeviceRecovery,
        [weak, userInitiated, serial] {
            if (auto* controller = weak.get())
                controller->proceedLostDeviceReopen (userInitiated, serial);
        },
        [weak, serial] (const juce::String& text) {
            if (auto* controller = weak.get())
                controller->refuseLostDeviceReopenAtGate (serial, text);
        });
    // The gate may already have answered inside the call above. The generation is recorded only if
    // this same attempt is still pending, so a finished or newer one is not marked.
    if (recovery.reopenPending && recovery.reopenSerial == serial)
        recovery.reopenHoldGeneration = device.holdGeneration; // it now waits at the gate
}

void WebWizardController::proceedLostDeviceReopen (bool userInitiated, int serial)
{
    if (! recovery.reopenPending || recovery.reopenSerial != serial)
        return;

    // The list may have changed while the gate waited.
    const auto res = *buildReopenResolution (false);
    // A silent attempt that the user joined from the panel no longer counts as silent, so it
    // follows the user's rules from here on.
    const bool silentAlone = ! userInitiated && ! recovery.reopenOnSampleRateCheck;
    // The pending argument is false because the pending attempt is this one; passing true would
    // make it refuse itself.
    const bool allowed = silentAlone ? silentLostDeviceReopenAllowed (false, &res) : ! userReopenRefused (getCurrentPage(), false);
    if (! allowed)
    {
        endLostDeviceReopenUnopened (juce::String (silentAlone ? "a silent" : "a user")
                                     + " lost-device reopen is no longer allowed now that its gate answered; nothing opened");
        return;
    }
    if (! silentAlone && res.unlisted())
    {
        endLostDeviceReopenUnlisted (res);
        return;
    }

    followRelistedNames (res, "lost-device reopen - the device was relisted (same open key)");

    const auto& record = wizardState.deviceSelection;
    const auto& loss = deviceManager.getLossRecord();
    // The rate is the session's if there is one, then the one recorded at the loss, then the
    // device setup's. With a session rate of 0 and a valid loss record at 48000, the open asks for
    // 48000.
    double rate = effectiveSessionRate();
    if (rate <= 0.0)
        rate = loss.valid && loss.sampleRate > 0.0 ? loss.sampleRate
                                                   : deviceManager.getJuceDeviceManager().getAudioDeviceSetup().sampleRate;

    // Empty text means success for the rest of this method; the reasons set below for a missing
    // key or rate skip the open, leaving the blocked time at 0.
    juce::String text;
    double blockedMs = 0.0;
    bool otherCounts = false;
    const bool silentBefore = device.openedBySilentReopen;
    if (res.incomplete)
        text = "the stored open key is no longer listed";
    else if (rate <= 0.0)
        text = "no sample rate is known for the reopen";
    else
    {
        // Read before the open, so that the acceptance check below is given the latch as it stood
        // beforehand.
        const bool latchBefore = deviceManager.isDeadStreamLatched();
        const bool rebound = res.rebound();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        text = deviceManager.reinitialiseWithDevice (
            rebound ? res.inputName : record.inputDeviceName, rebound ? res.outputName : record.outputDeviceName,
            record.split ? WizardAudioDeviceManager::TwoStreamPair : WizardAudioDeviceManager::SingleDevice, -1, -1, rate,
            record.deviceKeyIdentifier, true);
        blockedMs = juce::Time::getMillisecondCounterHiRes() - start;
        // A device back under a new endpoint id has opened, but still counts as a failure if its
        // channel counts are not accepted.
        if (text.isEmpty() && rebound && ! acceptReboundOpen (res, "lost-device reopen", latchBefore))
        {
            otherCounts = true;
            text = "the device back under a new endpoint id opened with other channel counts";
        }
    }

    recovery.reopenPending = false;
    // Taken and cleared in one step, so the flag cannot carry over into the next attempt.
    const bool panel = std::exchange (recovery.reopenOnSampleRateCheck, false);
    const auto who = juce::String (userInitiated ? "user" : "silent");
    // The first field tells whether an open was tried at all, which separates a failed open from
    // one skipped for want of a key or rate.
    if (! userInitiated)
        recovery.silentReopenOutcome = { ! res.incomplete && rate > 0.0, text.isEmpty(), text, blockedMs, lostDeviceReopenReport (&res) };
    if (text.isNotEmpty())
    {
        device.openedBySilentReopen = silentBefore; // the reopened hook may have cleared it during the open
        // The detailed reason goes to the log and the silent outcome; the page gets a plainer
        // text, and only when the user asked or the panel waits.
        if (userInitiated || panel)
            recovery.lostReopenError = res.incomplete ? reopenRefusalText (res, true)
                                       : otherCounts  ? juce::String ("Check its connection, then try again.")
                                                      : juce::String ("Could not reopen the audio device.");
        log (Log::warning, "WebWizard: lost-device reopen (" + who + ") failed - " + text);
    }
    else
    {
        // Only the release left by a failed switch back ends here. One with another cause stands,
        // and the rate snapshot is then not refreshed.
        if (device.deviceReleaseCause == failedSwitchBack)
        {
            device.releasedForRatePanel = false;
            device.deviceReleaseCause = 0;
        }
        device.windowLeftDuringRatePanel = false;
        relatchChannelCountsFromDevice();
        if (! device.releasedForRatePanel)
            refreshDeviceRateSnapshot();
        recovery.lostReopenError.clear();
        // Set only when no user took part, so an attempt joined from the panel does not count as
        // silently opened.
        device.openedBySilentReopen = ! userInitiated && ! panel;
        log (Log::info, "WebWizard: lost-device reopen (" + who + ") at " + plainRate (rate) + " Hz - the device is open again");
    }
    recovery.deviceRestartUnderWay = false;
    pushSessionRateState (true);

    if (! panel)
        return;
    if (text.isNotEmpty())
    {
        pushRatePanelDeviceStateFull ("failed", {}, recovery.lostReopenError, true, false, 0.0);
        return;
    }
    // Noted before the push because the release may change during it. Ready is sent only if the
    // device was not released before or after; a release that appears during the push gets no
    // message from here.
    const bool wasReleased = device.releasedForRatePanel;
    pushSampleRateInfo (true);
    if (wasReleased)
        pushRatePanelDeviceStateFull ("failed", {}, recovery.lostReopenError, true, false, 0.0);
    else if (! device.releasedForRatePanel)
        pushRatePanelDeviceState ("ready", {});
}

void WebWizardController::refuseLostDeviceReopenAtGate (int serial, const juce::String& text)
{
    // The same serial check as on the way to the open, so a refusal of a superseded attempt leaves
    // the current one alone.
    if (! recovery.reopenPending || recovery.reopenSerial != serial)
        return;
    recovery.reopenPending = false;
    const bool panel = std::exchange (recovery.reopenOnSampleRateCheck, false);
    recovery.lostReopenError.clear();
    recovery.deviceRestartUnderWay = false;
    pushSessionRateState (true);
    // The gate's text goes only to the panel; the stored reopen error was cleared above, so it
    // does not linger as a device failure.
    if (panel)
        pushRatePanelDeviceStateFull ("failed", {}, text, true, false, 0.0);
}

void WebWizardController::endLostDeviceReopenUnlisted (const LostDeviceReopenResolution& res)
{
    const auto text = reopenRefusalText (res, true);
    // Reached both before an attempt is marked pending and after the gate, so the mark is cleared
    // in either case.
    recovery.reopenPending = false;
    const bool panel = std::exchange (recovery.reopenOnSampleRateCheck, false);
    recovery.lostReopenError = text;
    log (Log::info, "WebWizard: lost-device reopen (user) - the selected device is still not listed (or was refused); nothing opened");
    recovery.deviceRestartUnderWay = false;
    pushSessionRateState (true);
    if (panel)
        pushRatePanelDeviceStateFull ("failed", {}, recovery.lostReopenError, true, false, 0.0);
}
} // namespace RezovErizo::Wizard
