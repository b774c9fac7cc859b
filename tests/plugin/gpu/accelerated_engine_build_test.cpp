// The engine build with the GPU back ends installed: an accelerated request on a device
// that opens runs on that device's convolver; one that cannot be served falls back to the
// CPU convolver with "engine_declined".

#include "convolver_run.h"

#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/engine/routing_test_support.h"
#include "plugin/gpu/accelerated_convolver_factory.h"
#include "plugin/gpu/hybrid_batched_convolver.h"
#include "plugin/gpu/metal_batched_convolver.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr int kBlock = 128;

// The response is 3000 taps long with only two of them non-zero, so at kBlock = 128 it spans 24
// blocks and its second tap, 2500, lies in block 19 counting from 0. A convolver has to carry
// history over many blocks to render it.
NPZConfigLoader oneIrRoute()
{
    auto config = configAt48k();
    std::vector<float> taps (3000, 0.0f);
    taps[0] = 1.0f;
    taps[2500] = 0.25f;
    addRoute (config, 0, 0, { irStep (taps) });
    return config;
}

// expectedKindInUse is 0 for the CPU convolver, 1 for gpu and 2 for hybrid. The test body branches
// on 0, so a declined case must use exactly that value.
struct Case
{
    const char* name;
    EngineKind kind;
    bool openableDevice;
    bool factoryInstalled;
    int expectedKindInUse;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// otherwise failures print the struct's raw bytes.
void PrintTo (const Case& c, std::ostream* os) { *os << c.name; }

class AcceleratedEngineBuild : public ::testing::TestWithParam<Case>
{
};

TEST_P (AcceleratedEngineBuild, RunsOnTheRequestedBackEndOrDeclinesToTheCpu)
{
    const auto& c = GetParam();
    RoutingEngineThreadSafe engine;
    engine.batchedEngineRequested = true;
    engine.acceleratorRequested = 1;
    engine.acceleratorKind = c.kind;
    engine.latencyAllowanceBlocks = 2;
    engine.setRequestedDevice (c.openableDevice ? Gpu::Testing::testDeviceId() : juce::String ("00000000000000ff"));
    // Without the factory the request itself stays the same, so that case differs from the first
    // one only in having no back ends to serve it.
    if (c.factoryInstalled)
        engine.acceleratedConvolverFactory = &Gpu::createAcceleratedBatchedConvolver;

    auto config = oneIrRoute();
    ASSERT_TRUE (engine.buildProcessingState (config, kBlock, channelsFor (config), nullptr, 48000.0))
        << engine.getLastBuildFailure();
    // The build only leaves a pending state; liveState is read after publishing, when the new
    // state has become the live one.
    ASSERT_TRUE (engine.publishPendingState());

    const auto state = engine.liveState.load();
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (state->convolverKindInUse, c.expectedKindInUse);
    if (c.expectedKindInUse == 0)
    {
        EXPECT_STREQ (engine.declineReason, "engine_declined");
        EXPECT_NE (dynamic_cast<CpuBatchedConvolver*> (state->batchedConvolver.get()), nullptr);
        EXPECT_EQ (state->convolverDevice, "cpu");
    }
    else
    {
        EXPECT_EQ (engine.declineReason, nullptr);
        EXPECT_EQ (state->acceleratorKind, c.kind);
        EXPECT_EQ (state->convolverDevice, Gpu::Testing::testDeviceId());
        // The cast gives null for any other class, so this checks the object really built and not
        // just the kind number recorded beside it.
        if (c.kind == EngineKind::gpu)
            EXPECT_NE (dynamic_cast<Gpu::MetalBackend::MetalBatchedConvolver*> (state->batchedConvolver.get()), nullptr);
        else
            EXPECT_NE (dynamic_cast<Gpu::HybridBatchedConvolver*> (state->batchedConvolver.get()), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P (Requests, AcceleratedEngineBuild,
                          ::testing::Values (Case { "GpuOnAnOpenDevice", EngineKind::gpu, true, true, 1 },
                                             Case { "HybridOnAnOpenDevice", EngineKind::hybrid, true, true, 2 },
                                             Case { "GpuOnAMissingDevice", EngineKind::gpu, false, true, 0 },
                                             Case { "GpuWithoutTheBackEnds", EngineKind::gpu, true, false, 0 }),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
