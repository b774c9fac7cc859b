// Checks that the routing engine's per-block path allocates nothing, frees nothing and
// locks nothing it need not, while the thread is inside process.

#include "routing_test_support.h"
#include "support/realtime_guard.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// Runs the engine block by block and counts the allocations, frees and locks made inside process,
// expecting none. countBlocks refills one buffer, calls a hook, then counts the process call
// alone, so the hook may build, publish or reclaim states at any cost. The tests differ in the
// state they publish and in what the hook changes: a swap, the bypass, its gains or a delay. One
// test first shows that the counters react, since zeros from dead counters would prove nothing.
constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

/** Every stage type but the impulse response, on every channel, with input stages. */
NPZConfigLoader stagesOnEveryChannel (int channels)
{
    auto config = configAt48k();
    for (int c = 0; c < channels; ++c)
    {
        config.inputs[c].inputProcessors = { step (ProcessorSpec::biquadType, std::vector<float> { 0.5f, 0.2f, 0.1f, -0.3f, 0.05f }) };
        // The delay is c % 7 samples, so it runs from 0 to 6 and channels 0, 7 and 14 also cover a
        // delay of zero.
        addRoute (config, c, c,
                  { gainStep (0.7f), delaySamplesStep (float (c % 7)),
                    step (ProcessorSpec::transferFunctionType, std::vector<float> { -1.0f, -0.4f, 0.0f, 0.3f, 0.9f, 1.0f }) });
        // The index wraps, so the last channel feeds output 0 and each output sums two routes, its
        // own and its neighbour's.
        addRoute (config, c, (c + 1) % channels, { step (ProcessorSpec::delayType, 1.5f, ProcessorSpec::msUnit) });
    }
    config.bypassGainFactors.assign (std::size_t (channels), 0.8f);
    config.bypassDelaysMs.assign (std::size_t (channels), 0.5f);
    config.bypassPolarity.assign (std::size_t (channels), -1.0f);
    return config;
}

class RoutingEngineRealtime : public ::testing::Test
{
protected:
    RoutingEngineRealtime() { timer.install (engine); }

    /** Runs blocks of hostBlock samples; between blocks (outside the count) between (i) may act. */
    RealtimeCounts countBlocks (int channels, int hostBlock, int blocks, const std::function<void (int)>& between = {})
    {
        juce::AudioBuffer<float> buffer (channels, hostBlock);
        const auto input = sine (std::size_t (hostBlock), 333.0, kRate);
        RealtimeCounts total;
        for (int b = 0; b < blocks; ++b)
        {
            if (between)
                between (b);
            // process works in place, so without this copy a block would take the previous block's
            // output as its input.
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, 0, input.data(), hostBlock);
            const auto counts = countRealtimeViolations ([&] { engine.process (buffer, false, {}); });
            total.allocations += counts.allocations;
            total.frees += counts.frees;
            total.locks += counts.locks;
        }
        return total;
    }

    // Declared before the engine, so it is built first and destroyed last, and the engine's
    // destructor can still reach it.
    ManualReclaimTimer timer;
    RoutingEngineThreadSafe engine;
};

TEST_F (RoutingEngineRealtime, TheHooksSeeAllocationsFreesAndLocks)
{
    // The heap block and the int are two allocations, and both are freed as the lambda ends, which
    // is still inside the count. The heap bounds are therefore at least two, while the single
    // lock_guard is counted exactly.
    const auto counts = countRealtimeViolations ([] {
        juce::HeapBlock<float> block (100);
        auto owned = std::make_unique<int> (1);
        std::mutex mutex;
        const std::lock_guard<std::mutex> lock (mutex);
    });
    EXPECT_GE (counts.allocations, 2);
    EXPECT_GE (counts.frees, 2);
    EXPECT_EQ (counts.locks, 1);
}

struct ShapeCase
{
    const char* name;
    int channels;
    int hostBlock;
    bool batched;
};

class RoutingEngineRealtimeShapes : public RoutingEngineRealtime, public ::testing::WithParamInterface<ShapeCase>
{
};

TEST_P (RoutingEngineRealtimeShapes, CorrectionNeitherAllocatesNorFreesNorLocks)
{
    engine.batchedEngineRequested = GetParam().batched;
    ASSERT_TRUE (buildAndPublish (engine, stagesOnEveryChannel (GetParam().channels), kBlock, kRate));
    countBlocks (GetParam().channels, GetParam().hostBlock, 2); // the first blocks after a swap are counted below
    const auto counts = countBlocks (GetParam().channels, GetParam().hostBlock, 30, [this] (int b) {
        // The swap is built outside the count, but block 10 takes over the new state inside
        // process, so the cost of the takeover is counted. A failed ASSERT_TRUE leaves only this
        // lambda, and the remaining blocks still run.
        if (b == 10)
        {
            ASSERT_TRUE (buildAndPublish (engine, stagesOnEveryChannel (GetParam().channels), kBlock, kRate));
        }
    });
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
}

// Against a prepared size of 128, a host block of 50 is one short chunk, 385 is cut into 128, 128,
// 128 and 1, and 261 into 128, 128 and 5.
INSTANTIATE_TEST_SUITE_P (Shapes, RoutingEngineRealtimeShapes,
                          ::testing::Values (ShapeCase { "SixteenChannels", 16, kBlock, false },
                                             ShapeCase { "SixteenChannelsBatched", 16, kBlock, true },
                                             ShapeCase { "ShortHostBlocks", 16, 50, false },
                                             ShapeCase { "OversizedHostBlocks", 16, 3 * kBlock + 1, false },
                                             ShapeCase { "SixtyFourChannelsOversized", 64, 2 * kBlock + 5, true }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (RoutingEngineRealtime, BypassAndItsFadesNeitherAllocateNorFreeNorLock)
{
    auto config = stagesOnEveryChannel (16);
    config.inputIsLfe.assign (16, 0);
    config.inputIsLfe[3] = 1;
    config.outputIsSub.assign (16, 0);
    config.outputIsSub[4] = 1;
    ASSERT_TRUE (buildAndPublish (engine, config, kBlock, kRate));
    const auto counts = countBlocks (16, kBlock, 40, [this] (int b) {
        engine.bypassRequested = (b / 7) % 2 == 1;
        // Gains change at blocks 0, 5, 10 and so on, while the bypass flips every 7 blocks. Block
        // 5 therefore gets new gains while correcting and block 10 gets them in bypass.
        if (b % 5 == 0)
        {
            engine.setEffectiveBypassGains (std::make_shared<const std::vector<float>> (std::vector<float> (16, 0.3f + 0.01f * float (b))));
            timer.tick(); // the reclamation of the record replaced may run between any two blocks
        }
    });
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
}

TEST_F (RoutingEngineRealtime, UncoveredChannelsAndTheirNewDelaysNeitherAllocateNorFreeNorLock)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (0.5f) });
    addRoute (config, 1, 1, { gainStep (0.5f) });
    ASSERT_TRUE (buildAndPublish (engine, config, kBlock, kRate));
    // A stereo calibration on 12 host channels; the delay changes (a new ring taken over,
    // the one it replaced handed back) while correcting and in bypass.
    const auto counts = countBlocks (12, kBlock, 40, [this] (int b) {
        engine.bypassRequested = (b / 9) % 2 == 1;
        // At the multiples of 6, b % 4 is 0 or 2, so the delay alternates between 100 and 174
        // samples and every call changes it. Blocks 12 and 30 do so in bypass.
        if (b % 6 == 0)
            engine.setUncoveredChannelDelay (100 + 37 * (b % 4), 12);
    });
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
}

TEST_F (RoutingEngineRealtime, ImpulseResponsesNeitherAllocateNorFreeNorLock)
{
    auto config = configAt48k();
    // At 128 samples a block this response spans over 156 blocks, longer than the 64 blocks run,
    // so its tail is still in use at the end.
    std::vector<float> ir (20000);
    for (std::size_t i = 0; i < ir.size(); ++i)
        ir[i] = std::exp (-float (i) / 3000.0f) * ((i * 7919) % 13 < 6 ? 0.1f : -0.1f);
    for (int c = 0; c < 4; ++c)
        addRoute (config, c, c, { irStep (ir), gainStep (0.5f) });
    // The second pass publishes over the first pass's state, so its first block also counts the
    // change from one convolver mode to the other.
    for (const bool batched : { false, true })
    {
        engine.batchedEngineRequested = batched;
        ASSERT_TRUE (buildAndPublish (engine, config, kBlock, kRate));
        const auto counts = countBlocks (4, kBlock, 64);
        EXPECT_EQ (counts.allocations, 0) << batched;
        EXPECT_EQ (counts.frees, 0) << batched;
        EXPECT_EQ (counts.locks, 0) << batched << ": tail jobs are handed over without a lock";
    }
}

TEST_F (RoutingEngineRealtime, WithoutAStateProcessDoesNothingCostly)
{
    const auto counts = countBlocks (2, kBlock, 5);
    EXPECT_EQ (counts.allocations + counts.frees + counts.locks, 0);
}
} // namespace
