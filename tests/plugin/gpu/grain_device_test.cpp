/*
 * Runs grain devices, the CPU reference and the GPU one with direct or staged memory, through the
 * same tables of setups and checks their samples, error texts, byte counts and reset flags. A
 * convolution case is turned into owned impulse responses, inputs and a setup pointing into them,
 * the device is prepared, and its grains are compared with the reference device and with direct
 * convolution. The setup holds raw pointers, so the case data has to live as long as the device
 * uses it. Grain errors arrive through the report passed at preparation, which therefore has to
 * outlive the grains too. The last tests cover the reference device's injected failures and held
 * grains, which other tests can use to imitate a slow or failing GPU.
 */
#include "test_context.h"

#include "platform/gpu_devices.h"
#include "plugin/engine/batched_convolver_records.h"
#include "plugin/gpu/metal_grain_device.h"
#include "plugin/gpu/reference_grain_device.h"
#include "support/noise.h"
#include "support/opencl_cpu_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace RezovErizo::Gpu
{
namespace
{
using MetalBackend::DeviceError;
using MetalBackend::MetalGrainDevice;

const bool cpuDevicesAdmitted = RezovErizo::Testing::admitCpuOpenClDevices();

// Agreement asked of a grain, in the signal's units (inputs within ±0.5, outputs of order 1).
constexpr double kTolerance = 1.0e-4;

// The scale is halved on the way, so a scale of 1 gives the ±0.5 that the tolerance above assumes.
std::vector<float> noise (std::size_t count, std::uint32_t seed, float scale)
{
    return RezovErizo::Testing::noise (count, seed, 0.5f * scale);
}

/** The registry id under which openDevice finds the test device. */
juce::String testDeviceId()
{
    // Empty when no test device is found; callers notice through their own check that the device
    // opens.
    const auto device = RezovErizo::Testing::firstTestDevice();
    return device ? MetalBackend::registryIdToHex (device->getProperties().identifier) : juce::String();
}

// --- One table of grain cases --------------------------------------------------------

constexpr int kNoImpulseResponse = -1; // a route whose impulse response is null

// The three per-route tables run in parallel and need the same length; the route count is taken
// from routeInputs.
struct GrainCase
{
    const char* name;
    int inputRows;
    int grainSize;
    // In each table row, partitions × grainSize covers the longest impulse response, for example 5
    // × 128 = 640.
    int partitions;
    std::vector<int> routeInputs;
    // Routes that name the same row are summed into it.
    std::vector<int> routeOutputRows;
    std::vector<int> irLengths;              // per route; kNoImpulseResponse for null
    std::vector<std::int64_t> sequences;     // one grain per entry, in call order
    // These are positions in the list of calls, not sequence numbers; the two differ as soon as a
    // case starts late or skips grains.
    std::set<int> resetCalls;                // calls that ask for a reset
    int silentFromCall = -1;                 // calls from here on get silent input
    // False drops only the comparison with direct convolution; a GPU device is still compared with
    // the reference.
    bool consecutive = true;                 // the sequences have no gaps: direct convolution applies
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo (const GrainCase& c, std::ostream* os) { *os << c.name; }

// Consecutive sequence numbers: run (13, 8) gives 13 to 20.
std::vector<std::int64_t> run (std::int64_t first, int count)
{
    std::vector<std::int64_t> sequences;
    for (int i = 0; i < count; ++i)
        sequences.push_back (first + i);
    return sequences;
}

// ResetIntoSilenceGivesSilence starts both its reset and its silent input at call 4, so any sound
// from then on is history that the reset failed to clear. SkippedGrainsKeepTheirSlots leaves out
// sequences 3 and 6, which is why it turns direct convolution off.
// EmptyImpulseResponseBesideAnother has an impulse response of length 0, which is a vector without
// samples and not a null pointer.
const GrainCase kGrainCases[] {
    { "OnePartition", 1, 64, 1, { 0 }, { 0 }, { 64 }, run (0, 6), {} },
    { "NullImpulseResponse", 1, 64, 2, { 0 }, { 0 }, { kNoImpulseResponse }, run (0, 4), {} },
    { "EmptyImpulseResponseBesideAnother", 2, 64, 2, { 0, 1 }, { 0, 0 }, { 0, 100 }, run (0, 5), {} },
    { "ShortImpulseResponse", 1, 64, 1, { 0 }, { 0 }, { 5 }, run (0, 4), {} },
    { "ShorterThanItsPartitions", 1, 64, 3, { 0 }, { 0 }, { 130 }, run (0, 6), {} },
    { "SeveralPartitions", 2, 128, 5, { 0, 0, 1 }, { 0, 1, 1 }, { 640, 300, 500 }, run (0, 9), {} },
    { "SharedInputsAndRows", 3, 32, 4, { 0, 1, 2, 0, 1 }, { 0, 0, 1, 2, 2 }, { 128, 64, 100, 1, 128 }, run (0, 12), {} },
    { "GrainOfNoPowerOfTwo", 1, 120, 3, { 0 }, { 0 }, { 360 }, run (0, 6), {} },
    { "ResetAfterNoise", 1, 64, 3, { 0 }, { 0 }, { 192 }, run (0, 8), { 4 } },
    { "ResetIntoSilenceGivesSilence", 2, 64, 3, { 0, 1 }, { 0, 0 }, { 192, 150 }, run (0, 7), { 4 }, 4 },
    { "StartsAtALaterSequence", 1, 64, 3, { 0 }, { 0 }, { 170 }, run (13, 8), {} },
    { "SkippedGrainsKeepTheirSlots", 1, 64, 3, { 0 }, { 0 }, { 192 }, { 0, 1, 2, 4, 5, 7, 8, 9 }, {}, -1, false },
};

/** A case's setup with the impulse responses and inputs it points into. */
struct CaseData
{
    // A null entry stands for a route without an impulse response and keeps the indices in step
    // with the routes. The setup points at these vectors, so they have to stay alive while a
    // device may read them.
    std::vector<std::unique_ptr<std::vector<float>>> impulseResponses;
    std::vector<std::vector<float>> inputs; // per call: R × G
    GrainDeviceSetup setup;
};

// Rows are numbered from 0, so the count is the highest row plus one: { 0, 0, 1, 2, 2 } gives 3.
// The table must not be empty, since the result of max_element is dereferenced.
int outputRowsOf (const GrainCase& c)
{
    return *std::max_element (c.routeOutputRows.begin(), c.routeOutputRows.end()) + 1;
}

std::unique_ptr<CaseData> makeCaseData (const GrainCase& c)
{
    auto data = std::make_unique<CaseData>();
    const auto routes = static_cast<int> (c.routeInputs.size());

    for (int r = 0; r < routes; ++r)
    {
        const int length = c.irLengths[static_cast<std::size_t> (r)];
        if (length == kNoImpulseResponse)
        {
            data->impulseResponses.push_back (nullptr);
            continue;
        }
        // Dividing by the root of the length keeps the output level similar for short and long
        // responses. A length of 64 gives 2 / 8 = 0.25, so samples within ±0.125. The max avoids a
        // division by zero for an empty response.
        const float scale = 2.0f / std::sqrt (static_cast<float> (std::max (1, length)));
        // The seed depends on the route, so a device that mixes up two routes' responses does not
        // get the right output by accident.
        data->impulseResponses.push_back (std::make_unique<std::vector<float>> (
            noise (static_cast<std::size_t> (length), 0x1234567u + static_cast<std::uint32_t> (r) * 7919u, scale)));
    }

    const auto grainSamples = static_cast<std::size_t> (c.inputRows * c.grainSize);
    for (std::size_t call = 0; call < c.sequences.size(); ++call)
    {
        const bool silent = c.silentFromCall >= 0 && static_cast<int> (call) >= c.silentFromCall;
        // The noise is seeded by the call's position, so a second device given the same data sees
        // identical input. A silent call still gets a full-sized buffer, filled with zeros.
        data->inputs.push_back (silent ? std::vector<float> (grainSamples, 0.0f)
                                       : noise (grainSamples, 0xabcdefu + static_cast<std::uint32_t> (call) * 104729u, 1.0f));
    }

    auto& setup = data->setup;
    setup.inputRows = c.inputRows;
    setup.routes = routes;
    setup.grainSize = c.grainSize;
    // A real transform of 2G samples has G + 1 distinct bins; devices refuse a setup in which bins
    // and grain size disagree.
    setup.bins = c.grainSize + 1;
    setup.partitions = c.partitions;
    setup.routeInputs = c.routeInputs;
    setup.outputRows = outputRowsOf (c);
    setup.routeOutputRows = c.routeOutputRows;
    // Done after all responses exist; get() yields null for a route without one, which the device
    // has to accept.
    for (const auto& ir : data->impulseResponses)
        setup.impulseResponses.push_back (ir.get());
    return data;
}

/** Every grain's output rows (O × G per call); a failed grain fails the test. */
std::vector<std::vector<float>> runGrains (IGrainDevice& device, const GrainCase& c, const CaseData& data)
{
    std::vector<std::vector<float>> outputs;
    for (std::size_t call = 0; call < c.sequences.size(); ++call)
    {
        const bool reset = c.resetCalls.count (static_cast<int> (call)) != 0;
        // The fill value lies far outside the signal's range, so a sample the device leaves
        // unwritten shows up as a large difference.
        std::vector<float> output (static_cast<std::size_t> (outputRowsOf (c) * c.grainSize), -99.0f);
        const auto result = device.processGrain (c.sequences[call], reset, data.inputs[call].data(), output.data());
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function
        // returning void. The remaining calls still run after a failure.
        EXPECT_TRUE (result.ok) << "call " << call;
        EXPECT_EQ (result.resetDone, reset) << "call " << call;
        outputs.push_back (std::move (output));
    }
    return outputs;
}

/** The same outputs by direct convolution in double, with the history cleared at every
    reset. */
std::vector<std::vector<float>> directConvolution (const GrainCase& c, const CaseData& data)
{
    const auto g = static_cast<std::size_t> (c.grainSize);
    const auto rows = static_cast<std::size_t> (outputRowsOf (c));
    std::vector<std::vector<float>> outputs;
    // Moves to the current call at a reset. Time is counted in calls, with sequence numbers
    // ignored, so the result is comparable only for cases without gaps.
    std::size_t segmentStart = 0; // the call that history begins with

    for (std::size_t call = 0; call < data.inputs.size(); ++call)
    {
        if (c.resetCalls.count (static_cast<int> (call)) != 0)
            segmentStart = call;

        std::vector<double> output (rows * g, 0.0);
        for (std::size_t route = 0; route < c.routeInputs.size(); ++route)
        {
            const auto* ir = data.impulseResponses[route].get();
            if (ir == nullptr)
                continue;
            const auto input = static_cast<std::size_t> (c.routeInputs[route]);
            const auto row = static_cast<std::size_t> (c.routeOutputRows[route]);

            for (std::size_t j = 0; j < g; ++j)
            {
                const auto t = call * g + j;
                double sum = 0.0;
                // The order of the conditions matters: n <= t has to hold before t - n is formed,
                // or the unsigned subtraction would wrap. The last condition stops at the reset.
                // With g = 64 and a reset at call 4, history starts at sample 256, so t = 260 uses
                // only n = 0 to 4.
                for (std::size_t n = 0; n < ir->size() && n <= t && t - n >= segmentStart * g; ++n)
                {
                    const auto source = t - n;
                    // Splits the absolute sample position into call and offset: with g = 64,
                    // source 260 is sample 4 of call 4, found after the preceding input rows of
                    // that call.
                    sum += static_cast<double> ((*ir)[n]) * data.inputs[source / g][input * g + source % g];
                }
                // Adds instead of assigning, since several routes can feed one row.
                output[row * g + j] += sum;
            }
        }
        // The sums are narrowed to float only here, after all routes have been added in double.
        outputs.emplace_back (output.begin(), output.end());
    }
    return outputs;
}

// Compares the calls and samples that both sides have. The callers size both sides from the same
// setup, so nothing is left over.
double worstDifference (const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b)
{
    double worst = 0.0;
    for (std::size_t call = 0; call < std::min (a.size(), b.size()); ++call)
        for (std::size_t i = 0; i < std::min (a[call].size(), b[call].size()); ++i)
            worst = std::max (worst, std::abs (static_cast<double> (a[call][i]) - b[call][i]));
    return worst;
}

// Largest magnitude from the given call onwards. The tests use it both ways: to show that silence
// stays silent and that a case produces sound at all.
double peak (const std::vector<std::vector<float>>& outputs, std::size_t fromCall)
{
    double largest = 0.0;
    for (std::size_t call = fromCall; call < outputs.size(); ++call)
        for (const float value : outputs[call])
            largest = std::max (largest, static_cast<double> (std::abs (value)));
    return largest;
}

// --- Devices under test ---------------------------------------------------------------

enum class DeviceKind
{
    Reference,
    GpuOpenedById,   // as the engine opens it: shares memory with the CPU where the device can
    GpuWithStaging   // as on a GPU with memory of its own: staging copies both ways
};

// The result becomes part of test names, so it may hold only letters, digits and underscores. The
// return after the switch covers a value outside the enumeration.
const char* kindName (DeviceKind kind)
{
    switch (kind)
    {
        case DeviceKind::Reference: return "Reference";
        case DeviceKind::GpuOpenedById: return "GpuOpenedById";
        case DeviceKind::GpuWithStaging: return "GpuWithStaging";
    }
    return "";
}

void PrintTo (DeviceKind kind, std::ostream* os) { *os << kindName (kind); }

/** A device of the kind, ready for prepareDevice; null (with a failure) when none opens. */
std::unique_ptr<IGrainDevice> makeDevice (DeviceKind kind)
{
    if (kind == DeviceKind::Reference)
        return std::make_unique<ReferenceGrainDevice>();

    auto device = std::make_unique<MetalGrainDevice>();
    if (kind == DeviceKind::GpuOpenedById)
    {
        // ADD_FAILURE does not end the test, so callers have to check for null before they use the
        // device.
        if (! device->openDevice (testDeviceId()))
        {
            ADD_FAILURE() << "the test device does not open: " << device->getLastErrorText();
            return nullptr;
        }
        return device;
    }

    auto context = MetalBackend::Testing::openTestContext();
    // Cleared before the context is handed over, so that the device picks its staging path even on
    // hardware that shares memory with the CPU.
    context.unifiedMemory = false;
    if (! device->openContext (std::move (context)))
    {
        ADD_FAILURE() << "the test device does not open";
        return nullptr;
    }
    return device;
}

class GrainDeviceConvolutionTest : public ::testing::TestWithParam<std::tuple<DeviceKind, GrainCase>>
{
};

TEST_P (GrainDeviceConvolutionTest, GrainsEqualTheReferenceAndDirectConvolution)
{
    const auto kind = std::get<0> (GetParam());
    const auto& c = std::get<1> (GetParam());
    // Declared before the device and so destroyed after it, which keeps the setup's impulse
    // response pointers valid for the device's whole life.
    const auto data = makeCaseData (c);

    auto device = makeDevice (kind);
    ASSERT_NE (device, nullptr);
    GrainReport report;
    ASSERT_TRUE (device->prepareDevice (data->setup, report)) << device->getLastErrorText();
    EXPECT_STREQ (device->getLastErrorText(), "ok");
    EXPECT_GT (device->getDeviceBytes(), 0);

    if (kind == DeviceKind::GpuWithStaging)
    {
        // The cast is valid because makeDevice creates a MetalGrainDevice for this kind. The two
        // checks make sure that the case really exercises the staging copies.
        const auto& metal = static_cast<MetalGrainDevice&> (*device);
        EXPECT_FALSE (metal.usesDirectUpload());
        EXPECT_FALSE (metal.usesDirectReadback());
    }

    const auto outputs = runGrains (*device, c, *data);
    // processGrain takes no report, so errors of the grains appear in the one given to
    // prepareDevice. That is why it is read after the run.
    EXPECT_STREQ (report.text, "ok");
    EXPECT_EQ (report.code, 0);

    // Comparing the reference with itself would prove nothing; its own correctness rests on the
    // direct convolution below.
    if (kind != DeviceKind::Reference)
    {
        ReferenceGrainDevice reference;
        GrainReport referenceReport;
        ASSERT_TRUE (reference.prepareDevice (data->setup, referenceReport));
        EXPECT_LE (worstDifference (outputs, runGrains (reference, c, *data)), kTolerance);
    }

    if (c.consecutive)
    {
        EXPECT_LE (worstDifference (outputs, directConvolution (c, *data)), kTolerance);
    }

    if (c.silentFromCall >= 0)
    {
        // Counts from the call at which silence starts, so the noise of the earlier calls does not
        // enter the peak.
        EXPECT_LE (peak (outputs, static_cast<std::size_t> (c.silentFromCall)), kTolerance);
    }
    else if (std::any_of (c.irLengths.begin(), c.irLengths.end(), [] (int length) { return length > 0; }))
    {
        // Guards against agreement between outputs that are all zero. Cases whose lengths are all
        // 0 or kNoImpulseResponse do not get here, since silence is their right result.
        EXPECT_GT (peak (outputs, 0), 0.05); // the case convolves something
    }
}

std::string convolutionCaseName (const ::testing::TestParamInfo<std::tuple<DeviceKind, GrainCase>>& info)
{
    return std::string (kindName (std::get<0> (info.param))) + "_" + std::get<1> (info.param).name;
}

// Three kinds times twelve cases give 36 tests. The name function joins kind and case, so the case
// names have to be unique within the table.
INSTANTIATE_TEST_SUITE_P (Cases, GrainDeviceConvolutionTest,
                          ::testing::Combine (::testing::Values (DeviceKind::Reference, DeviceKind::GpuOpenedById, DeviceKind::GpuWithStaging),
                                              ::testing::ValuesIn (kGrainCases)),
                          convolutionCaseName);

// --- Setups a device refuses ----------------------------------------------------------

struct RefusedSetup
{
    const char* name;
    // Takes a captureless lambda, which converts to a plain function pointer, and damages a copy
    // of the good setup.
    void (*spoil) (GrainDeviceSetup&);
};

void PrintTo (const RefusedSetup& c, std::ostream* os) { *os << c.name; }

GrainDeviceSetup goodSetup()
{
    // Static because the setup stores its address, which has to stay valid after the function
    // returns.
    static const std::vector<float> ir (100, 0.25f);
    GrainDeviceSetup setup;
    setup.inputRows = 2;
    setup.routes = 3;
    setup.grainSize = 32;
    setup.bins = 33;
    setup.partitions = 4;
    // The responses of 100 samples fit in the 4 × 32 = 128 samples of the partitions but span
    // several grains. Route 2 is null and shares both its input and its output row with route 1.
    setup.impulseResponses = { &ir, &ir, nullptr };
    setup.routeInputs = { 0, 1, 1 };
    setup.outputRows = 2;
    setup.routeOutputRows = { 0, 1, 1 };
    return setup;
}

// Each entry breaks one rule of the setup. NoGrain also sets bins to 1, so that bins still equals
// the grain size plus one and the zero grain size is what gets refused. With two output rows the
// valid indices are 0 and 1, so a value of 2 tests the first one beyond the end.
const RefusedSetup kRefusedSetups[] {
    { "NoInputRows", [] (GrainDeviceSetup& s) { s.inputRows = 0; } },
    { "NoRoutes", [] (GrainDeviceSetup& s) { s.routes = 0; } },
    { "NoGrain", [] (GrainDeviceSetup& s) { s.grainSize = 0; s.bins = 1; } },
    { "NoPartitions", [] (GrainDeviceSetup& s) { s.partitions = 0; } },
    { "NoOutputRows", [] (GrainDeviceSetup& s) { s.outputRows = 0; } },
    { "MoreOutputRowsThanRoutes", [] (GrainDeviceSetup& s) { s.outputRows = 4; } },
    { "MissingOutputRowTable", [] (GrainDeviceSetup& s) { s.routeOutputRows.clear(); } },
    { "ShortOutputRowTable", [] (GrainDeviceSetup& s) { s.routeOutputRows.pop_back(); } },
    { "OutputRowEqualToTheRowCount", [] (GrainDeviceSetup& s) { s.routeOutputRows[2] = 2; } },
    { "NegativeOutputRow", [] (GrainDeviceSetup& s) { s.routeOutputRows[0] = -1; } },
    { "RouteInputBeyondTheInputRows", [] (GrainDeviceSetup& s) { s.routeInputs[1] = 2; } },
    { "ShortRouteInputTable", [] (GrainDeviceSetup& s) { s.routeInputs.pop_back(); } },
    { "BinsThatAreNotGrainPlusOne", [] (GrainDeviceSetup& s) { s.bins = 32; } },
};

class GrainDeviceRefusalTest : public ::testing::TestWithParam<std::tuple<DeviceKind, RefusedSetup>>
{
};

TEST_P (GrainDeviceRefusalTest, RefusesTheSetupAndKeepsTheLastError)
{
    auto device = makeDevice (std::get<0> (GetParam()));
    ASSERT_NE (device, nullptr);

    auto setup = goodSetup();
    std::get<1> (GetParam()).spoil (setup);
    GrainReport report;

    EXPECT_FALSE (device->prepareDevice (setup, report));
    // A malformed setup is refused without counting as a device error, so the text stays as it was
    // before the call.
    EXPECT_STREQ (device->getLastErrorText(), "ok");
    EXPECT_EQ (device->getDeviceBytes(), 0);

    // Two rows of 64 samples are more than the good setup's two rows of 32.
    std::vector<float> input (64 * 2, 0.5f), output (64 * 2, 0.0f);
    const auto grain = device->processGrain (0, true, input.data(), output.data());
    EXPECT_FALSE (grain.ok);
    // A reset was asked for, but a device without a preparation must not claim to have done it.
    EXPECT_FALSE (grain.resetDone);
}

std::string refusalCaseName (const ::testing::TestParamInfo<std::tuple<DeviceKind, RefusedSetup>>& info)
{
    return std::string (kindName (std::get<0> (info.param))) + "_" + std::get<1> (info.param).name;
}

INSTANTIATE_TEST_SUITE_P (Setups, GrainDeviceRefusalTest,
                          ::testing::Combine (::testing::Values (DeviceKind::Reference, DeviceKind::GpuOpenedById),
                                              ::testing::ValuesIn (kRefusedSetups)),
                          refusalCaseName);

class GrainDeviceRepreparationTest : public ::testing::TestWithParam<DeviceKind>
{
};

TEST_P (GrainDeviceRepreparationTest, RefusedSetupLeavesTheEarlierPreparationWorking)
{
    auto device = makeDevice (GetParam());
    ASSERT_NE (device, nullptr);
    const auto setup = goodSetup();
    GrainReport report;
    ASSERT_TRUE (device->prepareDevice (setup, report));

    const auto rowSamples = static_cast<std::size_t> (setup.grainSize);
    const auto input = noise (static_cast<std::size_t> (setup.inputRows) * rowSamples, 11, 1.0f);
    std::vector<float> output (static_cast<std::size_t> (setup.outputRows) * rowSamples);
    // Leaves history in the device, which the grain after the refused setup depends on.
    ASSERT_TRUE (device->processGrain (0, false, input.data(), output.data()).ok);

    // Larger in every dimension, and refused: the buffers of the first setup stay in use.
    auto larger = setup;
    larger.inputRows = 64;
    larger.grainSize = 4096;
    // Should be 4097 for this grain size; the mismatch is what makes the setup invalid.
    larger.bins = 4096;
    EXPECT_FALSE (device->prepareDevice (larger, report));
    // The responses are longer than one grain of 32 samples, so this output contains the tail of
    // grain 0. Lost or cleared buffers would show in the comparison below.
    ASSERT_TRUE (device->processGrain (1, false, input.data(), output.data()).ok);

    ReferenceGrainDevice reference;
    GrainReport referenceReport;
    ASSERT_TRUE (reference.prepareDevice (setup, referenceReport));
    std::vector<float> expected (output.size());
    ASSERT_TRUE (reference.processGrain (0, false, input.data(), expected.data()).ok);
    // Overwrites the output of grain 0, which was needed only to build up history. Both sides of
    // the comparison thus hold grain 1.
    ASSERT_TRUE (reference.processGrain (1, false, input.data(), expected.data()).ok);
    EXPECT_LE (worstDifference ({ output }, { expected }), kTolerance);
}

INSTANTIATE_TEST_SUITE_P (Devices, GrainDeviceRepreparationTest,
                          ::testing::Values (DeviceKind::Reference, DeviceKind::GpuOpenedById),
                          [] (const ::testing::TestParamInfo<DeviceKind>& info) { return std::string (kindName (info.param)); });

TEST (GrainDeviceSetupTest, RowTableListsEachRowsRoutesInAscendingOrder)
{
    GrainDeviceSetup setup;
    setup.routes = 5;
    setup.outputRows = 3;
    setup.routeOutputRows = { 1, 0, 1, 0, 2 };

    const auto table = makeGrainRowTable (setup);
    // Row r owns the routes from starts[r] up to, but not including, starts[r + 1], so there is
    // one more start than there are rows. Row 1 spans 2 to 4 and holds routes 0 and 2.
    EXPECT_EQ (table.starts, (std::vector<std::uint32_t> { 0, 2, 4, 5 }));
    EXPECT_EQ (table.routes, (std::vector<std::uint32_t> { 1, 3, 0, 2, 4 }));
}

// --- The GPU device's own paths -------------------------------------------------------

TEST (MetalGrainDeviceTest, OpensTheDeviceWithItsRegistryIdAndReportsItsMemory)
{
    const auto listed = RezovErizo::Testing::firstTestDevice();
    ASSERT_TRUE (listed.has_value());

    MetalGrainDevice device;
    ASSERT_TRUE (device.openDevice (testDeviceId())) << device.getLastErrorText();
    EXPECT_TRUE (device.hasContext());
    EXPECT_STREQ (device.getLastErrorText(), "ok");
    EXPECT_EQ (device.getDeviceName(), listed->getProperties().name);
    EXPECT_TRUE (device.isAvailable());

    DeviceMemoryFacts facts;
    // Preset to values the call has to replace: even when it returns false, it must leave no stale
    // figures in the facts.
    facts.deviceBudgetBytes = 7;
    facts.usedBytes = 7;
    facts.reported = true;
    EXPECT_FALSE (device.deviceResidency (facts));
    EXPECT_EQ (facts.deviceBudgetBytes, 0);
    EXPECT_EQ (facts.usedBytes, 0);
    EXPECT_EQ (facts.unifiedMemory, listed->getProperties().unifiedMemory);
    EXPECT_EQ (facts.budgetExempt, listed->getProperties().unifiedMemory);
    EXPECT_FALSE (facts.reported);
}

TEST (MetalGrainDeviceTest, UnknownRegistryIdIsNotFoundAndDropsTheOldContext)
{
    MetalGrainDevice device;
    // A device is opened first so that the failed attempt has a context and a name to drop.
    ASSERT_TRUE (device.openDevice (testDeviceId()));

    EXPECT_FALSE (device.openDevice ("0000000000000000"));
    EXPECT_STREQ (device.getLastErrorText(), "device-not-found");
    EXPECT_FALSE (device.hasContext());
    EXPECT_TRUE (device.getDeviceName().isEmpty());

    DeviceMemoryFacts facts;
    // Set to true to show that, without a context, the call clears it.
    facts.unifiedMemory = true;
    EXPECT_FALSE (device.deviceResidency (facts));
    EXPECT_FALSE (facts.unifiedMemory);

    GrainReport report;
    // Refused for lack of a context, while the text keeps the reason why opening failed.
    EXPECT_FALSE (device.prepareDevice (goodSetup(), report));
    EXPECT_STREQ (device.getLastErrorText(), "device-not-found");
}

TEST (MetalGrainDeviceTest, WithoutOpenedDeviceTheSetupIsRefused)
{
    MetalGrainDevice device;
    GrainReport report;

    EXPECT_FALSE (device.hasContext());
    EXPECT_FALSE (device.prepareDevice (goodSetup(), report));
    // No attempt to open was made, so there is no device error to report, although the setup is
    // refused.
    EXPECT_STREQ (device.getLastErrorText(), "ok");
}

TEST (MetalGrainDeviceTest, MachineWithoutGpuRuntimeHasNoMetal)
{
    // A fresh process, since the process's runtime is loaded once.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // The variable is set in the child process before the device is opened and does not reach the
    // other tests. Failed conditions are passed back through the exit code: 0 needs all four to
    // hold.
    EXPECT_EXIT (
        {
            setenv (Platform::GpuRuntime::kLibraryNameVariable, "libOpenCL-not-installed.so.1", 1);
            MetalGrainDevice device;
            GrainReport report;
            const bool clean = ! device.openDevice ("0000000000000001")
                            && std::string (device.getLastErrorText()) == "no-metal"
                            && ! device.hasContext() && ! device.prepareDevice (goodSetup(), report);
            std::exit (clean ? 0 : 1);
        },
        ::testing::ExitedWithCode (0), "");
}

TEST (MetalGrainDeviceTest, GeometryBeyondTheDeviceIsOutOfMemoryAndHoldsNothing)
{
    MetalGrainDevice device;
    ASSERT_TRUE (device.openDevice (testDeviceId()));

    // A delay line of about a terabyte.
    auto setup = goodSetup();
    // Bins still equal the grain size plus one, so the setup is well formed and fails on size
    // alone. By the sum used in the byte count test, the delay line takes 2 × 1025 × 8 × 2^27
    // bytes, about 2.2 × 10^12. Null responses spare the test from providing matching data.
    setup.grainSize = 1024;
    setup.bins = 1025;
    setup.partitions = 1 << 27;
    setup.impulseResponses = { nullptr, nullptr, nullptr };
    GrainReport report;

    EXPECT_FALSE (device.prepareDevice (setup, report));
    EXPECT_STREQ (device.getLastErrorText(), "out-of-memory");
    // A failed preparation must not go on counting buffers it obtained before running out.
    EXPECT_EQ (device.getDeviceBytes(), 0);

    // The device stays usable for a setup it can hold.
    EXPECT_TRUE (device.prepareDevice (goodSetup(), report)) << device.getLastErrorText();
    EXPECT_STREQ (device.getLastErrorText(), "ok");
}

TEST (MetalGrainDeviceTest, DeviceBytesAreTheSumOfItsBuffers)
{
    const auto setup = goodSetup();
    // Held in 64 bits, like the byte count they are compared with.
    const std::int64_t r = setup.inputRows, c = setup.routes, o = setup.outputRows, g = setup.grainSize, b = setup.bins,
                       p = setup.partitions;
    // For the good setup this comes to 7932 bytes. The last three terms match the row table: o + 1
    // starts and c route indices of 4 bytes each.
    const std::int64_t shared = r * g * 4 + r * g * 4 + r * b * 8 + r * b * 8 * p + c * b * 8 * p + c * 4 + c * b * 8
                              + o * b * 8 + o * g * 4 + o * 4 + 4 + c * 4;
    // One upload and one readback buffer, 256 bytes each here, so the staged device has to report
    // 7932 + 512 = 8444.
    const std::int64_t staging = r * g * 4 + o * g * 4;

    MetalGrainDevice staged;
    auto context = MetalBackend::Testing::openTestContext();
    context.unifiedMemory = false;
    ASSERT_TRUE (staged.openContext (std::move (context)));
    GrainReport report;
    ASSERT_TRUE (staged.prepareDevice (setup, report));
    EXPECT_EQ (staged.getDeviceBytes(), shared + staging);

    MetalGrainDevice opened;
    ASSERT_TRUE (opened.openDevice (testDeviceId()));
    ASSERT_TRUE (opened.prepareDevice (setup, report));
    // Upload and readback are decided separately, so a staging buffer is added just for the
    // direction that does not work directly.
    const std::int64_t expected = shared + (opened.usesDirectUpload() ? 0 : r * g * 4) + (opened.usesDirectReadback() ? 0 : o * g * 4);
    EXPECT_EQ (opened.getDeviceBytes(), expected);
}

// --- The reference device as a stand-in ----------------------------------------------

class ReferenceGrainDeviceTest : public ::testing::Test
{
protected:
    // Prepares the device before each test, so an injected prepare failure hits a second
    // preparation.
    void SetUp() override { ASSERT_TRUE (device.prepareDevice (setup, report)); }

    GrainResult grain (std::int64_t sequence, bool reset)
    {
        return device.processGrain (sequence, reset, input.data(), output.data());
    }

    // Has to stay ahead of input and output: members are initialised in declaration order, and
    // both take their sizes from it.
    GrainDeviceSetup setup = goodSetup();
    ReferenceGrainDevice device;
    GrainReport report;
    std::vector<float> input = noise (static_cast<std::size_t> (setup.inputRows * setup.grainSize), 7, 1.0f);
    std::vector<float> output = std::vector<float> (static_cast<std::size_t> (setup.outputRows * setup.grainSize));
};

TEST_F (ReferenceGrainDeviceTest, InjectedPrepareFailureGivesItsErrorOnce)
{
    // The failure is used up by the next call, so the same setup succeeds right after it.
    device.failNextPrepare (DeviceError::OutOfMemory);
    EXPECT_FALSE (device.prepareDevice (setup, report));
    EXPECT_STREQ (device.getLastErrorText(), "out-of-memory");

    EXPECT_TRUE (device.prepareDevice (setup, report));
    EXPECT_STREQ (device.getLastErrorText(), "ok");
}

TEST_F (ReferenceGrainDeviceTest, InjectedGrainFailuresHitTheirCallOnly)
{
    // The first field selects the grain, counted from 0; the text and code end up in the report.
    // The last field says whether the failure comes late enough for a requested reset to count as
    // done.
    device.failGrain ({ 1, "timed-out", 0, true });
    device.failGrain ({ 2, "encoder-failed", 0, false });
    device.failGrain ({ 3, "command-failed", -2, true });

    const auto first = grain (0, false);
    EXPECT_TRUE (first.ok);

    const auto committed = grain (1, true);
    EXPECT_FALSE (committed.ok);
    EXPECT_TRUE (committed.resetDone);
    EXPECT_STREQ (report.text, "timed-out");

    const auto encoding = grain (2, true);
    EXPECT_FALSE (encoding.ok);
    EXPECT_FALSE (encoding.resetDone);
    EXPECT_STREQ (report.text, "encoder-failed");

    const auto command = grain (3, false);
    EXPECT_FALSE (command.ok);
    // The injected failure would allow a reset, but this call did not ask for one.
    EXPECT_FALSE (command.resetDone);
    EXPECT_EQ (report.code, -2);

    EXPECT_TRUE (grain (4, false).ok);
    EXPECT_EQ (device.getGrainCalls(), 5);
    // Failed grains count as calls, yet not as sequences run. The reset that call 1 reported as
    // done is likewise missing from getResetsDone, because its grain did not run.
    EXPECT_EQ (device.getSequencesRun(), (std::vector<std::int64_t> { 0, 4 }));
    EXPECT_EQ (device.getResetsDone(), 0);
}

TEST_F (ReferenceGrainDeviceTest, HeldGrainRunsOnceReleased)
{
    device.holdGrains (true);
    // Needs a thread of its own, since processGrain blocks while grains are held.
    auto pending = std::async (std::launch::async, [this] { return grain (5, true); });

    // Without this wait the next check could pass merely because the other thread had not started
    // yet.
    ASSERT_TRUE (device.waitUntilGrainHeld (10000));
    EXPECT_EQ (pending.wait_for (std::chrono::milliseconds (0)), std::future_status::timeout);
    // Has to come before get(), which would otherwise wait for a grain that nobody releases.
    device.holdGrains (false);

    const auto result = pending.get();
    EXPECT_TRUE (result.ok);
    EXPECT_TRUE (result.resetDone);
    EXPECT_EQ (device.getSequencesRun(), (std::vector<std::int64_t> { 5 }));
    EXPECT_EQ (device.getResetsDone(), 1);
}

TEST_F (ReferenceGrainDeviceTest, GrainHeldBeyondTheLimitTimesOut)
{
    // With a limit of 0 the held call returns by itself, so this test needs no second thread.
    device.setHoldLimitMs (0);
    device.holdGrains (true);

    const auto result = grain (0, true);
    EXPECT_FALSE (result.ok);
    // The timeout reports the reset as done although no sequence ran, as with a grain that was
    // committed but not finished in time.
    EXPECT_TRUE (result.resetDone);
    EXPECT_STREQ (report.text, "timed-out");
    EXPECT_TRUE (device.getSequencesRun().empty());
}

TEST_F (ReferenceGrainDeviceTest, WorksInHostMemory)
{
    DeviceMemoryFacts facts;
    // Preset to true so that the check below proves the call overwrites it.
    facts.reported = true;
    EXPECT_FALSE (device.deviceResidency (facts));
    EXPECT_TRUE (facts.unifiedMemory);
    EXPECT_TRUE (facts.budgetExempt);
    EXPECT_FALSE (facts.reported);
    EXPECT_EQ (facts.deviceBudgetBytes, 0);
    EXPECT_GT (device.getDeviceBytes(), 0);
    EXPECT_TRUE (device.isAvailable());
}
} // namespace
} // namespace RezovErizo::Gpu
