#pragma once

#include "platform/gpu_command_buffer.h"

#include <memory>

namespace RezovErizo::Platform
{
namespace detail
{
struct GpuDeviceCore;
}

/** The device's one in-order queue (GpuComputeDevice::newCommandQueue): command
    buffers made from it run one after the other, in the order their commands were
    encoded. Every handle of one device refers to the same queue.

    Thread safety: any thread. */
class GpuCommandQueue
{
public:
    GpuCommandQueue (const GpuCommandQueue&) = delete;
    GpuCommandQueue& operator= (const GpuCommandQueue&) = delete;

    /** A new command buffer on the queue. */
    std::unique_ptr<GpuCommandBuffer> commandBuffer();

private:
    friend class GpuComputeDevice;

    GpuCommandQueue() = default;

    std::shared_ptr<detail::GpuDeviceCore> core;
};
} // namespace RezovErizo::Platform
