// Checks that the per-block path of the GPU and hybrid convolvers allocates nothing: this
// program replaces the global operator new and delete and counts what the calling thread
// allocates while it is inside a block.

#include "convolver_run.h"

#include "platform/gpu_devices.h"
#include "plugin/gpu/hybrid_batched_convolver.h"
#include "plugin/gpu/metal_batched_convolver.h"
#include "plugin/gpu/reference_grain_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

namespace
{
thread_local bool countingAllocations = false;
thread_local int allocationsWhileCounting = 0;

void* allocate (std::size_t size, std::size_t alignment)
{
    if (countingAllocations)
        ++allocationsWhileCounting;
    if (size == 0)
        size = 1;
    void* p = nullptr;
    if (alignment <= alignof (std::max_align_t))
        p = std::malloc (size);
    else if (posix_memalign (&p, alignment, size) != 0)
        p = nullptr;
    return p;
}

int allocationsDuring (const std::function<void()>& body)
{
    allocationsWhileCounting = 0;
    countingAllocations = true;
    body();
    countingAllocations = false;
    return allocationsWhileCounting;
}
} // namespace

void* operator new (std::size_t size)
{
    if (void* p = allocate (size, 0))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (std::size_t size)
{
    return operator new (size);
}
void* operator new (std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocate (size, static_cast<std::size_t> (alignment)))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (std::size_t size, std::align_val_t alignment)
{
    return operator new (size, alignment);
}
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate (size, 0);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate (size, 0);
}
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

namespace RezovErizo::Gpu
{
namespace
{
using namespace Testing;

const bool cpuDevicesAdmitted = []
{
    setenv (Platform::kAllowCpuDevicesVariable, "1", 1);
    return true;
}();

constexpr int kBlock = 64;

/** Allocations of the calling thread over blocks fed as the engine feeds them, with a
    reset half way, short blocks and an oversized one. */
int allocationsOverBlocks (IBatchedConvolver& convolver, const RouteSet& routes, bool nonRealtime)
{
    RunPlan plan;
    plan.blockSize = kBlock;
    plan.totalSamples = 40 * kBlock;
    const auto inputs = inputSignals (routes.inputCount(), plan.totalSamples + 2 * kBlock);
    std::vector<float> tap (2 * kBlock);
    const int feeds = convolver.getFeedCount();
    const int taps = convolver.getTapCount();

    return allocationsDuring ([&] {
        for (int b = 0; b < 40; ++b)
        {
            const int n = b % 5 == 3 ? kBlock - 23 : (b == 30 ? 2 * kBlock : kBlock);
            if (b == 20)
                convolver.markReused();
            for (int f = 0; f < feeds; ++f)
                convolver.pushFeed (f, inputs[static_cast<std::size_t> (f % routes.inputCount())].data() + b * kBlock, n);
            convolver.processBatch (n, nonRealtime);
            for (int t = 0; t < taps; ++t)
                convolver.readTap (t, tap.data(), n);
            convolver.takeMissCount();
        }
    });
}

ConvolverOptions options (int kind, int q)
{
    ConvolverOptions o;
    o.engineKind = kind;
    o.latencySamples = q * kBlock;
    o.deviceId = testDeviceId();
    return o;
}

TEST (GpuConvolverRealtimePath, GpuConvolverAllocatesNothingPerBlock)
{
    const RouteSet routes ({ { 0, 0, 300 }, { 1, 0, 200 }, { 1, 1, kEmptyImpulseResponse }, { 0, 2, 100, true, true } });
    for (const int q : { 0, 3 })
    {
        SCOPED_TRACE (q);
        auto gpu = MetalBackend::MetalBatchedConvolver::create (testDeviceId());
        ASSERT_NE (gpu, nullptr);
        routes.registerWith (*gpu);
        const auto o = options (1, q);
        ASSERT_TRUE (gpu->prepare (kBlock, kRate, &o));
        EXPECT_EQ (allocationsOverBlocks (*gpu, routes, true), 0);
    }
}

TEST (GpuConvolverRealtimePath, HybridConvolverAllocatesNothingPerBlock)
{
    const RouteSet routes ({ { 0, 0, 1800 }, { 1, 0, 1500 }, { 1, 1, 1300, true, true } });
    for (const int mode : { 1, 2 })
    {
        SCOPED_TRACE (mode);
        HybridBatchedConvolver hybrid (std::make_unique<ReferenceGrainDevice>());
        routes.registerWith (hybrid);
        auto o = options (2, 16);
        o.hybridMode = mode;
        ASSERT_TRUE (hybrid.prepare (kBlock, kRate, &o));
        EXPECT_EQ (hybrid.getGeometry().twoStage, mode == 1);
        EXPECT_EQ (allocationsOverBlocks (hybrid, routes, true), 0);
    }

    auto onGpu = HybridBatchedConvolver::create (testDeviceId());
    ASSERT_NE (onGpu, nullptr);
    routes.registerWith (*onGpu);
    const auto o = options (2, 4);
    ASSERT_TRUE (onGpu->prepare (kBlock, kRate, &o));
    EXPECT_EQ (allocationsOverBlocks (*onGpu, routes, true), 0);
}

TEST (GpuConvolverRealtimePath, WaitingForALateGrainAllocatesNothing)
{
    const RouteSet routes ({ { 0, 0, 300 } });
    auto device = std::make_unique<ReferenceGrainDevice>();
    auto* reference = device.get();
    HybridBatchedConvolver hybrid (std::move (device));
    routes.registerWith (hybrid);
    const auto o = options (2, 0);
    ASSERT_TRUE (hybrid.prepare (kBlock, kRate, &o));

    reference->setHoldLimitMs (60000);
    reference->holdGrains (true);
    EXPECT_EQ (allocationsOverBlocks (hybrid, routes, false), 0);
    reference->holdGrains (false);
}
} // namespace
} // namespace RezovErizo::Gpu
