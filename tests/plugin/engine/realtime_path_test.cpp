// Checks that the per-block path of every stage and convolver allocates nothing and locks
// nothing it need not: this program replaces the global operator new and delete and
// pthread_mutex_lock, and counts what the calling thread does while it is inside a block.

#include "convolver_test_support.h"

#include "plugin/engine/biquad_processor_optimized.h"
#include "plugin/engine/fft_convolver.h"
#include "plugin/engine/gain_processor.h"
#include "plugin/engine/route_delay_processor_optimized.h"
#include "plugin/engine/threaded_two_stage_fft_convolver.h"
#include "plugin/engine/transfer_function_processor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

namespace
{
thread_local bool countingAllocations = false;
thread_local int allocationsWhileCounting = 0;
thread_local int locksWhileCounting = 0;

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

struct Counts
{
    int allocations = 0;
    int locks = 0;
};

/** Allocations and mutex locks of the calling thread inside body. */
Counts countsDuring (const std::function<void()>& body)
{
    allocationsWhileCounting = 0;
    locksWhileCounting = 0;
    countingAllocations = true;
    body();
    countingAllocations = false;
    return { allocationsWhileCounting, locksWhileCounting };
}

int allocationsDuring (const std::function<void()>& body)
{
    return countsDuring (body).allocations;
}
} // namespace

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    // The C library's own function, found on first use (plain pointer, no guard that could
    // itself lock).
    using LockFunction = int (*) (pthread_mutex_t*);
    static LockFunction realLock = nullptr;
    if (realLock == nullptr)
        realLock = reinterpret_cast<LockFunction> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    if (countingAllocations)
        ++locksWhileCounting;
    return realLock (mutex);
}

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

namespace
{
using namespace RezovErizo;
using RezovErizo::Testing::noise;

constexpr int kBlock = 256;
constexpr int kBlocks = 40;

/** Runs kBlocks blocks and a reset through process, counting allocations and locks. */
template <typename ProcessBlock, typename Reset>
Counts countsOverBlocks (ProcessBlock&& processBlock, Reset&& reset)
{
    auto x = noise (static_cast<std::size_t> (kBlock * kBlocks), 81);
    std::vector<float> y (x.size());
    return countsDuring ([&] {
        for (int b = 0; b < kBlocks; ++b)
        {
            processBlock (x.data() + b * kBlock, y.data() + b * kBlock, b % 3 == 0 ? kBlock : kBlock - 37);
            if (b == kBlocks / 2)
                reset();
        }
    });
}

TEST (RealTimePath, HooksSeeAllocationsAndLocks)
{
    EXPECT_EQ (allocationsDuring ([] { auto p = std::make_unique<int> (3); (void) p; }), 1);
    EXPECT_EQ (allocationsDuring ([] { fftconvolver::Buffer<float> b (10); }), 1);
    std::mutex mutex;
    EXPECT_EQ (countsDuring ([&] { const std::lock_guard<std::mutex> lock (mutex); }).locks, 1);
}

TEST (RealTimePath, StagesNeitherAllocateNorLockPerBlock)
{
    std::vector<std::unique_ptr<AudioProcessorBase>> stages;
    stages.push_back (std::make_unique<RouteDelayProcessorOptimized> (3.5f, 0, "ms"));
    stages.push_back (std::make_unique<RouteDelayProcessorOptimized> (0.0f, 1000, "samples"));
    stages.push_back (std::make_unique<GainProcessor> (0.7f));
    stages.push_back (std::make_unique<BiquadProcessorOptimized> (std::vector<float> { 0.5f, 0.2f, 0.1f, -0.3f, 0.05f }));
    stages.push_back (std::make_unique<TransferFunctionProcessor> (std::vector<float> { -1.0f, -0.4f, 0.0f, 0.3f, 0.9f, 1.0f }));
    for (auto& stage : stages)
    {
        stage->prepare (48000.0, kBlock);
        const auto counts = countsOverBlocks ([&] (const float*, float* out, int n) { stage->process (out, n); },
                                              [&] { stage->reset(); });
        EXPECT_EQ (counts.allocations, 0) << stage->getType();
        EXPECT_EQ (counts.locks, 0) << stage->getType();
    }
}

TEST (RealTimePath, UniformConvolverNeitherAllocatesNorLocksPerBlock)
{
    const auto ir = noise (5000, 82);
    fftconvolver::FFTConvolver convolver;
    ASSERT_TRUE (convolver.init (128, ir.data(), ir.size()));
    const auto counts = countsOverBlocks ([&] (const float* in, float* out, int n) { convolver.process (in, out, static_cast<std::size_t> (n)); },
                                          [&] { convolver.reset(); });
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.locks, 0);
}

TEST (RealTimePath, TwoStageConvolverNeitherAllocatesNorLocksPerBlock)
{
    const auto ir = noise (9000, 83);
    fftconvolver::TwoStageFFTConvolver convolver;
    ASSERT_TRUE (convolver.init (64, 512, ir.data(), ir.size()));
    const auto counts = countsOverBlocks ([&] (const float* in, float* out, int n) { convolver.process (in, out, static_cast<std::size_t> (n)); },
                                          [&] { convolver.reset(); });
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.locks, 0);
}

TEST (RealTimePath, ThreadedConvolverLocksOnlyToHandOverTailJobs)
{
    const auto ir = noise (9000, 84);
    ThreadedTwoStageFFTConvolver convolver;
    ASSERT_TRUE (convolver.startWorker());
    ASSERT_TRUE (convolver.init (64, 512, ir.data(), ir.size()));
    const auto counts = countsOverBlocks ([&] (const float* in, float* out, int n) { convolver.process (in, out, static_cast<std::size_t> (n)); },
                                          [&] { convolver.reset(); });
    EXPECT_EQ (counts.allocations, 0);
    // Per tail block one wait and one post, plus the reset's wait.
    const int samples = kBlocks * kBlock - (kBlocks - (kBlocks + 2) / 3) * 37;
    const int tailBlocks = samples / 512 + 1;
    EXPECT_GT (counts.locks, 0);
    EXPECT_LE (counts.locks, 2 * tailBlocks + 1);
}
} // namespace
