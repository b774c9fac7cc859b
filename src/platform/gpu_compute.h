#pragma once

#include "platform/gpu_buffer.h"
#include "platform/gpu_command_buffer.h"
#include "platform/gpu_command_queue.h"
#include "platform/gpu_devices.h"
#include "platform/gpu_host_event.h"
#include "platform/gpu_library.h"
#include "platform/gpu_pipeline.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace RezovErizo::Platform
{
namespace detail
{
struct GpuDeviceCore;
}

/** An opened compute device with its one command queue: an OpenCL context and an
    in-order queue, so commands run one after the other in the order they were encoded,
    copies and fills (clEnqueueCopyBuffer, clEnqueueFillBuffer) between dispatches alike.

    Kernels are written in OpenCL C and compiled at run time without any of the fast
    math options: results follow IEEE single precision (and fma() where a kernel asks).

    Thread safety: every function may be called from any thread; commands of command
    buffers encoded on several threads at once are interleaved on the one queue. */
class GpuComputeDevice
{
public:
    /** Options the library is compiled with: the language version the kernels are
        written in, and no relaxed math. */
    static constexpr const char* kBuildOptions = "-cl-std=CL1.2";

    /** Opens the device: null, with failureText set, when its context or queue cannot be
        made. */
    static std::shared_ptr<GpuComputeDevice> open (const GpuDevice& device, juce::String& failureText);

    ~GpuComputeDevice();

    GpuComputeDevice (const GpuComputeDevice&) = delete;
    GpuComputeDevice& operator= (const GpuComputeDevice&) = delete;

    const GpuDeviceProperties& getProperties() const noexcept { return properties; }
    const juce::String& getName() const noexcept { return properties.name; }
    bool hasUnifiedMemory() const noexcept { return properties.unifiedMemory; }

    /** A new buffer of length bytes (length > 0); null when the device cannot give one.
        Managed storage is not made (null). A shared buffer starts zeroed. */
    std::shared_ptr<GpuBuffer> newBuffer (std::size_t length, GpuStorageMode storage,
                                          GpuCpuCacheMode cacheMode = GpuCpuCacheMode::DefaultCache);

    /** Compiles OpenCL C source with kBuildOptions. Null on failure, with errorText set to
        the compiler's log. */
    std::shared_ptr<GpuLibrary> newLibraryWithSource (const juce::String& source, juce::String& errorText);

    /** A handle of the device's one in-order queue. */
    std::shared_ptr<GpuCommandQueue> newCommandQueue();

    /** An event that the host signals and command buffers can wait for; null when the
        driver cannot make one. */
    std::shared_ptr<GpuHostEvent> newHostEvent();

private:
    friend class GpuRealFftPlan;

    GpuComputeDevice() = default;

    std::shared_ptr<detail::GpuDeviceCore> core;
    GpuDeviceProperties properties;
};
} // namespace RezovErizo::Platform
