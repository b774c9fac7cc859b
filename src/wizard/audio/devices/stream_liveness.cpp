/*
 * Decides from callback counts whether the open stream still runs, and either hands the selection
 * to the loss handling or clears an earlier loss without a reopen. A tick compares the two
 * callbacks' counters with the snapshot left by an earlier tick, forms one verdict for one or two
 * streams, and acts only after a run of equal verdicts. The same tick drives the input-silence
 * check, which reads a run length packed with its arming generation. All of this state lives in
 * the manager's members, so the snapshot has to be invalidated or retaken whenever an open or
 * close makes the old counts meaningless.
 */
#include "wizard/audio/devices/wizard_audio_device_manager.h"

#include "platform/host_clock.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
using Log = WizardDebugLogger;

constexpr double longestJudgedIntervalMs = 2000.0; // a later tick (a sleep, a stalled message loop) judges nothing
constexpr std::uint64_t generationMask = 0xffffff; // the generation bits packed with the longest silent run

/** One stream as one liveness tick sees it. */
struct SideJudgement
{
    bool open = false, playing = false;
    std::uint64_t callbacks = 0;
    double periodMs = 0.0, expected = 0.0;
    // stopped comes from the device's own flags, dead from missing callbacks. Both can be true at
    // once, and the word in the verdict then says stopped.
    bool stopped = false, dead = false;

    bool bad() const noexcept { return stopped || dead; }
};

// Compares the callbacks since the snapshot with what the device's current rate and block size
// promise for elapsedMs. With elapsedMs at 0, as without a valid snapshot, expected stays 0 and
// dead cannot be set.
SideJudgement judgeSide (juce::AudioIODevice& device, std::uint64_t count, std::uint64_t previousCount, double elapsedMs,
                         bool exclusiveTolerance, bool needsOutputs)
{
    SideJudgement side;
    side.open = device.isOpen();
    side.playing = device.isPlaying();
    // A counter that went backwards counts as no callbacks; the unsigned difference would
    // otherwise wrap to a huge number.
    side.callbacks = count >= previousCount ? count - previousCount : 0;
    const auto rate = device.getCurrentSampleRate();
    // 512 samples at 48000 Hz give a period of about 10.67 ms, so roughly 94 blocks are expected
    // in 1000 ms. An unknown rate gives 0 and with it no expectation.
    side.periodMs = rate > 0.0 ? device.getCurrentBufferSizeSamples() * 1000.0 / rate : 0.0;
    side.expected = elapsedMs > 0.0 && side.periodMs > 0.0 ? elapsedMs / side.periodMs : 0.0;
    // An exclusive-mode stream may hand over its blocks in bursts: allow one missing second per second.
    const double k = exclusiveTolerance ? std::floor (elapsedMs / 1000.0) + 1.0 : 0.0;
    side.stopped = ! side.open || ! side.playing;
    // Without the tolerance k is 0: at least 2 blocks were due and none came. With it, 1000 ms
    // give k = 2, so at least 6 blocks must have been due and no more than 2 have come.
    side.dead = side.expected >= 2.0 * (k + 1.0) && double (side.callbacks) <= k;
    // A device that plays nothing has nothing to promise: only a stop counts against it.
    if (needsOutputs && device.getActiveOutputChannels().countNumberOfSetBits() == 0)
        side.dead = false;
    return side;
}
} // namespace

double WizardAudioDeviceManager::livenessNowMs() const
{
    if (livenessTimeSource != nullptr)
        return livenessTimeSource->nowMs();
    return double (Platform::continuousClockNanos()) * 1.0e-6;
}

// Clears the baseline, so the first tick that gets as far as judging has no valid snapshot or
// epoch and only records them. Without a message manager livenessOn still becomes true, but no
// timer is started.
void WizardAudioDeviceManager::startLivenessWatch()
{
    livenessOn = true;
    livenessDeadTicks = 0;
    livenessSnapshotValid = false;
    livenessSnapshotMs = 0.0;
    livenessMasterCallbacks = livenessPairCallbacks = 0;
    livenessEpochValid = false;
    livenessEpoch = 0;
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;
    if (livenessTimer == nullptr)
        livenessTimer = std::make_unique<LivenessTimer> (*this);
    livenessTimer->startTimer (livenessTickMs);
    log (Log::info, Log::device,
         "Stream liveness check on (tick " + juce::String (livenessTickMs) + " ms, verdict after "
             + juce::String (livenessVerdictTicks) + " consecutive dead ticks)");
}

void WizardAudioDeviceManager::stopLivenessWatch()
{
    livenessOn = false;
    if (livenessTimer != nullptr)
        livenessTimer->stopTimer();
}

// Both counts are taken even when a single stream is open, so they belong to the same moment as
// livenessSnapshotMs.
void WizardAudioDeviceManager::takeLivenessSnapshot (double nowMs)
{
    livenessSnapshotValid = true;
    livenessSnapshotMs = nowMs;
    livenessMasterCallbacks = masterCallback->callbackCount();
    livenessPairCallbacks = pairInputCallback->callbackCount();
}

// Gives a new open its one heal back, and invalidates the snapshot so that the next tick does not
// compare counts across the reopen.
void WizardAudioDeviceManager::resetLivenessForOpen()
{
    deadStreamClosePhase = 0;
    healsThisOpen = 0;
    livenessDeadTicks = 0;
    livenessAliveTicks = 0;
    livenessLiveTicks = 0;
    livenessSnapshotValid = false;
}

// The order matters: devices, counts and epoch are read first, the verdict is formed against the
// old snapshot, and only then is the snapshot replaced. Loss and heal handling come last because
// they change the members that were judged.
void WizardAudioDeviceManager::livenessTick (double now)
{
    if (deadStreamLatched && deadStreamClosePhase == 2)
    {
        log (Log::info, Log::device,
             "Liveness: the page did not confirm the pending dead-stream close within a tick - closing now");
        finishDeadStreamClose();
        return;
    }
    // Both runs start over in these states while the snapshot stays as it was. After a long stay
    // here the next interval exceeds the judged limit and is dropped.
    const auto state = stateTracker.state();
    if (state == Uninitialized || state == Changing)
    {
        livenessLiveTicks = 0;
        livenessDeadTicks = 0;
        return;
    }

    // Gather.
    auto* main = deviceManager.getCurrentAudioDevice();
    const bool inPair = pairTopologyActive;
    auto* second = inPair ? pairInputDevice.get() : nullptr;
    const auto epoch = masterCallback->startCount();
    const auto masterCount = masterCallback->callbackCount();
    const auto pairCount = pairInputCallback->callbackCount();
    // A moved start count means that the master's stream was started anew, so this tick judges
    // nothing and just takes a new baseline.
    const bool epochMoved = livenessEpochValid && epoch != livenessEpoch;
    const bool devicesPresent = main != nullptr && (! inPair || second != nullptr);
    const bool healPossible = main != nullptr && deadStreamLatched && ! (inPair && second == nullptr)
                              && deadStreamClosePhase == 1 && healsThisOpen <= 0;
    const double elapsed = livenessSnapshotValid ? now - livenessSnapshotMs : 0.0;
    auto* type = chosenDeviceType();
    const bool exclusiveTolerance = type != nullptr && type->getTypeName() == "Windows Audio (Exclusive Mode)";

    // Judge each side.
    SideJudgement mainSide, secondSide;
    // The exemption for a device without active outputs applies to a single stream only; in a pair
    // either side is held to its callbacks.
    if (main != nullptr)
        mainSide = judgeSide (*main, masterCount, livenessMasterCallbacks, elapsed, exclusiveTolerance, ! inPair);
    if (second != nullptr)
        secondSide = judgeSide (*second, pairCount, livenessPairCallbacks, elapsed, exclusiveTolerance, false);

    int verdict = 1; // 0 no judgement, 1 alive, 2 dead or stopped
    // A latched loss that cannot heal gets no judgement, so it cannot fire a second time. An
    // interval of 2500 ms is over the limit and is dropped as well.
    if (! devicesPresent || epochMoved || (deadStreamLatched && ! healPossible) || ! livenessSnapshotValid
        || ! (elapsed > 0.0 && elapsed <= longestJudgedIntervalMs))
        verdict = 0;
    else if (mainSide.bad() || (inPair && secondSide.bad()))
        verdict = 2;

    // Count.
    bool fired = false, heals = false;
    if (healPossible)
    {
        // The present tick counts too, hence the limit minus one: with a limit of 3, two live
        // ticks are stored and the third heals.
        if (verdict == 1 && livenessLiveTicks == livenessVerdictTicks - 1)
        {
            livenessLiveTicks = 0;
            heals = true;
        }
        else
            livenessLiveTicks = verdict == 1 ? livenessLiveTicks + 1 : 0;
    }
    else
    {
        livenessLiveTicks = 0;
        if (verdict == 2)
        {
            // The firing tick sets the counter back to 0, which is why the log line below prints
            // the limit when fired is true.
            if (livenessDeadTicks == livenessVerdictTicks - 1)
            {
                livenessDeadTicks = 0;
                fired = true;
            }
            else
                ++livenessDeadTicks;
        }
        else
        {
            // A tick without judgement breaks the run just as an alive one does, so the dead ticks
            // must follow one another directly.
            livenessDeadTicks = 0;
            if (verdict == 1)
                ++livenessAliveTicks;
        }
    }

    takeLivenessSnapshot (now);
    livenessEpochValid = true;
    livenessEpoch = epoch;

    // The first and the third dead tick are logged; the second is not.
    const bool secondJudged = inPair && ! mainSide.bad() && secondSide.bad();
    // The capture side is described only when it alone is bad; if both are, the facts are those of
    // the main stream.
    const auto& judged = secondJudged ? secondSide : mainSide;
    const juce::String sideWord = ! inPair ? "both"
                                  : (mainSide.bad() && secondSide.bad()) ? "both"
                                  : mainSide.bad()                       ? "output"
                                                                         : "input";
    if (verdict == 2 && (fired || livenessDeadTicks == 1))
        log (Log::info, Log::device,
             "Liveness: dead tick (" + juce::String (fired ? livenessVerdictTicks : livenessDeadTicks) + " of "
                 + juce::String (livenessVerdictTicks) + ", side " + sideWord + ": open " + juce::String (int (judged.open))
                 + ", playing " + juce::String (int (judged.playing)) + ", callbacks " + juce::String (judged.callbacks)
                 + " of " + juce::String (judged.expected, 1) + " expected in " + juce::String (elapsed) + " ms)");

    if (fired)
    {
        LivenessVerdict facts;
        facts.word = (mainSide.stopped || (inPair && secondSide.stopped)) ? "stream_stopped" : "stream_dead_liveness";
        facts.side = sideWord;
        facts.periodMs = judged.periodMs;
        facts.callbacks = static_cast<std::int64_t> (judged.callbacks);
        facts.expectedCallbacks = static_cast<std::int64_t> (std::floor (judged.expected));
        facts.deadTicks = livenessVerdictTicks;
        auto terms = collectLossTerms();
        // Set for a stream that is open but gives no callbacks too; the word in facts tells the
        // two cases apart.
        terms.streamStopped = 1;
        handleDeviceLoss (terms, &facts);
        // No restart notice is lost by returning here, since a moved epoch gives verdict 0 and
        // cannot fire.
        return;
    }

    if (heals)
    {
        // Taken before the health check, so that healedAfterMs does not include the time the check
        // needs.
        const auto healedAt = livenessNowMs();
        const auto startCount = masterCallback->startCount();
        ++healsThisOpen;
        log (Log::info, Log::device,
             "Liveness: the stream is alive again (stream_alive, " + juce::String (livenessVerdictTicks) + " live ticks; heal "
                 + juce::String (healsThisOpen) + " of 1 this open, epoch "
                 + (startCount == lossStartCount ? "unchanged" : "moved") + ") - the latch is cleared without a reopen");
        // The latch goes and the state is set before the health check, because that check may
        // return early for a latched selection in recovery and would then prove nothing.
        deadStreamLatched = false;
        deadStreamClosePhase = 0;
        setDeviceState (Initialized);
        checkDeviceHealth();
        if (deadStreamLatched)
            log (Log::info, Log::device, "Liveness: the healed selection was latched again by the list / move terms - no heal reported");
        else if (stateTracker.state() == Initialized)
        {
            healPending = true;
            healWord = "stream_alive";
            healedAfterMs = std::max (0.0, healedAt - lossTimeMs);
            healEpochMoved = startCount != lossStartCount;
            if (onStreamHealed)
                onStreamHealed();
        }
        else
        {
            log (Log::info, Log::device, "Liveness: the healed selection failed its health check - latched again, no heal reported");
            latchLostSelection (1);
        }
    }
    else if (inputSilenceWatchOn && ! deadStreamLatched)
        checkInputSilence();

    if (epochMoved && onStreamRestarted)
        onStreamRestarted();
}

void WizardAudioDeviceManager::checkInputSilence()
{
    auto& watched = pairTopologyActive ? *pairInputCallback : *masterCallback;
    auto* device = pairTopologyActive ? pairInputDevice.get() : deviceManager.getCurrentAudioDevice();
    const auto packed = watched.takeLongestSilentRun();
    const auto generation = watched.silenceWatchGeneration();
    if (device == nullptr)
        return;
    // The upper bits must match the low 24 bits of the current generation; a run left from an
    // earlier arming reads as 0.
    const auto run = (packed >> WizardAudioCallback::silentRunBits) == (generation & generationMask)
                         ? packed & WizardAudioCallback::longestRecordableRun
                         : std::uint64_t { 0 };
    const auto rate = device->getCurrentSampleRate();
    // The negated comparison also turns away a rate that is not a number. At 48000 Hz the run must
    // reach 144000 samples, which is 3000 ms.
    if (! (rate > 0.0) || double (run) < 3.0 * rate)
        return;

    InputSilentFacts facts;
    facts.silentMs = double (run) * 1000.0 / rate;
    facts.channels = device->getActiveInputChannels().countNumberOfSetBits();
    facts.side = "input";
    facts.nonZeroSeen = generation != 0 && watched.lastSignalGeneration() == generation;
    facts.sampleRate = rate;
    log (Log::info, Log::device,
         "Input silence: " + juce::String (facts.silentMs) + " ms of stimulus with exact zeros on " + juce::String (facts.channels)
             + " input channel(s) at " + juce::String (rate) + " Hz (non-zero seen since arming "
             + juce::String (int (facts.nonZeroSeen)) + ") - the watch is turned off");
    // Turned off before the listener is told, so a listener that arms the watch again is not
    // overruled afterwards.
    setInputSilenceWatch (false);
    if (onInputSilent)
        onInputSilent (facts);
}

void WizardAudioDeviceManager::setInputSilenceWatch (bool armed)
{
    if (armed != inputSilenceWatchOn)
        log (Log::info, Log::device, juce::String ("Input-silence watch ") + (armed ? "armed" : "off"));
    inputSilenceWatchOn = armed;
    // Each arming starts a new generation, so that a run counted before it is never read as this one's.
    for (auto* callback : { masterCallback.get(), pairInputCallback.get() })
    {
        if (callback == nullptr)
            continue;
        if (armed)
            callback->armSilenceWatch();
        else
            callback->disarmSilenceWatch();
    }
}

// Closes a selection that may be running well, because the user asked for it, and records it as a
// loss with its own reason. A pending dead-stream close is finished first so that it cannot act on
// what is closed here.
void WizardAudioDeviceManager::closeSelectionForMicRetry()
{
    finishDeadStreamClose();
    log (Log::error, Log::gen,
         juce::String ("Closing the selection at the user's request (no microphone signal - Retry)")
             + (measurementSessionActive ? ", measurement session active" : "") + " [terms: input_silent user_requested]");
    recordDeviceLoss ({}, false, false, nullptr);
    lossRecord.userRequested = true;
    lossRecord.inputSilent = true;
    lossRecord.reason = "input_silent";
    lossTimeMs = livenessNowMs();
    // Read before the close; a later heal compares the start count with this one to tell whether
    // the stream was started again.
    lossStartCount = partnerChainStartCount();

    const auto started = Platform::continuousClockNanos();
    closeCurrentDevice();
    lossRecord.closeMs = std::max (0.0, double (Platform::continuousClockNanos() - started) * 1.0e-6);

    latchLostSelection (0);
    // The close ended the stream these counts belong to, so the next tick must not judge against
    // them.
    livenessSnapshotValid = false;
}
} // namespace RezovErizo::Wizard
