// Checks that the per-block path of the GPU and hybrid convolvers allocates nothing while the
// calling thread is inside a block.

#include "convolver_run.h"
#include "support/realtime_guard.h"

#include "platform/gpu_devices.h"
#include "plugin/gpu/hybrid_batched_convolver.h"
#include "plugin/gpu/metal_batched_convolver.h"
#include "plugin/gpu/reference_grain_device.h"
#include "support/opencl_cpu_devices.h"

#include <gtest/gtest.h>

#include <functional>

namespace RezovErizo::Gpu
{
namespace
{
using namespace Testing;

// This initialiser runs during static initialisation, so CPU OpenCL devices are already admitted
// when a test body first asks for a device id.
const bool cpuDevicesAdmitted = RezovErizo::Testing::admitCpuOpenClDevices();

constexpr int kBlock = 64;

/** What the calling thread allocates, frees and locks over blocks fed as the engine feeds
    them, with a reset half way, short blocks and an oversized one. */
RezovErizo::Testing::RealtimeCounts countsOverBlocks (IBatchedConvolver& convolver, const RouteSet& routes, bool nonRealtime)
{
    RunPlan plan;
    plan.blockSize = kBlock;
    plan.totalSamples = 40 * kBlock;
    const auto inputs = inputSignals (routes.inputCount(), plan.totalSamples + 2 * kBlock);
    // Sized for the oversized block, which has tap data of 2 × 64 samples. It is allocated here,
    // with the inputs, so that the counted section below holds no allocation of the harness
    // itself.
    std::vector<float> tap (2 * kBlock);
    const int feeds = convolver.getFeedCount();
    const int taps = convolver.getTapCount();

    return RezovErizo::Testing::countRealtimeViolations ([&] {
        for (int b = 0; b < 40; ++b)
        {
            // Blocks 3, 8, 13 and so on have 64 - 23 = 41 samples, block 30 has 128 and the others
            // have 64. The read position stays at b * kBlock whatever the length, which is fine
            // because the samples are never compared.
            const int n = b % 5 == 3 ? kBlock - 23 : (b == 30 ? 2 * kBlock : kBlock);
            if (b == 20)
                convolver.markReused();
            for (int f = 0; f < feeds; ++f)
                convolver.pushFeed (f, inputs[static_cast<std::size_t> (f % routes.inputCount())].data() + b * kBlock, n);
            convolver.processBatch (n, nonRealtime);
            for (int t = 0; t < taps; ++t)
                convolver.readTap (t, tap.data(), n);
            // Called inside the counted section so that fetching the miss count is held to the
            // same rule; the value does not matter here.
            convolver.takeMissCount();
        }
    });
}

/** Nothing allocated, freed or locked by the blocks. */
void expectRealtimeSafe (IBatchedConvolver& convolver, const RouteSet& routes, bool nonRealtime)
{
    const auto counts = countsOverBlocks (convolver, routes, nonRealtime);
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
}

ConvolverOptions options (EngineKind kind, int q)
{
    ConvolverOptions o;
    o.engineKind = kind;
    // The latency is given in whole blocks: q = 3 gives 192 samples.
    o.latencySamples = q * kBlock;
    o.deviceId = testDeviceId();
    return o;
}

TEST (GpuConvolverRealtimePath, GpuConvolverAllocatesAndLocksNothingPerBlock)
{
    const RouteSet routes ({ { 0, 0, 300 }, { 1, 0, 200 }, { 1, 1, kEmptyImpulseResponse }, { 0, 2, 100, true, true } });
    for (const int q : { 0, 3 })
    {
        SCOPED_TRACE (q);
        auto gpu = MetalBackend::MetalBatchedConvolver::create (testDeviceId());
        ASSERT_NE (gpu, nullptr);
        // Routes are registered before prepare, and both steps stay outside the counted section,
        // so they may allocate.
        routes.registerWith (*gpu);
        const auto o = options (EngineKind::gpu, q);
        ASSERT_TRUE (gpu->prepare (kBlock, kRate, &o));
        expectRealtimeSafe (*gpu, routes, true);
    }
}

TEST (GpuConvolverRealtimePath, HybridConvolverAllocatesAndLocksNothingPerBlock)
{
    const RouteSet routes ({ { 0, 0, 1800 }, { 1, 0, 1500 }, { 1, 1, 1300, true, true } });
    for (const auto mode : { HybridMode::twoStageHead, HybridMode::singleHead })
    {
        SCOPED_TRACE (numberOf (mode));
        // With the reference device the two head modes are exercised without a GPU.
        HybridBatchedConvolver hybrid (std::make_unique<ReferenceGrainDevice>());
        routes.registerWith (hybrid);
        auto o = options (EngineKind::hybrid, 16);
        o.hybridMode = mode;
        ASSERT_TRUE (hybrid.prepare (kBlock, kRate, &o));
        // Confirms that the requested mode took effect; otherwise both passes could measure the
        // same head.
        EXPECT_EQ (hybrid.getGeometry().twoStage, mode == HybridMode::twoStageHead);
        expectRealtimeSafe (hybrid, routes, true);
    }

    // The same routes once more on the test device, now with a latency of 4 blocks and the default
    // hybrid mode.
    auto onGpu = HybridBatchedConvolver::create (testDeviceId());
    ASSERT_NE (onGpu, nullptr);
    routes.registerWith (*onGpu);
    const auto o = options (EngineKind::hybrid, 4);
    ASSERT_TRUE (onGpu->prepare (kBlock, kRate, &o));
    expectRealtimeSafe (*onGpu, routes, true);
}

TEST (GpuConvolverRealtimePath, WaitingForALateGrainAllocatesAndLocksNothing)
{
    const RouteSet routes ({ { 0, 0, 300 } });
    auto device = std::make_unique<ReferenceGrainDevice>();
    // Taken before the move, since the convolver owns the device from then on; the pointer is used
    // only while hybrid lives.
    auto* reference = device.get();
    HybridBatchedConvolver hybrid (std::move (device));
    routes.registerWith (hybrid);
    const auto o = options (EngineKind::hybrid, 0);
    ASSERT_TRUE (hybrid.prepare (kBlock, kRate, &o));

    // A held grain times out at this limit, so a minute keeps grains late for the whole run of
    // blocks.
    reference->setHoldLimitMs (60000);
    reference->holdGrains (true);
    expectRealtimeSafe (hybrid, routes, false);
    // Released before hybrid is destroyed, so that no grain stays held until the limit.
    reference->holdGrains (false);
}
} // namespace
} // namespace RezovErizo::Gpu
