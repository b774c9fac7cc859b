// Checks that the per-block path of the impulse-response stage and of the CPU batched
// convolver allocates nothing, frees nothing and locks nothing (tail jobs are handed to
// their workers without a lock), while the calling thread is inside a block.

#include "ir_stage_test_support.h"
#include "support/realtime_guard.h"

#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/engine/juce_convolution_processor.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr int kBlock = 256;
constexpr int kBlocks = 60; // several tail blocks of 2048, the tail block of a 256-sample host block

TEST (IrRealTimePath, HooksSeeAllocationsFreesAndLocks)
{
    // One make_unique, its delete when the lambda ends and one lock must each be counted exactly
    // once. Without this check, the zeros expected by the other tests could just as well come from
    // hooks that count nothing.
    const auto counts = countRealtimeViolations ([] {
        auto p = std::make_unique<int> (3);
        std::mutex mutex;
        const std::lock_guard<std::mutex> lock (mutex);
    });
    EXPECT_EQ (counts.allocations, 1);
    EXPECT_EQ (counts.frees, 1);
    EXPECT_EQ (counts.locks, 1);
}

TEST (IrRealTimePath, StageNeitherAllocatesNorFreesNorLocks)
{
    for (const bool share : { false, true })
    {
        // The stage and its input are built before counting starts, since setup may allocate; only
        // the process and reset calls lie inside the counted lambda.
        auto stage = preparedStage (decayingNoise (20000, 141), 48000.0, kBlock, share);
        ASSERT_EQ (stage->getSharedBlock() != nullptr, share);
        auto x = noise (std::size_t (kBlock * kBlocks), 142);
        const auto counts = countRealtimeViolations ([&] {
            for (int b = 0; b < kBlocks; ++b)
            {
                // Every fourth call passes 256 samples and the others 227, so calls drift across
                // the internal block boundaries. The pointer still advances by 256, which does no
                // harm here because only the counters are checked, not the sound.
                stage->process (x.data() + b * kBlock, b % 4 == 0 ? kBlock : kBlock - 29);
                if (b == kBlocks / 2)
                    stage->reset();
            }
        });
        EXPECT_EQ (counts.allocations, 0) << "share " << share;
        EXPECT_EQ (counts.frees, 0) << "share " << share;
        EXPECT_EQ (counts.locks, 0) << "share " << share;
    }
}

TEST (IrRealTimePath, UnpreparedStageNeitherAllocatesNorLocks)
{
    JUCEConvolutionProcessor stage (decayingNoise (100, 143), 48000.0, 0);
    std::vector<float> x (kBlock, 1.0f);
    const auto counts = countRealtimeViolations ([&] { stage.process (x.data(), kBlock); });
    EXPECT_EQ (counts.allocations + counts.frees + counts.locks, 0);
}

class IrRealTimeBatch : public ::testing::TestWithParam<bool>
{
};

// Each stage alone, and with the routes of one output merged into one tap.
TEST_P (IrRealTimeBatch, BlocksNeitherAllocateNorFreeNorLock)
{
    CpuBatchedConvolver convolver;
    convolver.setMergeTaps (GetParam());
    std::vector<std::vector<float>> irs;
    for (int route = 0; route < 6; ++route)
        irs.push_back (decayingNoise (route < 4 ? 12000 : 900, 150 + unsigned (route)));
    // The irs vector is filled completely before any address is taken, because a later push_back
    // could move its elements and leave an earlier pointer dangling.
    for (int route = 0; route < 6; ++route)
    {
        RouteDescriptor descriptor;
        descriptor.irInput = descriptor.input = route % 3;
        // With four outputs for six routes, routes 0 and 4 meet at output 0 and routes 1 and 5 at
        // output 1, so merging taps has something to merge.
        descriptor.irOutput = descriptor.output = route % 4;
        descriptor.irSpecIndex = 0;
        descriptor.irFirst = route != 5;
        convolver.registerRoute (route == 4 ? nullptr : &irs[std::size_t (route)], 0, descriptor, 0.0);
    }
    convolver.setShareSpectra (true);
    ASSERT_TRUE (convolver.prepare (kBlock, 48000.0, nullptr));

    const auto x = noise (std::size_t (kBlock * kBlocks), 144);
    std::vector<float> out (kBlock);
    const auto counts = countRealtimeViolations ([&] {
        for (int b = 0; b < kBlocks; ++b)
        {
            // The order within a block matters: all feeds are pushed first, then the batch runs,
            // then the taps are read.
            for (int feed = 0; feed < convolver.getFeedCount(); ++feed)
                convolver.pushFeed (feed, x.data() + b * kBlock, kBlock);
            convolver.processBatch (kBlock, false);
            for (int tap = 0; tap < convolver.getTapCount(); ++tap)
                convolver.readTap (tap, out.data(), kBlock);
            // Marking reuse halfway puts that call under the counters too, along with the blocks
            // that follow it.
            if (b == kBlocks / 2)
                convolver.markReused();
        }
    });
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
}

INSTANTIATE_TEST_SUITE_P (IrRealTimePath, IrRealTimeBatch, ::testing::Bool(),
                          [] (const ::testing::TestParamInfo<bool>& info) { return info.param ? "MergedTaps" : "OneTapPerRoute"; });
} // namespace
