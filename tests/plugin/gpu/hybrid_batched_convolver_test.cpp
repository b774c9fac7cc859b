/*
 * Checks HybridBatchedConvolver, which splits each impulse response into a head and a tail and
 * runs the tail through a grain pipeline. Tests get a convolver from preparedHybrid, or build it
 * by hand when they must break the device before prepare; then they push feeds, process batches
 * and read taps. The output has to equal the full convolution from CpuBatchedConvolver, delayed by
 * the allowance in whole blocks. A route without a tail makes the whole convolver decline, which
 * shows in isAccelerated. The output cases run on both the reference device and the test GPU
 * device.
 */
#include "convolver_run.h"

#include "platform/gpu_devices.h"
#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/gpu/hybrid_batched_convolver.h"
#include "plugin/gpu/metal_grain_device.h"
#include "plugin/gpu/reference_grain_device.h"
#include "support/opencl_cpu_devices.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace RezovErizo::Gpu
{
namespace
{
using namespace Testing;

// Initialised for the effect of the call: it runs as the test program starts, before a test opens
// a device.
const bool cpuDevicesAdmitted = RezovErizo::Testing::admitCpuOpenClDevices();

enum class DeviceKind
{
    Reference,
    Gpu
};

const char* kindName (DeviceKind kind) { return kind == DeviceKind::Reference ? "Reference" : "Gpu"; }

std::unique_ptr<IGrainDevice> makeDevice (DeviceKind kind)
{
    if (kind == DeviceKind::Reference)
        return std::make_unique<ReferenceGrainDevice>();
    auto device = std::make_unique<MetalBackend::MetalGrainDevice>();
    // A device that does not open is recorded as a failure here, since ASSERT does not fit a
    // function that returns a value. The null result tells the caller to stop.
    if (! device->openDevice (testDeviceId()))
    {
        ADD_FAILURE() << "the test device does not open: " << device->getLastErrorText();
        return nullptr;
    }
    return device;
}

// The allowance is in samples here, not blocks, and need not be a whole number of blocks. Mode 1
// is the two-stage head. The device id does not pick the device, which is handed to the convolver
// ready made; the report test expects it back.
ConvolverOptions hybridOptions (int latencySamples, int mode = 1)
{
    ConvolverOptions options;
    options.engineKind = EngineKind::hybrid;
    options.hybridMode = hybridModeOf (mode);
    options.latencySamples = latencySamples;
    options.deviceId = "00000000000000aa";
    return options;
}

std::unique_ptr<HybridBatchedConvolver> preparedHybrid (const RouteSet& routes, int block, const ConvolverOptions& options,
                                                        ReferenceGrainDevice** reference = nullptr, DeviceKind kind = DeviceKind::Reference)
{
    auto device = makeDevice (kind);
    if (device == nullptr)
        return nullptr;
    // Taken before the move, as the local pointer is empty afterwards. It does not own the device
    // and is valid only while the convolver lives; for the Gpu kind the cast gives null.
    if (reference != nullptr)
        *reference = dynamic_cast<ReferenceGrainDevice*> (device.get());
    auto hybrid = std::make_unique<HybridBatchedConvolver> (std::move (device));
    routes.registerWith (*hybrid);
    // The result is not passed on: refusal tests need the convolver that declined, and the others
    // ask isAccelerated.
    hybrid->prepare (block, kRate, &options);
    return hybrid;
}

// --- Geometry --------------------------------------------------------------------------

struct GeometryCase
{
    const char* name;
    int block;
    int q;
    int mode;
    int grain;
    int head;
    int early;
    bool twoStage;
};

void PrintTo (const GeometryCase& c, std::ostream* os) { *os << c.name; }

// The head is two grains: four blocks of 256 make a grain of 512 and a head of 1024. In the
// two-stage cases the early part is six blocks, such as 384 for blocks of 64; in one stage it is
// the whole head. An allowance of zero still gives a grain of one block.
const GeometryCase kGeometryCases[] {
    { "Block256FourBlocksOneStage", 256, 4, 1, 512, 1024, 1024, false },
    { "Block256SixteenBlocksTwoStage", 256, 16, 1, 2048, 4096, 1536, true },
    { "Block256SixteenBlocksModeTwo", 256, 16, 2, 2048, 4096, 4096, false },
    { "Block64NoAllowance", 64, 0, 1, 64, 128, 128, false },
    { "Block64TwoBlocks", 64, 2, 1, 64, 128, 128, false },
    { "Block64SixteenBlocksTwoStage", 64, 16, 1, 512, 1024, 384, true },
};

class HybridGeometryTest : public ::testing::TestWithParam<GeometryCase>
{
};

TEST_P (HybridGeometryTest, SplitsHeadAndTailAtTwoGrains)
{
    const auto& c = GetParam();
    const int length = c.head + 1000;
    // The second route is one sample longer than the head, the shortest that is accepted, and so
    // has a tail of 1 / kRate seconds.
    const RouteSet routes ({ { 0, 0, length }, { 1, 1, c.head + 1 } });
    auto hybrid = preparedHybrid (routes, c.block, hybridOptions (c.q * c.block, c.mode));
    ASSERT_NE (hybrid, nullptr);
    ASSERT_TRUE (hybrid->isAccelerated()) << hybrid->getStatusText();

    const auto& geometry = hybrid->getGeometry();
    EXPECT_TRUE (geometry.ok);
    EXPECT_STREQ (geometry.verdict, "");
    EXPECT_EQ (geometry.headLength, c.head);
    EXPECT_EQ (geometry.earlyLength, c.early);
    EXPECT_EQ (geometry.twoStage, c.twoStage);
    EXPECT_EQ (hybrid->getPipeline().getGrainSize(), c.grain);
    EXPECT_EQ (hybrid->getLatencySamples(), c.q * c.block);
    EXPECT_EQ (hybrid->getPipeline().getLatencySamples(), c.q * c.block);
    EXPECT_DOUBLE_EQ (hybrid->getSlotTailSeconds (0), (length - c.head) / kRate);
    EXPECT_DOUBLE_EQ (hybrid->getSlotTailSeconds (1), 1 / kRate);
}

INSTANTIATE_TEST_SUITE_P (Shapes, HybridGeometryTest, ::testing::ValuesIn (kGeometryCases),
                          [] (const ::testing::TestParamInfo<GeometryCase>& info) { return std::string (info.param.name); });

// --- Refusals --------------------------------------------------------------------------

TEST (HybridBatchedConvolver, RefusesRoutesWithoutATailWithTheirVerdict)
{
    constexpr int kBlock = 256;
    constexpr int kHead = 1024; // allowance of 4 blocks
    // One unfit route is enough to decline the whole convolver, even beside a good one. When none
    // has a tail the verdict differs: hybrid_bad_geometry if all are empty, hybrid_ir_too_short if
    // they fit in the head. The last two rows are refused with no verdict text.
    const struct
    {
        const char* name;
        std::vector<RouteShape> routes;
        ConvolverOptions options;
        const char* verdict;
    } cases[] {
        { "ExactlyTheHead", { { 0, 0, kHead + 500 }, { 1, 1, kHead } }, hybridOptions (4 * kBlock), "hybrid_ir_no_tail_span" },
        { "EmptyBesideAnother", { { 0, 0, kHead + 500 }, { 1, 1, kEmptyImpulseResponse } }, hybridOptions (4 * kBlock), "hybrid_latency_only_slot" },
        { "NullBesideAnother", { { 0, 0, kHead + 500 }, { 1, 1, kNoImpulseResponse } }, hybridOptions (4 * kBlock), "hybrid_latency_only_slot" },
        { "AllEmpty", { { 0, 0, kEmptyImpulseResponse }, { 1, 1, kNoImpulseResponse } }, hybridOptions (4 * kBlock), "hybrid_bad_geometry" },
        { "AllWithinTheHead", { { 0, 0, kHead }, { 1, 1, 300 } }, hybridOptions (4 * kBlock), "hybrid_ir_too_short" },
        { "GpuEngineKind", { { 0, 0, kHead + 500 } }, [] { auto o = hybridOptions (4 * kBlock); o.engineKind = EngineKind::gpu; return o; }(), "" },
        { "NegativeAllowance", { { 0, 0, kHead + 500 } }, hybridOptions (-kBlock), "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const RouteSet routes (c.routes);
        auto hybrid = preparedHybrid (routes, kBlock, c.options);
        ASSERT_NE (hybrid, nullptr);
        EXPECT_FALSE (hybrid->isAccelerated());
        EXPECT_STREQ (hybrid->getStatusText(), c.verdict);
        // A declined convolver claims no latency and reports the cpu kind, so a caller does not
        // compensate for a delay that is not there.
        EXPECT_EQ (hybrid->getLatencySamples(), 0);
        EXPECT_EQ (hybrid->getDeviceReport().acceleratorKind, EngineKind::cpu);
        EXPECT_FALSE (hybrid->processBatch (kBlock, true));

        // Nothing happens before a successful prepare; reads leave the buffer as it was.
        std::vector<float> buffer (kBlock, 3.0f);
        hybrid->readTap (0, buffer.data(), kBlock);
        EXPECT_EQ (buffer[0], 3.0f);
    }
}

TEST (HybridBatchedConvolver, PreparesOnlyOnce)
{
    const RouteSet routes ({ { 0, 0, 2000 } });
    auto hybrid = preparedHybrid (routes, 64, hybridOptions (2 * 64));
    ASSERT_NE (hybrid, nullptr);
    ASSERT_TRUE (hybrid->isAccelerated());
    const auto options = hybridOptions (2 * 64);
    // The second call fails but leaves the registered slot in place.
    EXPECT_FALSE (hybrid->prepare (64, kRate, &options));
    EXPECT_EQ (hybrid->getSlotCount(), 1);
}

// --- Output ----------------------------------------------------------------------------

struct OutputCase
{
    const char* name;
    int block;
    int latencySamples;
    int mode;
    std::vector<RouteShape> routes;
    int blocks;
    std::vector<int> chunks {};
    int resetAtBlock = -1;
};

void PrintTo (const OutputCase& c, std::ostream* os) { *os << c.name; }

// Each length exceeds its case's head, or the convolver would decline: 16 blocks of 64 give a head
// of 1024, below 1800 and 1300. Other rows aim at edges: block 17 is the middle of a two-block
// grain, the short chunks add up to 190, which is not a multiple of 64, and 2 * 64 + 17 leaves
// part of a block.
const OutputCase kOutputCases[] {
    { "TwoStageHead", 64, 16 * 64, 1, { { 0, 0, 1800 }, { 1, 1, 1300 } }, 60 },
    { "OneStageHeadInModeTwo", 64, 16 * 64, 2, { { 0, 0, 1800 } }, 60 },
    { "TwoBlockAllowance", 64, 2 * 64, 1, { { 0, 0, 700 } }, 30 },
    { "NoAllowance", 64, 0, 1, { { 0, 0, 400 } }, 20 },
    { "SharedInputsRowsAndOwnTaps", 64, 4 * 64, 1, { { 0, 0, 900 }, { 1, 0, 600 }, { 0, 1, 500 }, { 1, 2, 700, true, true }, { 2, 2, 520, false } }, 36 },
    { "ResetMidStream", 64, 4 * 64, 1, { { 0, 0, 800 } }, 40, {}, 17 },
    { "ShortChunks", 64, 3 * 64, 1, { { 0, 0, 700 }, { 1, 1, 450 } }, 40, { 64, 20, 64, 1, 41 } },
    { "AllowanceOfPartBlocks", 64, 2 * 64 + 17, 1, { { 0, 0, 600 } }, 30 },
};

class HybridOutputTest : public ::testing::TestWithParam<std::tuple<DeviceKind, OutputCase>>
{
};

TEST_P (HybridOutputTest, EqualsTheFullConvolutionDelayedByItsLatency)
{
    const auto kind = std::get<0> (GetParam());
    const auto& c = std::get<1> (GetParam());
    const RouteSet routes (c.routes);
    auto hybrid = preparedHybrid (routes, c.block, hybridOptions (c.latencySamples, c.mode), nullptr, kind);
    ASSERT_NE (hybrid, nullptr);
    ASSERT_TRUE (hybrid->isAccelerated()) << hybrid->getStatusText();

    // Integer division drops the part block: 145 / 64 * 64 is 128.
    const int latency = c.latencySamples / c.block * c.block;
    EXPECT_EQ (hybrid->getLatencySamples(), latency);

    RunPlan plan;
    plan.blockSize = c.block;
    plan.totalSamples = c.blocks * c.block;
    plan.chunks = c.chunks;
    plan.resetAtSample = c.resetAtBlock >= 0 ? c.resetAtBlock * c.block : -1;
    const auto inputs = inputSignals (routes.inputCount(), plan.totalSamples);

    const auto output = runConvolver (*hybrid, routes, inputs, plan);
    EXPECT_EQ (output.failedBatches, 0);

    CpuBatchedConvolver cpu;
    routes.registerWith (cpu);
    ASSERT_TRUE (cpu.prepare (c.block, kRate, nullptr));
    const auto reference = runConvolver (cpu, routes, inputs, plan);
    // Guards against a comparison of silence with silence, which would pass.
    EXPECT_GT (peakOf (reference), 0.05);
    EXPECT_LE (worstDelayedDifference (output, reference, latency, plan.resetAtSample), kTolerance);
    EXPECT_EQ (hybrid->takeMissCount(), 0);
}

INSTANTIATE_TEST_SUITE_P (Cases, HybridOutputTest,
                          ::testing::Combine (::testing::Values (DeviceKind::Reference, DeviceKind::Gpu), ::testing::ValuesIn (kOutputCases)),
                          [] (const ::testing::TestParamInfo<std::tuple<DeviceKind, OutputCase>>& info) {
                              return std::string (kindName (std::get<0> (info.param))) + "_" + std::get<1> (info.param).name;
                          });

// --- Facts and failures ----------------------------------------------------------------

TEST (HybridBatchedConvolver, ReportsItsFactsOncePrepared)
{
    // Three routes, but two inputs and two outputs: routes 0 and 1 share feed 0, and routes 1 and
    // 2 share tap 1. So there are fewer feeds and taps than slots.
    const RouteSet routes ({ { 0, 0, 2000 }, { 0, 1, 2000 }, { 1, 1, 1500 } });
    auto hybrid = preparedHybrid (routes, 64, hybridOptions (16 * 64, 1));
    ASSERT_NE (hybrid, nullptr);
    ASSERT_TRUE (hybrid->isAccelerated());

    const auto facts = hybrid->getDeviceReport();
    EXPECT_DOUBLE_EQ (facts.sampleRate, kRate);
    EXPECT_EQ (facts.blockSize, 64);
    EXPECT_EQ (facts.numChannels, 2);
    EXPECT_EQ (facts.acceleratorKind, EngineKind::hybrid);
    EXPECT_EQ (facts.hybridMode, HybridMode::twoStageHead);
    EXPECT_EQ (facts.latencyAllowanceBlocks, 16);
    EXPECT_EQ (facts.device, "00000000000000aa");
    EXPECT_GT (facts.selfTestMs, 0.0);
    // The total includes the pipeline's bytes and must exceed them, as the heads take memory too.
    EXPECT_GT (facts.hostBytes, static_cast<std::uint64_t> (hybrid->getPipeline().getHostBytes()));
    EXPECT_GT (facts.deviceBytes, 0u);
    EXPECT_EQ (hybrid->getFeedCount(), 2);
    EXPECT_EQ (hybrid->getTapCount(), 2);
    EXPECT_TRUE (hybrid->wantsEveryFeed());

    hybrid->setDormant (true);
    EXPECT_TRUE (hybrid->isDormant());
    hybrid->setDormant (false);
    EXPECT_FALSE (hybrid->isDormant());
}

TEST (HybridBatchedConvolver, AMissFadesTheRoutesOutAndTheNextCompleteBlockFadesThemIn)
{
    constexpr int kSmallBlock = 64;
    const RouteSet routes ({ { 0, 0, 700 } });
    const auto options = hybridOptions (2 * kSmallBlock);
    const auto inputs = inputSignals (1, 8 * kSmallBlock);

    // The same convolver without late grains: an offline run waits for every one.
    auto reference = preparedHybrid (routes, kSmallBlock, options);
    ASSERT_NE (reference, nullptr);
    std::vector<std::vector<float>> expected;
    std::vector<float> tap (kSmallBlock);
    for (int b = 0; b < 5; ++b)
    {
        reference->pushFeed (0, inputs[0].data() + b * kSmallBlock, kSmallBlock);
        ASSERT_TRUE (reference->processBatch (kSmallBlock, true));
        reference->readTap (0, tap.data(), kSmallBlock);
        expected.push_back (tap);
    }

    ReferenceGrainDevice* device = nullptr;
    auto hybrid = preparedHybrid (routes, kSmallBlock, options, &device);
    ASSERT_NE (hybrid, nullptr);
    device->setHoldLimitMs (60000);
    device->holdGrains (true);
    // The tap is read even when the batch is incomplete, since the fade-out is in that block's
    // output.
    const auto block = [&] (int b) {
        hybrid->pushFeed (0, inputs[0].data() + b * kSmallBlock, kSmallBlock);
        const bool complete = hybrid->processBatch (kSmallBlock, false);
        hybrid->readTap (0, tap.data(), kSmallBlock);
        return complete;
    };

    // Blocks 0 and 1 lie inside the latency; block 2 needs grain 0, which the device holds:
    // its heads fade out over the block, and block 3 is silent.
    EXPECT_TRUE (block (0));
    EXPECT_TRUE (block (1));
    EXPECT_FALSE (block (2));
    EXPECT_NE (tap.front(), 0.0f);
    // Exactly zero at the end, so that the silent block that follows joins without a step.
    EXPECT_EQ (tap.back(), 0.0f);
    EXPECT_FALSE (block (3));
    EXPECT_EQ (*std::max_element (tap.begin(), tap.end()), 0.0f);
    EXPECT_EQ (*std::min_element (tap.begin(), tap.end()), 0.0f);

    // Once the device has caught up, the next complete block fades back in to full level.
    device->holdGrains (false);
    const int selfTestGrains = GrainPipeline::kSelfTestIterations + 1;
    // Grains 0 to 3 have to be finished first: block 4 is realtime and needs grain 2, and without
    // the wait it could miss again.
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return device->getSequencesRun().size() >= std::size_t (selfTestGrains + 4); }));
    EXPECT_TRUE (block (4));
    // The gain ramps up over the block: with 64 samples the first has a gain of 1 / 64 and the
    // last 64 / 64, full level.
    EXPECT_NEAR (tap.front(), expected[4].front() / kSmallBlock, kTolerance);
    EXPECT_NEAR (tap.back(), expected[4].back(), kTolerance);
    // Compared with a health value, not a number of misses: blocks 2 and 3 both failed and it
    // still reads degraded.
    EXPECT_EQ (hybrid->takeMissCount(), GrainPipeline::kHealthDegraded);
}

TEST (HybridBatchedConvolver, FailedTailGrainStopsTheDevice)
{
    const RouteSet routes ({ { 0, 0, 700 } });
    ReferenceGrainDevice* reference = nullptr;
    auto device = std::make_unique<ReferenceGrainDevice>();
    reference = device.get();
    // Set before the move and before prepare, and counted with the self-test: call 8 from zero is
    // the stream's second grain, so prepare still succeeds.
    reference->failGrain ({ GrainPipeline::kSelfTestIterations + 1 + 1, "command-failed", 3, true });
    HybridBatchedConvolver hybrid (std::move (device));
    routes.registerWith (hybrid);
    const auto options = hybridOptions (2 * 64);
    ASSERT_TRUE (hybrid.prepare (64, kRate, &options));

    RunPlan plan;
    plan.blockSize = 64;
    plan.totalSamples = 20 * 64;
    const auto output = runConvolver (hybrid, routes, inputSignals (1, plan.totalSamples), plan);
    EXPECT_GT (output.failedBatches, 0);
    // The convolver has its own text for a device that stopped mid-stream; the grain's
    // command-failed does not show in it.
    EXPECT_STREQ (hybrid.getStatusText(), "engine_device_stopped");
    EXPECT_EQ (hybrid.takeMissCount(), GrainPipeline::kHealthFailed);
}

TEST (HybridBatchedConvolver, PipelineFailuresShowTheirVerdict)
{
    const RouteSet routes ({ { 0, 0, 700 } });
    auto device = std::make_unique<ReferenceGrainDevice>();
    device->failNextPrepare (MetalBackend::DeviceError::OutOfMemory);
    HybridBatchedConvolver hybrid (std::move (device));
    routes.registerWith (hybrid);
    const auto options = hybridOptions (2 * 64);
    EXPECT_FALSE (hybrid.prepare (64, kRate, &options));
    // The pipeline's verdict comes through unchanged as the convolver's status.
    EXPECT_STREQ (hybrid.getStatusText(), "engine_out_of_vram");
    EXPECT_FALSE (hybrid.isAccelerated());

    // An id without a device gives null, not a declined convolver, so the caller has to check.
    EXPECT_EQ (HybridBatchedConvolver::create ("00000000000000ff"), nullptr);
}
} // namespace
} // namespace RezovErizo::Gpu
