#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

struct _cl_kernel;

namespace RezovErizo::Platform
{
namespace detail
{
struct GpuDeviceCore;
}

/** One compute function of a library, ready to dispatch (an OpenCL kernel). Its
    arguments are bound at dispatch: buffers at indices 0, 1, ..., then the bytes of a
    small constant record by value.

    Thread safety: dispatching is serialised by the device; the accessors may be called
    from any thread. */
class GpuPipeline
{
public:
    ~GpuPipeline();

    GpuPipeline (const GpuPipeline&) = delete;
    GpuPipeline& operator= (const GpuPipeline&) = delete;

    const juce::String& getFunctionName() const noexcept { return functionName; }

    /** The most threads one threadgroup of this function may have on the device. */
    std::size_t getMaxThreadsPerThreadgroup() const noexcept { return maxThreadsPerThreadgroup; }

private:
    friend class GpuLibrary;
    friend class GpuCommandBuffer;

    GpuPipeline() = default;

    std::shared_ptr<detail::GpuDeviceCore> core;
    _cl_kernel* kernel = nullptr;
    juce::String functionName;
    std::size_t maxThreadsPerThreadgroup = 0;
};
} // namespace RezovErizo::Platform
