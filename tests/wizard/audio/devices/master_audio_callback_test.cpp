// The master audio callback driven directly, block by block, in its three roles.

#include "callback_fakes.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "support/realtime_guard.h"
#include "wizard/clock/loopback_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using namespace RezovErizo;
using Testing::FakeMeasurementProcessor;
using Testing::RecordingTarget;
using Wizard::BlockStamp;
using Wizard::BlockTimingStats;
using Wizard::WizardAudioCallback;
using Mode = WizardAudioCallback::Mode;
using Role = WizardAudioCallback::RouterRole;

// Sets both the length of the Block buffers and the default length of a run. A run may process
// fewer samples, as the 100-sample block of the position test does, but never more, since the
// buffers hold exactly this many.
constexpr int blockSize = 256;

/** Two input and two output channels of one block; the outputs start as a marker value so
    that clearing shows. */
struct Block
{
    // Each input channel is filled with one constant, so a single sample or a peak read back
    // identifies the inputs. 0.25 has an exact float representation, as have the 0.5, 0.125, 0.75
    // and 9 used for outputs, so the tests can compare without a tolerance.
    explicit Block (float inputValue = 0.25f)
    {
        in.clear();
        for (int c = 0; c < in.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (in.getWritePointer (c), inputValue, blockSize);
        markOutputs();
    }
    // None of the targets writes 9 and clearing writes 0, so a buffer still at 9 was not touched
    // by the callback. A test that reuses a block has to mark it again, because the previous run
    // overwrote the marker.
    void markOutputs()
    {
        for (int c = 0; c < out.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (out.getWritePointer (c), 9.0f, blockSize);
    }
    // Compares each sample of both channels exactly, so a callback that cleared or rendered just
    // one channel, or just part of the block, fails the check.
    bool outputsAre (float value) const
    {
        for (int c = 0; c < out.getNumChannels(); ++c)
            for (int i = 0; i < blockSize; ++i)
                if (out.getSample (c, i) != value)
                    return false;
        return true;
    }
    const float* const* inputs() const { return in.getArrayOfReadPointers(); }
    float* const* outputs() { return out.getArrayOfWritePointers(); }

    // These initialisers run before the constructor body, so the buffers already have their size
    // when the body fills them.
    juce::AudioBuffer<float> in { 2, blockSize }, out { 2, blockSize };
};

// Plays the part of the audio device for one block with two channels each way. A host time of 0
// stands for a device that supplies none and is passed as a null pointer. Otherwise the context
// points at this function's own parameter, so the pointer is valid only until the call returns.
void run (WizardAudioCallback& callback, Block& block, int numSamples = blockSize, std::uint64_t hostTimeNs = 0)
{
    juce::AudioIODeviceCallbackContext context;
    context.hostTimeNs = hostTimeNs != 0 ? &hostTimeNs : nullptr;
    callback.audioDeviceIOCallbackWithContext (block.inputs(), 2, block.outputs(), 2, numSamples, context);
}

// GoogleTest builds a new fixture for each test, so counters, epochs and recorded calls do not
// carry over between tests. Within a test they add up, which is why the table-driven tests create
// callbacks of their own for each case.
class MasterCallbackTest : public ::testing::Test
{
protected:
    // The null argument is the logger; only the log test at the end passes a real one.
    WizardAudioCallback callback { nullptr };
    WizardAudioCallback master { nullptr }; // the partner of callback in role Input
    // Each target writes its own constant, so the value found in the outputs tells which of them
    // rendered the block.
    RecordingTarget monitor { 0.5f }, playback { 0.125f };
    FakeMeasurementProcessor processor;
    Block block;
};

// A block is dropped when it has no samples or when the side its role depends on is missing: the
// outputs for Both and Output, the inputs for Input. A dropped block must leave no trace in
// counts, position, mode, timing, stamps or target calls.
TEST_F (MasterCallbackTest, EmptyOrOutputlessBlocksAreIgnored)
{
    struct Case
    {
        const char* name;
        Role role;
        // These null the channel array itself while the channel count passed stays at 2, so the
        // count alone does not reveal the missing side.
        bool nullInputs, nullOutputs;
        int numSamples;
    };
    const Case cases[] {
        { "both, null outputs", Role::Both, false, true, blockSize },
        { "both, 0 samples", Role::Both, false, false, 0 },
        { "both, negative samples", Role::Both, false, false, -4 },
        { "output, null outputs", Role::Output, false, true, blockSize },
        { "output, 0 samples", Role::Output, false, false, 0 },
        { "input, null inputs", Role::Input, true, false, blockSize },
        { "input, 0 samples", Role::Input, false, false, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        WizardAudioCallback fresh (nullptr);
        fresh.setRouterRole (c.role, nullptr);
        fresh.setMonitorCallback (&monitor);
        // With a monitor set and this mode active, a block that got past the entry check would
        // reach the monitor, so zero calls shows that it was turned away.
        fresh.setMode (Mode::Monitoring);
        fresh.resetStampRing (4);
        // Enabled after the reset, because resetting the ring also switches it off. In the other
        // order no stamp could appear and the emptiness check would prove nothing.
        fresh.setStampRingEnabled (true);
        monitor.seen = {};
        juce::AudioIODeviceCallbackContext context;
        fresh.audioDeviceIOCallbackWithContext (c.nullInputs ? nullptr : block.inputs(), 2,
                                                c.nullOutputs ? nullptr : block.outputs(), 2, c.numSamples, context);
        EXPECT_EQ (fresh.callbackCount(), 0u);
        EXPECT_EQ (fresh.streamPosition(), 0);
        // -1 is the value before a block has been routed, distinct from the valid modes 0 to 3.
        EXPECT_EQ (fresh.lastModeSeen(), -1);
        EXPECT_EQ (fresh.blockTiming().blockCount.load(), 0u);
        EXPECT_EQ (monitor.seen.calls, 0);
        std::vector<BlockStamp> stamps;
        fresh.drainStamps (stamps);
        EXPECT_TRUE (stamps.empty());
    }
}

TEST_F (MasterCallbackTest, ABlockWithoutInputsIsStillProcessedInRoleBoth)
{
    callback.setMonitorCallback (&monitor);
    callback.setMode (Mode::Monitoring);
    // Arming gives the last check its meaning: a block the tracker had handled would leave a
    // record with the non-zero generation of this arming, even with no silence counted.
    callback.armSilenceWatch();
    juce::AudioIODeviceCallbackContext context;
    callback.audioDeviceIOCallbackWithContext (nullptr, 0, block.outputs(), 2, blockSize, context);
    EXPECT_EQ (callback.callbackCount(), 1u);
    EXPECT_EQ (callback.streamPosition(), blockSize);
    EXPECT_EQ (monitor.seen.calls, 1);
    EXPECT_FALSE (monitor.seen.hadInputs);
    EXPECT_EQ (callback.takeLongestSilentRun(), 0u); // the tracker ignored the block
}

// The position is the sum of the block lengths delivered so far, not a block index times a fixed
// size. The short third block shows the difference: 0, 256, 256 + 256 = 512, 512 + 100 = 612, and
// 612 + 256 = 868 once the last block is done.
TEST_F (MasterCallbackTest, EachBlocksPositionIsTheSampleCountBeforeItAndAStartResetsIt)
{
    callback.setMeasurementProcessor (&processor);
    callback.setMode (Mode::Measurement);
    std::vector<std::int64_t> positions;
    for (int samples : { 256, 256, 100, 256 })
    {
        run (callback, block, samples);
        positions.push_back (processor.positionOfWholeBlock);
    }
    EXPECT_EQ (positions, (std::vector<std::int64_t> { 0, 256, 512, 612 }));
    EXPECT_EQ (callback.streamPosition(), 868);

    EXPECT_EQ (callback.startCount(), 0);
    // A start puts the position back to 0 and opens a new epoch. Positions repeat from one stream
    // to the next, so it takes position and epoch together to name a block.
    callback.audioDeviceAboutToStart (nullptr);
    EXPECT_EQ (callback.streamPosition(), 0);
    EXPECT_EQ (callback.startCount(), 1);
    EXPECT_EQ (callback.streamEpoch(), 1u);
    // Reading the flag also clears it, so one start is reported once, however often the caller
    // asks.
    EXPECT_TRUE (callback.takeStreamRestarted());
    EXPECT_FALSE (callback.takeStreamRestarted());
    run (callback, block);
    EXPECT_EQ (processor.positionOfWholeBlock, 0);
}

// In role Both the mode picks one target, which gets inputs and outputs in a single call. Where
// the mode has no target, or is not a known mode, the outputs must be cleared, or the device would
// play whatever the buffer held before.
TEST_F (MasterCallbackTest, RoleBothRoutesTheWholeBlockByMode)
{
    struct Case
    {
        const char* name;
        // An integer rather than a Mode, so the table can also hold values outside the
        // enumeration, such as 7. The cast happens when the mode is set.
        std::int32_t mode;
        bool withTargets;
        float outputs; // 9 = untouched marker, 0 = cleared
        int monitorCalls, playbackCalls, processorCalls;
        // The expected per-mode counters follow the mode, not the target: monitoring without a
        // monitor still counts 1. Playback and unknown modes raise none of the three.
        std::uint64_t idle, monitoring, measurement;
    };
    const Case cases[] {
        { "idle", Mode::Idle, true, 0.0f, 0, 0, 0, 1, 0, 0 },
        { "monitoring", Mode::Monitoring, true, 0.5f, 1, 0, 0, 0, 1, 0 },
        { "measurement", Mode::Measurement, true, 0.75f, 0, 0, 1, 0, 0, 1 },
        { "playback", Mode::Playback, true, 0.125f, 0, 1, 0, 0, 0, 0 },
        { "monitoring without a monitor", Mode::Monitoring, false, 0.0f, 0, 0, 0, 0, 1, 0 },
        { "measurement without a processor", Mode::Measurement, false, 0.0f, 0, 0, 0, 0, 0, 1 },
        { "playback without a callback", Mode::Playback, false, 0.0f, 0, 0, 0, 0, 0, 0 },
        { "a mode outside 0..3", 7, true, 0.0f, 0, 0, 0, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The targets exist in each case but are registered only in some, so the cases without
        // targets can still check that the call counts stayed at 0.
        RecordingTarget caseMonitor (0.5f), casePlayback (0.125f);
        FakeMeasurementProcessor caseProcessor;
        WizardAudioCallback fresh (nullptr);
        if (c.withTargets)
        {
            fresh.setMonitorCallback (&caseMonitor);
            fresh.setPlaybackCallback (&casePlayback);
            fresh.setMeasurementProcessor (&caseProcessor);
        }
        fresh.setMode (static_cast<Mode> (c.mode));
        block.markOutputs();
        run (fresh, block);
        EXPECT_TRUE (block.outputsAre (c.outputs));
        EXPECT_EQ (caseMonitor.seen.calls, c.monitorCalls);
        EXPECT_EQ (casePlayback.seen.calls, c.playbackCalls);
        EXPECT_EQ (caseProcessor.wholeBlocks.load(), c.processorCalls);
        // Rendering and capturing are the half-block entry points for a pair of streams. A whole
        // block must not go through them as well, or the processor would handle the same samples
        // twice.
        EXPECT_EQ (caseProcessor.renders + caseProcessor.captures, 0);
        if (c.monitorCalls + c.playbackCalls > 0)
        {
            const auto& seen = c.monitorCalls > 0 ? caseMonitor.seen : casePlayback.seen;
            EXPECT_TRUE (seen.hadInputs && seen.hadOutputs);
            EXPECT_EQ (seen.numInputs, 2);
            EXPECT_EQ (seen.numOutputs, 2);
        }
        EXPECT_EQ (fresh.idleBlocks(), c.idle);
        EXPECT_EQ (fresh.monitorBlocks(), c.monitoring);
        EXPECT_EQ (fresh.measurementBlocks(), c.measurement);
        // The raw value is kept, so an unknown mode shows up as 7 instead of being mapped to Idle.
        EXPECT_EQ (fresh.lastModeSeen(), c.mode);
        EXPECT_EQ (fresh.callbackCount(), 1u);
        EXPECT_EQ (fresh.blockTiming().blockCount.load(), 1u);
        EXPECT_GT (fresh.lastCallbackMs(), 1600000000000); // wall clock, ms since 1970
    }
}

// Role Output calls its targets without inputs and asks the processor to render rather than to
// handle a whole block. Each case runs two blocks, hence the doubled counts. The second block sits
// at position 256, which tells a position that is really passed on from a constant 0.
TEST_F (MasterCallbackTest, RoleOutputRendersTheOutputSideOnly)
{
    struct Case
    {
        const char* name;
        std::int32_t mode;
        bool withTargets;
        float outputs;
        int monitorCalls, playbackCalls, renders;
    };
    const Case cases[] {
        { "idle", Mode::Idle, true, 0.0f, 0, 0, 0 },
        { "monitoring", Mode::Monitoring, true, 0.5f, 1, 0, 0 },
        { "measurement", Mode::Measurement, true, 0.75f, 0, 0, 1 },
        { "playback", Mode::Playback, true, 0.125f, 0, 1, 0 },
        { "monitoring without a monitor", Mode::Monitoring, false, 0.0f, 0, 0, 0 },
        { "measurement without a processor", Mode::Measurement, false, 0.0f, 0, 0, 0 },
        { "playback without a callback", Mode::Playback, false, 0.0f, 0, 0, 0 },
        { "a mode outside 0..3", -3, true, 0.0f, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecordingTarget caseMonitor (0.5f), casePlayback (0.125f);
        FakeMeasurementProcessor caseProcessor;
        WizardAudioCallback fresh (nullptr);
        fresh.setRouterRole (Role::Output, &master); // the partner is not kept for Output
        EXPECT_EQ (fresh.getPartner(), nullptr);
        if (c.withTargets)
        {
            fresh.setMonitorCallback (&caseMonitor);
            fresh.setPlaybackCallback (&casePlayback);
            fresh.setMeasurementProcessor (&caseProcessor);
        }
        fresh.setMode (static_cast<Mode> (c.mode));
        run (fresh, block); // position 0
        // Marking between the two runs makes the outputs checked below those of the second block
        // alone.
        block.markOutputs();
        run (fresh, block); // position 256
        EXPECT_TRUE (block.outputsAre (c.outputs));
        EXPECT_EQ (caseMonitor.seen.calls, 2 * c.monitorCalls);
        EXPECT_EQ (casePlayback.seen.calls, 2 * c.playbackCalls);
        for (const auto* target : { &caseMonitor, &casePlayback })
            if (target->seen.calls > 0)
            {
                EXPECT_FALSE (target->seen.hadInputs);
                EXPECT_EQ (target->seen.numInputs, 0);
                EXPECT_EQ (target->seen.numOutputs, 2);
            }
        EXPECT_EQ (caseProcessor.renders.load(), 2 * c.renders);
        if (c.renders > 0)
            EXPECT_EQ (caseProcessor.lastRenderPosition.load(), blockSize);
        EXPECT_EQ (caseProcessor.wholeBlocks + caseProcessor.captures, 0);
        // No per-mode counters or block timing in this role.
        EXPECT_EQ (fresh.idleBlocks() + fresh.monitorBlocks() + fresh.measurementBlocks(), 0u);
        EXPECT_EQ (fresh.blockTiming().blockCount.load(), 0u);
        EXPECT_EQ (fresh.lastModeSeen(), c.mode);
        EXPECT_EQ (fresh.callbackCount(), 2u);
    }
}

// An input stream takes mode and targets from its partner, the lead, and falls back to its own
// only when it has none. In Playback mode the inputs go to the monitor only if the same object is
// also the playback callback; a different playback callback gets no call from this side.
TEST_F (MasterCallbackTest, RoleInputFeedsTheInputSideToItsLeadsTargets)
{
    struct Case
    {
        const char* name;
        std::int32_t mode;
        bool playbackIsTheMonitor;
        bool followsPartner;
        int monitorCalls, playbackCalls, captures;
    };
    const Case cases[] {
        { "idle", Mode::Idle, false, true, 0, 0, 0 },
        { "monitoring", Mode::Monitoring, false, true, 1, 0, 0 },
        { "measurement", Mode::Measurement, false, true, 0, 0, 1 },
        { "playback by another callback", Mode::Playback, false, true, 0, 0, 0 },
        { "playback by the monitor", Mode::Playback, true, true, 1, 0, 0 },
        { "a mode outside 0..3", 9, false, true, 0, 0, 0 },
        { "no partner: its own mode and targets", Mode::Monitoring, false, false, 1, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecordingTarget caseMonitor (0.5f), casePlayback (0.125f);
        FakeMeasurementProcessor caseProcessor;
        WizardAudioCallback lead (nullptr), input (nullptr);
        // Mode and targets go to the one callback the input is expected to read, while the other
        // keeps its initial state. Reading the wrong one would therefore miss the expected calls.
        auto& targetsOwner = c.followsPartner ? lead : input;
        targetsOwner.setMonitorCallback (&caseMonitor);
        // With the monitor in both slots it is still called once per block: two blocks give 2
        // calls, not 4.
        targetsOwner.setPlaybackCallback (c.playbackIsTheMonitor ? &caseMonitor : &casePlayback);
        targetsOwner.setMeasurementProcessor (&caseProcessor);
        targetsOwner.setMode (static_cast<Mode> (c.mode));
        lead.setRouterRole (Role::Output, nullptr);
        input.setRouterRole (Role::Input, c.followsPartner ? &lead : nullptr);

        run (input, block); // position 0
        block.markOutputs();
        run (input, block); // position 256
        EXPECT_TRUE (block.outputsAre (9.0f)); // the input side never writes outputs
        EXPECT_EQ (caseMonitor.seen.calls, 2 * c.monitorCalls);
        EXPECT_EQ (casePlayback.seen.calls, 2 * c.playbackCalls);
        if (caseMonitor.seen.calls > 0)
        {
            EXPECT_FALSE (caseMonitor.seen.hadOutputs);
            EXPECT_EQ (caseMonitor.seen.numOutputs, 0);
            // 0.25 is the value Block fills its inputs with, so the device's own samples reached
            // the target.
            EXPECT_EQ (caseMonitor.seen.firstInput, 0.25f);
        }
        EXPECT_EQ (caseProcessor.captures.load(), 2 * c.captures);
        if (c.captures > 0)
            EXPECT_EQ (caseProcessor.lastCapturePosition.load(), blockSize);
        EXPECT_EQ (caseProcessor.wholeBlocks + caseProcessor.renders, 0);
        EXPECT_EQ (input.callbackCount(), 2u);
        // The lead lends its mode and targets, but counts and position belong to the stream that
        // ran. Two input blocks move the input to 512 and leave the lead at 0.
        EXPECT_EQ (lead.callbackCount(), 0u);
        EXPECT_EQ (input.streamPosition(), 2 * blockSize);
        EXPECT_EQ (lead.streamPosition(), 0);
        // An input stream acts on a mode without recording it here, so the initial -1 remains even
        // when it follows its own mode.
        EXPECT_EQ (input.lastModeSeen(), -1);
    }
}

// The peaks reveal what was tapped and when. An output peak of 0.5 is the monitor's constant, so
// the tap came after the target had written; a tap before it would have seen the marker 9 or a
// cleared buffer. An input peak of 0.25 is the fill value of the device inputs.
TEST_F (MasterCallbackTest, TheLoopbackControllerTapsTheSidesEachRoleCarries)
{
    struct Case
    {
        const char* name;
        Role role;
        // For role Input the controller is registered on the lead alone, so a non-zero input peak
        // proves it was reached through the partner.
        bool controllerOnLead;
        float outputPeak, inputPeak;
    };
    const Case cases[] {
        { "both: rendered after the target, then captured", Role::Both, false, 0.5f, 0.25f },
        { "output: render only", Role::Output, false, 0.5f, 0.0f },
        { "input: capture only, through the lead", Role::Input, true, 0.0f, 0.25f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Wizard::LoopbackController loopback;
        ASSERT_TRUE (loopback.prepareForRate (48000));
        loopback.setEnabled (true);
        loopback.setChannels (1, 1);
        WizardAudioCallback lead (nullptr), fresh (nullptr);
        (c.controllerOnLead ? lead : fresh).setLoopbackController (&loopback);
        fresh.setRouterRole (c.role, &lead);
        // For role Input the monitor and mode set here go unread, since the lead's apply. The lead
        // has no monitor and keeps its initial mode, so the input tap does not depend on a target
        // being called.
        fresh.setMonitorCallback (&monitor);
        fresh.setMode (Mode::Monitoring);
        run (fresh, block);
        EXPECT_EQ (loopback.takeOutputPeak(), c.outputPeak);
        EXPECT_EQ (loopback.takeInputPeak(), c.inputPeak);
    }
}

// Bucket 0 takes times up to 1000 ns. Each later bucket b takes those above 1000 * 2^(b-1) up to
// and including 1000 * 2^b: 2000 falls into 1, 2001 into 2, 4001 into 3. Bucket 31 takes all that
// is longer than bucket 30 allows, so the largest 64-bit value still gives a usable index.
TEST_F (MasterCallbackTest, BlockTimesFallIntoPowerOfTwoBuckets)
{
    // The upper limit of bucket 30: 1000 * 2^30 ns, about 18 minutes. The ull suffix makes the
    // shift a 64-bit one; the result would not fit into 32 bits.
    constexpr std::uint64_t widest = 1000ull << 30;
    struct Case
    {
        std::uint64_t ns;
        int bucket;
    };
    for (const auto& c : { Case { 0, 0 }, Case { 1000, 0 }, Case { 1001, 1 }, Case { 2000, 1 }, Case { 2001, 2 },
                           Case { 4000, 2 }, Case { 4001, 3 }, Case { widest, 30 }, Case { widest + 1, 31 },
                           Case { std::numeric_limits<std::uint64_t>::max(), 31 } })
        EXPECT_EQ (BlockTimingStats::bucketFor (c.ns), c.bucket) << c.ns;

    BlockTimingStats stats;
    // 900 belongs to bucket 0, 1500 to bucket 1 and 3000 to bucket 2, since 2000 < 3000 <= 4000.
    // The total is 1500 + 900 + 3000 = 5400.
    for (std::uint64_t ns : { 1500, 900, 3000 })
        stats.record (ns);
    EXPECT_EQ (stats.blockCount.load(), 3u);
    EXPECT_EQ (stats.totalNs.load(), 5400u);
    EXPECT_EQ (stats.longestNs.load(), 3000u);
    EXPECT_EQ (stats.histogram[0].load(), 1u);
    EXPECT_EQ (stats.histogram[1].load(), 1u);
    EXPECT_EQ (stats.histogram[2].load(), 1u);
    // An address divisible by 64 starts a new cache line on processors with 64-byte lines, so
    // writing these statistics for each block does not disturb members stored before them.
    EXPECT_EQ (reinterpret_cast<std::uintptr_t> (&callback.blockTiming()) % 64, 0u);
}

// The kind is derived from the text of the message. Text with an underrun or overrun gives 2, a
// closed or not open device gives 3, and other text such as a lone x gives 1. The order of the
// tests matters: a message that mentions both an underrun and closing must come out as 2.
TEST_F (MasterCallbackTest, DeviceErrorsAreClassifiedAndForwarded)
{
    struct Case
    {
        const char* message;
        std::int32_t kind;
    };
    for (const auto& c : { Case { "underrun", 2 }, Case { "input overrun", 2 }, Case { "closed", 3 },
                           Case { "device not open", 3 }, Case { "x", 1 }, Case { "", 99 },
                           Case { "Underrun", 1 }, // case-sensitive
                           Case { "closed after an underrun", 2 } }) // the first test wins
    {
        EXPECT_EQ (WizardAudioCallback::classifyDeviceError (c.message), c.kind) << c.message;
        // No target is registered yet, so this loop also shows that an error is classified and
        // stored when there is nobody to forward it to.
        callback.audioDeviceError (c.message);
        EXPECT_EQ (callback.lastErrorKind(), c.kind) << c.message;
    }

    // Role Both: every target; role Input: only the partner's monitor.
    WizardAudioCallback input (nullptr);
    // Both callbacks share the same three targets, so the error counts below are running totals.
    // The error on callback brings each to 1; the one on input then raises only the monitor, to 2.
    for (auto* owner : { &callback, &master })
    {
        owner->setMonitorCallback (&monitor);
        owner->setMeasurementProcessor (&processor);
        owner->setPlaybackCallback (&playback);
    }
    callback.audioDeviceError ("closed");
    EXPECT_EQ (monitor.errors, 1);
    EXPECT_EQ (processor.errors, 1);
    EXPECT_EQ (playback.errors, 1);

    input.setRouterRole (Role::Input, &master);
    input.audioDeviceError ("underrun");
    EXPECT_EQ (input.lastErrorKind(), 2);
    EXPECT_EQ (monitor.errors, 2);
    EXPECT_EQ (processor.errors, 1);
    EXPECT_EQ (playback.errors, 1);
    input.setRouterRole (Role::Input, nullptr);
    input.audioDeviceError ("underrun"); // no partner: nobody
    EXPECT_EQ (monitor.errors, 2);
}

// In a pair both streams start and stop, and telling the targets each time would start them twice.
// Only the lead notifies them. The input stream reports its start to the lead, where it shows in
// the start count and the restart flag.
TEST_F (MasterCallbackTest, StartsAndStopsReachTheTargetsOfTheLeadingStreamOnly)
{
    callback.setMonitorCallback (&monitor);
    callback.setMeasurementProcessor (&processor);
    callback.setPlaybackCallback (&playback);
    callback.setRouterRole (Role::Output, nullptr);
    WizardAudioCallback input (nullptr);
    input.setRouterRole (Role::Input, &callback);

    callback.audioDeviceAboutToStart (nullptr);
    EXPECT_EQ (monitor.starts + processor.starts + playback.starts, 3);
    EXPECT_EQ (callback.startCount(), 1);
    EXPECT_EQ (callback.streamEpoch(), 1u);
    EXPECT_TRUE (callback.takeStreamRestarted());

    // The input stream's start counts as a start of the pair the master leads.
    run (input, block);
    input.audioDeviceAboutToStart (nullptr);
    // The block run before this start had moved the position to 256, so 0 shows a real reset.
    EXPECT_EQ (input.streamPosition(), 0);
    EXPECT_EQ (input.streamEpoch(), 1u);
    EXPECT_EQ (input.startCount(), 0);
    EXPECT_EQ (callback.startCount(), 2);
    // The lead's start count rises to 2 but its epoch stays at 1. The epoch numbers the lead's own
    // stream, which did not restart; raising it would make stamps of the running stream look out
    // of date.
    EXPECT_EQ (callback.streamEpoch(), 1u);
    EXPECT_TRUE (callback.takeStreamRestarted());
    EXPECT_EQ (monitor.starts + processor.starts + playback.starts, 3);

    // The input's stop reaches no target. Only the lead's stop below does, once for each of the
    // three.
    input.audioDeviceStopped();
    EXPECT_EQ (monitor.stops + processor.stops + playback.stops, 0);
    callback.audioDeviceStopped();
    EXPECT_EQ (monitor.stops + processor.stops + playback.stops, 3);
}

// An exception must not escape into the device's audio thread. The callback catches it, counts it
// and silences the outputs, since the target may have written part of its sound already. The
// position still moves on by 256, so later blocks keep their place in the stream.
TEST_F (MasterCallbackTest, AThrowingTargetIsCaughtItsBlockSilencedAndCounted)
{
    struct Case
    {
        const char* name;
        Role role;
        Mode mode;
    };
    for (const auto& c : { Case { "both, monitoring", Role::Both, Mode::Monitoring },
                           Case { "both, playback", Role::Both, Mode::Playback },
                           Case { "output, monitoring", Role::Output, Mode::Monitoring },
                           Case { "input, monitoring", Role::Input, Mode::Monitoring } })
    {
        SCOPED_TRACE (c.name);
        RecordingTarget thrower (0.5f);
        thrower.throwInBlocks = true;
        WizardAudioCallback fresh (nullptr);
        // With no partner, role Input uses its own mode and targets, so one setup serves all three
        // roles.
        fresh.setRouterRole (c.role, nullptr);
        fresh.setMonitorCallback (&thrower);
        // The same thrower fills both slots, but the mode selects just one of them, hence a single
        // call per block.
        fresh.setPlaybackCallback (&thrower);
        fresh.setMode (c.mode);
        block.markOutputs();
        EXPECT_NO_THROW (run (fresh, block));
        EXPECT_EQ (thrower.seen.calls, 1);
        EXPECT_EQ (fresh.targetExceptions(), 1u);
        if (c.role != Role::Input)
            EXPECT_TRUE (block.outputsAre (0.0f)); // not the 0.5 written before the throw
        // Role Both records the time of a block even when its target threw. The other two roles
        // keep no block timing, so 0 is expected there.
        EXPECT_EQ (fresh.blockTiming().blockCount.load(), c.role == Role::Both ? 1u : 0u);
        EXPECT_EQ (fresh.streamPosition(), blockSize);
    }

    // A notification that throws still reaches the other targets.
    RecordingTarget thrower;
    thrower.throwInNotifications = true;
    callback.setMonitorCallback (&thrower);
    callback.setMeasurementProcessor (&processor);
    callback.setPlaybackCallback (&playback);
    EXPECT_NO_THROW (callback.audioDeviceAboutToStart (nullptr));
    EXPECT_NO_THROW (callback.audioDeviceError ("x"));
    EXPECT_EQ (processor.starts + playback.starts, 2);
    EXPECT_EQ (processor.errors + playback.errors, 2);
    // One exception comes from the start and one from the error. Each target's notification has to
    // be caught on its own: a single catch around all three would leave out the targets after the
    // one that threw.
    EXPECT_EQ (callback.targetExceptions(), 2u);
}

// A request is rounded up to the next power of two, with 2 as the floor for negative, zero and
// small values: 3 becomes 4, 2049 becomes 4096, and 4096 stays as it is.
TEST_F (MasterCallbackTest, StampRingsAreSizedToAPowerOfTwoOfAtLeastTwo)
{
    struct Case
    {
        std::int64_t request;
        std::size_t capacity;
    };
    for (const auto& c : { Case { -5, 2 }, Case { 0, 2 }, Case { 1, 2 }, Case { 2, 2 }, Case { 3, 4 },
                           Case { 2049, 4096 }, Case { 4096, 4096 } })
    {
        // Enabled first, so that the false after the reset shows the reset switching the ring off.
        // Whoever resizes the ring has to enable it again.
        callback.setStampRingEnabled (true);
        callback.resetStampRing (c.request);
        EXPECT_EQ (callback.stampRingCapacity(), c.capacity) << c.request;
        EXPECT_FALSE (callback.isStampRingEnabled());
        EXPECT_EQ (callback.stampRingOverflows(), 0u);
    }
}

// Seven blocks of 256 run against a ring of 4. The first, at position 0, is not stamped. Those at
// 256, 512, 768 and 1024 fill the ring, and those at 1280 and 1536 find it full and are dropped,
// which gives 2 overflows. The oldest stamps survive, not the latest.
TEST_F (MasterCallbackTest, StampedBlocksAreDrainedOnceAndAFullRingDropsTheNewest)
{
    callback.setRouterRole (Role::Output, nullptr);
    callback.audioDeviceAboutToStart (nullptr); // epoch 1
    callback.resetStampRing (4);
    run (callback, block, blockSize, 1111); // not stamped: the ring is off
    callback.setStampRingEnabled (true);
    // The 0 in the list makes run pass no host time at all. That block is stamped all the same,
    // takes a slot and carries 0 as its host time.
    for (std::uint64_t hostTime : { 2000, 3000, 0, 5000, 6000, 7000 })
        run (callback, block, blockSize, hostTime);
    EXPECT_EQ (callback.stampRingOverflows(), 2u);

    std::vector<BlockStamp> stamps;
    callback.drainStamps (stamps);
    ASSERT_EQ (stamps.size(), 4u);
    const std::int64_t positions[] { 256, 512, 768, 1024 };
    const std::int64_t hostTimes[] { 2000, 3000, 0, 5000 };
    for (std::size_t i = 0; i < stamps.size(); ++i)
    {
        EXPECT_EQ (stamps[i].streamPosition, positions[i]);
        EXPECT_EQ (stamps[i].hostTimeNs, hostTimes[i]);
        EXPECT_EQ (stamps[i].streamEpoch, 1u);
        EXPECT_GT (stamps[i].monotonicNs, 0);
        // Not strictly greater: the blocks run back to back, and two neighbouring clock readings
        // may be equal.
        if (i > 0)
            EXPECT_GE (stamps[i].monotonicNs, stamps[i - 1].monotonicNs);
    }
    // Cleared by hand, so an empty vector after the second drain shows that the first one used up
    // the stamps.
    stamps.clear();
    callback.drainStamps (stamps);
    EXPECT_TRUE (stamps.empty());

    // Stamps of the previous stream are skipped once the stream has started again.
    run (callback, block);
    // The block just before this start was stamped at position 1792 in epoch 1 and is still in the
    // ring. The start raises the epoch to 2, so the drain passes over that stamp and returns only
    // the new stream's block at position 0.
    callback.audioDeviceAboutToStart (nullptr);
    run (callback, block);
    callback.drainStamps (stamps);
    ASSERT_EQ (stamps.size(), 1u);
    EXPECT_EQ (stamps[0].streamEpoch, 2u);
    EXPECT_EQ (stamps[0].streamPosition, 0);

    // Role Both never stamps.
    WizardAudioCallback single (nullptr);
    // The ring is set up and enabled as above, so only the role, left at its initial Both, can
    // explain why no stamp appears.
    single.resetStampRing (4);
    single.setStampRingEnabled (true);
    run (single, block);
    stamps.clear();
    single.drainStamps (stamps);
    EXPECT_TRUE (stamps.empty());
}

// Starts each test in the state where silence counts: Measurement mode, a processor that reports a
// recorded sweep sounding, and an armed watch. The tests then take away one of these conditions at
// a time, or feed a signal, and look at the current run and the record of the longest run.
class SilenceWatchTest : public MasterCallbackTest
{
protected:
    void SetUp() override
    {
        callback.setMeasurementProcessor (&processor);
        processor.recordingSweep = true;
        callback.setMode (Mode::Measurement);
        callback.armSilenceWatch();
    }
    // A record packs two values into one word: the run length in samples in the low bits and the
    // generation of the arming above them. The mask is the longest run the low part can hold, so
    // it must cover exactly the bits that the shift in generationOf drops.
    static std::uint64_t runOf (std::uint64_t record) { return record & WizardAudioCallback::longestRecordableRun; }
    static std::uint64_t generationOf (std::uint64_t record) { return record >> WizardAudioCallback::silentRunBits; }

    Block silent { 0.0f };
};

// The run counts samples of time, not samples per channel: two silent blocks of two channels make
// 512, not 1024. The blocks in Monitoring mode and without a sounding sweep leave it at 512, and
// the last one continues the same run to 768.
TEST_F (SilenceWatchTest, SilenceCountsOnlyWhileARecordedSweepSounds)
{
    run (callback, silent);
    run (callback, silent);
    EXPECT_EQ (callback.silentRunSamples(), 2u * blockSize);

    callback.setMode (Mode::Monitoring); // silence here neither grows nor resets the run
    run (callback, silent);
    EXPECT_EQ (callback.silentRunSamples(), 2u * blockSize);

    callback.setMode (Mode::Measurement);
    processor.recordingSweep = false;
    run (callback, silent);
    EXPECT_EQ (callback.silentRunSamples(), 2u * blockSize);
    processor.recordingSweep = true;
    run (callback, silent);
    EXPECT_EQ (callback.silentRunSamples(), 3u * blockSize);

    const auto record = callback.takeLongestSilentRun();
    EXPECT_EQ (runOf (record), 3u * blockSize);
    EXPECT_EQ (generationOf (record), callback.silenceWatchGeneration());
    // Taking the record also clears it, and no block has run since, so there is nothing to report.
    EXPECT_EQ (callback.takeLongestSilentRun(), 0u);
}

// Only a sample equal to zero is silence, however faint the others are. Signal must end the run in
// modes that do not count silence too; otherwise two silent stretches with sound between them
// would join into one long run.
TEST_F (SilenceWatchTest, AnyNonZeroOrNaNSampleEndsTheRunInEveryMode)
{
    struct Case
    {
        const char* name;
        float sample;
    };
    // 1.0e-20 is far below hearing but still a normal float, the smallest being about 1.2e-38, so
    // a processor mode that flushes denormals to zero cannot turn it into silence.
    for (const auto& c : { Case { "non-zero", 1.0e-20f }, Case { "NaN", std::numeric_limits<float>::quiet_NaN() },
                           Case { "minus zero", -0.0f } })
        for (auto mode : { Mode::Idle, Mode::Monitoring, Mode::Measurement, Mode::Playback })
        {
            SCOPED_TRACE (juce::String (c.name) + ", mode " + juce::String (static_cast<int> (mode)));
            // Each round first builds a run in the one mode that counts silence, so that a reset
            // to 0 is visible. The mode under test is set afterwards.
            callback.setMode (Mode::Measurement);
            run (callback, silent);
            const auto before = callback.silentRunSamples();
            ASSERT_GT (before, 0u);
            callback.setMode (mode);
            Block oneSample (0.0f);
            // The one sample sits at the very end of the last channel. A scan that looked only at
            // channel 0, or stopped short of the block's end, would take the block for silence.
            oneSample.in.setSample (1, blockSize - 1, c.sample);
            run (callback, oneSample);
            // Minus zero compares equal to zero and is silence. In Measurement mode the run then
            // grows by this block, in the other modes it stays as it was, which is why the check
            // below accepts any value from the earlier one upwards.
            const bool isSignal = c.sample != 0.0f || std::isnan (c.sample);
            if (isSignal)
            {
                EXPECT_EQ (callback.silentRunSamples(), 0u);
                // The signal is noted under the current generation, so a reader can tell sound
                // heard since this arming from sound heard before it.
                EXPECT_EQ (callback.lastSignalGeneration(), callback.silenceWatchGeneration());
            }
            else
                EXPECT_GE (callback.silentRunSamples(), before);
        }
}

TEST_F (SilenceWatchTest, ArmingStartsANewGenerationAndTheRecordKeepsTheLongestRun)
{
    const auto first = callback.silenceWatchGeneration();
    callback.armSilenceWatch();
    const auto second = callback.silenceWatchGeneration();
    EXPECT_NE (first, second);
    // SetUp has already armed once. A generation that is never 0 here keeps a record with an empty
    // run apart from no record at all.
    EXPECT_NE (first, 0u);

    // The first block after arming writes its generation even when nothing is counted.
    callback.setMode (Mode::Monitoring);
    // Monitoring counts no silence, yet the record becomes non-zero through its generation. That
    // is how a reader tells a watch that has seen blocks from one that has seen none.
    run (callback, silent);
    const auto record = callback.takeLongestSilentRun();
    EXPECT_EQ (generationOf (record), second);
    EXPECT_EQ (runOf (record), 0u);

    callback.setMode (Mode::Measurement);
    run (callback, silent);
    run (callback, silent);
    run (callback, block); // signal ends the run of 512
    run (callback, silent);
    // The runs were 512 and, after the signal, 256. The record keeps the longer one, not the
    // latest.
    EXPECT_EQ (runOf (callback.takeLongestSilentRun()), 2u * blockSize);

    // A new arming restarts the run at its first block; blocks without channels count nothing.
    callback.armSilenceWatch();
    juce::AudioIODeviceCallbackContext context;
    // The array exists and the count says 2, but neither channel has samples. Such a block adds no
    // silence and, unlike the Monitoring block above, does not write the generation either, so the
    // record stays 0.
    const float* const noChannels[] { nullptr, nullptr };
    callback.audioDeviceIOCallbackWithContext (noChannels, 2, block.outputs(), 2, blockSize, context);
    EXPECT_EQ (callback.silentRunSamples(), 0u);
    EXPECT_EQ (callback.takeLongestSilentRun(), 0u);

    // Mode and processor would still let silence count, so the zeros that follow are due to the
    // disarming alone.
    callback.disarmSilenceWatch();
    run (callback, silent);
    EXPECT_EQ (callback.silentRunSamples(), 0u);
    EXPECT_EQ (callback.takeLongestSilentRun(), 0u);
}

// The input callback is given no mode or processor of its own, so the 256 samples it counts can
// only come from its lead's Measurement mode and sounding sweep.
TEST_F (SilenceWatchTest, ThePairInputCallbackWatchesWithItsLeadsModeAndProcessor)
{
    WizardAudioCallback input (nullptr);
    input.setRouterRole (Role::Input, &callback);
    input.armSilenceWatch();
    run (input, silent);
    EXPECT_EQ (input.silentRunSamples(), static_cast<std::uint64_t> (blockSize));
    // SetUp armed the lead as well, but the run belongs to the callback whose inputs were scanned,
    // and the lead ran no block.
    EXPECT_EQ (callback.silentRunSamples(), 0u);
    EXPECT_EQ (processor.captures.load(), 1);
}

// The block path's check below is only as good as the guard's counts: in each build (the
// replaced operator new, or a sanitizer's hooks) it must see what a block must not do.
TEST (RealtimeGuard, SeesEachAllocationFreeAndLockABlockMustNotMake)
{
    // Being static, it can be used in the lambdas below without a capture.
    static void* volatile kept = nullptr; // stored through volatile: no allocation is elided
    juce::CriticalSection section;
    std::mutex mutex;
    struct Case
    {
        const char* name;
        std::function<void()> body;
        Testing::RealtimeCounts expected;
    };
    // The expected numbers stand for allocations, frees and locks, in that order. Each case
    // triggers one kind of violation and expects zero for the others, so a guard that mixed them
    // up would fail too.
    const Case cases[] = {
        { "operator new and delete", [] { kept = new int (1); delete static_cast<int*> (kept); }, { 1, 1, 0 } },
        { "malloc and free from C code", [] { kept = std::malloc (64); std::free (kept); }, { 1, 1, 0 } },
        { "a JUCE lock", [&] { const juce::ScopedLock lock (section); }, { 0, 0, 1 } },
        { "a standard mutex", [&] { const std::lock_guard lock (mutex); }, { 0, 0, 1 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto counts = Testing::countRealtimeViolations (c.body);
        EXPECT_EQ (counts.allocations, c.expected.allocations);
        EXPECT_EQ (counts.frees, c.expected.frees);
        EXPECT_EQ (counts.locks, c.expected.locks);
    }
}

// Runs the three roles in the four modes and one unknown mode under the guard, with targets,
// loopback, silence watch and stamping switched on together. The setup stays outside the counted
// part, so only blocks and error notifications are measured.
TEST_F (MasterCallbackTest, TheBlockPathAllocatesNothingAndTakesNoLock)
{
    Wizard::LoopbackController loopback;
    ASSERT_TRUE (loopback.prepareForRate (48000));
    loopback.setEnabled (true);
    loopback.setChannels (0, 0);
    WizardAudioCallback input (nullptr);
    for (auto* owner : { &callback, &master })
    {
        owner->setMonitorCallback (&monitor);
        owner->setMeasurementProcessor (&processor);
        owner->setPlaybackCallback (&playback);
        owner->setLoopbackController (&loopback);
        owner->armSilenceWatch();
    }
    // callback keeps its initial role Both, while master and input form a pair. One pass of the
    // loop below thus covers all three roles.
    master.setRouterRole (Role::Output, nullptr);
    input.setRouterRole (Role::Input, &master);
    for (auto* stamped : { &master, &input })
    {
        // 2 is the smallest capacity and nothing drains the rings, so they fill after two blocks
        // and the path for a full ring is measured as well.
        stamped->resetStampRing (2);
        stamped->setStampRingEnabled (true);
    }
    processor.recordingSweep = true;
    Block silent (0.0f);

    const juce::String underrun ("underrun"), closed ("closed"); // made here: a String from text allocates
    Testing::RealtimeCounts counts;
    for (auto mode : { Mode::Idle, Mode::Monitoring, Mode::Measurement, Mode::Playback, static_cast<Mode> (5) })
    {
        // Modes are changed before the counting starts, so the cost of the setter does not enter
        // the result. input needs no mode, since it follows master.
        callback.setMode (mode);
        master.setMode (mode);
        const auto modeCounts = Testing::countRealtimeViolations ([&] {
            // Signal and silent blocks take turns because they lead the silence watch down
            // different paths: one ends a run, the other extends it.
            for (auto* blockToRun : { &block, &silent })
                for (int i = 0; i < 3; ++i) // the third stamp overflows the ring
                {
                    run (callback, *blockToRun, blockSize, 1000);
                    run (master, *blockToRun, blockSize, 1000);
                    run (input, *blockToRun, blockSize, 1000);
                }
            callback.audioDeviceError (underrun);
            input.audioDeviceError (closed);
        });
        counts.allocations += modeCounts.allocations;
        counts.locks += modeCounts.locks;
    }
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.locks, 0);
    // Shows that the path for a full ring really ran. Without an overflow the two zeros above
    // would say nothing about it.
    EXPECT_GT (master.stampRingOverflows(), 0u);
}

// Fixes the wording and the order of the messages, so a changed text or an added log line fails
// here and the list has to be updated with it.
TEST (MasterCallbackLog, SettersAndNotificationsSayWhatChanged)
{
    Wizard::WizardDebugLogger logger;
    RecordingTarget monitor;
    Wizard::LoopbackController loopback;
    {
        // The callback lives in an inner scope so that it is gone before the snapshot is taken,
        // which brings its last message into the list. The logger is declared outside and outlives
        // it.
        WizardAudioCallback callback (&logger);
        callback.setMode (Mode::Monitoring);
        // Setting the mode it already has logs the attempt and the success, but not the line
        // between them that announces a change.
        callback.setMode (Mode::Monitoring);
        callback.setRouterRole (Role::Input, nullptr);
        callback.setRouterRole (Role::Output, nullptr);
        callback.setRouterRole (Role::Both, nullptr);
        callback.setMonitorCallback (&monitor);
        callback.setMonitorCallback (nullptr);
        callback.setPlaybackCallback (&monitor);
        callback.setLoopbackController (&loopback);
        callback.setLoopbackController (nullptr);
        // A null processor appears in the message as 0, the hexadecimal form of a null pointer.
        callback.setMeasurementProcessor (nullptr);
        callback.audioDeviceAboutToStart (nullptr);
        callback.audioDeviceStopped();
    }
    juce::StringArray lines;
    for (const auto& entry : logger.snapshot().lines)
    {
        EXPECT_EQ (entry.level, Wizard::WizardDebugLogger::info);
        EXPECT_EQ (entry.channel, 0);
        lines.add (entry.message);
    }
    EXPECT_EQ (lines, juce::StringArray ({ "WizardAudioCallback created",
                                           "setMode: Changing from 0 to 1",
                                           "Audio callback mode changed from 0 to 1",
                                           "setMode: Mode changed successfully",
                                           "setMode: Changing from 1 to 1",
                                           "setMode: Mode changed successfully",
                                           "Audio router role: input",
                                           "Audio router role: output",
                                           "Audio router role: both",
                                           "Monitor callback set",
                                           "Monitor callback cleared",
                                           "Playback callback set",
                                           "Loopback controller set",
                                           "Loopback controller cleared",
                                           "setMeasurementProcessor: Called with processor 0",
                                           "setMeasurementProcessor: Complete",
                                           "Master audio callback about to start: ",
                                           "Master audio callback stopped",
                                           "WizardAudioCallback destroyed" }));

    FakeMeasurementProcessor processor;
    WizardAudioCallback callback (&logger);
    callback.setMeasurementProcessor (&processor);
    // The address differs from run to run, so the expected text is built from it instead of being
    // written out.
    const auto hex = juce::String::toHexString (static_cast<juce::pointer_sized_int> (reinterpret_cast<std::uintptr_t> (&processor)));
    // Holds only if the hexadecimal letters come out in lower case, the form in which the message
    // is expected.
    EXPECT_EQ (hex, hex.toLowerCase());
    EXPECT_EQ (logger.snapshot().lines.back().message, "setMeasurementProcessor: Complete");
    // The setter logs two lines, so the one with the address is the last but one.
    EXPECT_EQ (logger.snapshot().lines[logger.snapshot().lines.size() - 2].message,
               "setMeasurementProcessor: Called with processor " + hex);
}
} // namespace

namespace
{
/** A measurement processor whose blocks stop inside until released, writing into itself. */
class StallingProcessor final : public RezovErizo::Wizard::IMeasurementStreamTarget
{
public:
    void setBlockStreamPosition (std::int64_t) noexcept override {}
    void renderOutputStream (float* const*, int, int, std::int64_t) override { stall(); }
    void captureInputStream (const float* const*, int, int, std::int64_t) override { stall(); }
    bool isRecordingSoundingSweep() const noexcept override { return false; }
    bool isMeasuring() const noexcept override { return true; }
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                           const juce::AudioIODeviceCallbackContext&) override { stall(); }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    // The three block entry points all end here, so the test works the same way for a whole block,
    // a render and a capture. The order is what counts: announce the entry, wait, and only then
    // write to a member, which must still be alive at that point.
    void stall()
    {
        inside.signal();
        // -1 waits without a time limit. With a limit the block could finish by itself, and the
        // setter would return without the test having released it.
        release.wait (-1);
        written.push_back (1); // touches the object after the stall: freed early, ASan sees it
    }

    // A JUCE event resets itself by default once it has let a waiter through, so each signal
    // serves one wait.
    juce::WaitableEvent inside, release;
    std::vector<int> written;
};
} // namespace

// Checks the promise an owner relies on: once the setter has returned, no block uses the old
// processor and it may be destroyed. One thread holds a block inside the processor, a second
// clears it, and the test thread watches that the clearing does not finish until the block is
// released.
TEST (MasterCallbackDetach, ClearingTheProcessorWaitsForTheBlockThatHoldsItHoweverLongItTakes)
{
    struct Case
    {
        const char* name;
        Role role;
        bool followerBlock; // the stalled block is the pair input's, reading its lead's targets
    };
    for (const auto& c : { Case { "one device", Role::Both, false }, Case { "output of a pair", Role::Output, false },
                           Case { "input of a pair", Role::Input, true } })
    {
        SCOPED_TRACE (c.name);
        WizardAudioCallback lead (nullptr), input (nullptr);
        // Where the pair's input is to stall, the lead takes the output half and runs no block
        // itself. It must then wait for a block that is in flight on another callback.
        lead.setRouterRole (c.followerBlock ? Role::Output : c.role, nullptr);
        input.setRouterRole (Role::Input, &lead);
        auto processor = std::make_unique<StallingProcessor>();
        lead.setMeasurementProcessor (processor.get());
        lead.setMode (Mode::Measurement);

        Block block;
        std::thread audio ([&] { run (c.followerBlock ? input : lead, block); });
        // The test goes on only once the block is inside the processor. Clearing earlier could
        // find no block in progress and return at once, which would prove nothing. The limit is
        // 60000 ms.
        ASSERT_TRUE (processor->inside.wait (60000));

        std::atomic<bool> cleared { false };
        juce::WaitableEvent clearing;
        std::thread message ([&] {
            // Signalled just before the setter is called, so it proves that the thread is running,
            // not that the setter has been entered. The polling below gives it the time to get
            // there.
            clearing.signal();
            lead.setMeasurementProcessor (nullptr);
            // Written after the setter has returned, so true means that it no longer waits.
            cleared = true;
        });
        ASSERT_TRUE (clearing.wait (60000));
        // Well past any cap a wait might have had: the block still holds the processor.
        for (int i = 0; i < 60 && ! cleared; ++i)
            juce::Thread::sleep (10);
        // The loop above polls for up to 60 * 10 = 600 ms and stops early if the setter returns,
        // which makes this check fail.
        EXPECT_FALSE (cleared.load()) << "the setter returned while a block still held the processor";

        // The release has to come before the join: the message thread waits for the block and the
        // block waits for this event, so joining first would hang for good.
        processor->release.signal();
        message.join();
        EXPECT_TRUE (cleared.load());
        // Destroyed before the audio thread is joined, so the end of the block may still be
        // running at this moment. The callback must therefore have finished with the processor by
        // the time the setter lets go.
        processor.reset(); // the setter returned: nothing holds it any more
        audio.join();
        EXPECT_EQ (lead.getMeasurementProcessor(), nullptr);
    }
}
