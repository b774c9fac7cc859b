#pragma once

// Internal to the GPU layer: what every object made from one opened device shares.

#include "platform/gpu_devices.h"
#include "platform/gpu_opencl_api.h"

#include <memory>
#include <mutex>

namespace RezovErizo::Platform::detail
{
/** The OpenCL context and the device's one in-order queue. Every object made from the
    device holds it, so the queue outlives every buffer and program that may still be
    mapped or enqueued on it. Completion callbacks never hold it: releasing a queue from
    a driver thread is not allowed. */
struct GpuDeviceCore
{
    GpuDeviceCore (std::shared_ptr<const GpuRuntime> runtimeToUse, cl_platform_id platformId, cl_device_id deviceId)
        : runtime (std::move (runtimeToUse)), cl (runtime->entryPoints()), platform (platformId), device (deviceId)
    {
    }

    ~GpuDeviceCore()
    {
        if (queue != nullptr)
            cl.clReleaseCommandQueue (queue);
        if (context != nullptr)
            cl.clReleaseContext (context);
    }

    GpuDeviceCore (const GpuDeviceCore&) = delete;
    GpuDeviceCore& operator= (const GpuDeviceCore&) = delete;

    std::shared_ptr<const GpuRuntime> runtime;
    const OpenClApi& cl;
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;   // in order: commands run in the order they are enqueued
    /** Held while anything is enqueued: kernel arguments are set and the kernel enqueued
        in one step, and the host mapping state of shared buffers follows queue order.
        Recursive because a driver may complete an earlier command buffer inside an
        enqueue call, and its handlers may release buffers of this device. */
    std::recursive_mutex encodeLock;
};
} // namespace RezovErizo::Platform::detail
