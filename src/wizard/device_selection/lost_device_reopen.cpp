/*
 * Brings a lost audio device back, either because the user asked or silently after the loss.
 * attempt() checks the rules, takes a serial and asks the gate, whose answer leads to proceed() or
 * refuseAtGate(); the rules are checked again after the wait because the page, the devices and the
 * list can change meanwhile. Progress lives in the shared recovery state. Every end of an attempt
 * clears the pending and restart flags before it pushes the session rate state, and tells the rate
 * panel last, if it was waiting.
 */
#include "wizard/device_selection/lost_device_reopen.h"

#include "wizard/handshake/desktop_host_gate.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/device_recovery.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/shell/wizard_pages.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The lost-device reopen (LostDeviceReopen): whether an attempt may run now, the desktop host's
// gate in front of it, the names and the rate it opens with, the open, and what is recorded and
// told of its end. Each attempt carries its serial into the gate's callbacks, so an ended or
// superseded attempt's late answers do nothing. Message thread.

namespace
{
using Log = WizardDebugLogger;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
// The one release cause with which a user may reopen a device released for the rate panel; a cause
// of 2, set when a control panel was launched, is refused.
constexpr int failedSwitchBack = 3;

// Whole rates are written without a fraction: 48000.0 gives "48000". The finite check comes first
// because converting an infinity or NaN to an integer is undefined.
juce::String plainRate (double hz)
{
    return std::isfinite (hz) && hz == std::floor (hz) ? juce::String ((juce::int64) hz) : juce::String (hz);
}
} // namespace

LostDeviceReopen::LostDeviceReopen (Host& hostToUse, WizardAudioDeviceManager& devices, WizardState& state,
                                    DeviceState& deviceState, RecoveryState& recoveryState, SelectionState& selectionState,
                                    DesktopHostGate& desktopHostGate)
    : host (hostToUse),
      deviceManager (devices),
      wizardState (state),
      device (deviceState),
      recovery (recoveryState),
      selection (selectionState),
      gate (desktopHostGate)
{
}

void LostDeviceReopen::nativeRetryLostDevice (const juce::Array<juce::var>&, Completion completion)
{
    // With no resolution passed, attempt() builds its own. The page's call completes without
    // waiting for a gate that answers later; the result arrives through the pushed states.
    attempt (true, nullptr);
    completion (juce::var());
}

void LostDeviceReopen::nativeDeadStreamCloseShown (const juce::Array<juce::var>&, Completion completion)
{
    deviceManager.finishDeadStreamClose();
    completion (juce::var());
}

// A separate input and output pair may be reopened only from the sample rate check, and not while
// its pair topology is still active. The silent path refuses such pairs on every page.
bool LostDeviceReopen::userReopenRefused (int page, bool reopenPending) const
{
    return deviceManager.isPairTopologyActive() || reopenPending || (host.isTwoDevicePair() && page != Pages::sampleRateCheck)
           || usableDeviceOpen() || device.driverPanelOpen || ! Pages::readsDeviceRate (page)
           || (device.releasedForRatePanel && device.deviceReleaseCause != failedSwitchBack);
}

void LostDeviceReopen::attempt (bool userInitiated, const Resolution* resolution)
{
    const int page = host.currentPage();
    const bool panel = page == Pages::sampleRateCheck && userInitiated;
    // Copied, so res depends neither on the caller's pointer nor on the temporary shared one.
    const auto res = resolution != nullptr ? *resolution : *buildResolution (false);
    const bool waiting = pending();

    // An unlisted device refuses a silent attempt here without a text. For the user it is handled
    // further down, where a message is produced.
    const bool refused = userInitiated ? userReopenRefused (page, waiting) : ! silentReopenAllowed (waiting, &res);
    if (refused)
    {
        // An attempt still waiting will end the restart itself, so the restart is ended here only
        // when there is none.
        if (! waiting)
            endDeviceRestart ("the lost-device reopen was refused without an attempt");
        if (userInitiated)
        {
            host.pushSessionRateState (true);
            if (page == Pages::sampleRateCheck)
            {
                if (waiting)
                {
                    // The panel waits for the attempt already under way.
                    recovery.reopenOnSampleRateCheck = true;
                    host.pushRatePanelDeviceState ("checking", {});
                }
                else
                {
                    pushRatePanelStateAfterReopen();
                }
            }
        }
        return;
    }
    if (userInitiated && res.unlisted())
    {
        // Set first because endUnlisted() reads this flag to decide whether the panel is told. No
        // serial is taken and the gate is not asked.
        recovery.reopenOnSampleRateCheck = panel;
        endUnlisted (res);
        return;
    }

    // An older attempt can still have its flag set when pending() no longer counts it, because the
    // hold generation moved on. The new serial makes its late callbacks return at once.
    const int serial = ++recovery.reopenSerial;
    recovery.reopenPending = true;
    // Zero makes pending() true whatever the device's generation is. All of this is set before
    // begin(), which may answer before it returns.
    recovery.reopenHoldGeneration = 0;
    recovery.reopenOnSampleRateCheck = panel;
    recovery.lostReopenError.clear();
    host.pushSessionRateState (true);
    if (panel)
        host.pushRatePanelDeviceState ("checking", {});

    juce::WeakReference<LostDeviceReopen> weak (this);
    gate.begin (
        userInitiated ? VasqGateSurface::lostDeviceRetry : VasqGateSurface::lostDeviceRecovery,
        [weak, userInitiated, serial] {
            if (auto* reopen = weak.get())
                reopen->proceed (userInitiated, serial);
        },
        [weak, serial] (const juce::String& text) {
            if (auto* reopen = weak.get())
                reopen->refuseAtGate (serial, text);
        });
    // Skipped when the gate has already answered or a newer attempt took over. Once stamped, say
    // with 7, the attempt stops counting as pending when the device's generation becomes 8.
    if (recovery.reopenPending && recovery.reopenSerial == serial)
        recovery.reopenHoldGeneration = device.holdGeneration; // it now waits at the gate
}

void LostDeviceReopen::proceed (bool userInitiated, int serial)
{
    if (! recovery.reopenPending || recovery.reopenSerial != serial)
        return;

    // The list may have changed while the gate waited.
    const auto res = *buildResolution (false);
    // A user's retry during a silent attempt's wait sets the panel flag, and from then on the
    // attempt is judged by the user's rules.
    const bool silentAlone = ! userInitiated && ! recovery.reopenOnSampleRateCheck;
    // False is passed for a waiting reopen because the one waiting is this attempt, which would
    // otherwise refuse itself.
    const bool allowed = silentAlone ? silentReopenAllowed (false, &res) : ! userReopenRefused (host.currentPage(), false);
    if (! allowed)
    {
        endUnopened (juce::String (silentAlone ? "a silent" : "a user")
                                     + " lost-device reopen is no longer allowed now that its gate answered; nothing opened");
        return;
    }
    if (! silentAlone && res.unlisted())
    {
        endUnlisted (res);
        return;
    }

    // Comes before the names are used: record refers to the live selection and so sees the new
    // ones.
    followRelistedNames (res, "lost-device reopen - the device was relisted (same open key)");

    const auto& record = wizardState.deviceSelection;
    const auto& loss = deviceManager.getLossRecord();
    // The session's rate wins, then the rate at the loss, then the device manager's setup. With no
    // session rate and a valid loss at 44100, the device opens at 44100.
    double rate = host.sessionRateHz();
    if (rate <= 0.0)
        rate = loss.valid && loss.sampleRate > 0.0 ? loss.sampleRate
                                                   : deviceManager.getJuceDeviceManager().getAudioDeviceSetup().sampleRate;

    // Serves as the verdict from here on: empty means that the device is open, anything else is
    // the reason for the log.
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
        // Read before the open, so that a rejected rebound can put the loss latch back as it was.
        const bool latchBefore = deviceManager.isDeadStreamLatched();
        const bool rebound = res.rebound();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        text = deviceManager.reinitialiseWithDevice (
            rebound ? res.inputName : record.inputDeviceName, rebound ? res.outputName : record.outputDeviceName,
            record.split ? WizardAudioDeviceManager::TwoStreamPair : WizardAudioDeviceManager::SingleDevice, -1, -1, rate,
            record.deviceKeyIdentifier, true);
        blockedMs = juce::Time::getMillisecondCounterHiRes() - start;
        if (text.isEmpty() && rebound && ! acceptReboundOpen (res, "lost-device reopen", latchBefore))
        {
            otherCounts = true;
            text = "the device back under a new endpoint id opened with other channel counts";
        }
    }

    recovery.reopenPending = false;
    const bool panel = std::exchange (recovery.reopenOnSampleRateCheck, false);
    const auto who = juce::String (userInitiated ? "user" : "silent");
    // The first value tells whether an open was tried at all: it is false for an incomplete
    // resolution or an unknown rate.
    if (! userInitiated)
        recovery.silentReopenOutcome = { ! res.incomplete && rate > 0.0, text.isEmpty(), text, blockedMs, report (&res) };
    if (text.isNotEmpty())
    {
        device.openedBySilentReopen = silentBefore; // the reopened hook may have cleared it during the open
        // A purely silent failure leaves the user's error text empty; the reason goes to the log.
        if (userInitiated || panel)
            recovery.lostReopenError = res.incomplete ? refusalText (res, true)
                                       : otherCounts  ? juce::String ("Check its connection, then try again.")
                                                      : juce::String ("Could not reopen the audio device.");
        host.log (Log::warning, "WebWizard: lost-device reopen (" + who + ") failed - " + text);
    }
    else
    {
        if (device.deviceReleaseCause == failedSwitchBack)
        {
            device.releasedForRatePanel = false;
            device.deviceReleaseCause = 0;
        }
        device.windowLeftDuringRatePanel = false;
        host.relatchChannelCounts();
        if (! device.releasedForRatePanel)
            host.refreshDeviceRateSnapshot();
        recovery.lostReopenError.clear();
        // needsUser() reads this: if the silently reopened stream stops without ever delivering
        // audio, further silent reopens are refused and the user has to act.
        device.openedBySilentReopen = ! userInitiated && ! panel;
        host.log (Log::info, "WebWizard: lost-device reopen (" + who + ") at " + plainRate (rate) + " Hz - the device is open again");
    }
    recovery.deviceRestartUnderWay = false;
    host.pushSessionRateState (true);

    if (! panel)
        return;
    if (text.isNotEmpty())
    {
        host.pushRatePanelDeviceStateFull ("failed", {}, recovery.lostReopenError, true, false, 0.0);
        return;
    }
    // Read before the push, and the flag is checked again after it. Released before gives
    // "failed", released only during the push sends nothing from here, and not released gives
    // "ready".
    const bool wasReleased = device.releasedForRatePanel;
    host.pushSampleRateInfo (true);
    if (wasReleased)
        host.pushRatePanelDeviceStateFull ("failed", {}, recovery.lostReopenError, true, false, 0.0);
    else if (! device.releasedForRatePanel)
        host.pushRatePanelDeviceState ("ready", {});
}

// The gate's text goes to a waiting panel only and is not kept as the reopen error.
void LostDeviceReopen::refuseAtGate (int serial, const juce::String& text)
{
    if (! recovery.reopenPending || recovery.reopenSerial != serial)
        return;
    recovery.reopenPending = false;
    const bool panel = std::exchange (recovery.reopenOnSampleRateCheck, false);
    recovery.lostReopenError.clear();
    recovery.deviceRestartUnderWay = false;
    host.pushSessionRateState (true);
    if (panel)
        host.pushRatePanelDeviceStateFull ("failed", {}, text, true, false, 0.0);
}

void LostDeviceReopen::endUnlisted (const Resolution& res)
{
    const auto text = refusalText (res, true);
    recovery.reopenPending = false;
    const bool panel = std::exchange (recovery.reopenOnSampleRateCheck, false);
    recovery.lostReopenError = text;
    host.log (Log::info, "WebWizard: lost-device reopen (user) - the selected device is still not listed (or was refused); nothing opened");
    recovery.deviceRestartUnderWay = false;
    host.pushSessionRateState (true);
    if (panel)
        host.pushRatePanelDeviceStateFull ("failed", {}, recovery.lostReopenError, true, false, 0.0);
}

// The stored error text is left alone, and a waiting panel is told what the device's state is now,
// which can be "ready" if one is open after all.
void LostDeviceReopen::endUnopened (const juce::String& reason)
{
    recovery.reopenPending = false;
    const bool panelWaited = std::exchange (recovery.reopenOnSampleRateCheck, false);
    host.log (Log::info, "WebWizard: " + reason);
    recovery.deviceRestartUnderWay = false;
    host.pushSessionRateState (true);
    if (panelWaited)
        pushRatePanelStateAfterReopen();
}

void LostDeviceReopen::pushRatePanelStateAfterReopen()
{
    // A pair can have a current device and still lack its input, which counts as failed too.
    const bool pairInputMissing = deviceManager.isPairTopologyActive() && deviceManager.getPairInputDevice() == nullptr;
    const auto failed = [this] {
        host.pushRatePanelDeviceStateFull ("failed", {}, recovery.lostReopenError, true, false, 0.0);
    };
    if (! deviceManager.hasCurrentDevice() || pairInputMissing || deviceManager.isDeadStreamLatched())
    {
        failed();
        return;
    }
    const bool wasReleased = device.releasedForRatePanel;
    host.pushSampleRateInfo (true);
    if (wasReleased)
        failed();
    else if (! device.releasedForRatePanel)
        host.pushRatePanelDeviceState ("ready", {});
}
} // namespace RezovErizo::Wizard
