/*
 * Compares the device's sample rates with the rate the session is held to and tells the page about
 * both. Rates are read from the device manager into a snapshot, the mismatch and usability checks
 * work from that snapshot, and the result goes out as two events, one for the session state and
 * one for the rate information. While the device is released for the rate panel the snapshot is
 * frozen, so the last known rates stay in force. Both events are held back when nothing relevant
 * changed, unless the caller forces them.
 */
#include "wizard/shell/session_timing.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/clock_gate_run.h"
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/open_device_reads.h"
#include "wizard/shell/rate_texts.h"
#include "wizard/shell/wizard_pages.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The session sample-rate state and the Sample Rate Check page's rate information: the device
// rates last read, what the page is told about them and the log lines of their changes.
// Message thread.

namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
using Log = WizardDebugLogger;
using Resync = SampleRateResync;

constexpr int ratePollPeriodMs = 33;

// The limit itself still counts as on rate: with a tolerance of 1.0, 48001 against 48000 is not
// off, 48001.5 is.
bool offBy (double hz, double referenceHz, double tolerance) { return std::abs (hz - referenceHz) > tolerance; }
} // namespace

juce::String formatRoundedKilohertz (double hz)
{
    // Rounds to whole hertz first, then prints kilohertz with three decimals. 44100 becomes
    // "44.100" and ends as "44.1 kHz"; 48000 goes through "48." to "48 kHz". NaN and infinity are
    // shown as "0 kHz".
    auto text = juce::String (std::round (std::isfinite (hz) ? hz : 0.0) / 1000.0, 3);
    // Zeros may be trimmed only behind a decimal point; without that condition a text such as "50"
    // would shrink to "5".
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    return text + " kHz";
}

bool WebWizardController::isTwoDevicePair() const
{
    const auto& record = wizardState.deviceSelection;
    // A split selection whose two sides are the same hardware does not count as a pair, unless it
    // is also marked as an aggregate.
    return (record.split && ! record.splitSameHardware) || record.aggregate;
}

void WebWizardController::readPairStreamRates (double& inputHz, double& outputHz) const
{
    auto& devices = deviceManager;
    // On this return and on the failed check below, the arguments keep what the caller put in
    // them, so callers fill in a fallback rate first.
    if (devices.getCurrentInputDeviceName().isEmpty() || devices.getCurrentOutputDeviceName().isEmpty()
        || ! devices.isPairTopologyActive())
        return;
    double input = 0.0, output = 0.0;
    // Both sides are taken or neither, so a nominal rate is never mixed with a fallback.
    if (devices.getNominalSampleRates (input, output) && input > 0.0 && output > 0.0)
    {
        inputHz = input;
        outputHz = output;
    }
}

void WebWizardController::storeDeviceRateSnapshot (double deviceHz, double inputHz, double outputHz)
{
    if (device.releasedForRatePanel)
        return;
    auto& snapshot = rateSnapshot;
    // A pair that has lost its input side counts as closed even though the device manager still
    // has a current device.
    const bool pairWithoutInput = deviceManager.isPairTopologyActive() && deviceManager.getPairInputDevice() == nullptr;
    if (! deviceManager.hasCurrentDevice() || pairWithoutInput)
    {
        snapshot.open = false;
        // Zero means "no rate known"; the comparisons skip it, so a closed device is recognized by
        // the open flag and not by a rate.
        snapshot.deviceHz = snapshot.inputHz = snapshot.outputHz = 0.0;
        return;
    }
    // A lost device can still be the current one, so its rates are dropped here and not stored as
    // if they were live.
    const bool open = ! deviceManager.isDeviceLost();
    snapshot.open = open;
    snapshot.deviceHz = open ? deviceHz : 0.0;
    snapshot.inputHz = open ? inputHz : 0.0;
    snapshot.outputHz = open ? outputHz : 0.0;
}

void WebWizardController::refreshDeviceRateSnapshot()
{
    if (device.releasedForRatePanel)
        return;
    const double deviceHz = deviceManager.getCurrentSampleRate();
    // The device's own rate stands for both sides unless an active pair reports its nominal rates.
    double inputHz = deviceHz, outputHz = deviceHz;
    readPairStreamRates (inputHz, outputHz);
    storeDeviceRateSnapshot (deviceHz, inputHz, outputHz);
}

bool WebWizardController::isDeviceOffSessionRate() const
{
    const int sessionHz = effectiveSessionRate();
    if (sessionHz <= 0)
        return false;
    // With a session rate held, a closed device counts as off the rate. Without one the question
    // does not arise and the answer above is false.
    if (! rateSnapshot.open)
        return true;
    for (const double hz : { rateSnapshot.deviceHz, rateSnapshot.inputHz, rateSnapshot.outputHz })
        if (hz > 0.0 && offBy (hz, sessionHz, 1.0))
            return true;
    return false;
}

bool WebWizardController::clockGatePassMissing() const
{
    // The question matters only while a pass is owed on an active pair; otherwise nothing is
    // missing.
    if (! clockGate->state().clockGateOwed || ! deviceManager.isPairTopologyActive())
        return false;
    if (! deviceManager.isPairRunning())
        return true;
    // The verdict is looked up under the current epoch. No verdict and a failed verdict both count
    // as a missing pass.
    const auto verdict = deviceManager.storedClockVerdictFor (deviceManager.currentEpoch());
    return ! verdict.has_value() || ! verdict->pass;
}

bool WebWizardController::deviceUsableIndication() const
{
    // The snapshot matters only while a session rate is held. With no session rate, a device that
    // was never opened still counts as usable, and only a lost one does not.
    if (effectiveSessionRate() > 0 && ! rateSnapshot.open)
        return false;
    return ! deviceManager.isDeviceLost();
}

bool WebWizardController::startOffsetReparkOffered() const
{
    double reference = 0.0;
    juce::String mode;
    if (isTwoDevicePair() && ! timing.useLoopback && readTimingReference (reference, mode) && mode == "nearfield_left")
        return true;
    return canMeasureStartOffset (nullptr);
}

void WebWizardController::pushSessionRateState (bool force)
{
    const int sessionHz = effectiveSessionRate();
    // Fills an empty snapshot before the mismatch check below reads it; otherwise a device that is
    // open could be reported as closed.
    if (sessionHz > 0 && rateSnapshot.deviceHz <= 0.0 && ! device.releasedForRatePanel)
        refreshDeviceRateSnapshot();
    const bool mismatch = isDeviceOffSessionRate();

    double deviceHz = 0.0;
    if (sessionHz > 0)
    {
        deviceHz = rateSnapshot.deviceHz;
        // Shows the page the first rate that is off, not just the device's. With a session at
        // 48000, a device at 48000 and an input at 44100, deviceHz becomes 44100, so the number
        // shown explains the mismatch.
        for (const double hz : { rateSnapshot.deviceHz, rateSnapshot.inputHz, rateSnapshot.outputHz })
            if (hz > 0.0 && offBy (hz, sessionHz, 1.0))
            {
                deviceHz = hz;
                break;
            }
    }

    const bool lossLatched = deviceManager.isDeviceLost();
    const bool healthy = deviceUsableIndication();
    // Old loss texts and errors are dropped before the payload is built, so a recovered device
    // does not carry them to the page.
    if (healthy)
    {
        recovery.deviceLossText.clear();
        recovery.lostReopenError.clear();
        recovery.deviceRestartUnderWay = false;
    }
    const bool pairWithoutInput = deviceManager.isPairTopologyActive() && deviceManager.getPairInputDevice() == nullptr;
    const bool openNow = deviceManager.hasCurrentDevice() && ! pairWithoutInput && ! lossLatched;
    // Has to run before clockGatePassMissing() below, which reads this flag: with no device open,
    // no pass can be owed.
    if (! openNow)
        clockGate->state().clockGateOwed = false;

    const bool twoDevicePair = isTwoDevicePair();
    const bool split = wizardState.deviceSelection.split;
    juce::String lossText;
    bool sampleRateCheck = false, reopenOffer = false, restarted = false, needsUser = false, repark = false;
    bool pairRecovery = false;
    if (healthy)
    {
        // The device works again but the pair has no clock pass for its current epoch, so the user
        // is still sent back to the rate check.
        if (clockGatePassMissing())
        {
            lossText = "The audio device was interrupted unexpectedly.";
            pairRecovery = true;
        }
    }
    else
    {
        if (! openNow && ! twoDevicePair)
        {
            needsUser = reopenNeedsUser();
        }
        // A recorded loss text wins; the general wording, plural for a split selection, is the
        // fallback.
        lossText = recovery.deviceLossText.isNotEmpty() ? recovery.deviceLossText
                   : split                            ? juce::String ("The audio devices stopped.")
                                                      : juce::String ("The audio device stopped.");
        // A single device is offered a retry, a two-device pair the Sample Rate Check. The two
        // exclude each other.
        reopenOffer = ! twoDevicePair;
        pairRecovery = twoDevicePair;
    }
    if (pairRecovery)
    {
        sampleRateCheck = true;
        // True when the pair is usable again and only the clock pass is missing, false while it is
        // still down.
        restarted = healthy;
        repark = startOffsetReparkOffered();
    }
    // This local name hides the recovery member for the rest of the function, which is why the
    // member is written as this->recovery below.
    const juce::String recovery = sampleRateCheck ? "sampleRateCheck" : reopenOffer ? "reopen" : "";
    const juce::String recoveryLabel = sampleRateCheck ? "Go to Sample Rate Check" : reopenOffer ? "Retry" : "";

    // A bare pointer until the juce::var named payload takes it over, so an early return added
    // before that point would leak the object.
    auto* object = new juce::DynamicObject();
    object->setProperty ("sessionHz", sessionHz);
    object->setProperty ("deviceHz", pageRate (deviceHz));
    object->setProperty ("mismatch", mismatch);
    object->setProperty ("action", sessionHz > 0 ? "switch" : "none");
    object->setProperty ("actionLabel", sessionHz > 0 ? "Switch back to " + formatRoundedKilohertz (sessionHz) : juce::String());
    object->setProperty ("deviceOpen", healthy);
    object->setProperty ("lossText", lossText);
    object->setProperty ("recovery", recovery);
    object->setProperty ("recoveryLabel", recoveryLabel);
    object->setProperty ("repark", repark);
    object->setProperty ("split", split);
    object->setProperty ("reopening", ! healthy && this->recovery.reopenPending);
    object->setProperty ("reopenError", healthy ? juce::String() : this->recovery.lostReopenError);
    object->setProperty ("needsUser", needsUser);
    object->setProperty ("restarted", restarted);
    object->setProperty ("restarting", ! healthy && ! twoDevicePair && this->recovery.deviceRestartUnderWay);
    object->setProperty ("closePending", lossLatched && deviceManager.getDeadStreamClosePhase() == 2);
    juce::var startOffset;
    buildLeftTimingRefState (startOffset);
    object->setProperty ("startOffset", startOffset);
    const juce::var payload (object);

    // Logs on a change of session rate, mismatch or usability. The poll may come through here many
    // times a second, and without this condition each pass would write a line.
    if (sessionHz != device.lastLoggedSessionHz || mismatch != device.lastLoggedMismatch
        || healthy != device.lastLoggedDeviceOpen)
    {
        const int level = mismatch || ! healthy ? Log::warning : Log::info;
        if (! healthy)
            log (level, "WebWizard: no audio device is open for the selection - capture is blocked until it is reopened");
        else if (sessionHz == 0)
            log (level, "WebWizard: session sample rate released (no capture holds it)");
        else if (mismatch)
            log (level, "WebWizard: the device is at " + juce::String (deviceHz, 1) + " Hz, off the session's "
                            + juce::String (sessionHz) + " Hz - capture is blocked until it is back");
        else
            log (level, "WebWizard: session sample rate " + juce::String (sessionHz) + " Hz, device on it");
    }
    // Stored after the comparison above, which needs the previous values.
    device.lastLoggedSessionHz = sessionHz;
    device.lastLoggedMismatch = mismatch;
    device.lastLoggedDeviceOpen = healthy;
    device.lastReparkOffered = repark;

    if (sessionHz > 0 && ! isTimerRunning())
        startTimer (ratePollPeriodMs);

    // The compact text serves as the change test: equal text means the page already has this
    // state. Fifteen decimals keep small rate changes visible in it.
    const auto json = juce::JSON::toString (payload, juce::JSON::FormatOptions {}
                                                         .withSpacing (juce::JSON::Spacing::none)
                                                         .withMaxDecimalPlaces (15));
    // A forced push also updates the stored text, so the next unforced call compares with what was
    // really sent last.
    if (force || json != device.lastSessionRateJson)
    {
        device.lastSessionRateJson = json;
        pushToJS ("onSessionRateState", payload);
    }
}

void WebWizardController::rerunWithheldClockVerdict()
{
    // Starts no new measurement: it takes the verdict stored for the current epoch and sends
    // "pass" or, for a missing or failed one, "none".
    const auto verdict = deviceManager.storedClockVerdictFor (deviceManager.currentEpoch());
    pushClockGateState (verdict.has_value() && verdict->pass ? "pass" : "none");
}

void WebWizardController::reportResyncFailureOnRateCheck (const juce::String& error)
{
    log (Log::error, "WebWizard: sample rate resync reopen failed: " + error);
    pushRatePanelDeviceState ("failed", error);
}

void WebWizardController::pushSampleRateInfo (bool force)
{
    // Read before the calls below can change it; the step from pending to settled is detected by
    // comparing the two.
    const auto previousState = deviceManager.resyncState();
    const int sessionHz = effectiveSessionRate();

    juce::String resyncError;
    // No resync is tried while the device is released or more than 1 Hz off the session rate; the
    // resync state is reset and the error stays empty.
    if (device.releasedForRatePanel || (sessionHz > 0 && offBy (deviceManager.getCurrentSampleRate(), sessionHz, 1.0)))
        deviceManager.resetResyncState();
    else
        resyncError = deviceManager.resyncToNominalSampleRate ("sample rate info");

    // On the Sample Rate Check page a failed reopen ends the update here, so the failure is not
    // followed by ordinary rate information.
    if (getCurrentPage() == Pages::sampleRateCheck && resyncError.isNotEmpty())
    {
        clockGate->state().clockGateVerdictWithheld = false;
        reportResyncFailureOnRateCheck (resyncError);
        return;
    }
    // Runs when this very call moved the resync out of pending and a verdict was being held back
    // for it.
    if (previousState == Resync::pending && clockGate->state().clockGateVerdictWithheld && deviceManager.resyncState() != Resync::pending)
    {
        log (Log::info, juce::String ("WebWizard: the sample rate resync settled - rerunning the clock gate for the withheld ")
                            + "reported_rate" + " / dropout verdict");
        rerunWithheldClockVerdict();
    }

    const double rate = deviceManager.getCurrentSampleRate();
    double inputHz = rate, outputHz = rate;
    if (deviceManager.isPairRunning())
    {
        // The sides' reported rates.
        if (auto* input = deviceManager.getPairInputDevice(); input != nullptr && input->getCurrentSampleRate() > 0.0)
            inputHz = input->getCurrentSampleRate();
        if (auto* output = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
            output != nullptr && output->getCurrentSampleRate() > 0.0)
            outputHz = output->getCurrentSampleRate();
    }
    // Comes last on purpose: valid nominal rates of an active pair replace the reported ones,
    // which in turn replace the device rate.
    readPairStreamRates (inputHz, outputHz);

    const auto inputName = deviceManager.getCurrentInputDeviceName();
    const auto outputName = deviceManager.getCurrentOutputDeviceName();
    const bool pairEvent = inputName.isNotEmpty() && outputName.isNotEmpty() && deviceManager.isPairTopologyActive();
    // Judged only once the resync is no longer pending, so rates still in motion are not shown as
    // a mismatch.
    const bool ratesDiffer = pairEvent && offBy (inputHz, outputHz, 1.0) && deviceManager.resyncState() != Resync::pending;

    // The snapshot has to be stored before pushSessionRateState(), which judges the device by it.
    if (! device.releasedForRatePanel)
        storeDeviceRateSnapshot (rate, inputHz, outputHz);
    // Stands before the early return below, so the session state is checked on every pass that
    // gets this far, even when the rate information is unchanged.
    pushSessionRateState (false);

    // A negative last rate marks that nothing was reported yet and lets the first report through.
    // After that, a drift from 48000 to 48000.4 stays quiet and a jump to 44100 is sent.
    if (! force && device.lastReportedRate >= 0.0 && ! offBy (rate, device.lastReportedRate, 0.5)
        && ratesDiffer == device.lastReportedRatesDiffer && ! offBy (inputHz, device.lastReportedInputRate, 0.5))
        return;
    device.lastReportedRate = rate;
    device.lastReportedRatesDiffer = ratesDiffer;
    device.lastReportedInputRate = inputHz;

    auto* object = new juce::DynamicObject();
    object->setProperty ("rate", pageRate (rate));
    object->setProperty ("is96k", ! offBy (rate, 96000.0, 1.0));
    if (pairEvent)
    {
        object->setProperty ("split", true);
        object->setProperty ("inputRate", pageRate (inputHz));
        object->setProperty ("outputRate", pageRate (outputHz));
        object->setProperty ("inputDeviceName", inputName);
        object->setProperty ("outputDeviceName", outputName);
        object->setProperty ("ratesMatch", ! ratesDiffer);
        if (ratesDiffer)
        {
            bool noCommonRate = false, ratesKnown = false;
            const auto common = commonSampleRates (noCommonRate, ratesKnown);
            object->setProperty ("rateMismatchText",
                                 sampleRateMismatchText (common, noCommonRate, 1, inputHz, outputHz, sessionHz, 0.0, 0.0));
        }
    }
    pushToJS ("onSampleRateInfo", juce::var (object));
}

void WebWizardController::nativeRefreshSampleRateInfo (const juce::Array<juce::var>&, Completion completion)
{
    pushSampleRateInfo (true);
    // The rate is read again after the push, because the push may have resynced the device.
    completion (pageRate (deviceManager.getCurrentSampleRate()));
}
} // namespace RezovErizo::Wizard
