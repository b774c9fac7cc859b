/*
 * Reads the rates of the open device or pair, keeps them as a snapshot, and tells the page how
 * they stand against the session's rate. pushSampleRateInfo drives the full path: it lets the
 * device layer resync, reads the rates, stores the snapshot, sends the session-rate state and then
 * the rate information. pushSessionRateState can also be called alone and judges the snapshot,
 * refreshing it first when it holds no device rate. Both remember what they sent last, so an
 * unforced repeat is dropped. The snapshot stays frozen while the device is released for the rate
 * panel.
 */
#include "wizard/device_selection/session_rate_info.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/open_device_reads.h"
#include "wizard/device_selection/rate_texts.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/shell/wizard_pages.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The session sample-rate state and the Sample Rate Check page's rate information: the device
// rates last read, what the page is told about them and the log lines of their changes.
// Message thread.

namespace
{
using Log = WizardDebugLogger;
using Resync = SampleRateResync;

// The limit itself still counts as on rate: 48001 against 48000 with tolerance 1 is not off.
bool offBy (double hz, double referenceHz, double tolerance) { return std::abs (hz - referenceHz) > tolerance; }
} // namespace

juce::String formatRoundedKilohertz (double hz)
{
    // Three decimals are always written, then trimmed: 48000 gives "48.000", then "48.", then
    // "48". The test for a point keeps a text without decimals from losing zeros that belong to
    // the number. A rate that is not finite is shown as 0.
    auto text = juce::String (std::round (std::isfinite (hz) ? hz : 0.0) / 1000.0, 3);
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    return text + " kHz";
}

SessionRateInfo::SessionRateInfo (Host& hostToUse, WizardAudioDeviceManager& devicesToUse, const WizardState& state,
                                  DeviceState& deviceState, RecoveryState& recoveryState, const TimingState& timingState,
                                  ClockGateRunState& clockGateState)
    : host (hostToUse),
      devices (devicesToUse),
      wizardState (state),
      device (deviceState),
      recovery (recoveryState),
      timing (timingState),
      clockGate (clockGateState)
{
}

bool SessionRateInfo::isTwoDevicePair() const
{
    const auto& record = wizardState.deviceSelection;
    // A split selection on the same hardware counts as one device, unless the record is also an
    // aggregate.
    return (record.split && ! record.splitSameHardware) || record.aggregate;
}

bool SessionRateInfo::pairReported() const
{
    // Set up for two devices is not enough: a pair that lost a device was closed by the loss, and
    // the nominal rate its devices were left at (a gone device's, or one the framework's own
    // fallback open set) says nothing of what records. A pair closed for the sound settings
    // keeps its devices' rates: those are what the person changes there.
    return devices.isPairTopologyActive() && ! devices.isDeviceLost();
}

void SessionRateInfo::readPairStreamRates (double& inputHz, double& outputHz) const
{
    // The outputs are left untouched on every early exit, so callers must fill in their fallback
    // rates beforehand.
    if (devices.getCurrentInputDeviceName().isEmpty() || devices.getCurrentOutputDeviceName().isEmpty() || ! pairReported())
        return;
    double input = 0.0, output = 0.0;
    // Both sides are taken or neither, so a nominal rate is not paired with the other side's
    // fallback.
    if (devices.getNominalSampleRates (input, output) && input > 0.0 && output > 0.0)
    {
        inputHz = input;
        outputHz = output;
    }
}

void SessionRateInfo::storeDeviceRateSnapshot (double deviceHz, double inputHz, double outputHz)
{
    // The rates from before the release stay in place, so the session-rate state does not change
    // just because the device was closed for the panel.
    if (device.releasedForRatePanel)
        return;
    auto& snapshot = rates;
    // A pair whose input is missing counts as closed, even though the output side still is a
    // current device.
    const bool pairWithoutInput = devices.isPairTopologyActive() && devices.getPairInputDevice() == nullptr;
    if (! devices.hasCurrentDevice() || pairWithoutInput)
    {
        snapshot.open = false;
        snapshot.deviceHz = snapshot.inputHz = snapshot.outputHz = 0.0;
        return;
    }
    // After a loss the device object can still exist; its rates are zeroed so that they are not
    // taken for live ones.
    const bool open = ! devices.isDeviceLost();
    snapshot.open = open;
    snapshot.deviceHz = open ? deviceHz : 0.0;
    snapshot.inputHz = open ? inputHz : 0.0;
    snapshot.outputHz = open ? outputHz : 0.0;
}

void SessionRateInfo::refreshDeviceRateSnapshot()
{
    if (device.releasedForRatePanel)
        return;
    const double deviceHz = devices.getCurrentSampleRate();
    // Both sides start at the device's own rate, which stays the answer for a single device or
    // when the pair's nominal rates cannot be read.
    double inputHz = deviceHz, outputHz = deviceHz;
    readPairStreamRates (inputHz, outputHz);
    storeDeviceRateSnapshot (deviceHz, inputHz, outputHz);
}

bool SessionRateInfo::deviceOffSessionRate() const
{
    const int sessionHz = host.sessionRateHz();
    if (sessionHz <= 0)
        return false;
    // With a session rate in force, nothing open counts as off the rate, so the mismatch is
    // reported without any rate to compare.
    if (! rates.open)
        return true;
    // One side off is enough: for a session at 48000, rates of 48000, 44100 and 48000 give true. A
    // rate of 0 is unknown and is skipped, and up to 1 Hz of deviation is accepted.
    for (const double hz : { rates.deviceHz, rates.inputHz, rates.outputHz })
        if (hz > 0.0 && offBy (hz, sessionHz, 1.0))
            return true;
    return false;
}

bool SessionRateInfo::clockGatePassMissing() const
{
    if (! clockGate.clockGateOwed || ! devices.isPairTopologyActive())
        return false;
    if (! devices.isPairRunning())
        return true;
    // The verdict is asked for the current epoch; having none stored for it counts the same as a
    // failed one.
    const auto verdict = devices.storedClockVerdictFor (devices.currentEpoch());
    return ! verdict.has_value() || ! verdict->pass;
}

bool SessionRateInfo::deviceUsableIndication() const
{
    // The snapshot matters only while a session rate is in force. Without one, having no device
    // open is still healthy as long as no loss is latched.
    if (host.sessionRateHz() > 0 && ! rates.open)
        return false;
    return ! devices.isDeviceLost();
}

bool SessionRateInfo::startOffsetReparkOffered() const
{
    double reference = 0.0;
    juce::String mode;
    // A pair without loopback, whose timing reference was read in the "nearfield_left" mode, gets
    // the offer at once; otherwise the host decides.
    if (isTwoDevicePair() && ! timing.useLoopback && host.readTimingReference (reference, mode) && mode == "nearfield_left")
        return true;
    return host.canMeasureStartOffset();
}

void SessionRateInfo::pushSessionRateState (bool force)
{
    const int sessionHz = host.sessionRateHz();
    // Must come before the mismatch test, which would otherwise judge an empty snapshot and report
    // a device that is open as off the rate.
    if (sessionHz > 0 && rates.deviceHz <= 0.0 && ! device.releasedForRatePanel)
        refreshDeviceRateSnapshot();
    const bool mismatch = deviceOffSessionRate();

    double deviceHz = 0.0;
    if (sessionHz > 0)
    {
        // The page is given the first rate that is off, not simply the device's. With a session at
        // 48000 and rates of 48000, 44100 and 48000 it gets 44100; sending 48000 beside a mismatch
        // would contradict itself.
        deviceHz = rates.deviceHz;
        for (const double hz : { rates.deviceHz, rates.inputHz, rates.outputHz })
            if (hz > 0.0 && offBy (hz, sessionHz, 1.0))
            {
                deviceHz = hz;
                break;
            }
    }

    const bool lossLatched = devices.isDeviceLost();
    const bool healthy = deviceUsableIndication();
    // Recovery leftovers are cleared before the payload is built, so an old loss text or reopen
    // error cannot show up again at the next loss.
    if (healthy)
    {
        recovery.deviceLossText.clear();
        recovery.lostReopenError.clear();
        recovery.deviceRestartUnderWay = false;
    }
    const bool pairWithoutInput = devices.isPairTopologyActive() && devices.getPairInputDevice() == nullptr;
    const bool openNow = devices.hasCurrentDevice() && ! pairWithoutInput && ! lossLatched;
    // Has to run before clockGatePassMissing below: a clock check owed by a pair that is no longer
    // open would otherwise be announced as an interruption.
    if (! openNow)
        clockGate.clockGateOwed = false;

    const bool twoDevicePair = isTwoDevicePair();
    const bool split = wizardState.deviceSelection.split;
    juce::String lossText;
    bool sampleRateCheck = false, reopenOffer = false, restarted = false, needsUser = false, repark = false;
    bool pairRecovery = false;
    if (healthy)
    {
        // The device is usable here, yet the pair still owes a passed clock check, so the page
        // gets a loss text although deviceOpen is true.
        if (clockGatePassMissing())
        {
            lossText = "The audio device was interrupted unexpectedly.";
            pairRecovery = true;
        }
    }
    else
    {
        // Asked for a single device only; a pair is sent to the Sample Rate Check instead of being
        // offered a plain reopen.
        if (! openNow && ! twoDevicePair)
        {
            needsUser = host.reopenNeedsUser();
        }
        lossText = recovery.deviceLossText.isNotEmpty() ? recovery.deviceLossText
                   : split                            ? juce::String ("The audio devices stopped.")
                                                      : juce::String ("The audio device stopped.");
        reopenOffer = ! twoDevicePair;
        pairRecovery = twoDevicePair;
    }
    if (pairRecovery)
    {
        sampleRateCheck = true;
        // Tells the two pair cases apart: true when the pair is usable but lacks its clock pass,
        // false when it is down.
        restarted = healthy;
        repark = startOffsetReparkOffered();
    }
    // This local text hides the member of the same name from here on, which is why the recovery
    // state is reached through this-> below.
    const juce::String recovery = sampleRateCheck ? "sampleRateCheck" : reopenOffer ? "reopen" : "";
    const juce::String recoveryLabel = sampleRateCheck ? "Go to Sample Rate Check" : reopenOffer ? "Retry" : "";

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
    object->setProperty ("closePending", lossLatched && devices.getDeadStreamClosePhase() == 2);
    object->setProperty ("startOffset", host.leftTimingReferenceState());
    const juce::var payload (object);

    // Logged only when the session rate, the mismatch or the health changes, since the poll comes
    // through here repeatedly. A move from one wrong rate to another adds no line.
    if (sessionHz != device.lastLoggedSessionHz || mismatch != device.lastLoggedMismatch
        || healthy != device.lastLoggedDeviceOpen)
    {
        const int level = mismatch || ! healthy ? Log::warning : Log::info;
        if (! healthy)
            host.log (level, "WebWizard: no audio device is open for the selection - capture is blocked until it is reopened");
        else if (sessionHz == 0)
            host.log (level, "WebWizard: session sample rate released (no capture holds it)");
        else if (mismatch)
            host.log (level, "WebWizard: the device is at " + juce::String (deviceHz, 1) + " Hz, off the session's "
                            + juce::String (sessionHz) + " Hz - capture is blocked until it is back");
        else
            host.log (level, "WebWizard: session sample rate " + juce::String (sessionHz) + " Hz, device on it");
    }
    device.lastLoggedSessionHz = sessionHz;
    device.lastLoggedMismatch = mismatch;
    device.lastLoggedDeviceOpen = healthy;
    device.lastReparkOffered = repark;

    if (sessionHz > 0)
        host.keepRatePollRunning();

    // Comparing the whole payload as text catches a change in any property, so a property added
    // above needs no comparison of its own. The 15 decimals keep small rate changes visible.
    const auto json = juce::JSON::toString (payload, juce::JSON::FormatOptions {}
                                                         .withSpacing (juce::JSON::Spacing::none)
                                                         .withMaxDecimalPlaces (15));
    if (force || json != device.lastSessionRateJson)
    {
        device.lastSessionRateJson = json;
        host.pushToPage ("onSessionRateState", payload);
    }
}

void SessionRateInfo::reportResyncFailureOnRateCheck (const juce::String& error)
{
    host.log (Log::error, "WebWizard: sample rate resync reopen failed: " + error);
    host.reportResyncOpenFailure (error);
}

void SessionRateInfo::pushSampleRateInfo (bool force)
{
    // Must be read before the resync below, which can change it; the step from pending to settled
    // is detected by comparing the two.
    const auto previousState = devices.resyncState();
    const int sessionHz = host.sessionRateHz();

    juce::String resyncError;
    // No resync is tried while the device is released or more than 1 Hz off the session's rate,
    // for example at 44100 in a 48000 session. Any resync state is reset instead, and the mismatch
    // is left to the session-rate state.
    if (device.releasedForRatePanel || (sessionHz > 0 && offBy (devices.getCurrentSampleRate(), sessionHz, 1.0)))
        devices.resetResyncState();
    else
        resyncError = devices.resyncToNominalSampleRate ("sample rate info");

    // On this page a failed resync replaces the whole update: neither the session-rate state nor
    // the rate information is sent. Dropping the withheld flag keeps a later settle from rerunning
    // the gate. On other pages the error is ignored and the update goes on.
    if (host.currentPage() == Pages::sampleRateCheck && resyncError.isNotEmpty())
    {
        clockGate.clockGateVerdictWithheld = false;
        reportResyncFailureOnRateCheck (resyncError);
        return;
    }
    // Runs on the step out of pending only, so a withheld verdict is not refreshed while the
    // resync is still waiting.
    if (previousState == Resync::pending && clockGate.clockGateVerdictWithheld && devices.resyncState() != Resync::pending)
    {
        host.log (Log::info, juce::String ("WebWizard: the sample rate resync settled - rerunning the clock gate for the withheld ")
                            + "reported_rate" + " / dropout verdict");
        host.refreshClockGateVerdict();
    }

    // Read after the resync, so that a rate it changed is the one reported.
    const double rate = devices.getCurrentSampleRate();
    double inputHz = rate, outputHz = rate;
    if (devices.isPairRunning())
    {
        // The sides' reported rates.
        if (auto* input = devices.getPairInputDevice(); input != nullptr && input->getCurrentSampleRate() > 0.0)
            inputHz = input->getCurrentSampleRate();
        if (auto* output = devices.getJuceDeviceManager().getCurrentAudioDevice();
            output != nullptr && output->getCurrentSampleRate() > 0.0)
            outputHz = output->getCurrentSampleRate();
    }
    // Nominal rates are read last and win over the sides' reported rates, which in turn win over
    // the device's rate set above.
    readPairStreamRates (inputHz, outputHz);

    const auto inputName = devices.getCurrentInputDeviceName();
    const auto outputName = devices.getCurrentOutputDeviceName();
    const bool pairEvent = inputName.isNotEmpty() && outputName.isNotEmpty() && pairReported();
    // Differing rates are not announced while a resync is pending, since the difference may be
    // gone once it settles.
    const bool ratesDiffer = pairEvent && offBy (inputHz, outputHz, 1.0) && devices.resyncState() != Resync::pending;

    if (! device.releasedForRatePanel)
        storeDeviceRateSnapshot (rate, inputHz, outputHz);
    // Needs the snapshot stored just above, and stands before the early return so that a changed
    // session state reaches the page even when the rate information is a repeat.
    pushSessionRateState (false);

    // A drift of up to 0.5 Hz counts as unchanged: 48000.4 after 48000 sends nothing. The stored
    // values move only when something is sent, so slow drift adds up until it passes the limit.
    if (! force && device.lastReportedRate >= 0.0 && ! offBy (rate, device.lastReportedRate, 0.5)
        && ratesDiffer == device.lastReportedRatesDiffer && ! offBy (inputHz, device.lastReportedInputRate, 0.5))
        return;
    device.lastReportedRate = rate;
    device.lastReportedRatesDiffer = ratesDiffer;
    device.lastReportedInputRate = inputHz;

    auto* object = new juce::DynamicObject();
    object->setProperty ("rate", pageRate (rate));
    // True within 1 Hz of 96000, so a device reporting 95999.5 still counts.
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
            // The common rates are looked up only for the mismatch sentence, so matching rates
            // skip the query.
            const auto common = host.commonSampleRates (noCommonRate, ratesKnown);
            object->setProperty ("rateMismatchText",
                                 sampleRateMismatchText (common, noCommonRate, 1, inputHz, outputHz, sessionHz, 0.0, 0.0));
        }
    }
    host.pushToPage ("onSampleRateInfo", juce::var (object));
}

void SessionRateInfo::nativeRefreshSampleRateInfo (const juce::Array<juce::var>&, Completion completion)
{
    pushSampleRateInfo (true);
    // Answers even when the push ended early on a failed resync, so the page's call does not stay
    // open. The rate is read again here, after anything the push changed.
    completion (pageRate (devices.getCurrentSampleRate()));
}
} // namespace RezovErizo::Wizard
