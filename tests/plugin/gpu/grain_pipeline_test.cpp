/*
 * Drives GrainPipeline on the CPU reference device and checks its geometry, output, waiting,
 * failure handling and refusals. The pipeline tests build a Rig, prepare it, then push input and
 * process it block by block; processBlock returns false when the block's output is not ready. What
 * went wrong shows in the status text, in lasting flags such as hasDeviceFailed, and in
 * takeHealth, which clears what it returns. Late and broken grains are staged on the device with
 * holdGrains, setHoldLimitMs and failGrain. Convolved output is compared with CpuBatchedConvolver
 * run on the same plan.
 */
#include "convolver_run.h"

#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/gpu/grain_pipeline.h"
#include "plugin/gpu/reference_grain_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace RezovErizo::Gpu
{
namespace
{
using MetalBackend::DeviceError;
using namespace Testing;

constexpr int kBlock = 256;
// The device counts the self-test's grains as well, so a test that wants a certain grain of its
// own stream to fail adds this offset: the self-test takes calls 0 to 6 and the stream starts at
// call 7.
constexpr int kSelfTestCalls = GrainPipeline::kSelfTestIterations + 1;
// Far below the pipeline's own bounds (seconds), far above one block's period.
constexpr double kGenerousMs = 1000.0;

double elapsedMs (std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - since).count();
}

ConvolverOptions allowance (int q, int block = kBlock)
{
    ConvolverOptions options;
    options.engineKind = EngineKind::gpu;
    options.latencySamples = q * block;
    return options;
}

/** A pipeline on the CPU reference device with a set of routes. */
struct Rig
{
    explicit Rig (std::vector<RouteShape> shapes)
        : routes (std::move (shapes))
    {
        for (std::size_t r = 0; r < routes.shapes.size(); ++r)
            pipeline.addRoute (routes.impulseResponses[r].get(), 0, routes.descriptors[r], routes.shapes[r].irRate);
        pipeline.setShareOutputRows (true);
    }

    bool prepare (int q, int block = kBlock) { return pipeline.prepare (block, allowance (q, block), kRate); }

    /** Pushes every input's block and processes it. */
    bool block (const std::vector<std::vector<float>>& inputs, int position, int n, bool nonRealtime)
    {
        // Goes by route, not by input, so routes that share an input push the same samples twice.
        // The second push has to replace the first: the latency-only test has two routes on input
        // 0 and expects exact samples.
        for (int r = 0; r < pipeline.getNumRoutes(); ++r)
        {
            const int input = pipeline.getInputForRoute (r);
            pipeline.pushInput (input, inputs[static_cast<std::size_t> (routes.shapes[static_cast<std::size_t> (r)].input)].data() + position, n);
        }
        return pipeline.processBlock (n, nonRealtime);
    }

    /** Runs the whole plan like the engine, summing rows per output channel. */
    RunResult run (const std::vector<std::vector<float>>& inputs, const RunPlan& plan)
    {
        RunResult result;
        // Rows can share an output channel, so the channels are cleared in a pass of their own;
        // clearing while reading would wipe what an earlier row had added.
        for (int row = 0; row < pipeline.getNumOutputRows(); ++row)
            result.channels[pipeline.getOutputRow (row)->outputChannel].assign (static_cast<std::size_t> (plan.totalSamples), 0.0f);

        std::vector<float> buffer (static_cast<std::size_t> (plan.blockSize));
        for (int position = 0; position < plan.totalSamples; position += plan.blockSize)
        {
            const int n = std::min (plan.blockSize, plan.totalSamples - position);
            // Only block starts are compared, so a reset sample that is not a multiple of the
            // block size causes no reset. The request comes before the push, which makes this
            // block the first of the fresh stream.
            if (position == plan.resetAtSample)
                pipeline.requestReset();
            const bool ok = block (inputs, position, n, plan.nonRealtime);
            result.failedBatches += ok ? 0 : 1;
            // A failed block is not read: its span stays zero in the result, and only
            // failedBatches tells it from real silence.
            for (int row = 0; ok && row < pipeline.getNumOutputRows(); ++row)
            {
                pipeline.readOutput (row, buffer.data(), n);
                auto& channel = result.channels[pipeline.getOutputRow (row)->outputChannel];
                for (int i = 0; i < n; ++i)
                    channel[static_cast<std::size_t> (position + i)] += buffer[static_cast<std::size_t> (i)];
            }
        }
        return result;
    }

    RouteSet routes;
    ReferenceGrainDevice device;
    GrainPipeline pipeline { device };
};

RunResult cpuReference (const RouteSet& routes, const std::vector<std::vector<float>>& inputs, const RunPlan& plan)
{
    CpuBatchedConvolver cpu;
    routes.registerWith (cpu);
    EXPECT_TRUE (cpu.prepare (plan.blockSize, kRate, nullptr));
    return runConvolver (cpu, routes, inputs, plan);
}

// --- Geometry --------------------------------------------------------------------------

struct GeometryCase
{
    int q;
    int blocksPerGrain;
    int irLength;
    int partitions;
};

void PrintTo (const GeometryCase& c, std::ostream* os) { *os << "q" << c.q; }

class GrainPipelineGeometryTest : public ::testing::TestWithParam<GeometryCase>
{
};

TEST_P (GrainPipelineGeometryTest, GrainsLatencyAndRingsFollowTheAllowance)
{
    const auto& c = GetParam();
    // The second route's impulse response is empty, so it is served as a plain delay: it counts as
    // a direct input, and its row has none on the device, hence the gpuRow of -1.
    Rig rig ({ { 0, 0, c.irLength }, { 1, 1, kEmptyImpulseResponse } });
    ASSERT_TRUE (rig.prepare (c.q));

    const auto& p = rig.pipeline;
    const int grain = c.blocksPerGrain * kBlock;
    EXPECT_EQ (p.getBlocksPerGrain(), c.blocksPerGrain);
    EXPECT_EQ (p.getGrainSize(), grain);
    EXPECT_EQ (p.getLatencySamples(), c.q * kBlock);
    EXPECT_EQ (p.getPartitions(), c.partitions);
    // Worked for q = 3: a grain is 512 samples, (1024 + 768) / 512 gives 3 in whole numbers, and 2
    // more make 5 slots.
    EXPECT_EQ (p.getOutputSlots(), (2 * grain + c.q * kBlock) / grain + 2);
    EXPECT_TRUE (p.isActive());
    EXPECT_EQ (p.isZeroAllowance(), c.q == 0);
    // A zero allowance prepares and runs but still carries a verdict. The null check is needed
    // because EXPECT_STREQ tells a null pointer from an empty string.
    EXPECT_STREQ (p.getVerdict() != nullptr ? p.getVerdict() : "", c.q == 0 ? "engine_zero_allowance" : "");
    EXPECT_EQ (p.getNumConvolutionInputs(), 1);
    EXPECT_EQ (p.getNumDirectInputs(), 1);
    EXPECT_EQ (p.getOutputRow (1)->gpuRow, -1);
    EXPECT_GT (p.getHostBytes(), 0);
}

// A grain is half the allowance in blocks, rounded up and at least one: q = 5 gives 3, q = 0 gives
// 1. Partitions are the impulse response over the grain, rounded up: 257 samples over a grain of
// 256 need 2, 512 over 512 need 1.
INSTANTIATE_TEST_SUITE_P (Allowances, GrainPipelineGeometryTest,
                          ::testing::Values (GeometryCase { 0, 1, 600, 3 }, GeometryCase { 1, 1, 256, 1 }, GeometryCase { 2, 1, 257, 2 },
                                             GeometryCase { 3, 2, 2000, 4 }, GeometryCase { 4, 2, 512, 1 }, GeometryCase { 5, 3, 3000, 4 },
                                             GeometryCase { 16, 8, 5000, 3 }),
                          [] (const ::testing::TestParamInfo<GeometryCase>& info) { return "q" + std::to_string (info.param.q); });

// --- Output ----------------------------------------------------------------------------

TEST (GrainPipeline, LatencyOnlyRouteIsItsInputDelayedByTheLatencyAlsoAfterAReset)
{
    Rig rig ({ { 0, 0, 300 }, { 1, 1, kEmptyImpulseResponse }, { 0, 2, kNoImpulseResponse } });
    ASSERT_TRUE (rig.prepare (3));
    const int latency = 3 * kBlock;

    RunPlan plan;
    plan.blockSize = kBlock;
    plan.totalSamples = 30 * kBlock;
    // A grain is two blocks here, so a reset at block 17 falls in the middle of one, with half of
    // it already gathered.
    plan.resetAtSample = 17 * kBlock;
    const auto inputs = inputSignals (2, plan.totalSamples);
    const auto output = rig.run (inputs, plan);
    EXPECT_EQ (output.failedBatches, 0);

    for (const auto& [channel, input] : std::map<int, int> { { 1, 1 }, { 2, 0 } })
    {
        const auto& samples = output.channels.at (channel);
        for (int t = 0; t < plan.totalSamples; ++t)
        {
            // The delay starts empty twice: samples 0 to 767 and 4352 to 5119 are silent, and
            // sample 5120 is input sample 4352, the first after the reset. The test on t also
            // keeps t - latency from going negative.
            const bool silent = t < latency || (t >= plan.resetAtSample && t < plan.resetAtSample + latency);
            const float expected = silent ? 0.0f : inputs[static_cast<std::size_t> (input)][static_cast<std::size_t> (t - latency)];
            ASSERT_EQ (samples[static_cast<std::size_t> (t)], expected) << "channel " << channel << " sample " << t;
        }
    }

    EXPECT_LE (worstDelayedDifference (output, cpuReference (rig.routes, inputs, plan), latency, plan.resetAtSample), kTolerance);
}

TEST (GrainPipeline, InputsNotPushedInABlockAreSilence)
{
    Rig rig ({ { 0, 0, 200 }, { 1, 1, kEmptyImpulseResponse } });
    ASSERT_TRUE (rig.prepare (2));
    const auto inputs = inputSignals (2, 24 * kBlock);
    std::vector<float> row (kBlock);
    double peak = 0.0;

    // Signal for eight blocks, then nothing pushed at all: once the latency has passed,
    // both rows are silent, the convolution's tail included once the response has ended.
    for (int b = 0; b < 24; ++b)
    {
        if (b < 8)
            ASSERT_TRUE (rig.block (inputs, b * kBlock, kBlock, true));
        else
            ASSERT_TRUE (rig.pipeline.processBlock (kBlock, true));
        // The signal's last sample is 2047. Two blocks of latency and 199 samples of tail carry it
        // to sample 2758, which lies in block 10, so nothing may be left from block 12 on.
        if (b >= 8 + 2 + 2)
            for (int r = 0; r < 2; ++r)
            {
                rig.pipeline.readOutput (r, row.data(), kBlock);
                for (const float value : row)
                    peak = std::max (peak, static_cast<double> (std::abs (value)));
            }
    }
    EXPECT_EQ (peak, 0.0);
}

// --- Waiting for the device ------------------------------------------------------------

struct WaitCase
{
    const char* name;
    int q;             // latency allowance in blocks
    double usedMs;     // time the block has spent before it pushes its input
    bool mayWait;      // its budget may be above zero
};

void PrintTo (const WaitCase& c, std::ostream* os) { *os << c.name; }

class GrainPipelineRealtimeWait : public ::testing::TestWithParam<WaitCase>
{
};

TEST_P (GrainPipelineRealtimeWait, RealtimeBlockWaitsWithinItsBudgetAndCountsAMiss)
{
    const auto& c = GetParam();
    Rig rig ({ { 0, 0, 300 } });
    ASSERT_TRUE (rig.prepare (c.q));
    const auto inputs = inputSignals (1, 12 * kBlock);
    // Held only after prepare, whose self-test needs the device to finish its grains.
    rig.device.holdGrains (true);

    // The blocks inside the latency need no grain and wait for none.
    for (int b = 0; b < c.q; ++b)
        EXPECT_TRUE (rig.block (inputs, b * kBlock, kBlock, false)) << b;
    if (c.q > 0)
    {
        // Makes sure a grain is on the device before the block that needs one. Without an
        // allowance the block under test makes that grain itself.
        ASSERT_TRUE (rig.device.waitUntilGrainHeld (5000));
    }

    if (c.usedMs > 0.0)
    {
        // Starts the block's clock early, so the sleep counts as time used and comes off the wait
        // budget.
        rig.pipeline.beginBlock();
        std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (c.usedMs));
    }
    EXPECT_FALSE (rig.block (inputs, c.q * kBlock, kBlock, false));
    EXPECT_EQ (rig.pipeline.getLateGrainMisses(), 1);
    EXPECT_FALSE (rig.pipeline.hasStalled());
    EXPECT_FALSE (rig.pipeline.hasDeclined());

    // The budget the block computed: none with an allowance (its grain was due a block
    // ago), a share of its period less what it had used without one.
    const double periodMs = 1000.0 * kBlock / kRate;
    const double budget = rig.pipeline.getLastWaitBudgetMs();
    EXPECT_GE (budget, 0.0);
    // sleep_for lasts at least as long as asked, so oversleeping only lowers the budget and the
    // bound holds.
    EXPECT_LE (budget, std::max (0.0, GrainPipeline::kRealtimeWaitShare * periodMs - c.usedMs));
    if (! c.mayWait)
    {
        EXPECT_EQ (budget, 0.0);
    }
    EXPECT_LE (GrainPipeline::kRealtimeWaitShare, 0.2);

    // The late grain's output reads as silence.
    std::vector<float> row (kBlock, 7.0f);
    // The buffer is filled with 7 first, so a read that left it untouched would fail.
    rig.pipeline.readOutput (0, row.data(), kBlock);
    EXPECT_EQ (*std::max_element (row.begin(), row.end()), 0.0f);
    EXPECT_EQ (*std::min_element (row.begin(), row.end()), 0.0f);

    // Reading health clears it, so one miss is reported once.
    EXPECT_EQ (rig.pipeline.takeHealth(), GrainPipeline::kHealthDegraded);
    EXPECT_EQ (rig.pipeline.takeHealth(), GrainPipeline::kHealthOk);
    EXPECT_STREQ (rig.pipeline.getStatusText(), c.q == 0 ? "engine_zero_allowance" : "");

    rig.device.holdGrains (false);
    for (int b = c.q + 1; b < 12; ++b)
        EXPECT_TRUE (rig.block (inputs, b * kBlock, kBlock, true)) << b;
}

INSTANTIATE_TEST_SUITE_P (Allowances, GrainPipelineRealtimeWait,
                          ::testing::Values (WaitCase { "FourBlocks", 4, 0.0, false }, WaitCase { "OneBlock", 1, 0.0, false },
                                             WaitCase { "NoneWaitsAShareOfItsPeriod", 0, 0.0, true },
                                             WaitCase { "NoneLessWhatTheBlockHasUsed", 0, 1.0, false }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (GrainPipeline, RepeatedRealtimeMissesDeclineThePipeline)
{
    Rig rig ({ { 0, 0, 300 } });
    ASSERT_TRUE (rig.prepare (2));
    const auto inputs = inputSignals (1, kBlock);
    // Keeps the device from timing the grain out first, which would be a device failure and not a
    // counted miss.
    rig.device.setHoldLimitMs (60000);
    rig.device.holdGrains (true);

    int misses = 0;
    // The first two blocks lie inside the latency and need no grain, so the misses start at the
    // third and reach the limit with the last.
    for (int b = 0; b < 2 + GrainPipeline::kMissesToDecline; ++b)
        misses += rig.block (inputs, 0, kBlock, false) ? 0 : 1;

    EXPECT_EQ (misses, GrainPipeline::kMissesToDecline);
    EXPECT_TRUE (rig.pipeline.hasDeclined());
    EXPECT_FALSE (rig.pipeline.hasStalled());
    EXPECT_STREQ (rig.pipeline.getStatusText(), kLateGrainsStatus);
    EXPECT_EQ (rig.pipeline.takeHealth(), GrainPipeline::kHealthFailed);
    rig.device.holdGrains (false);
}

TEST (GrainPipeline, NonRealtimeBlockWaitsForAGrainThatComesLate)
{
    Rig rig ({ { 0, 0, 300 } });
    ASSERT_TRUE (rig.prepare (0));
    const auto inputs = inputSignals (1, 4 * kBlock);
    rig.device.holdGrains (true);

    // The block below keeps the test's thread waiting, so another thread has to release the
    // device. It does so even if no grain was held within five seconds, or the block would wait
    // on.
    std::thread releaser ([&] {
        if (rig.device.waitUntilGrainHeld (5000))
            std::this_thread::sleep_for (std::chrono::milliseconds (30));
        rig.device.holdGrains (false);
    });
    EXPECT_TRUE (rig.block (inputs, 0, kBlock, true));
    releaser.join();
    EXPECT_EQ (rig.pipeline.getLateGrainMisses(), 0);
    EXPECT_EQ (rig.pipeline.takeHealth(), GrainPipeline::kHealthOk);
}

TEST (GrainPipeline, NonRealtimeDeadlineThatPassesStallsThePipeline)
{
    Rig rig ({ { 0, 0, 300 } });
    // The pipeline gives up after 25 ms, long before the device's 60 seconds. That is a stall, not
    // a late grain, so the miss counter stays at zero.
    rig.pipeline.setWaitBoundMs (25.0);
    ASSERT_TRUE (rig.prepare (0));
    const auto inputs = inputSignals (1, 2 * kBlock);
    rig.device.setHoldLimitMs (60000);
    rig.device.holdGrains (true);

    EXPECT_FALSE (rig.block (inputs, 0, kBlock, true));
    EXPECT_TRUE (rig.pipeline.hasStalled());
    EXPECT_EQ (rig.pipeline.takeHealth(), GrainPipeline::kHealthFailed);
    EXPECT_EQ (rig.pipeline.getLateGrainMisses(), 0);
    rig.device.holdGrains (false);
}

TEST (GrainPipeline, FailedGrainStopsTheDeviceForGood)
{
    Rig rig ({ { 0, 0, 300 } });
    // This is call 9 counted from zero, the stream's third grain, so prepare passes and the
    // failure comes mid-stream.
    rig.device.failGrain ({ kSelfTestCalls + 2, "command-failed", 9, true });
    ASSERT_TRUE (rig.prepare (1));
    const auto inputs = inputSignals (1, 8 * kBlock);

    // Which block sees the failure first is left open. The |= below does not short-circuit, so all
    // eight still run.
    bool failedSeen = false;
    for (int b = 0; b < 8; ++b)
        failedSeen |= ! rig.block (inputs, b * kBlock, kBlock, true);

    EXPECT_TRUE (failedSeen);
    EXPECT_TRUE (rig.pipeline.hasDeviceFailed());
    EXPECT_STREQ (rig.pipeline.getReport().text, "command-failed");
    EXPECT_EQ (rig.pipeline.getReport().code, 9);
    EXPECT_EQ (rig.pipeline.takeHealth(), GrainPipeline::kHealthFailed);
    EXPECT_EQ (rig.pipeline.takeHealth(), GrainPipeline::kHealthOk);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE (rig.block (inputs, 0, kBlock, true));
    // A stopped device must be noticed at once, not after the wait bound of a non-realtime block.
    EXPECT_LT (elapsedMs (started), kGenerousMs);
    EXPECT_FALSE (rig.prepare (1));
}

TEST (GrainPipeline, GrainThatTimesOutOnTheDeviceStopsIt)
{
    Rig rig ({ { 0, 0, 300 } });
    ASSERT_TRUE (rig.prepare (2));
    // Set after prepare, so the short limit leaves the self-test alone. The device gives up before
    // the pipeline's own bound here, which stops the device instead of stalling the pipeline.
    rig.device.setHoldLimitMs (20);
    rig.device.holdGrains (true);
    const auto inputs = inputSignals (1, 8 * kBlock);

    for (int b = 0; b < 8 && ! rig.pipeline.hasDeviceFailed(); ++b)
        rig.block (inputs, b * kBlock, kBlock, true);

    EXPECT_TRUE (rig.pipeline.hasDeviceFailed());
    EXPECT_STREQ (rig.pipeline.getReport().text, "timed-out");
    rig.device.holdGrains (false);
}

TEST (GrainPipeline, PipelineThatFallsBehindSkipsToTheNewestGrains)
{
    constexpr int kSmallBlock = 64;
    Rig rig ({ { 0, 0, 100 } });
    ASSERT_TRUE (rig.prepare (2, kSmallBlock));
    const auto inputs = inputSignals (1, 10 * kSmallBlock);
    rig.device.setHoldLimitMs (60000);
    rig.device.holdGrains (true);

    ASSERT_TRUE (rig.block (inputs, 0, kSmallBlock, false));
    // Without this wait the pipeline could skip grain 0 along with the others, and the expected
    // order would not hold.
    ASSERT_TRUE (rig.device.waitUntilGrainHeld (5000)); // grain 0 is on the device
    for (int b = 1; b < 10; ++b)
        rig.block (inputs, b * kSmallBlock, kSmallBlock, false);
    rig.device.holdGrains (false);

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::int64_t> sequences;
    while (elapsedMs (started) < 5000.0)
    {
        sequences = rig.device.getSequencesRun();
        // Self-test sequences end at 6, so 9 can only be the stream's last grain.
        if (! sequences.empty() && sequences.back() == 9)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    // The self-test's grains, then grain 0, then the seven newest of grains 1 ... 9 less one
    // that the ring is about to overwrite.
    const std::vector<std::int64_t> pipelineGrains (sequences.begin() + kSelfTestCalls, sequences.end());
    EXPECT_EQ (pipelineGrains, (std::vector<std::int64_t> { 0, 3, 4, 5, 6, 7, 8, 9 }));
    // Grains 1 and 2 are both passed over, but in a single jump, and the counter rises by one for
    // it.
    EXPECT_EQ (rig.pipeline.getGrainsSkipped(), 1);
    EXPECT_GE (rig.pipeline.takeHealth(), GrainPipeline::kHealthDegraded);
    EXPECT_FALSE (rig.pipeline.hasDeviceFailed());
}

TEST (GrainPipeline, OversizedBlockIsAMissWithFailedHealthOnce)
{
    Rig rig ({ { 0, 0, 300 } });
    ASSERT_TRUE (rig.prepare (2));
    const auto inputs = inputSignals (1, 8 * kBlock);

    // Twice the prepared size: this block is refused, but the next of normal size succeeds, so the
    // pipeline itself goes on.
    EXPECT_FALSE (rig.block (inputs, 0, 2 * kBlock, true));
    EXPECT_EQ (rig.pipeline.takeHealth(), GrainPipeline::kHealthFailed);
    EXPECT_EQ (rig.pipeline.takeHealth(), GrainPipeline::kHealthOk);
    EXPECT_TRUE (rig.block (inputs, 2 * kBlock, kBlock, true));
    EXPECT_FALSE (rig.pipeline.hasStalled());
}

TEST (GrainPipeline, ParkedPipelineStillConvolvesAndWakesWhenResumed)
{
    Rig rig ({ { 0, 0, 300 } });
    ASSERT_TRUE (rig.prepare (2));
    // Parking must not change the sound or the latency; the run meets the same comparison as an
    // unparked one.
    rig.pipeline.setParked (true);
    EXPECT_TRUE (rig.pipeline.isParked());

    RunPlan plan;
    plan.blockSize = kBlock;
    plan.totalSamples = 16 * kBlock;
    const auto inputs = inputSignals (1, plan.totalSamples);
    const auto output = rig.run (inputs, plan);
    EXPECT_EQ (output.failedBatches, 0);
    EXPECT_LE (worstDelayedDifference (output, cpuReference (rig.routes, inputs, plan), 2 * kBlock), kTolerance);

    rig.pipeline.setParked (false);
    EXPECT_FALSE (rig.pipeline.isParked());
}

// --- Preparation -----------------------------------------------------------------------

TEST (GrainPipeline, DeclinesBadShapesAndAnySecondPrepare)
{
    struct Refusal
    {
        const char* name;
        int block;
        double rate;
        bool routes;
    };
    for (const auto& refusal : { Refusal { "NoRate", kBlock, 0.0, true }, Refusal { "NoBlock", 0, kRate, true },
                                 Refusal { "NoRoutes", kBlock, kRate, false } })
    {
        SCOPED_TRACE (refusal.name);
        Rig rig (refusal.routes ? std::vector<RouteShape> { { 0, 0, 100 } } : std::vector<RouteShape> {});
        EXPECT_FALSE (rig.pipeline.prepare (refusal.block, allowance (2), refusal.rate));
        EXPECT_STREQ (rig.pipeline.getVerdict(), "engine_declined");

        // Declined once is declined for good; the impulse responses it was given are gone.
        EXPECT_FALSE (rig.prepare (2));
        EXPECT_STREQ (rig.pipeline.getVerdict(), "engine_declined");
        EXPECT_FALSE (rig.pipeline.isActive());
    }

    Rig prepared ({ { 0, 0, 100 } });
    ASSERT_TRUE (prepared.prepare (2));
    EXPECT_FALSE (prepared.prepare (2));
    // The refused second call also replaces the verdict of a pipeline that had prepared well.
    EXPECT_STREQ (prepared.pipeline.getVerdict(), "engine_declined");
}

TEST (GrainPipeline, SelfTestRunsSixNoiseGrainsAndOneResetGrain)
{
    Rig rig ({ { 0, 0, 300 } });
    ASSERT_TRUE (rig.prepare (2));
    EXPECT_EQ (rig.device.getGrainCalls(), kSelfTestCalls);
    EXPECT_EQ (rig.device.getResetsDone(), 1);
    // The reset grain carries the count on to 6; the stream then begins again at 0.
    EXPECT_EQ (rig.device.getSequencesRun(), (std::vector<std::int64_t> { 0, 1, 2, 3, 4, 5, 6 }));
    EXPECT_GT (rig.pipeline.getSelfTestMs(), 0.0);
    EXPECT_STREQ (rig.pipeline.getReport().text, "ok");
}

TEST (GrainPipeline, DevicePreparationFailuresGiveTheirVerdict)
{
    const std::pair<DeviceError, const char*> cases[] {
        { DeviceError::OutOfMemory, "engine_out_of_vram" },    { DeviceError::FftFailed, "engine_device_failed" },
        { DeviceError::LibraryFailed, "engine_device_failed" }, { DeviceError::PipelineFailed, "engine_device_failed" },
        { DeviceError::CommandFailed, "engine_device_failed" }, { DeviceError::TimedOut, "engine_device_failed" },
    };
    // Only a lack of memory has its own verdict; the other errors share one.
    for (const auto& [error, expected] : cases)
    {
        SCOPED_TRACE (MetalBackend::deviceErrorText (error));
        Rig rig ({ { 0, 0, 300 } });
        rig.device.failNextPrepare (error);
        EXPECT_FALSE (rig.prepare (2));
        EXPECT_STREQ (rig.pipeline.getVerdict(), expected);
        EXPECT_FALSE (rig.pipeline.isActive());
    }
}

TEST (GrainPipeline, SelfTestFailuresGiveTheirVerdict)
{
    // The failing calls spread over the self-test, whose last is call 6. Both text and code
    // decide: command-failed with code 0 is a device failure, with -1 or -2 a lack of memory,
    // while out_of_memory in the text is enough with code 0.
    const struct
    {
        ReferenceGrainDevice::GrainFailure failure;
        const char* expected;
    } cases[] {
        { { 0, "command-failed", 0, true }, "engine_device_failed" },
        { { 3, "command-failed", -1, true }, "engine_out_of_vram" },
        { { 5, "command-failed", -2, true }, "engine_out_of_vram" },
        { { 2, "out_of_memory", 0, true }, "engine_out_of_vram" },
        { { 1, "timed-out", 0, true }, "engine_device_failed" },
        { { 6, "encoder-failed", 0, false }, "engine_device_failed" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.failure.text) + " at " + std::to_string (c.failure.call));
        Rig rig ({ { 0, 0, 300 } });
        rig.device.failGrain (c.failure);
        EXPECT_FALSE (rig.prepare (2));
        EXPECT_STREQ (rig.pipeline.getVerdict(), c.expected);
        EXPECT_FALSE (rig.pipeline.isActive());
    }
}

TEST (GrainPipeline, OutOfMemoryTextIsTheThreeWordsWithDashesOrUnderscores)
{
    for (const char* text : { "out-of-memory", "out_of_memory", "out-of_memory", "out_of-memory" })
        EXPECT_TRUE (GrainPipeline::isOutOfMemoryText (text)) << text;
    // The match is exact in case and length, and text that stops early, such as "out-of-", must
    // not match either.
    for (const char* text : { "Out-of-memory", "out of memory", "out-of-memory!", "xout-of-memory", "out--of-memory", "out-of-", "", "fft-failed" })
        EXPECT_FALSE (GrainPipeline::isOutOfMemoryText (text)) << text;
    EXPECT_FALSE (GrainPipeline::isOutOfMemoryText (nullptr));
}
} // namespace
} // namespace RezovErizo::Gpu
