#pragma once

#include "plugin/gpu/device_error.h"
#include "plugin/gpu/metal_context.h"

#include "platform/gpu_fft_plan.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace RezovErizo::Gpu::MetalBackend
{
/** A VkFFT real-to-complex plan over one buffer, made for one direction. */
struct FftPlan
{
    std::unique_ptr<Platform::GpuRealFftPlan> application;
    std::uint32_t size = 0;     // transform size N
    std::uint32_t batch = 0;    // transforms per run
    bool initialised = false;
};

/** Transform size and batch count of a plan. */
struct FftShape
{
    std::uint32_t size = 0;
    std::uint32_t batch = 0;
};

/** Plan directions. */
enum FftDirection : int
{
    FftForward = 0,
    FftInverse = 1
};

/** The DeviceError of a VkFFT result: 0 Ok; 1, 4001 and 4025 OutOfMemory; 4017 and 4031
    LibraryFailed; anything else FftFailed. */
DeviceError deviceErrorForVkFftResult (int result) noexcept;

/** Makes an in-place plan of shape.size-point transforms, shape.batch of them, over buffer
    (each batch N + 2 floats). FftFailed (and no plan) unless N > 1 and even, the buffer
    is given, batch > 0, bufferLength is at least batch × (N / 2 + 1) × 8 bytes and within
    the buffer, the direction is known and the context has a device and a queue;
    otherwise the mapped VkFFT result, OutOfMemory when memory runs out. */
std::unique_ptr<FftPlan> createRealFftPlan (const MetalContext& context, FftShape shape,
                                            const std::shared_ptr<Platform::GpuBuffer>& buffer,
                                            std::size_t bufferLength, int direction, DeviceError& error);

/** Deletes the VkFFT application (when initialised) and frees the plan. */
void releaseFftPlan (std::unique_ptr<FftPlan>& plan);

/** Records the plan into the command buffer in the given direction: FftFailed for a
    missing or uninitialised plan, else the mapped VkFFT result. */
DeviceError appendFftPlan (const FftPlan* plan, Platform::GpuCommandBuffer& encoder, int direction);
} // namespace RezovErizo::Gpu::MetalBackend
