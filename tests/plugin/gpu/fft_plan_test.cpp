/*
 * Checks the GPU's real FFT plans against a CPU reference transform, then the errors that
 * planning, appending and releasing report. Each matching case sends a batch of rows forward in
 * place, compares the spectra, and feeds those same spectra to the inverse. A plan is bound to one
 * buffer and one direction when it is created, is appended to a command buffer, and is released
 * after that buffer has run. The refusal tests alter one argument at a time around a request that
 * is known to be accepted.
 */
#include "test_context.h"

#include "support/noise.h"

#include "platform/real_fft.h"
#include "plugin/gpu/metal_compute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace RezovErizo::Gpu::MetalBackend
{
namespace
{
using Platform::GpuCommandBuffer;

// Agreement asked of the GPU transforms: forward spectra against FFTW's relative to the
// largest bin, inverse transforms (scaled by 1 / N) against FFTW's in the signal's units.
constexpr double kTolerance = 1.0e-4;

std::vector<float> noise (std::size_t count, std::uint32_t seed)
{
    return RezovErizo::Testing::noise (count, seed, 0.5f);
}

// size is N, the real samples in a row, and batch is the number of rows transformed together.
// StoragePrivate makes the transform run in a buffer the CPU cannot reach, with copies on either
// side.
struct FftCase
{
    std::uint32_t size;
    std::uint32_t batch;
    int storageKind;
};

void PrintTo (const FftCase& c, std::ostream* os)
{
    *os << "N=" << c.size << " batch=" << c.batch << " kind=" << c.storageKind;
}

// GoogleTest accepts only letters, digits and underscores here and needs each name to be unique,
// which is why batch and storage are included: the two N = 256 cases become N256x3Shared and
// N256x2Private.
std::string caseName (const ::testing::TestParamInfo<FftCase>& info)
{
    const char* storage = info.param.storageKind == StoragePrivate ? "Private"
                        : info.param.storageKind == StorageSharedWriteCombined ? "SharedWriteCombined" : "Shared";
    return "N" + std::to_string (info.param.size) + "x" + std::to_string (info.param.batch) + storage;
}

class GpuFftMatchTest : public ::testing::TestWithParam<FftCase>
{
protected:
    void SetUp() override
    {
        context = Testing::openTestContext();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // context without checking it again.
        ASSERT_NE (context.device, nullptr);
    }

    /** Runs the plan over the rows (each N + 2 floats), through a private buffer when the
        case asks for one. */
    void transform (std::vector<float>& rows, int direction)
    {
        // For N = 256 and batch 3 this is 3 × 258 × 4 = 3096 bytes, the same as 3 × 129 complex
        // bins of 8 bytes, so samples and spectrum fit the same buffer.
        const auto bytes = rows.size() * sizeof (float);
        DeviceBuffer staging, work;
        ASSERT_EQ (allocateBuffer (staging, context, bytes, StorageSharedDefaultCache), DeviceError::Ok);
        const bool direct = GetParam().storageKind != StoragePrivate;
        if (! direct)
        {
            ASSERT_EQ (allocateBuffer (work, context, bytes, StoragePrivate), DeviceError::Ok);
        }
        const auto& target = direct ? staging : work;

        DeviceError error = DeviceError::Ok;
        auto plan = createRealFftPlan (context, { GetParam().size, GetParam().batch }, target.buffer, target.length, direction, error);
        ASSERT_EQ (error, DeviceError::Ok);
        ASSERT_NE (plan, nullptr);
        EXPECT_TRUE (plan->initialised);
        EXPECT_EQ (plan->size, GetParam().size);
        EXPECT_EQ (plan->batch, GetParam().batch);

        // The input is written after the plan exists, so nothing done to the buffer while planning
        // can alter it.
        std::memcpy (staging.contents, rows.data(), bytes);
        // Starts as a failure so that a callback that never ran cannot pass for a successful
        // append.
        DeviceError appended = DeviceError::FftFailed;
        const auto result = runCommandBufferSync (context, [&] (GpuCommandBuffer& encoder)
        {
            if (! direct)
                encoder.copyBuffer (*staging.buffer, 0, *work.buffer, 0, bytes);
            // Copy in, transform and copy out go into one command buffer in this order; the
            // transform must see the uploaded rows, and the copy back must see its result.
            appended = appendFftPlan (plan.get(), encoder, direction);
            if (! direct)
                encoder.copyBuffer (*work.buffer, 0, *staging.buffer, 0, bytes);
        });
        // Checked before result because a failed append also puts the command buffer in error;
        // this order reports the cause first.
        ASSERT_EQ (appended, DeviceError::Ok);
        ASSERT_EQ (result, DeviceError::Ok);
        std::memcpy (rows.data(), staging.contents, bytes);
        releaseFftPlan (plan);
        EXPECT_EQ (plan, nullptr);
    }

    MetalContext context;
};

TEST_P (GpuFftMatchTest, ForwardAndInversePlansMatchFftw)
{
    const std::size_t n = GetParam().size;
    const std::size_t bins = n / 2 + 1;
    // An in-place real transform needs room for N / 2 + 1 complex bins, which is N + 2 floats: N =
    // 4 gives 3 bins and 6 floats. The last two floats of a row are padding on the time side.
    const std::size_t row = n + 2;
    const std::size_t batch = GetParam().batch;

    Platform::RealFft reference;
    ASSERT_TRUE (reference.init (n));

    // Forward: each row's real samples, then its spectrum in place.
    std::vector<float> rows (batch * row, 0.0f);
    // The samples are kept apart because transform overwrites rows with the spectra, and the
    // reference still needs them.
    std::vector<std::vector<float>> inputs;
    for (std::size_t b = 0; b < batch; ++b)
    {
        // Each row gets its own seed, so a plan that mixed up rows or repeated the first one would
        // not match.
        inputs.push_back (noise (n, 0x9e3779b9u + static_cast<std::uint32_t> (b)));
        std::copy (inputs.back().begin(), inputs.back().end(), rows.begin() + static_cast<std::ptrdiff_t> (b * row));
    }

    transform (rows, FftForward);
    // An ASSERT inside transform returns only from transform, so the test has to stop itself
    // before comparing rows that were never transformed.
    if (HasFatalFailure())
        return;

    std::vector<float> re (bins), im (bins);
    for (std::size_t b = 0; b < batch; ++b)
    {
        reference.forward (inputs[b].data(), re.data(), im.data());
        // Starting at 1 keeps the divisor from reaching zero and makes the tolerance absolute for
        // spectra whose largest bin is below 1.
        double peak = 1.0;
        for (std::size_t k = 0; k < bins; ++k)
            peak = std::max (peak, std::hypot (static_cast<double> (re[k]), static_cast<double> (im[k])));

        double worst = 0.0;
        for (std::size_t k = 0; k < bins; ++k)
        {
            // Bins are interleaved as real, imaginary, so bin k of row b sits at floats 2k and 2k
            // + 1 after the row's start.
            worst = std::max (worst, std::abs (rows[b * row + 2 * k] - re[k]) / peak);
            worst = std::max (worst, std::abs (rows[b * row + 2 * k + 1] - im[k]) / peak);
        }
        EXPECT_LE (worst, kTolerance) << "batch " << b;
    }

    // Inverse of the spectra just made: unnormalised, so N times FFTW's.
    std::vector<std::vector<float>> spectra;
    for (std::size_t b = 0; b < batch; ++b)
        spectra.emplace_back (rows.begin() + static_cast<std::ptrdiff_t> (b * row), rows.begin() + static_cast<std::ptrdiff_t> ((b + 1) * row));

    // Both inverses start from the GPU's own spectra, so an error left by the forward pass does
    // not count against this one.
    transform (rows, FftInverse);
    if (HasFatalFailure())
        return;

    std::vector<float> expected (n);
    for (std::size_t b = 0; b < batch; ++b)
    {
        for (std::size_t k = 0; k < bins; ++k)
        {
            re[k] = spectra[b][2 * k];
            im[k] = spectra[b][2 * k + 1];
        }
        reference.inverse (re.data(), im.data(), expected.data());

        double worst = 0.0;
        // With N = 256, a sample of 0.25 comes back from the GPU as 64 and is divided down to 0.25
        // before the comparison. The two padding floats are not compared.
        for (std::size_t i = 0; i < n; ++i)
            worst = std::max (worst, std::abs (rows[b * row + i] / static_cast<double> (n) - expected[i]));
        EXPECT_LE (worst, kTolerance) << "batch " << b;
    }
}

// Besides powers of two from the smallest size, 2, the sizes cover other factors: 96 = 2^5 × 3,
// 882 = 2 × 3^2 × 7^2, 2000 = 2^4 × 5^3, and 254 = 2 × 127, whose large prime no small radix
// divides.
INSTANTIATE_TEST_SUITE_P (Sizes, GpuFftMatchTest,
                          ::testing::Values (FftCase { 2, 1, StorageSharedDefaultCache },
                                             FftCase { 4, 3, StorageSharedDefaultCache },
                                             FftCase { 16, 1, StorageSharedWriteCombined },
                                             FftCase { 256, 3, StorageSharedDefaultCache },
                                             FftCase { 256, 2, StoragePrivate },
                                             FftCase { 2048, 4, StoragePrivate },
                                             FftCase { 8192, 2, StorageSharedDefaultCache },
                                             FftCase { 96, 2, StorageSharedDefaultCache },
                                             FftCase { 882, 3, StorageSharedDefaultCache },
                                             FftCase { 2000, 1, StoragePrivate },
                                             FftCase { 254, 2, StorageSharedDefaultCache }),
                          caseName);

// Codes in the 4000s map to three different errors, with 4030 and 4031 side by side but apart in
// meaning, so the mapping has to go by single codes and not by ranges.
TEST (GpuFftResultTest, VkFftResultsMapToDeviceErrors)
{
    const std::pair<int, DeviceError> table[] {
        { 0, DeviceError::Ok },
        { 1, DeviceError::OutOfMemory },             // malloc failed
        { 4001, DeviceError::OutOfMemory },          // failed to allocate
        { 4025, DeviceError::OutOfMemory },          // failed to allocate memory
        { 4017, DeviceError::LibraryFailed },        // failed to create shader module
        { 4031, DeviceError::LibraryFailed },        // failed to compile program
        { 4030, DeviceError::FftFailed },            // failed to create program
        { 3002, DeviceError::FftFailed },            // unsupported length
        { 1006, DeviceError::FftFailed },            // only forward plan initialised
        { -1, DeviceError::FftFailed }
    };

    for (const auto& [result, error] : table)
        EXPECT_EQ (deviceErrorForVkFftResult (result), error) << result;
}

class GpuFftRefusalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        context = Testing::openTestContext();
        ASSERT_NE (context.device, nullptr);
        ASSERT_EQ (allocateBuffer (buffer, context, 4096, StoragePrivate), DeviceError::Ok);
    }

    // error starts as Ok, so a refusal counts only if createRealFftPlan writes the reason as well
    // as returning no plan.
    DeviceError refusal (const MetalContext& on, FftShape shape, std::shared_ptr<Platform::GpuBuffer> target,
                         std::size_t length, int direction)
    {
        DeviceError error = DeviceError::Ok;
        auto plan = createRealFftPlan (on, shape, target, length, direction, error);
        EXPECT_EQ (plan, nullptr);
        return error;
    }

    MetalContext context;
    DeviceBuffer buffer;
};

TEST_F (GpuFftRefusalTest, RefusesShapesBuffersAndContextsItCannotPlanFor)
{
    // batch × (N / 2 + 1) × 8 bytes for N = 64, batch 4.
    constexpr std::size_t needed = 4 * 33 * 8;

    // needed is 1056 bytes. The calls try a size of 1, an odd size, an empty batch, one byte too
    // few (1055), no buffer, a length beyond the 4096 bytes allocated, and a direction that is
    // neither forward nor inverse.
    EXPECT_EQ (refusal (context, { 1, 1 }, buffer.buffer, 4096, FftForward), DeviceError::FftFailed);
    EXPECT_EQ (refusal (context, { 63, 1 }, buffer.buffer, 4096, FftForward), DeviceError::FftFailed);
    EXPECT_EQ (refusal (context, { 64, 0 }, buffer.buffer, 4096, FftForward), DeviceError::FftFailed);
    EXPECT_EQ (refusal (context, { 64, 4 }, buffer.buffer, needed - 1, FftForward), DeviceError::FftFailed);
    EXPECT_EQ (refusal (context, { 64, 4 }, nullptr, needed, FftForward), DeviceError::FftFailed);
    EXPECT_EQ (refusal (context, { 64, 4 }, buffer.buffer, 8192, FftForward), DeviceError::FftFailed) << "longer than the buffer";
    EXPECT_EQ (refusal (context, { 64, 4 }, buffer.buffer, needed, 2), DeviceError::FftFailed);
    EXPECT_EQ (refusal (MetalContext {}, { 64, 4 }, buffer.buffer, needed, FftForward), DeviceError::FftFailed);

    // Only the copy loses its queue; context itself must stay whole for the accepted request
    // below.
    MetalContext withoutQueue = context;
    withoutQueue.queue.reset();
    EXPECT_EQ (refusal (withoutQueue, { 64, 4 }, buffer.buffer, needed, FftForward), DeviceError::FftFailed);

    DeviceError error = DeviceError::FftFailed;
    auto plan = createRealFftPlan (context, { 64, 4 }, buffer.buffer, needed, FftForward, error);
    EXPECT_EQ (error, DeviceError::Ok) << "the smallest buffer that holds the bins is enough";
    EXPECT_NE (plan, nullptr);
    releaseFftPlan (plan);
}

TEST_F (GpuFftRefusalTest, AppendRefusesAMissingPlanAndTheDirectionThePlanWasNotMadeFor)
{
    DeviceError error = DeviceError::FftFailed;
    auto plan = createRealFftPlan (context, { 64, 4 }, buffer.buffer, buffer.length, FftForward, error);
    ASSERT_EQ (error, DeviceError::Ok);

    FftPlan uninitialised;
    // All three start as Ok, so each refusal has to be returned by its own append call.
    DeviceError missing = DeviceError::Ok, notMade = DeviceError::Ok, wrongWay = DeviceError::Ok;
    // The three appends share one command buffer, so result shows that it ended in error but not
    // which append caused it; the separate variables tell them apart.
    const auto result = runCommandBufferSync (context, [&] (GpuCommandBuffer& encoder)
    {
        missing = appendFftPlan (nullptr, encoder, FftForward);
        notMade = appendFftPlan (&uninitialised, encoder, FftForward);
        wrongWay = appendFftPlan (plan.get(), encoder, FftInverse);
    });

    EXPECT_EQ (missing, DeviceError::FftFailed);
    EXPECT_EQ (notMade, DeviceError::FftFailed);
    EXPECT_EQ (wrongWay, DeviceError::FftFailed);
    EXPECT_EQ (result, DeviceError::CommandFailed) << "a failed append leaves the command buffer in error";
    releaseFftPlan (plan);
}

// Release takes the owning pointer by reference and leaves it null, so an already empty one must
// pass through unchanged.
TEST_F (GpuFftRefusalTest, ReleasingNoPlanIsHarmless)
{
    std::unique_ptr<FftPlan> none;
    releaseFftPlan (none);
    EXPECT_EQ (none, nullptr);
}
} // namespace
} // namespace RezovErizo::Gpu::MetalBackend
