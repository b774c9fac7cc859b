/*
 * Makes command buffers that share the device core, and so its one queue.
 */
#include "platform/gpu_command_queue.h"

#include "platform/gpu_device_core.h"

namespace RezovErizo::Platform
{
std::unique_ptr<GpuCommandBuffer> GpuCommandQueue::commandBuffer()
{
    return std::unique_ptr<GpuCommandBuffer> (new GpuCommandBuffer (core));
}
} // namespace RezovErizo::Platform
