/*
 * Runs the Metal batched convolver on a real device and holds its output against the CPU batched
 * convolver. A parameterised case registers one RouteSet with both convolvers, feeds both the same
 * input plan and bounds the difference once the GPU's latency is allowed for. The other tests read
 * back how routes share inputs and output rows, what is reported, which configurations are refused
 * and what the factory creates. Routes are registered before prepare, and prepare comes before
 * processing. The last test starts this executable again as a child process to act as a machine
 * without an OpenCL library.
 */
#include "convolver_run.h"

#include "platform/gpu_devices.h"
#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/gpu/accelerated_convolver_factory.h"
#include "plugin/gpu/hybrid_batched_convolver.h"
#include "plugin/gpu/metal_batched_convolver.h"
#include "support/helper_process.h"
#include "support/opencl_cpu_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace RezovErizo::Gpu
{
namespace
{
using MetalBackend::MetalBatchedConvolver;
using namespace Testing;

// The initialiser is called for its effect, during static initialisation, so that it has happened
// before gtest runs a test body that opens a device.
const bool cpuDevicesAdmitted = RezovErizo::Testing::admitCpuOpenClDevices();

constexpr int kBlock = 64;

// Rows are filled in by position, so the field order matters. The fields with defaults stand last,
// which lets a plain case stop after the expected grain.
struct GpuCase
{
    const char* name;
    int q;                        // latency allowance in blocks
    std::vector<RouteShape> routes;
    // The rows agree with half the allowance rounded up and at least 1: allowances 0, 1 and 2 give
    // 1, 3 and 4 give 2, 16 gives 8.
    int blocksPerGrain;           // expected
    // Run length in blocks; 40 blocks are 2560 samples. The 16-block case uses 64, which leaves
    // 3072 samples after its latency of 1024.
    int blocks = 40;
    // The sizes of the ShortChunks case end at 64, 91, 155, 156 and 206, so after the first chunk
    // none of these ends falls on a block edge.
    std::vector<int> chunks {};   // empty: whole blocks
    // A value of -1 means no reset. ResetGrain uses the odd block 21 with two blocks per grain, so
    // the reset lands in the middle of a grain.
    int resetAtBlock = -1;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of GpuCase.
void PrintTo (const GpuCase& c, std::ostream* os) { *os << c.name; }

// A route reads: input, output channel, impulse response length in samples or a marker for none.
// After that, false gives it a stage before its response, and a second flag of true gives it a tap
// of its own.
const GpuCase kGpuCases[] {
    { "OnePartition", 2, { { 0, 0, 40 } }, 1 },
    { "EmptyImpulseResponseBesideAnother", 2, { { 0, 0, 100 }, { 0, 1, kEmptyImpulseResponse }, { 1, 2, kNoImpulseResponse } }, 1 },
    { "ShortImpulseResponse", 1, { { 0, 0, 5 } }, 1 },
    { "ResetGrain", 4, { { 0, 0, 300 }, { 1, 1, kEmptyImpulseResponse } }, 2, 48, {}, 21 },
    { "ZeroAllowance", 0, { { 0, 0, 150 } }, 1, 24 },
    { "OneBlockAllowance", 1, { { 0, 0, 200 } }, 1 },
    { "ThreeBlockAllowance", 3, { { 0, 0, 200 } }, 2 },
    { "FourBlockAllowance", 4, { { 0, 0, 330 } }, 2 },
    { "SixteenBlockAllowance", 16, { { 0, 0, 1100 } }, 8, 64 },
    { "SharedInputsOutputsAndOwnTaps",
      4,
      { { 0, 0, 256 }, { 1, 0, 190 }, { 0, 1, 64 }, { 2, 1, 500, false }, { 2, 2, 77, true, true }, { 1, 3, kEmptyImpulseResponse } },
      2 },
    { "ShortChunks", 3, { { 0, 0, 180 }, { 1, 0, 90 } }, 2, 60, { 64, 27, 64, 1, 50 } },
    { "ResampledImpulseResponse", 2, { { 0, 0, 120, true, false, 44100.0 } }, 1 },
};

/** The CPU batched convolver's output for the same routes and input. */
RunResult cpuReference (const RouteSet& routes, const std::vector<std::vector<float>>& inputs, const RunPlan& plan)
{
    CpuBatchedConvolver cpu;
    routes.registerWith (cpu);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function has to return a RunResult.
    EXPECT_TRUE (cpu.prepare (kBlock, kRate, nullptr));
    return runConvolver (cpu, routes, inputs, plan);
}

// The allowance goes in as samples: q of 4 becomes 256. The tests expect 256 back from
// getLatencySamples and 4 from latencyAllowanceBlocks.
ConvolverOptions gpuOptions (int q)
{
    ConvolverOptions options;
    options.engineKind = EngineKind::gpu;
    options.latencySamples = q * kBlock;
    options.deviceId = testDeviceId();
    return options;
}

class MetalBatchedConvolverOutputTest : public ::testing::TestWithParam<GpuCase>
{
};

TEST_P (MetalBatchedConvolverOutputTest, EqualsTheCpuConvolverDelayedByItsLatency)
{
    const auto& c = GetParam();
    const RouteSet routes (c.routes);
    RunPlan plan;
    plan.blockSize = kBlock;
    plan.totalSamples = c.blocks * kBlock;
    plan.chunks = c.chunks;
    // A case without a reset keeps -1 instead of becoming -64. Block 21 becomes sample 1344, which
    // is 10.5 grains of 128.
    plan.resetAtSample = c.resetAtBlock >= 0 ? c.resetAtBlock * kBlock : -1;
    const auto inputs = inputSignals (routes.inputCount(), plan.totalSamples);

    // The creation and prepare checks are fatal, since the rest of the test dereferences the
    // convolver and reads its prepared pipeline.
    auto gpu = MetalBatchedConvolver::create (testDeviceId());
    ASSERT_NE (gpu, nullptr);
    routes.registerWith (*gpu);
    const auto options = gpuOptions (c.q);
    ASSERT_TRUE (gpu->prepare (kBlock, kRate, &options)) << gpu->getStatusText();

    const int latency = c.q * kBlock;
    EXPECT_EQ (gpu->getLatencySamples(), latency);
    EXPECT_TRUE (gpu->isAccelerated());
    EXPECT_TRUE (gpu->wantsEveryFeed());
    EXPECT_EQ (gpu->getPipeline().getBlocksPerGrain(), c.blocksPerGrain);
    EXPECT_EQ (gpu->getPipeline().getGrainSize(), c.blocksPerGrain * kBlock);
    // A status text does not have to mean failure: with an allowance of zero, prepare succeeds and
    // still leaves a note here.
    EXPECT_STREQ (gpu->getStatusText(), c.q == 0 ? "engine_zero_allowance" : "");

    const auto output = runConvolver (*gpu, routes, inputs, plan);
    EXPECT_EQ (output.failedBatches, 0);
    const auto reference = cpuReference (routes, inputs, plan);
    // Two silent outputs would also agree, so the reference has to carry a signal before the
    // comparison means anything.
    EXPECT_GT (peakOf (reference), 0.05);
    // The reset position is passed along with the latency, because the GPU output trails the
    // reference by that many samples when the reset comes.
    EXPECT_LE (worstDelayedDifference (output, reference, latency, plan.resetAtSample), kTolerance);
    EXPECT_EQ (gpu->takeMissCount(), 0);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P (Cases, MetalBatchedConvolverOutputTest, ::testing::ValuesIn (kGpuCases),
                          [] (const ::testing::TestParamInfo<GpuCase>& info) { return std::string (info.param.name); });

// Slots are numbered in the order of the routes, 0 to 5, and the checks below refer to them by
// that number.
TEST (MetalBatchedConvolver, SharesInputsAndOutputRowsAsTheRoutesAllow)
{
    const RouteSet routes ({ { 0, 0, 100 }, { 0, 1, 100 }, { 1, 0, 100 }, { 1, 1, 100, true, true }, { 0, 2, 100, false },
                             { 2, 2, kEmptyImpulseResponse } });
    auto gpu = MetalBatchedConvolver::create (testDeviceId());
    ASSERT_NE (gpu, nullptr);
    routes.registerWith (*gpu);
    const auto options = gpuOptions (2);
    ASSERT_TRUE (gpu->prepare (kBlock, kRate, &options));

    // Inputs: 0 and 1 shared, the route with a stage before its response its own, 2.
    EXPECT_EQ (gpu->getFeedCount(), 4);
    // Slot 4 reads input 0 like slots 0 and 1 but has a feed of its own. With the two shared feeds
    // and input 2 of slot 5 that makes four.
    EXPECT_EQ (gpu->getSlotFeed (0), gpu->getSlotFeed (1));
    EXPECT_EQ (gpu->getSlotFeed (2), gpu->getSlotFeed (3));
    EXPECT_NE (gpu->getSlotFeed (4), gpu->getSlotFeed (0));
    // Slot numbers outside the range give -1 at both ends; 6 is one past the last slot.
    EXPECT_EQ (gpu->getSlotFeed (-1), -1);
    EXPECT_EQ (gpu->getSlotFeed (6), -1);

    // Rows: channel 0 shared by two routes, channel 1 one route plus one with a tap of its
    // own, channel 2 one route, and the latency-only route's own row.
    EXPECT_EQ (gpu->getTapCount(), 5);
    // Slots 0 and 2 come from different inputs but share a row, because they go to the same output
    // channel.
    EXPECT_EQ (gpu->getSlotTap (0), gpu->getSlotTap (2));
    // A tap that several routes share belongs to no single slot and answers -1, while the separate
    // taps of slots 3 and 5 lead back to their slot.
    EXPECT_EQ (gpu->getTapSlot (gpu->getSlotTap (0)), -1);
    EXPECT_NE (gpu->getSlotTap (3), gpu->getSlotTap (1));
    EXPECT_EQ (gpu->getTapSlot (gpu->getSlotTap (3)), 3);
    EXPECT_EQ (gpu->getTapSlot (gpu->getSlotTap (5)), 5);
    // One row fewer than there are taps: the latency-only route has nothing to convolve and takes
    // no GPU row.
    EXPECT_EQ (gpu->getPipeline().getNumGpuRows(), 4);
    EXPECT_EQ (gpu->getSlotTap (7), -1);
    EXPECT_EQ (gpu->getTapSlot (5), -1);
    // The tail is the response length over the sample rate. An empty response and an unknown slot
    // both give 0.
    EXPECT_DOUBLE_EQ (gpu->getSlotTailSeconds (0), 100.0 / kRate);
    EXPECT_DOUBLE_EQ (gpu->getSlotTailSeconds (5), 0.0);
    EXPECT_DOUBLE_EQ (gpu->getSlotTailSeconds (9), 0.0);
}

TEST (MetalBatchedConvolver, SelfTestRunsAndItsFiguresReachTheFacts)
{
    const RouteSet routes ({ { 0, 0, 1000 }, { 1, 1, 700 } });
    auto gpu = MetalBatchedConvolver::create (testDeviceId());
    ASSERT_NE (gpu, nullptr);
    // The device name is empty until prepare has succeeded, which shows that the facts read below
    // come from that call.
    EXPECT_EQ (gpu->getDeviceReport().device, juce::String());
    routes.registerWith (*gpu);
    const auto options = gpuOptions (4);
    ASSERT_TRUE (gpu->prepare (kBlock, kRate, &options));

    const auto facts = gpu->getDeviceReport();
    EXPECT_GT (facts.selfTestMs, 0.0);
    EXPECT_DOUBLE_EQ (facts.selfTestMs, gpu->getPipeline().getSelfTestMs());
    EXPECT_DOUBLE_EQ (facts.sampleRate, kRate);
    EXPECT_EQ (facts.blockSize, kBlock);
    EXPECT_EQ (facts.numChannels, 2);
    EXPECT_EQ (facts.acceleratorKind, EngineKind::gpu);
    EXPECT_EQ (facts.hybridMode, HybridMode::twoStageHead);
    EXPECT_EQ (facts.latencyAllowanceBlocks, 4);
    EXPECT_EQ (facts.device, testDeviceId());
    EXPECT_GT (facts.deviceBytes, 0u);
    EXPECT_GT (facts.hostBytes, 0u);
    EXPECT_STREQ (gpu->getPipeline().getReport().text, "ok");

    const auto figures = gpu->getPreparedFigures();
    EXPECT_EQ (figures.hostBytes, facts.hostBytes);
    EXPECT_EQ (figures.deviceBytes, facts.deviceBytes);

    // The record starts with stale values on purpose: the query returns false but must still
    // overwrite them.
    DeviceMemoryFacts residency;
    residency.reported = true;
    residency.usedBytes = 5;
    EXPECT_FALSE (gpu->queryDeviceHealth (residency));
    EXPECT_FALSE (residency.reported);
    EXPECT_EQ (residency.usedBytes, 0);
    // Compared with each other and not with a constant, so the check holds on devices with and
    // without unified memory.
    EXPECT_EQ (residency.budgetExempt, residency.unifiedMemory);

    EngineStatus status;
    EXPECT_FALSE (gpu->fillEngineStatus (status));
}

// A convolver prepares once. The repeat passes the same arguments, so the refusal cannot come from
// the shape, and it also clears the report: the block size goes from 64 to 0.
TEST (MetalBatchedConvolver, SecondPrepareIsDeclined)
{
    const RouteSet routes ({ { 0, 0, 100 } });
    auto gpu = MetalBatchedConvolver::create (testDeviceId());
    ASSERT_NE (gpu, nullptr);
    routes.registerWith (*gpu);
    const auto options = gpuOptions (2);
    ASSERT_TRUE (gpu->prepare (kBlock, kRate, &options));
    EXPECT_FALSE (gpu->prepare (kBlock, kRate, &options));
    EXPECT_STREQ (gpu->getStatusText(), "engine_declined");
    EXPECT_EQ (gpu->getDeviceReport().blockSize, 0);
}

TEST (MetalBatchedConvolver, DeclinesShapesItCannotRun)
{
    struct Refusal
    {
        const char* name;
        int blockSize;
        double rate;
        std::vector<RouteShape> routes;
        const char* verdict;
    };
    // Each row spoils one thing. Routes that carry latency alone get a verdict of their own,
    // because rate, block size and routes are present but no response is left to convolve.
    const Refusal refusals[] {
        { "NoRate", kBlock, 0.0, { { 0, 0, 100 } }, "engine_declined" },
        { "NoBlock", 0, kRate, { { 0, 0, 100 } }, "engine_declined" },
        { "NoRoutes", kBlock, kRate, {}, "engine_declined" },
        { "OnlyLatencyRoutes", kBlock, kRate, { { 0, 0, kEmptyImpulseResponse }, { 1, 1, kNoImpulseResponse } }, "engine_nothing_to_process" },
    };

    for (const auto& refusal : refusals)
    {
        // Adds the row's name to a failure message, which otherwise would not tell which refusal
        // went wrong.
        SCOPED_TRACE (refusal.name);
        const RouteSet routes (refusal.routes);
        auto gpu = MetalBatchedConvolver::create (testDeviceId());
        ASSERT_NE (gpu, nullptr);
        routes.registerWith (*gpu);
        const auto options = gpuOptions (2);
        EXPECT_FALSE (gpu->prepare (refusal.blockSize, refusal.rate, &options));
        EXPECT_STREQ (gpu->getStatusText(), refusal.verdict);
        EXPECT_FALSE (gpu->isAccelerated());
        EXPECT_EQ (gpu->getLatencySamples(), 0);
        EXPECT_EQ (gpu->getDeviceReport().device, juce::String());
        // Processing after a refused prepare has to return false, and the block above must show no
        // latency or device left behind.
        EXPECT_FALSE (gpu->processBatch (kBlock, true));
    }
}

// The convolver is built directly because create returns null when it cannot open a device, which
// would leave nothing to call prepare on.
TEST (MetalBatchedConvolver, WithoutAnOpenDevicePrepareFailsWithTheDefaultFacts)
{
    const RouteSet routes ({ { 0, 0, 100 } });
    MetalBatchedConvolver gpu;
    routes.registerWith (gpu);
    const auto options = gpuOptions (2);
    EXPECT_FALSE (gpu.prepare (kBlock, kRate, &options));
    EXPECT_FALSE (gpu.isAccelerated());
    EXPECT_EQ (gpu.getDeviceReport().acceleratorKind, EngineKind::cpu);
    EXPECT_EQ (gpu.getDeviceReport().device, juce::String());

    // No device for that id: the factory makes no convolver and the engine falls back.
    EXPECT_FALSE (gpu.openDevice ("00000000000000ff"));
    // The reason stays readable on the device after a failed open, whereas create gives just a
    // null pointer for the same id.
    EXPECT_STREQ (gpu.getDevice().getLastErrorText(), "device-not-found");
    EXPECT_EQ (MetalBatchedConvolver::create ("00000000000000ff"), nullptr);
}

TEST (AcceleratedConvolverFactory, MakesTheConvolverOfTheEngineKindOrNone)
{
    const auto id = testDeviceId();
    ASSERT_TRUE (id.isNotEmpty());

    auto gpu = createAcceleratedBatchedConvolver (EngineKind::gpu, id);
    ASSERT_NE (gpu, nullptr);
    // The factory returns a base class pointer, so the cast is what tells the two kinds apart.
    EXPECT_NE (dynamic_cast<MetalBatchedConvolver*> (gpu.get()), nullptr);
    auto hybrid = createAcceleratedBatchedConvolver (EngineKind::hybrid, id);
    ASSERT_NE (hybrid, nullptr);
    EXPECT_NE (dynamic_cast<HybridBatchedConvolver*> (hybrid.get()), nullptr);

    EXPECT_EQ (createAcceleratedBatchedConvolver (EngineKind::cpu, id), nullptr);
    // A value that names no known kind must give null, as the CPU kind does, even with a valid
    // device id.
    EXPECT_EQ (createAcceleratedBatchedConvolver (static_cast<EngineKind> (3), id), nullptr);
    EXPECT_EQ (createAcceleratedBatchedConvolver (EngineKind::gpu, "cpu"), nullptr);
    EXPECT_EQ (createAcceleratedBatchedConvolver (EngineKind::hybrid, ""), nullptr);
    EXPECT_EQ (createAcceleratedBatchedConvolver (EngineKind::gpu, "00000000000000ff"), nullptr);
    EXPECT_EQ (createAcceleratedBatchedConvolver (EngineKind::hybrid, "00000000000000ff"), nullptr);
}

// --- A machine without OpenCL ---------------------------------------------------------

constexpr const char* kNoOpenClChildVariable = "REZOVERIZO_TEST_NO_OPENCL_DEVICE_ID";

/** In a child process whose OpenCL library does not exist, neither convolver is made for
    the device id this machine has. */
TEST (AcceleratedConvolverFactory, MakesNoConvolverWhereNoOpenClRuntimeLoads)
{
    // Parent and child run this same test, and the variable decides the branch. The id comes from
    // the parent, so it exists on this machine and the absent library alone explains the refusal.
    if (const char* id = std::getenv (kNoOpenClChildVariable))
    {
        EXPECT_EQ (createAcceleratedBatchedConvolver (EngineKind::gpu, id), nullptr);
        EXPECT_EQ (createAcceleratedBatchedConvolver (EngineKind::hybrid, id), nullptr);
        MetalBackend::MetalGrainDevice device;
        EXPECT_FALSE (device.openDevice (id));
        // This text differs from the device-not-found of an unknown id: here the runtime itself
        // did not load.
        EXPECT_STREQ (device.getLastErrorText(), "no-metal");
        // Without this return the child would go on to start a child of its own.
        return;
    }

    const auto id = testDeviceId();
    ASSERT_TRUE (id.isNotEmpty());
    // Both variables are set before the child is constructed so that it inherits them, and removed
    // right afterwards so that later tests in this process do not see them.
    setenv (Platform::GpuRuntime::kLibraryNameVariable, "/nonexistent/libOpenCL.so.1", 1);
    setenv (kNoOpenClChildVariable, id.toRawUTF8(), 1);
    RezovErizo::Testing::HelperProcess child (
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
        { "--gtest_filter=AcceleratedConvolverFactory.MakesNoConvolverWhereNoOpenClRuntimeLoads" });
    unsetenv (Platform::GpuRuntime::kLibraryNameVariable);
    unsetenv (kNoOpenClChildVariable);

    ASSERT_TRUE (child.isRunning());
    juce::String output;
    // An empty string ends the loop. The result line checked below is printed before gtest's first
    // blank line.
    for (auto line = child.readLine (60000); line.isNotEmpty(); line = child.readLine (60000))
        output << line << "\n";
    EXPECT_EQ (child.finish (60000), 0) << output << child.errorOutput();
    // Exit code 0 is not enough, since a filter that matches no test also gives 0. Renaming this
    // test means changing the filter and this text too.
    EXPECT_TRUE (output.contains ("[       OK ] AcceleratedConvolverFactory.MakesNoConvolverWhereNoOpenClRuntimeLoads")) << output;
}
} // namespace
} // namespace RezovErizo::Gpu
