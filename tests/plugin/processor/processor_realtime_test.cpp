// processBlock allocates nothing: the real-time guard counts what the calling thread
// allocates inside blocks (JUCE's malloc'd buffers too), over every path of the
// block function (silence, awaiting, the engine, bypass and its cross-fade, mute and
// solo, the fixed builds' remapping in chunks, the plain build's surround order); and
// the bypass path frees and locks nothing either, while its gains are being replaced.

#include "processor_test_support.h"

#include "support/realtime_guard.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace
{
int allocationsDuring (const std::function<void()>& body)
{
    return RezovErizo::Testing::countRealtimeViolations (body).allocations;
}

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Set = juce::AudioChannelSet;

constexpr double kRate = 48000.0;

class ProcessorRealtime : public ::testing::Test
{
protected:
    void prepare (ChannelVariant variant, int block, bool load, std::optional<juce::AudioProcessor::BusesLayout> layout = {})
    {
        processor = makeProcessor (variant);
        if (layout.has_value())
        {
            ASSERT_TRUE (processor->setBusesLayout (*layout));
        }
        processor->prepareToPlay (kRate, block);
        if (load)
        {
            ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
        }
        flushMessages();
    }

    /** Runs blocks of hostBlock samples with changes between them, and counts the
        allocations of the blocks alone. */
    int allocationsOverBlocks (int hostBlock)
    {
        const int channels = std::max (processor->getTotalNumInputChannels(), processor->getTotalNumOutputChannels());
        auto buffer = noiseBuffer (channels, hostBlock, 3);
        juce::MidiBuffer midi;
        int total = 0;
        for (int b = 0; b < 60; ++b)
        {
            // Changes happen between blocks, as the host and the page make them.
            if (b == 10)
                setPlainValue (*processor->core().hostParams.bypassParam, 1.0f);
            if (b == 20)
                setPlainValue (*processor->core().hostParams.bypassParam, 0.0f);
            if (b == 25)
                processor->core().controls.outputMuteFlags[1].store (true);
            if (b == 30)
                processor->core().controls.inputSoloFlags[0].store (true);
            if (b == 35)
                setPlainValue (*processor->core().hostParams.volumeParam, 2.0f);
            if (b == 40)
                setPlainValue (*processor->core().hostParams.dimParam, 1.0f);
            if (b == 45)
                processor->core().controls.muted.store (true);
            if (b == 50)
                processor->setNonRealtime (true);
            if (b == 55)
                processor->core().controls.awaitingCalibrationLoad.store (true);
            total += allocationsDuring ([&] { processor->processBlock (buffer, midi); });
        }
        return total;
    }

    TempHome home;
    ProcessorPtr processor;
};

TEST_F (ProcessorRealtime, BlocksWithoutACalibrationAllocateNothing)
{
    prepare (ChannelVariant::plain, 256, false);
    EXPECT_EQ (allocationsOverBlocks (256), 0);
    prepare (ChannelVariant::io16, 256, false);
    EXPECT_EQ (allocationsOverBlocks (256), 0);
}

TEST_F (ProcessorRealtime, BlocksThroughTheEngineAllocateNothing)
{
    prepare (ChannelVariant::plain, 256, true);
    EXPECT_EQ (allocationsOverBlocks (256), 0);
    prepare (ChannelVariant::io64, 128, true);
    EXPECT_EQ (allocationsOverBlocks (128), 0);
}

TEST_F (ProcessorRealtime, RemappedFixedBuildBlocksInChunksAllocateNothing)
{
    // 32 channels: more than a juce::AudioBuffer keeps room for without allocating.
    juce::AudioProcessor::BusesLayout layout;
    for (int b = 0; b < 16; ++b)
    {
        layout.inputBuses.add (b == 3 ? Set::disabled() : Set::stereo());
        layout.outputBuses.add (b == 5 ? Set::disabled() : Set::stereo());
    }
    prepare (ChannelVariant::io32, 64, true, layout);
    EXPECT_EQ (allocationsOverBlocks (256), 0);
}

TEST_F (ProcessorRealtime, BlocksFeedingTheSpectrumAllocateNothing)
{
    for (const auto variant : { ChannelVariant::plain, ChannelVariant::io16 })
    {
        prepare (variant, 256, true);
        auto& analyser = processor->core().spectrumAnalyzer;
        runOnMessageThread ([&analyser] {
            analyser.editorAttached.store (true);
            analyser.pageRequested.store (true);
            analyser.updateRunState();
        });
        ASSERT_TRUE (analyser.isEnabled());
        EXPECT_EQ (allocationsOverBlocks (256), 0);
        EXPECT_GT (analyser.writePosition.load(), 0u) << "the blocks reached the spectrum";
        analyser.setSourceIsOutput (true);
        EXPECT_EQ (allocationsOverBlocks (256), 0);
        runOnMessageThread ([&analyser] {
            analyser.pageRequested.store (false);
            analyser.updateRunState();
        });
    }
}

TEST_F (ProcessorRealtime, PlainBuildSurroundOrderBlocksAllocateNothing)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (Set::create9point1point6());
    layout.outputBuses.add (Set::create9point1point6());
    prepare (ChannelVariant::plain, 256, true, layout);
    ASSERT_FALSE (processor->core().audioPath.getHostChannelOrder().empty());
    EXPECT_EQ (allocationsOverBlocks (256), 0);
    EXPECT_EQ (allocationsOverBlocks (700), 0) << "a block longer than prepared runs in chunks";
}
} // namespace

namespace
{
TEST_F (ProcessorRealtime, BypassBlocksWhileTheBypassEqIsRebuiltFreeNothingAndLockNothing)
{
    prepare (ChannelVariant::plain, 256, true);
    const int channels = std::max (processor->getTotalNumInputChannels(), processor->getTotalNumOutputChannels());
    auto buffer = noiseBuffer (channels, 256, 5);
    juce::MidiBuffer midi;
    setPlainValue (*processor->core().hostParams.bypassParam, 1.0f);
    for (int b = 0; b < 10; ++b)
        processor->processBlock (buffer, midi); // the cross-fade into bypass

    // The bypass EQ is rebuilt over and over, between blocks and from another thread while
    // blocks run, as the page's edits and the engine-mode rebuilds do; every rebuild
    // replaces the gains the bypass path reads.
    std::atomic<bool> stop { false };
    std::atomic<int> rebuilds { 0 };
    std::thread rebuilder ([&] {
        while (! stop.load())
        {
            processor->core().applyChain.rebuildBypassEq();
            ++rebuilds;
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    RealtimeCounts total;
    for (int b = 0; b < 3000; ++b)
    {
        if (b % 10 == 0)
        {
            processor->core().applyChain.rebuildBypassEq();
            ++rebuilds;
        }
        const auto counts = countRealtimeViolations ([&] { processor->processBlock (buffer, midi); });
        total.allocations += counts.allocations;
        total.frees += counts.frees;
        total.locks += counts.locks;
    }
    stop.store (true);
    rebuilder.join();

    EXPECT_GT (rebuilds.load(), 300);
    EXPECT_EQ (total.allocations, 0);
    EXPECT_EQ (total.frees, 0);
    EXPECT_EQ (total.locks, 0);
}
} // namespace
