/*
 * Turns a recognised device loss into a record of facts, a close of the streams and a
 * notification, and holds the closes for a refused open and for the rate panel. A loss runs
 * through handleDeviceLoss, which fills lossRecord while the devices are still open, closes them
 * or defers the close, latches the lost selection and then calls a listener. A deferred close is
 * marked by deadStreamClosePhase 2 and completed by finishDeadStreamClose. The latch, the phase
 * and lossRecord are the state these methods share, and the record must be in place before a close
 * time is written into it.
 */
#include "wizard/audio/devices/wizard_audio_device_manager.h"

#include "platform/host_clock.h"
#include "wizard/device_selection/device_texts.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
namespace
{
using Log = WizardDebugLogger;

juce::StringArray firstNames (const juce::StringArray& names)
{
    juce::StringArray kept;
    for (int i = 0; i < std::min (names.size(), DeviceLossRecord::listedNamesKept); ++i)
        kept.add (names[i]);
    return kept;
}

// Wall-clock age of the callback's last block. A last time of 0 means no block has arrived, which
// gives -1; a clock set back since that block would give a negative age, so it is raised to 0 and
// cannot be mistaken for that -1.
double msSince (const WizardAudioCallback* callback)
{
    if (callback == nullptr || callback->lastCallbackMs() == 0)
        return -1.0;
    return std::max (0.0, double (juce::Time::currentTimeMillis() - callback->lastCallbackMs()));
}

// Nanoseconds to milliseconds: 2,500,000 ns gives 2.5. Closes are timed on this clock, so a change
// of the wall clock does not distort them.
double continuousMs()
{
    return double (Platform::continuousClockNanos()) * 1.0e-6;
}
} // namespace

void WizardAudioDeviceManager::handleDeviceLoss (const DeviceLossTerms& terms, const LivenessVerdict* verdict)
{
    // The stream counts as merely dead when no selection term is set and the low byte of
    // streamStopped is nonzero. A moved or vanished endpoint takes precedence, and then neither
    // the ASIO rule nor the wait for the page applies.
    const bool livenessOnly = ! terms.any() && (terms.streamStopped & 0xff) != 0;
    const bool asioRule = livenessOnly && isAsioDeviceType();
    const bool waitForPage = livenessOnly && ! asioRule && static_cast<bool> (onDeadStreamClosing);

    const auto setup = deviceManager.getAudioDeviceSetup();
    juce::String line;
    if (livenessOnly)
        line = "Audio stream stopped delivering audio (liveness verdict"
               + (verdict != nullptr ? ", " + verdict->word + ", side " + verdict->side : juce::String()) + ")";
    else
        line = "Audio device moved away from the selection";
    line << " (device manager now holds out=\"" << setup.outputDeviceName << "\" in=\"" << setup.inputDeviceName
         << "\", selected out=\"" << currentConfiguration.outputDeviceName << "\" in=\""
         << currentConfiguration.inputDeviceName << "\") - treated as a device loss [terms: "
         << deviceLossReasonText (terms.outputMoved, terms.inputMoved, terms.pairInputGone, terms.selectedOutputGone,
                                  (terms.streamStopped & 0xff) != 0, false)
         << "]";
    if (asioRule)
        line << " - ASIO: nothing closed (the user's Retry reopens)";
    if (waitForPage)
        line << " - the close waits for the page (onDeadStreamClosing)";
    log (Log::error, Log::gen, line);

    // Recording comes before the close because it asks the open devices for their errors, rates
    // and identifiers. It also replaces lossRecord as a whole, so a closeMs written earlier would
    // be lost.
    recordDeviceLoss (terms, (terms.streamStopped & 0xff) != 0, asioRule, verdict);
    lossTimeMs = livenessNowMs();
    lossStartCount = partnerChainStartCount();
    if (! asioRule && ! waitForPage)
        lossRecord.closeMs = closeDeadStream();

    // Latched before either listener runs, so a listener that calls finishDeadStreamClose straight
    // away finds phase 2 and gets its close. Phase 0 means already closed, 1 left open under the
    // ASIO rule, 2 close still owed.
    latchLostSelection (asioRule ? 1 : waitForPage ? 2 : 0);

    // One listener is called here. When the close waits, onDeviceLost follows later from
    // finishDeadStreamClose, once the stream is really closed.
    if (waitForPage)
        onDeadStreamClosing();
    else if (onDeviceLost)
        onDeviceLost();
}

// Builds the record in a local and moves it into lossRecord at the end. Fields without a source
// keep their defaults, so closeMs stays -1 until a close is timed.
void WizardAudioDeviceManager::recordDeviceLoss (const DeviceLossTerms& terms, bool byLiveness, bool asioRule,
                                                 const LivenessVerdict* verdict)
{
    DeviceLossRecord record;
    auto* main = deviceManager.getCurrentAudioDevice();
    auto* second = pairInputDevice.get();
    // In a pair the input belongs to the separately owned device; otherwise the main device
    // carries both sides.
    auto* inputSide = second != nullptr ? second : main;
    const auto setup = deviceManager.getAudioDeviceSetup();
    const auto& selectedOutput = currentConfiguration.outputDeviceName;
    const auto& selectedInput = currentConfiguration.inputDeviceName;

    record.valid = true;
    record.timeMs = juce::Time::getMillisecondCounterHiRes();
    record.pair = pairTopologyActive;
    record.outputMoved = terms.outputMoved;
    record.inputMoved = terms.inputMoved;
    record.pairInputGone = terms.pairInputGone;
    record.selectedOutputGone = terms.selectedOutputGone;
    record.noDevice = main == nullptr;

    const auto& storedOutput = identity.storedIdentifier (false);
    const auto& storedInput = identity.storedIdentifier (true);
    // A match is tested only with a stored identifier and an open device, so a false
    // outputIdMatches means a mismatch only when outputIdStored is true and noDevice is false.
    record.outputIdStored = storedOutput.isNotEmpty();
    if (record.outputIdStored && main != nullptr)
        record.outputIdMatches = openDeviceIdentifier (*main, false) == storedOutput;
    record.inputIdStored = storedInput.isNotEmpty();
    if (record.inputIdStored && inputSide != nullptr)
        record.inputIdMatches = openDeviceIdentifier (*inputSide, true) == storedInput;

    // A presence result already in the terms is reused, with status 2 counting as not listed.
    // Without one, or when the output has moved, the selected name is looked up afresh and an
    // empty first result means it is listed.
    if (terms.outputPresence && ! terms.outputMoved)
        record.outputListed = terms.outputPresence->status != 2;
    else
        record.outputListed = resolveListedEndpoints ({}, selectedOutput).first.isEmpty();
    // A pair may reuse the input's presence even when inputMoved is set; a single device may not.
    if (terms.inputPresence && (pairTopologyActive || ! terms.inputMoved))
        record.inputListed = terms.inputPresence->status != 2;
    else
        record.inputListed = resolveListedEndpoints (selectedInput, {}).first.isEmpty();

    record.selectedOutput = selectedOutput;
    record.selectedInput = selectedInput;
    record.openOutputName = setup.outputDeviceName;
    record.openInputName = setup.inputDeviceName;
    auto* type = chosenDeviceType();
    record.deviceType = type != nullptr ? type->getTypeName() : juce::String();
    if (main != nullptr)
    {
        record.mainError = main->getLastError();
        record.mainOpen = main->isOpen();
        record.mainPlaying = main->isPlaying();
        record.mainDeviceRate = std::max (0.0, main->getCurrentSampleRate());
    }
    if (second != nullptr)
    {
        record.secondError = second->getLastError();
        record.secondOpen = second->isOpen();
        record.secondPlaying = second->isPlaying();
    }

    record.knownInputs = firstNames (stateTracker.knownInputs());
    record.knownOutputs = firstNames (stateTracker.knownOutputs());
    if (type != nullptr)
    {
        record.listedInputs = firstNames (getInputDeviceNames());
        record.listedOutputs = firstNames (getOutputDeviceNames());
    }
    record.sequence = ++lossSequence;

    // The main device's rate describes the lost stream only while that device is still the
    // selected one. After a move the pair's input is asked, and failing that the configured rate
    // is used.
    if (main != nullptr && ! terms.outputMoved && ! terms.inputMoved)
        record.sampleRate = main->getCurrentSampleRate();
    else if (second != nullptr && second->isOpen())
        record.sampleRate = second->getCurrentSampleRate();
    // Written as a negated comparison so that NaN also falls back, as zero and negative rates do.
    if (! (record.sampleRate > 0.0))
        record.sampleRate = currentConfiguration.sampleRate;

    record.byLiveness = byLiveness;
    record.asioNothingClosed = asioRule;
    if (verdict != nullptr && byLiveness)
    {
        record.reason = verdict->word;
        record.side = verdict->side;
        record.periodMs = verdict->periodMs;
        record.callbacks = verdict->callbacks;
        record.expectedCallbacks = verdict->expectedCallbacks;
        record.deadTicks = verdict->deadTicks;
    }
    else
        record.reason = "device_lost";

    record.msSinceMainCallback = msSince (masterCallback.get());
    record.msSinceSecondCallback = pairTopologyActive ? msSince (pairInputCallback.get()) : -1.0;
    lossRecord = std::move (record);
}

// Undoes an open that was refused after it had run. The caller passes the latch as it stood before
// the attempt, because a successful open clears it.
void WizardAudioDeviceManager::closeRefusedOpen (bool lossLatchBefore)
{
    // A close still owed from an earlier loss is settled first, so its listener is told and its
    // time is recorded before the latch and phase are rewritten below.
    finishDeadStreamClose();
    log (Log::info, Log::audio,
         juce::String ("Closing the refused open (both sides") + (measurementSessionActive ? ", measurement session active" : "")
             + ") - the loss latch " + (lossLatchBefore ? "is put back" : "stays clear"));
    closeCurrentDevice();
    deadStreamLatched = lossLatchBefore;
    deadStreamClosePhase = 0;
    // With an earlier loss the selection still needs recovery and its endpoint identity is kept;
    // without one, the identity is dropped and the manager returns to Uninitialized.
    if (lossLatchBefore)
    {
        setDeviceState (NeedsRecovery);
        stateTracker.clearHealthPassRecovery();
    }
    else
    {
        identity.clearEndpointIdentity();
        setDeviceState (Uninitialized);
    }
    livenessDeadTicks = 0;
    livenessSnapshotValid = false;
}

void WizardAudioDeviceManager::closeForRatePanel()
{
    log (Log::info, Log::gen,
         juce::String ("Closing audio device for the rate panel") + (isPairRunning() ? " (both sides of the two-stream pair)" : ""));
    closeCurrentDevice();
    identity.clearEndpointIdentity();
}

// Both tick counters restart, so counts gathered on the lost stream do not carry over to the next
// one.
void WizardAudioDeviceManager::latchLostSelection (std::int32_t closePhase)
{
    deadStreamLatched = true;
    deadStreamClosePhase = closePhase;
    setDeviceState (NeedsRecovery);
    stateTracker.clearHealthPassRecovery();
    livenessDeadTicks = 0;
    livenessLiveTicks = 0;
}

// Closes the pair's input before the framework's output and returns the time taken in
// milliseconds. Without a pair the first step finds no input device to close.
double WizardAudioDeviceManager::closeDeadStream()
{
    const auto started = continuousMs();
    closePairInputStream();
    // The framework's own close, which leaves the master callback registered for the reopen.
    closeFrameworkDevice();
    resetCallbacksAfterClose();
    return std::max (0.0, continuousMs() - started);
}

// Does nothing unless a latched loss is waiting in phase 2, so repeated calls close the stream and
// notify once.
void WizardAudioDeviceManager::finishDeadStreamClose()
{
    if (! deadStreamLatched || deadStreamClosePhase != 2)
        return;
    // The phase is cleared before the close and the notification, so a nested call from
    // onDeviceLost returns at the guard. The latch itself stays set.
    deadStreamClosePhase = 0;
    lossRecord.closeMs = closeDeadStream();
    log (Log::info, Log::device,
         "Dead stream closed after the page was told (the close took " + juce::String (lossRecord.closeMs, 1) + " ms)");
    if (onDeviceLost)
        onDeviceLost();
}
} // namespace RezovErizo::Wizard
