// The geometry test sweep: plays in list order on their channels, skips channels the
// block lacks, mixes into what is there, and stops.

#include "support/realtime_guard.h"

#include "wizard/audio/capture/geo_test_sweep_source.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo::Wizard;
using Play = GeoTestSweepSource::Play;

/** A one-channel buffer whose sample i is base + i / 10000. */
juce::AudioBuffer<float> numberedSweep (int samples, float base)
{
    juce::AudioBuffer<float> sweep (1, samples);
    for (int i = 0; i < samples; ++i)
        sweep.setSample (0, i, base + (float) i / 10000.0f);
    return sweep;
}

/** What a play list should leave in a channel of one long capture: each valid play's
    samples times its gain, one play after another from startAt. */
struct ExpectedRun
{
    int channel;
    int startAt;
    const juce::AudioBuffer<float>* sweep;
    float gain;
};

class GeoTestSweepSourceTest : public ::testing::Test
{
protected:
    /** Renders blocks of blockSize into a capture of channels x total samples (the block
        buffers start marked clear, as the mixer's scratch does). */
    juce::AudioBuffer<float> play (int channels, int total, int blockSize)
    {
        juce::AudioBuffer<float> capture (channels, total);
        capture.clear();
        juce::AudioBuffer<float> block (channels, blockSize);
        for (int at = 0; at < total; at += blockSize)
        {
            block.clear();
            const auto counts = RezovErizo::Testing::countRealtimeViolations (
                [&] { source.getNextAudioBlock (juce::AudioSourceChannelInfo (block)); });
            EXPECT_EQ (counts.allocations, 0);
            EXPECT_EQ (counts.locks, 0);
            for (int ch = 0; ch < channels; ++ch)
                capture.copyFrom (ch, at, block, ch, 0, std::min (blockSize, total - at));
        }
        return capture;
    }

    juce::AudioBuffer<float> hf = numberedSweep (1000, 0.1f);
    juce::AudioBuffer<float> sub = numberedSweep (300, -0.5f);
    GeoTestSweepSource source;
};

TEST_F (GeoTestSweepSourceTest, PlaysFollowEachOtherAndSkipChannelsTheBlockLacks)
{
    source.setSweep (hf, sub,
                     { { 1, 0.5f, false }, { -1, 1.0f, false }, { 0, 2.0f, true }, { 7, 1.0f, true }, { 2, 1.0f, false } });
    EXPECT_FALSE (source.isFinished());

    const auto capture = play (3, 2560, 256);
    const ExpectedRun runs[] = { { 1, 0, &hf, 0.5f }, { 0, 1000, &sub, 2.0f }, { 2, 1300, &hf, 1.0f } };
    for (const auto& run : runs)
    {
        SCOPED_TRACE (run.channel);
        for (int ch = 0; ch < 3; ++ch)
            for (int i = 0; i < capture.getNumSamples(); ++i)
            {
                const bool inRun = ch == run.channel && i >= run.startAt && i < run.startAt + run.sweep->getNumSamples();
                const bool inOther = ! inRun && [&] {
                    for (const auto& other : runs)
                        if (&other != &run && ch == other.channel && i >= other.startAt
                            && i < other.startAt + other.sweep->getNumSamples())
                            return true;
                    return false;
                }();
                if (inRun)
                    ASSERT_EQ (capture.getSample (ch, i), run.sweep->getSample (0, i - run.startAt) * run.gain) << ch << " " << i;
                else if (! inOther)
                    ASSERT_EQ (capture.getSample (ch, i), 0.0f) << ch << " " << i;
            }
    }
    EXPECT_TRUE (source.isFinished());
    EXPECT_EQ (source.getPlaysCompleted(), 5);
    EXPECT_EQ (source.getPlayIndex(), 5);
}

TEST_F (GeoTestSweepSourceTest, CountersFollowThePlays)
{
    source.setSweep (hf, sub, { { -1, 1.0f, false }, { 0, 1.0f, true }, { 0, 1.0f, false } });
    juce::AudioBuffer<float> block (1, 128);

    struct Step
    {
        int index;
        int position;
        int completed;
        bool finished;
    };
    // Channel -1 is skipped at once and counted; the sub sweep ends in the third block.
    const Step steps[] = { { 1, 128, 1, false }, { 1, 256, 1, false }, { 2, 84, 2, false },
                           { 2, 212, 2, false }, { 2, 340, 2, false }, { 2, 468, 2, false } };
    for (const auto& step : steps)
    {
        block.clear();
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
        EXPECT_EQ (source.getPlayIndex(), step.index);
        EXPECT_EQ (source.getPlayPosition(), step.position);
        EXPECT_EQ (source.getPlaysCompleted(), step.completed);
        EXPECT_EQ (source.isFinished(), step.finished);
    }

    EXPECT_EQ (source.stop(), 2);
    EXPECT_EQ (source.getPlayIndex(), 0);
    EXPECT_EQ (source.getPlayPosition(), 0);
    EXPECT_EQ (source.getPlaysCompleted(), 0);
    EXPECT_TRUE (source.isFinished());
    block.clear();
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
    EXPECT_TRUE (block.hasBeenCleared());
}

TEST_F (GeoTestSweepSourceTest, MixesIntoWhatTheBlockAlreadyHolds)
{
    source.setSweep (hf, sub, { { 0, 0.5f, false } });
    juce::AudioBuffer<float> block (2, 64);
    juce::FloatVectorOperations::fill (block.getWritePointer (0), 0.25f, 64);
    juce::FloatVectorOperations::fill (block.getWritePointer (1), -0.25f, 64);
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 16, 32));
    for (int i = 0; i < 64; ++i)
    {
        const float expected = i >= 16 && i < 48 ? 0.25f + hf.getSample (0, i - 16) * 0.5f : 0.25f;
        EXPECT_FLOAT_EQ (block.getSample (0, i), expected) << i;
        EXPECT_EQ (block.getSample (1, i), -0.25f) << i;
    }
    EXPECT_EQ (source.getPlayPosition(), 32);
}

TEST_F (GeoTestSweepSourceTest, EmptyOrClearSweepsAndBlocksWithoutABuffer)
{
    // No plays: finished at once, nothing is written.
    source.setSweep (hf, sub, {});
    EXPECT_TRUE (source.isFinished());

    // A sweep marked clear takes its time in silence; one without samples or channels
    // is skipped.
    juce::AudioBuffer<float> clearSweep (1, 200);
    clearSweep.clear();
    const juce::AudioBuffer<float> noChannels;
    source.setSweep (clearSweep, noChannels, { { 0, 1.0f, true }, { 0, 1.0f, false }, { 0, 1.0f, true } });
    juce::AudioBuffer<float> block (1, 128);
    block.clear();
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
    EXPECT_TRUE (block.hasBeenCleared());
    EXPECT_EQ (source.getPlaysCompleted(), 1);
    EXPECT_EQ (source.getPlayPosition(), 128);

    // A block without a buffer changes nothing.
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (nullptr, 0, 128));
    EXPECT_EQ (source.getPlayPosition(), 128);

    block.clear();
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
    EXPECT_TRUE (block.hasBeenCleared());
    EXPECT_EQ (source.getPlaysCompleted(), 3);
    EXPECT_TRUE (source.isFinished());

    // setSweep restarts a finished source.
    source.setSweep (hf, sub, { { 0, 1.0f, false } });
    EXPECT_FALSE (source.isFinished());
    EXPECT_EQ (source.getPlaysCompleted(), 0);
}
} // namespace
