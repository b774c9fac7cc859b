/*
 * Passes each audio block from the device to the target that the current mode selects, and keeps
 * counters, time stamps and a watch for silent input beside it. One callback can serve both
 * directions, or two can split them: the input one then follows its lead and reads the lead's mode
 * and targets. Control threads exchange targets through atomics and wait until running blocks have
 * left before they return. Stamps go from the audio thread to a reader through a ring without
 * locks. Exceptions from targets are caught and counted here, except a thread cancellation, which
 * is passed on.
 */
#include "wizard/audio/devices/master_audio_callback.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/loopback_controller.h"
#include "wizard/clock/monotonic_clock.h"
#include "platform/thread_cancellation.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
// Upper limit of the first bucket, 1 microsecond; each following bucket up to the widest bounded
// one doubles it.
constexpr std::uint64_t bucketUnitNs = 1000;
constexpr int widestBoundedBucket = 30;
// Limits a watch generation to the 24 bits it gets beside the run length in longestSilentRun.
constexpr std::uint64_t generationMask = (std::uint64_t { 1 } << 24) - 1;

/** Closes the block-timing scope also when the block ends by an exception. */
class BlockTimingScope
{
public:
    explicit BlockTimingScope (BlockTimingStats& statsToFill) noexcept : stats (statsToFill), startNs (monotonicNowNs()) {}
    // Clamped at 0 because a negative difference would become a huge unsigned time.
    ~BlockTimingScope() { stats.record (static_cast<std::uint64_t> (std::max<std::int64_t> (0, monotonicNowNs() - startNs))); }

private:
    BlockTimingStats& stats;
    const std::int64_t startNs;
};
} // namespace

// Limits are inclusive: 1000 ns falls in bucket 0, 1001 and 2000 ns in bucket 1, 2001 ns in bucket
// 2. Times above 1000 << 30 ns, about 1074 seconds, go to the last bucket.
int BlockTimingStats::bucketFor (std::uint64_t elapsedNs) noexcept
{
    for (int k = 0; k <= widestBoundedBucket; ++k)
        if (elapsedNs <= (bucketUnitNs << k))
            return k;
    return bucketCount - 1;
}

// The counters are updated one after another, so a reader on another thread can see a block
// counted whose time is not yet in the total.
void BlockTimingStats::record (std::uint64_t elapsedNs) noexcept
{
    blockCount.fetch_add (1);
    totalNs.fetch_add (elapsedNs);
    auto longest = longestNs.load();
    // A failed exchange reloads the stored value, so the loop ends as soon as the new maximum is
    // stored or another thread has stored one at least as long.
    while (elapsedNs > longest && ! longestNs.compare_exchange_weak (longest, elapsedNs))
    {
    }
    histogram[static_cast<std::size_t> (bucketFor (elapsedNs))].fetch_add (1);
}

// The first match wins: a message with both "underrun" and "closed" counts as an xrun. The
// comparison is case-sensitive.
std::int32_t WizardAudioCallback::classifyDeviceError (const juce::String& message) noexcept
{
    if (message.contains ("underrun") || message.contains ("overrun"))
        return errorXrun;
    if (message.contains ("not open") || message.contains ("closed"))
        return errorClosed;
    return message.isEmpty() ? errorEmpty : errorOther;
}

const char* WizardAudioCallback::roleName (RouterRole role) noexcept
{
    switch (role)
    {
        case RouterRole::Output: return "output";
        case RouterRole::Input: return "input";
        case RouterRole::Both: break;
    }
    return "both";
}

WizardAudioCallback::WizardAudioCallback (WizardDebugLogger* loggerToUse)
    : logger (loggerToUse), timing (std::make_unique<BlockTimingStats>())
{
    log ("WizardAudioCallback created");
}

WizardAudioCallback::~WizardAudioCallback()
{
    log ("WizardAudioCallback destroyed");
}

void WizardAudioCallback::log (const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (WizardDebugLogger::info, WizardDebugLogger::audio, text);
}

// Does not wait for running blocks: a block that has already loaded the old mode finishes under
// it.
void WizardAudioCallback::setMode (Mode newMode)
{
    const auto before = mode.load();
    log ("setMode: Changing from " + juce::String (before) + " to " + juce::String (static_cast<int> (newMode)));
    // The value returned by the exchange decides whether a change is logged, since the mode may
    // have moved since the first load.
    const auto old = mode.exchange (newMode);
    if (old != newMode)
        log ("Audio callback mode changed from " + juce::String (old) + " to " + juce::String (static_cast<int> (newMode)));
    log ("setMode: Mode changed successfully");
}

void WizardAudioCallback::setRouterRole (RouterRole role, WizardAudioCallback* partnerToFollow)
{
    // Stored before the role, so a block that sees the Input role also finds its partner. Other
    // roles drop the partner.
    partner.store (role == RouterRole::Input ? partnerToFollow : nullptr);
    routerRole.store (role);
    log (juce::String ("Audio router role: ") + roleName (role));
}

// When this returns after a change, blocks that could have loaded the old callback have ended. It
// must not be called from inside a block, which would wait for itself.
void WizardAudioCallback::setMonitorCallback (juce::AudioIODeviceCallback* callback)
{
    if (monitorCallback.exchange (callback) != callback)
        waitForBlocksHoldingOldTargets();
    log (juce::String ("Monitor callback ") + (callback != nullptr ? "set" : "cleared"));
}

void WizardAudioCallback::setPlaybackCallback (juce::AudioIODeviceCallback* callback)
{
    if (playbackCallback.exchange (callback) != callback)
        waitForBlocksHoldingOldTargets();
    log (juce::String ("Playback callback ") + (callback != nullptr ? "set" : "cleared"));
}

void WizardAudioCallback::setLoopbackController (LoopbackController* controller)
{
    if (loopbackController.exchange (controller) != controller)
        waitForBlocksHoldingOldTargets();
    log (juce::String ("Loopback controller ") + (controller != nullptr ? "set" : "cleared"));
}

void WizardAudioCallback::setMeasurementProcessor (IMeasurementStreamTarget* processor)
{
    log ("setMeasurementProcessor: Called with processor "
         + juce::String::toHexString (static_cast<juce::pointer_sized_int> (reinterpret_cast<std::uintptr_t> (processor))));
    if (measurementProcessor.exchange (processor) != processor)
        waitForBlocksHoldingOldTargets();
    log ("setMeasurementProcessor: Complete");
}

// Waits without a time limit; after 1000 ms it logs once and goes on waiting, because returning
// early would let a target go while a block still uses it.
void WizardAudioCallback::waitForBlocksHoldingOldTargets() const
{
    // The target was exchanged (sequentially consistent) before the entries are read: a block
    // counted after that read loads the new target, one counted before is waited for. Each
    // passage has one audio thread, whose blocks leave in the order they entered.
    for (const auto* passage : { &ownBlocks, &followerBlocks })
    {
        // Taken once, so blocks that arrive later do not prolong the wait: with 42 entered and 41
        // left, it ends at 42 left even if block 43 is running.
        const auto entered = passage->entered.load();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        bool told = false;
        while (passage->left.load() < entered)
        {
            if (! told && juce::Time::getMillisecondCounterHiRes() - start > 1000.0)
            {
                log ("An audio block is still running after 1000 ms - waiting for it before its target goes");
                told = true;
            }
            std::this_thread::yield();
        }
    }
}

// Must run while no block is being stamped, because the storage is replaced. The ring is still
// disabled on return and has to be enabled separately.
void WizardAudioCallback::resetStampRing (std::int64_t requestedBlocks)
{
    stampRingEnabled.store (false);
    std::size_t capacity = 2;
    // Rounds up to a power of two so that a mask can replace the division: 1000 gives 1024, while
    // 0 or a negative request gives 2.
    while (static_cast<std::int64_t> (capacity) < requestedBlocks)
        capacity <<= 1;
    stampRing.assign (capacity, BlockStamp {});
    stampRingMask = capacity - 1;
    stampRingWrite.store (0);
    stampRingRead.store (0);
    overflows.store (0);
}

// Meant for a single reader, since the read index is loaded and stored without an exchange.
void WizardAudioCallback::drainStamps (std::vector<BlockStamp>& into)
{
    // Acquire pairs with the release in stamp(), so the entries below this index are completely
    // written.
    const auto written = stampRingWrite.load (std::memory_order_acquire);
    const auto currentEpoch = epoch.load();
    // Stamps from before the latest device start are passed over but still consumed, because their
    // positions count from another zero.
    for (auto index = stampRingRead.load (std::memory_order_relaxed); index < written; ++index)
        if (const auto& entry = stampRing[index & stampRingMask]; entry.streamEpoch == currentEpoch)
            into.push_back (entry);
    // Published after the copying, since from here on the audio thread may overwrite these slots.
    stampRingRead.store (written, std::memory_order_release);
}

// Arms last, so a block that finds the watch newly armed already sees the new generation.
void WizardAudioCallback::armSilenceWatch() noexcept
{
    auto next = watchGeneration.load() + 1;
    // Skips 0 when the counter wraps, so no watch is ever numbered 0.
    if (next == 0)
        next = 1;
    watchGeneration.store (next);
    longestSilentRun.store (0);
    silenceWatchArmed.store (true);
}

// Audio thread -------------------------------------------------------------------------

void WizardAudioCallback::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                            float* const* outputs, int numOutputs, int numSamples,
                                                            const juce::AudioIODeviceCallbackContext& context)
{
    // Counted on the callback whose targets the block reads: a follower reads its lead's.
    const auto role = routerRole.load();
    // The role is loaded once, so the block is counted and dispatched under the same role even if
    // it changes meanwhile.
    auto* lead = role == RouterRole::Input ? partner.load() : nullptr;
    // Has to exist before any target is loaded and last until the block returns; the target
    // setters rely on this count.
    const BlockInFlight inFlight (lead != nullptr ? lead->followerBlocks : role == RouterRole::Input ? followerBlocks : ownBlocks);
    switch (role)
    {
        case RouterRole::Output: blockAsOutput (outputs, numOutputs, numSamples, context); return;
        case RouterRole::Input: blockAsInput (inputs, numInputs, numSamples, context); return;
        case RouterRole::Both: break;
    }
    blockAsBoth (inputs, numInputs, outputs, numOutputs, numSamples, context);
}

void WizardAudioCallback::countBlock() noexcept
{
    callbacks.fetch_add (1);
    lastCallbackTimeMs.store (juce::Time::currentTimeMillis());
}

void WizardAudioCallback::blockAsBoth (const float* const* inputs, int numInputs, float* const* outputs,
                                       int numOutputs, int numSamples, const juce::AudioIODeviceCallbackContext& context)
{
    if (outputs == nullptr || numSamples < 1)
        return;

    // The old value is the position of the block's first sample: after two blocks of 512 the third
    // starts at 1024.
    const auto blockPosition = position.fetch_add (numSamples);
    countBlock();
    trackInputSilence (inputs, numInputs, numSamples, mode.load(), measurementProcessor.load());

    const auto blockMode = mode.load();
    lastMode.store (blockMode);
    if (blockMode == Idle)
        idleCount.fetch_add (1);
    else if (blockMode == Monitoring)
        monitorCount.fetch_add (1);
    else if (blockMode == Measurement)
        measurementCount.fetch_add (1);

    // Opened after the silence scan and outside the try, so the time covers the target, the
    // loopback and the clean-up after an exception, but not the scan. The split paths are not
    // timed.
    const BlockTimingScope scope (*timing);
    try
    {
        juce::AudioIODeviceCallback* target = nullptr;
        if (blockMode == Monitoring)
            target = monitorCallback.load();
        else if (blockMode == Playback)
            target = playbackCallback.load();
        else if (blockMode == Measurement)
            if (auto* processor = measurementProcessor.load())
            {
                // The JUCE callback has no argument for the stream position, so the processor must
                // get it before the call.
                processor->setBlockStreamPosition (blockPosition);
                target = processor;
            }

        // A mode without a target still has to write the outputs, or whatever was left in the
        // buffers would be played.
        if (target != nullptr)
            target->audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, context);
        else
            clearOutputs (outputs, numOutputs, numSamples);

        // Runs after the target, so neither the target nor the clearing can overwrite what the
        // loopback writes.
        if (auto* loopback = loopbackController.load())
        {
            loopback->renderOutput (outputs, numOutputs, numSamples, blockPosition);
            loopback->captureInput (inputs, numInputs, numSamples, blockPosition);
        }
    }
    catch (abi::__forced_unwind&)
    {
        // This handler must stand before the catch-all, which would otherwise swallow the
        // cancellation.
        throw; // the device thread's cancellation ends the thread, not the block
    }
    catch (...)
    {
        // The target may have stopped halfway through the buffers, so the whole block becomes
        // silence.
        clearOutputs (outputs, numOutputs, numSamples);
        countException();
    }
}

// Output half of a split stream. Targets with a JUCE callback get null inputs and a count of 0;
// the measurement processor takes the position as an argument instead.
void WizardAudioCallback::blockAsOutput (float* const* outputs, int numOutputs, int numSamples,
                                         const juce::AudioIODeviceCallbackContext& context)
{
    if (numSamples < 1 || outputs == nullptr)
        return;

    const auto blockPosition = beginStampedBlock (numSamples, context);
    const auto blockMode = mode.load();
    lastMode.store (blockMode);

    try
    {
        juce::AudioIODeviceCallback* target = nullptr;
        if (blockMode == Monitoring)
            target = monitorCallback.load();
        else if (blockMode == Playback)
            target = playbackCallback.load();

        // In Measurement mode the target is still null here, so the block reaches the processor,
        // or silence if none is set.
        if (target != nullptr)
            target->audioDeviceIOCallbackWithContext (nullptr, 0, outputs, numOutputs, numSamples, context);
        else if (auto* processor = measurementProcessor.load(); blockMode == Measurement && processor != nullptr)
            processor->renderOutputStream (outputs, numOutputs, numSamples, blockPosition);
        else
            clearOutputs (outputs, numOutputs, numSamples);

        if (auto* loopback = loopbackController.load())
            loopback->renderOutput (outputs, numOutputs, numSamples, blockPosition);
    }
    catch (abi::__forced_unwind&)
    {
        throw; // the device thread's cancellation ends the thread, not the block
    }
    catch (...)
    {
        clearOutputs (outputs, numOutputs, numSamples);
        countException();
    }
}

// Input half of a split stream. Its position and stamps are its own, while mode and targets come
// from the lead, or from this callback when it has no partner.
void WizardAudioCallback::blockAsInput (const float* const* inputs, int numInputs, int numSamples,
                                        const juce::AudioIODeviceCallbackContext& context)
{
    if (numSamples < 1 || inputs == nullptr)
        return;

    const auto blockPosition = beginStampedBlock (numSamples, context);

    auto* followed = partner.load();
    const auto& lead = followed != nullptr ? *followed : *this;
    const auto blockMode = lead.mode.load();
    auto* processor = lead.measurementProcessor.load();
    trackInputSilence (inputs, numInputs, numSamples, blockMode, processor);

    try
    {
        auto* monitor = lead.monitorCallback.load();
        // In Playback the monitor gets input only if it is also the playback callback; a separate
        // playback target receives output alone.
        if (blockMode == Monitoring && monitor != nullptr)
            monitor->audioDeviceIOCallbackWithContext (inputs, numInputs, nullptr, 0, numSamples, context);
        else if (blockMode == Measurement && processor != nullptr)
            processor->captureInputStream (inputs, numInputs, numSamples, blockPosition);
        else if (blockMode == Playback && monitor != nullptr && lead.playbackCallback.load() == monitor)
            monitor->audioDeviceIOCallbackWithContext (inputs, numInputs, nullptr, 0, numSamples, context);

        if (auto* loopback = lead.loopbackController.load())
            loopback->captureInput (inputs, numInputs, numSamples, blockPosition);
    }
    catch (abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        // There are no outputs to clear on this side, so counting is enough.
        countException();
    }
}

std::int64_t WizardAudioCallback::beginStampedBlock (int numSamples, const juce::AudioIODeviceCallbackContext& context) noexcept
{
    // Read first, so the stamp stays as close to the block's arrival as possible.
    const auto entryNs = monotonicNowNs();
    const auto blockPosition = position.fetch_add (numSamples);
    stamp (blockPosition, entryNs, context);
    countBlock();
    return blockPosition;
}

void WizardAudioCallback::stamp (std::int64_t blockPosition, std::int64_t entryNs,
                                 const juce::AudioIODeviceCallbackContext& context) noexcept
{
    // The ring has no mask to rely on until resetStampRing has filled it, hence the test for an
    // empty one.
    if (! stampRingEnabled.load() || stampRing.empty())
        return;
    const auto written = stampRingWrite.load (std::memory_order_relaxed);
    // A full ring drops the new stamp and keeps the older ones. With size 4, 6 written and 2 read,
    // four entries are waiting and the next is counted as an overflow.
    if (written - stampRingRead.load (std::memory_order_acquire) >= stampRing.size())
    {
        overflows.fetch_add (1);
        return;
    }
    // 0 stands for a block whose context carries no host time.
    const auto hostTime = context.hostTimeNs != nullptr ? static_cast<std::int64_t> (*context.hostTimeNs) : 0;
    // The indices keep growing and are masked on access: index 6 in a ring of 4 uses slot 2.
    stampRing[written & stampRingMask] = { blockPosition, entryNs, hostTime, epoch.load() };
    // Release makes the finished entry visible to the reader together with the new index.
    stampRingWrite.store (written + 1, std::memory_order_release);
}

// Measures how long the input stays at exact zero while a sweep sounds. The run is counted in
// samples per channel, so two silent blocks of 512 make 1024.
void WizardAudioCallback::trackInputSilence (const float* const* inputs, int numInputs, int numSamples,
                                             std::int32_t modeNow, const IMeasurementStreamTarget* processor) noexcept
{
    if (! silenceWatchArmed.load())
    {
        silentRun.store (0, std::memory_order_relaxed);
        return;
    }
    const auto generation = watchGeneration.load();
    // A new watch must not inherit the run that was counted for the one before it.
    if (generation != seenGeneration)
    {
        seenGeneration = generation;
        silentRun.store (0, std::memory_order_relaxed);
    }
    // A block without inputs proves neither signal nor silence, so the run stays as it is.
    if (inputs == nullptr || numInputs < 1)
        return;

    bool anyChannel = false;
    for (int c = 0; c < numInputs; ++c)
    {
        const auto* channel = inputs[c];
        if (channel == nullptr)
            continue;
        anyChannel = true;
        // One nonzero sample in any channel ends the run and marks this watch as having seen
        // signal, whatever the mode is. The longest run so far is kept.
        for (int i = 0; i < numSamples; ++i)
            if (channel[i] != 0.0f) // a NaN is unequal too; -0.0 is silence
            {
                silentRun.store (0, std::memory_order_relaxed);
                signalGeneration.store (generation);
                return;
            }
    }
    if (! anyChannel)
        return;

    auto run = silentRun.load (std::memory_order_relaxed);
    // Silence outside a sounding sweep is expected, so it neither extends nor resets the run.
    if (modeNow == Measurement && processor != nullptr && processor->isRecordingSoundingSweep())
    {
        run += static_cast<std::uint64_t> (numSamples);
        silentRun.store (run, std::memory_order_relaxed);
    }

    // Capped so that a very long run cannot spill into the generation bits above it.
    const auto recordable = std::min (run, longestRecordableRun);
    const auto stored = longestSilentRun.load();
    // Generation and run share one atomic word, so a reader never pairs a run with the wrong
    // watch. Within a watch only a longer run is stored: after 1024, a new run of 512 changes
    // nothing. A word from another generation is replaced at once.
    if ((stored >> silentRunBits) != (generation & generationMask) || (stored & longestRecordableRun) < recordable)
        longestSilentRun.store (((static_cast<std::uint64_t> (generation) & generationMask) << silentRunBits) | recordable);
}

void WizardAudioCallback::clearOutputs (float* const* outputs, int numOutputs, int numSamples) noexcept
{
    if (outputs == nullptr || numSamples < 1)
        return;
    // Single channels may be null and are skipped.
    for (int c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            juce::FloatVectorOperations::clear (outputs[c], numSamples);
}

// Start, stop and errors -----------------------------------------------------------------

template <typename Notify>
void WizardAudioCallback::notifyTargets (const char* what, Notify&& notify)
{
    // Loaded once at the start, so a target exchanged during the round does not change who is
    // notified.
    juce::AudioIODeviceCallback* const targets[] { monitorCallback.load(), measurementProcessor.load(),
                                                   playbackCallback.load() };
    for (auto* target : targets)
    {
        if (target == nullptr)
            continue;
        // Each target has its own try, so one that throws does not keep the rest from being
        // notified. A null "what" suppresses the log line, which the error path needs on the audio
        // thread.
        try
        {
            notify (*target);
        }
        catch (const std::exception& e)
        {
            countException();
            if (what != nullptr)
                log (juce::String ("Master audio callback: a target threw in ") + what + ": " + e.what());
        }
        catch (...)
        {
            countException();
            if (what != nullptr)
                log (juce::String ("Master audio callback: a target threw in ") + what);
        }
    }
}

void WizardAudioCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    log ("Master audio callback about to start: " + (device != nullptr ? device->getName() : juce::String()));
    position.store (0);
    // Makes drainStamps drop what is left in the ring from the previous stream.
    epoch.fetch_add (1);
    if (routerRole.load() == RouterRole::Input)
    {
        // A restart of the input half is recorded on the lead. The targets are not notified here,
        // as the lead does that when its own device starts.
        if (auto* lead = partner.load())
        {
            lead->starts.fetch_add (1);
            lead->streamRestarted.store (true);
        }
        return;
    }
    starts.fetch_add (1);
    streamRestarted.store (true);
    notifyTargets ("audioDeviceAboutToStart", [device] (juce::AudioIODeviceCallback& target) {
        target.audioDeviceAboutToStart (device);
    });
}

// An input follower stays quiet towards the targets, which belong to its lead, so they do not get
// a second stop.
void WizardAudioCallback::audioDeviceStopped()
{
    log ("Master audio callback stopped");
    if (routerRole.load() == RouterRole::Input)
        return;
    notifyTargets ("audioDeviceStopped", [] (juce::AudioIODeviceCallback& target) { target.audioDeviceStopped(); });
}

void WizardAudioCallback::audioDeviceError (const juce::String& message)
{
    // May arrive on the audio thread: no logging here.
    errorKind.store (classifyDeviceError (message));
    // The role decides who hears of the error: a follower passes it to its lead's monitor alone,
    // other roles pass it to all their targets.
    if (routerRole.load() != RouterRole::Input)
    {
        notifyTargets (nullptr, [&message] (juce::AudioIODeviceCallback& target) { target.audioDeviceError (message); });
        return;
    }
    if (auto* lead = partner.load())
        if (auto* monitor = lead->monitorCallback.load())
        {
            try
            {
                monitor->audioDeviceError (message);
            }
            catch (...)
            {
                // Counted on the follower itself, and not logged, since this may be the audio
                // thread.
                countException();
            }
        }
}
} // namespace RezovErizo::Wizard
