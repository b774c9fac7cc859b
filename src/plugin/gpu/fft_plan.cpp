/*
 * Creates, records and releases real FFT plans through VkFFT and folds its result codes into
 * DeviceError. A plan counts as usable only once its initialised flag is set, which happens after
 * every creation step has succeeded; appendFftPlan refuses any other.
 */
#include "plugin/gpu/fft_plan.h"

#include <new>

namespace RezovErizo::Gpu::MetalBackend
{
namespace
{
// VkFFT's result codes that the mapping tells apart.
constexpr int kVkFftSuccess = 0;
constexpr int kVkFftMallocFailed = 1;
constexpr int kVkFftFailedToAllocate = 4001;
constexpr int kVkFftFailedToCreateShaderModule = 4017;
constexpr int kVkFftFailedToAllocateMemory = 4025;
constexpr int kVkFftFailedToCompileProgram = 4031;

// Bytes of one complex bin.
constexpr std::uint64_t kComplexBytes = 8;
} // namespace

DeviceError deviceErrorForVkFftResult (int result) noexcept
{
    switch (result)
    {
        case kVkFftSuccess:
            return DeviceError::Ok;
        case kVkFftMallocFailed:
        case kVkFftFailedToAllocate:
        case kVkFftFailedToAllocateMemory:
            return DeviceError::OutOfMemory;
        case kVkFftFailedToCreateShaderModule:
        case kVkFftFailedToCompileProgram:
            return DeviceError::LibraryFailed;
        default:
            return DeviceError::FftFailed;
    }
}

std::unique_ptr<FftPlan> createRealFftPlan (const MetalContext& context, FftShape shape,
                                            const std::shared_ptr<Platform::GpuBuffer>& buffer,
                                            std::size_t bufferLength, int direction, DeviceError& error)
{
    // Preset for the argument checks below, which return without touching the error again.
    error = DeviceError::FftFailed;
    // A real transform of N points has N / 2 + 1 complex bins. For size 512 and batch 4 that is 4
    // × 257 × 8 = 8224 bytes; the cast makes the product 64 bits wide, so a large batch does not
    // wrap.
    const std::uint64_t needed = static_cast<std::uint64_t> (shape.batch) * (shape.size / 2 + 1) * kComplexBytes;

    if (shape.size <= 1 || shape.size % 2 != 0 || buffer == nullptr || shape.batch == 0
        || bufferLength < needed || bufferLength > buffer->getLength()
        || (direction != FftForward && direction != FftInverse)
        || context.device == nullptr || context.queue == nullptr)
        return nullptr;

    try
    {
        auto plan = std::make_unique<FftPlan>();
        const int result = Platform::GpuRealFftPlan::create (plan->application, *context.device, buffer, shape.size, shape.batch,
                                                             direction == FftForward ? Platform::GpuFftDirection::Forward
                                                                                     : Platform::GpuFftDirection::Inverse);
        error = deviceErrorForVkFftResult (result);

        if (result != kVkFftSuccess || plan->application == nullptr)
        {
            // Success without an application still counts as a failure, so a null plan is not
            // returned along with Ok.
            if (error == DeviceError::Ok)
                error = DeviceError::FftFailed;
            releaseFftPlan (plan);
            return nullptr;
        }

        plan->size = shape.size;
        plan->batch = shape.batch;
        plan->initialised = true;
        return plan;
    }
    catch (...)
    {
        // Anything thrown while the plan is made is reported as memory running out, whatever its
        // type.
        error = DeviceError::OutOfMemory;
        return nullptr;
    }
}

void releaseFftPlan (std::unique_ptr<FftPlan>& plan)
{
    if (plan == nullptr)
        return;

    // A plan given up halfway through creation is not yet initialised; it skips this step and is
    // simply freed below.
    if (plan->initialised)
        plan->application.reset();

    plan.reset();
}

DeviceError appendFftPlan (const FftPlan* plan, Platform::GpuCommandBuffer& encoder, int direction)
{
    if (plan == nullptr || ! plan->initialised || plan->application == nullptr)
        return DeviceError::FftFailed;

    // Any direction other than FftInverse is recorded as forward; unlike creation, this call does
    // not reject unknown values.
    const int result = plan->application->append (encoder, direction == FftInverse ? Platform::GpuFftDirection::Inverse
                                                                                    : Platform::GpuFftDirection::Forward);
    return deviceErrorForVkFftResult (result);
}
} // namespace RezovErizo::Gpu::MetalBackend
