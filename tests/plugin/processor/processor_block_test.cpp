// The block path without a calibration and around the engine: status and silence, the
// awaiting-calibration grace, volume, gain limit, dim and mute, mute/solo ramps, the
// snapshot-trigger edges, auto-bypass while rendering offline, and flush-to-zero.

#include "processor_test_support.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Status = ProcessorCore::BlockStatus;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// Compares with exact zero, so even a tiny remainder of a ramp counts as sound. A buffer without
// channels or samples is silent.
bool isSilent (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int j = 0; j < buffer.getNumSamples(); ++j)
            if (buffer.getSample (c, j) != 0.0f)
                return false;
    return true;
}

// Gives a test a processor in a temporary home, prepared at 48000 Hz with blocks of 256 samples.
// Tests call prepare themselves, since some need another channel variant or several processors in
// turn.
class ProcessorBlock : public ::testing::Test
{
protected:
    // May be called repeatedly in a test: a new processor replaces the previous one, so block
    // state such as a running grace does not carry over.
    void prepare (ChannelVariant variant = ChannelVariant::plain)
    {
        processor = makeProcessor (variant);
        processor->prepareToPlay (kRate, kBlock);
    }

    juce::AudioBuffer<float> runNoise (unsigned seed = 1)
    {
        // JUCE passes input and output in the same buffer, so it needs as many channels as the
        // larger side. The output overwrites the noise, which is why the returned buffer can be
        // checked for silence.
        auto buffer = noiseBuffer (std::max (processor->getTotalNumInputChannels(), processor->getTotalNumOutputChannels()), kBlock, seed);
        runBlock (*processor, buffer);
        return buffer;
    }

    // Declared before the processor, so it is created first and destroyed last: the processor has
    // its home for its whole life.
    TempHome home;
    ProcessorPtr processor;
};

TEST_F (ProcessorBlock, WithoutACalibrationTheOutputIsSilentAndSilenced)
{
    for (const auto variant : { ChannelVariant::plain, ChannelVariant::io16, ChannelVariant::io64 })
    {
        prepare (variant);
        const auto out = runNoise();
        EXPECT_TRUE (isSilent (out));
        EXPECT_EQ (processor->core().audioPath.getBlockStatus(), Status::Silenced);
        EXPECT_GT (processor->core().audioPath.takeInputPeak (0), 0.0f) << "inputs are metered before the silence";
        EXPECT_EQ (processor->core().audioPath.takeOutputPeak (0), 0.0f);
    }
}

TEST_F (ProcessorBlock, BypassWithoutACalibrationIsSilencedAlsoWhileAwaitingOne)
{
    prepare();
    setPlainValue (*processor->core().hostParams.bypassParam, 1.0f);
    // Without bypass this flag alone would give AwaitingCalibration, as the next test shows. Here
    // bypass has to win.
    processor->core().controls.awaitingCalibrationLoad.store (true);
    EXPECT_TRUE (isSilent (runNoise()));
    EXPECT_EQ (processor->core().audioPath.getBlockStatus(), Status::Silenced);
    // Although the output is silenced, the bypass request still has to be visible in the controls
    // and in the engine.
    EXPECT_TRUE (processor->core().controls.bypassState.load());
    EXPECT_TRUE (processor->core().calibration.engine.bypassRequested.load());
}

TEST_F (ProcessorBlock, AwaitingACalibrationIsSilentForEightSecondsThenSilenced)
{
    prepare();
    processor->core().controls.awaitingCalibrationLoad.store (true);
    // 8 s at 48000 Hz are 384000 samples, and 384000 / 256 is exactly 1500. Without a remainder,
    // block 1500 is the last inside the grace and the next one is outside it.
    const int graceBlocks = static_cast<int> (8.0 * kRate) / kBlock; // 1500
    for (int b = 0; b < graceBlocks; ++b)
    {
        // ASSERT ends the test at the first wrong block, where EXPECT could report up to 1500
        // failures.
        ASSERT_TRUE (isSilent (runNoise (unsigned (b))));
        ASSERT_EQ (processor->core().audioPath.getBlockStatus(), Status::AwaitingCalibration) << b;
    }
    runNoise();
    EXPECT_EQ (processor->core().audioPath.getBlockStatus(), Status::Silenced);

    // A block without the awaiting flag ends the grace; the next wait gets a new one.
    processor->core().controls.awaitingCalibrationLoad.store (false);
    runNoise();
    processor->core().controls.awaitingCalibrationLoad.store (true);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.getBlockStatus(), Status::AwaitingCalibration);
}

TEST_F (ProcessorBlock, TargetGainFollowsVolumeGainLimitDimAndMute)
{
    prepare();
    setPlainValue (*processor->core().hostParams.volumeParam, 2.0f);
    runNoise();
    EXPECT_FLOAT_EQ (processor->core().audioPath.getTargetGain(), 1.0f) << "the gain limit clamps to 0 dB";
    EXPECT_TRUE (processor->core().audioPath.takeGainLimitEngaged());
    // A second call with no block in between: reading the flag has to clear it, so that one
    // engagement is reported once.
    EXPECT_FALSE (processor->core().audioPath.takeGainLimitEngaged()) << "taken by the call";

    processor->core().controls.gainLimit.store (false);
    runNoise();
    EXPECT_FLOAT_EQ (processor->core().audioPath.getTargetGain(), 2.0f);
    EXPECT_FALSE (processor->core().audioPath.takeGainLimitEngaged());

    setPlainValue (*processor->core().hostParams.volumeParam, 1.0f);
    processor->core().meteringPage.setDimAmountDb (-20.0f);
    setPlainValue (*processor->core().hostParams.dimParam, 1.0f);
    runNoise();
    // -20 dB is a factor of 10^(-20/20) = 0.1, applied to the volume of 1.0 set just above. The
    // tolerance allows for rounding in the conversion.
    EXPECT_NEAR (processor->core().audioPath.getTargetGain(), 0.1f, 1e-6f);

    processor->core().controls.muted.store (true);
    runNoise();
    // Dim is still on here, and mute must still give exactly 0, not a small gain.
    EXPECT_EQ (processor->core().audioPath.getTargetGain(), 0.0f);
}

// Runs with the controls at their defaults; the table in the next test sets auto-bypass and
// awaiting explicitly.
TEST_F (ProcessorBlock, OfflineRenderingWithAutoBypassAndNoCalibrationIsSilenced)
{
    prepare();
    processor->setNonRealtime (true);
    EXPECT_TRUE (isSilent (runNoise()));
    EXPECT_EQ (processor->core().audioPath.getBlockStatus(), Status::Silenced);
}

TEST_F (ProcessorBlock, OfflineRenderingWhileACalibrationLoadsFollowsTheAutoBypassSetting)
{
    // Auto-bypass silences an offline block without a calibration at once; without it the
    // awaiting grace runs as in real time.
    struct Case
    {
        bool autoBypass, awaiting;
        Status status;
    };
    // The first two rows differ in auto-bypass alone and show that it cuts the grace short. The
    // last two differ in awaiting alone and show that there is no grace without that flag.
    const Case cases[] = {
        { true, true, Status::Silenced },
        { false, true, Status::AwaitingCalibration },
        { false, false, Status::Silenced },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "auto-bypass " << c.autoBypass << ", awaiting " << c.awaiting);
        prepare();
        processor->setNonRealtime (true);
        processor->core().controls.autoBypassRendering.store (c.autoBypass);
        processor->core().controls.awaitingCalibrationLoad.store (c.awaiting);
        EXPECT_TRUE (isSilent (runNoise()));
        EXPECT_EQ (processor->core().audioPath.getBlockStatus(), c.status);
    }
}

TEST_F (ProcessorBlock, TheBlockSetsFlushToZeroAndRestoresTheCallersMode)
{
    // Called by the engine in the middle of a block, it records the two mode bits of the thread's
    // SSE control register at that moment: 0x8000 is flush-to-zero and 0x0040 denormals-are-zero.
    struct ModeProbe final : IProcessedInputPostProcessor
    {
        void process (juce::AudioBuffer<float>&, int) override { seen = _mm_getcsr() & 0x8040u; ++calls; }
        unsigned seen = 0;
        int calls = 0;
    };

    prepare();
    // The probe hangs on the engine, so a calibration is loaded first; without one the block would
    // end in silence.
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    ModeProbe probe;
    processor->core().calibration.engine.inputPostProcessor.store (&probe);

    const unsigned saved = _mm_getcsr();
    // Clears both bits to imitate a host that runs without them. If they were already set, the
    // checks inside and after the block would prove nothing.
    _mm_setcsr (saved & ~0x8040u);
    runNoise();
    const unsigned after = _mm_getcsr();
    // The register belongs to the whole test thread, so it is put back before the checks; the
    // value they need is already held in after.
    _mm_setcsr (saved);

    // The engine holds a plain pointer to a local object, so it has to be cleared before the probe
    // goes out of scope. No ASSERT stands in between that could leave the test early.
    processor->core().calibration.engine.inputPostProcessor.store (nullptr);
    EXPECT_EQ (probe.calls, 1);
    EXPECT_EQ (probe.seen, 0x8040u) << "flush-to-zero and denormals-are-zero inside the block";
    EXPECT_EQ (after & 0x8040u, 0u) << "the host's mode is restored";
}

TEST_F (ProcessorBlock, PreparingWithBlockSizeZeroKeepsTheStoredSizeAndStillProcesses)
{
    prepare (ChannelVariant::io16);
    // The second prepare passes 0 after prepare() has stored 256; the 0 must not replace the
    // stored size.
    processor->prepareToPlay (kRate, 0);
    EXPECT_EQ (processor->core().getHostBlockSize(), kBlock);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    // 64 samples are fewer than the stored 256, so the block also checks that a shorter one is
    // processed.
    auto buffer = noiseBuffer (16, 64, 4);
    runBlock (*processor, buffer);
    EXPECT_EQ (processor->core().audioPath.getBlockStatus(), Status::Processing);
}

//==============================================================================
// Snapshot triggers

class SnapshotTriggers : public ProcessorBlock
{
protected:
    void SetUp() override { prepare(); }

    // Takes a slot index counted from 0.
    void setTrigger (int slot, bool on) { setPlainValue (*processor->core().hostParams.snapshotTriggerParams[(size_t) slot], on ? 1.0f : 0.0f); }
    // Takes the parameter's value, which is one more than the slot index: value 3 recalls slot 2,
    // and 0 stands for no slot.
    void setSlot (int value) { setPlainValue (*processor->core().hostParams.snapshotParam, static_cast<float> (value)); }
};

TEST_F (SnapshotTriggers, TheFirstBlockOnlyPrimesEvenWithATriggerOn)
{
    // The mode is set before any block has run, so the next block has no earlier trigger values to
    // compare with and can just record them.
    processor->core().setSnapshotHostParamMode ("triggers");
    setTrigger (4, true);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), -1);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), -1) << "a trigger held on does not recall";
}

TEST_F (SnapshotTriggers, RisingTriggersRecallTheHighestSlotOnce)
{
    processor->core().setSnapshotHostParamMode ("triggers");
    runNoise();
    setTrigger (2, true);
    setTrigger (9, true);
    runNoise();
    // Both triggers rise in the same block and the higher slot wins. Slot 2 is dropped and not
    // kept for later, as the -1 after the next block shows.
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), 9);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), -1);

    // Edges are found by comparing one block with the next, so the trigger must be off for a whole
    // block before it can rise again. Slot 9 stays on meanwhile and does not recall.
    setTrigger (2, false);
    runNoise();
    setTrigger (2, true);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), 2);
}

TEST_F (SnapshotTriggers, ATriggerTheProcessorSwitchedOnItselfIsIgnoredOnce)
{
    processor->core().setSnapshotHostParamMode ("triggers");
    runNoise();
    // The mark comes before the parameter changes, so that the block which sees the rise already
    // knows it as an echo. It is used up by that one rise.
    processor->core().audioPath.markSnapshotEchoTrigger (5);
    setTrigger (5, true);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), -1);
    setTrigger (5, false);
    runNoise();
    setTrigger (5, true);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), 5);
}

TEST_F (SnapshotTriggers, DiscreteModeRecallsNewSlotValuesButNotZeroNorItsOwnEcho)
{
    runNoise(); // discrete is the default mode
    // Value 3 means slot 2, which is what the next check expects.
    setSlot (3);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), 2);
    setSlot (0);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), -1);

    // This mark takes the parameter value 7, not slot index 6, unlike markSnapshotEchoTrigger
    // above, which takes the index.
    processor->core().audioPath.markSnapshotEchoSlot (7);
    setSlot (7);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), -1) << "the processor's own move";
    // The move to 6 makes slot 5 pending, and it is not taken before the move to 7 replaces it
    // with slot 6. The step away from 7 is needed, as an unchanged value recalls nothing.
    setSlot (6);
    runNoise();
    setSlot (7);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), 6) << "the echo is ignored only once";
}

TEST_F (SnapshotTriggers, ChangingTheModeAndRestoringOnlyRecordTheValues)
{
    runNoise();
    processor->core().setSnapshotHostParamMode ("triggers");
    setTrigger (0, true);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), -1) << "the mode change unprimed the state";

    // While a restore runs, a full off and on of the trigger is followed block by block but
    // recalls nothing.
    processor->core().controls.restoreInProgress.store (true);
    setTrigger (0, false);
    runNoise();
    setTrigger (0, true);
    runNoise();
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), -1);
    processor->core().controls.restoreInProgress.store (false);
    // The last block of the restore recorded the trigger as on, so it has to go off for a block
    // before its next rise counts.
    setTrigger (0, false);
    runNoise();
    setTrigger (0, true);
    runNoise();
    // Slot 0 is a real slot; the value for nothing pending is -1, so code must not treat 0 as
    // none.
    EXPECT_EQ (processor->core().audioPath.takePendingRecallSlot(), 0);
}
} // namespace
