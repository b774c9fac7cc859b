#include "platform/gpu_buffer.h"

#include "platform/gpu_device_core.h"

namespace RezovErizo::Platform
{
GpuBuffer::~GpuBuffer()
{
    if (memory == nullptr)
        return;

    {
        const std::lock_guard<std::recursive_mutex> lock (core->encodeLock);

        if (mappedOnHost)
            core->cl.clEnqueueUnmapMemObject (core->queue, memory, hostMemory, 0, nullptr, nullptr);
    }

    // The host memory of a shared buffer goes in the destructor callback registered at
    // creation, once no enqueued command uses the buffer any more.
    core->cl.clReleaseMemObject (memory);
}
} // namespace RezovErizo::Platform
