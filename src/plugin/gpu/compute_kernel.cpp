/*
 * Builds a compute pipeline together with its ordered buffer list and records dispatches of it
 * into a command buffer.
 */
#include "plugin/gpu/compute_kernel.h"

namespace RezovErizo::Gpu::MetalBackend
{
DeviceError makeKernel (ComputeKernel& kernel, const MetalContext& context,
                        const std::shared_ptr<Platform::GpuLibrary>& library,
                        const juce::String& functionName,
                        std::vector<std::shared_ptr<Platform::GpuBuffer>> buffers)
{
    // Dropped before any check, so a kernel whose remaking failed has no pipeline and
    // dispatchKernel skips it.
    kernel.pipeline.reset();

    if (library == nullptr || context.device == nullptr)
        return DeviceError::PipelineFailed;

    if (! library->hasFunction (functionName))
        return DeviceError::LibraryFailed;

    auto pipeline = library->newComputePipeline (functionName);
    if (pipeline == nullptr)
        return DeviceError::PipelineFailed;

    kernel.pipeline = std::move (pipeline);
    kernel.buffers = std::move (buffers);
    // The bindings are raw pointers kept alive by the buffers list, so both are replaced together
    // and in the same order.
    kernel.bindings.clear();
    for (const auto& buffer : kernel.buffers)
        kernel.bindings.push_back (buffer.get());
    return DeviceError::Ok;
}

void dispatchKernel (const ComputeKernel& kernel, Platform::GpuCommandBuffer& encoder, std::uint32_t threadCount,
                     const void* pushConstants, std::size_t pushLength)
{
    if (threadCount == 0 || kernel.pipeline == nullptr)
        return;

    // Whole groups are dispatched: 300 threads give 300 / 256 = 1 group plus one for the remainder
    // of 44, so 512 threads run.
    encoder.dispatchThreadgroups (*kernel.pipeline, kernel.bindings, pushConstants,
                                  pushConstants != nullptr ? pushLength : 0,
                                  threadgroupsFor (threadCount), kThreadsPerThreadgroup);
}
} // namespace RezovErizo::Gpu::MetalBackend
