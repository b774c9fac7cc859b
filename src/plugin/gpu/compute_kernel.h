#pragma once

#include "plugin/gpu/device_error.h"
#include "plugin/gpu/metal_context.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo::Gpu::MetalBackend
{
/** One compute function and the buffers bound to it at indices 0, 1, 2, .... */
struct ComputeKernel
{
    std::shared_ptr<Platform::GpuPipeline> pipeline;        // null until made
    std::vector<std::shared_ptr<Platform::GpuBuffer>> buffers;
    std::vector<const Platform::GpuBuffer*> bindings;       // the same buffers, as dispatch binds them
};

/** Threads of one threadgroup of every dispatch. */
inline constexpr std::uint32_t kThreadsPerThreadgroup = 256;

/** Threadgroups that cover threadCount threads: ceil (threadCount / 256). */
constexpr std::uint32_t threadgroupsFor (std::uint32_t threadCount) noexcept
{
    return threadCount / kThreadsPerThreadgroup + (threadCount % kThreadsPerThreadgroup != 0 ? 1 : 0);
}

/** Releases the old pipeline, then makes one for the named function of the library,
    taking over the buffer list. PipelineFailed without library or device, or when the
    pipeline cannot be made; LibraryFailed when the library has no such function. */
DeviceError makeKernel (ComputeKernel& kernel, const MetalContext& context,
                        const std::shared_ptr<Platform::GpuLibrary>& library,
                        const juce::String& functionName,
                        std::vector<std::shared_ptr<Platform::GpuBuffer>> buffers);

/** Dispatches threadgroupsFor (threadCount) groups of 256 threads with the kernel's
    buffers and, when given, the push constants as bytes at the next index. Nothing
    happens for 0 threads or a kernel without pipeline. A dispatch the device refuses
    ends the command buffer in error. Allocates nothing. */
void dispatchKernel (const ComputeKernel& kernel, Platform::GpuCommandBuffer& encoder, std::uint32_t threadCount,
                     const void* pushConstants, std::size_t pushLength);
} // namespace RezovErizo::Gpu::MetalBackend
