// Checks that the per-block path of every stage and convolver allocates nothing and locks
// nothing it need not, while the calling thread is inside a block.

#include "convolver_test_support.h"
#include "support/realtime_guard.h"

#include "plugin/engine/biquad_processor_optimized.h"
#include "plugin/engine/fft_convolver.h"
#include "plugin/engine/gain_processor.h"
#include "plugin/engine/route_delay_processor_optimized.h"
#include "plugin/engine/threaded_two_stage_fft_convolver.h"
#include "plugin/engine/transfer_function_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
using namespace RezovErizo;
using RezovErizo::Testing::countRealtimeViolations;
using RezovErizo::Testing::noise;

// Also the largest block size the stages are prepared for, so countsOverBlocks must never ask for
// more.
constexpr int kBlock = 256;
constexpr int kBlocks = 40;

/** Runs kBlocks blocks and a reset through process, counting allocations and locks. */
template <typename ProcessBlock, typename Reset>
Testing::RealtimeCounts countsOverBlocks (ProcessBlock&& processBlock, Reset&& reset)
{
    // Both buffers are made before counting starts, otherwise their own allocations would be
    // counted against the code under test. They hold 256 x 40 = 10240 samples each.
    auto x = noise (static_cast<std::size_t> (kBlock * kBlocks), 81);
    std::vector<float> y (x.size());
    return countRealtimeViolations ([&] {
        for (int b = 0; b < kBlocks; ++b)
        {
            // Every third block is full and the others have 219 samples, so block borders drift
            // across the convolvers' internal partitions. Offsets still advance by 256, which
            // leaves the last 37 samples of a short block unused. That makes 14 x 256 + 26 x 219 =
            // 9278 samples in all.
            processBlock (x.data() + b * kBlock, y.data() + b * kBlock, b % 3 == 0 ? kBlock : kBlock - 37);
            // The reset comes after block 20, in mid-stream, and is counted as well. The 19 blocks
            // after it run from the cleared state.
            if (b == kBlocks / 2)
                reset();
        }
    });
}

// Proves that the counters react at all. Without it, the zeros expected by the other tests could
// just as well mean that nothing is being watched.
TEST (RealTimePath, HooksSeeAllocationsAndLocks)
{
    EXPECT_EQ (countRealtimeViolations ([] { auto p = std::make_unique<int> (3); (void) p; }).allocations, 1);
    EXPECT_EQ (countRealtimeViolations ([] { fftconvolver::Buffer<float> b (10); }).allocations, 1);
    std::mutex mutex;
    EXPECT_EQ (countRealtimeViolations ([&] { const std::lock_guard<std::mutex> lock (mutex); }).locks, 1);
}

TEST (RealTimePath, StagesNeitherAllocateNorLockPerBlock)
{
    std::vector<std::unique_ptr<AudioProcessorBase>> stages;
    // One delay in each unit, so both ways of giving the length are run.
    stages.push_back (std::make_unique<RouteDelayProcessorOptimized> (3.5f, 0, "ms"));
    stages.push_back (std::make_unique<RouteDelayProcessorOptimized> (0.0f, 1000, "samples"));
    stages.push_back (std::make_unique<GainProcessor> (0.7f));
    stages.push_back (std::make_unique<BiquadProcessorOptimized> (std::vector<float> { 0.5f, 0.2f, 0.1f, -0.3f, 0.05f }));
    stages.push_back (std::make_unique<TransferFunctionProcessor> (std::vector<float> { -1.0f, -0.4f, 0.0f, 0.3f, 0.9f, 1.0f }));
    for (auto& stage : stages)
    {
        // Preparing may allocate, so it stays outside the counted part.
        stage->prepare (48000.0, kBlock);
        // Stages work in place: the input pointer is ignored and the output buffer, zero at first,
        // is handed over. Only the counts matter here, not the sound.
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
    // 5000 taps in partitions of 128 give 40 of them. A 219-sample block fills one partition and
    // leaves 91 samples over, so partly filled partitions occur as well.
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
    // The response is far longer than the 512-sample tail block, so the tail stage has real work
    // and is not merely set up.
    ASSERT_TRUE (convolver.init (64, 512, ir.data(), ir.size()));
    const auto counts = countsOverBlocks ([&] (const float* in, float* out, int n) { convolver.process (in, out, static_cast<std::size_t> (n)); },
                                          [&] { convolver.reset(); });
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.locks, 0);
}

TEST (RealTimePath, ThreadedConvolverHandsTailJobsOverWithoutALockOrAnAllocation)
{
    const auto ir = noise (9000, 84);
    // Atomic because the worker's callback raises it while the test thread reads it.
    std::atomic<int> jobs { 0 };
    // Every other job starts late, so the audio thread also sleeps for some of them.
    ThreadedTwoStageFFTConvolver convolver ([&jobs] {
        if (jobs++ % 2 == 1)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    });
    // Starting the worker and loading the response both happen before counting begins; only the
    // handover during blocks has to be free of locks and allocations.
    ASSERT_TRUE (convolver.startWorker());
    ASSERT_TRUE (convolver.init (64, 512, ir.data(), ir.size()));
    const auto counts = countsOverBlocks ([&] (const float* in, float* out, int n) { convolver.process (in, out, static_cast<std::size_t> (n)); },
                                          [&] { convolver.reset(); });
    // Guards against an empty success: zero counts would mean little if no tail job had run. The
    // 9278 samples cover eighteen full tail blocks of 512, so the bound leaves ample room.
    EXPECT_GT (jobs.load(), 4) << "the worker ran the tail";
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
}
} // namespace
