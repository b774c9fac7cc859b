#pragma once

#include "platform/gpu_pipeline.h"

#include <juce_core/juce_core.h>

#include <memory>

struct _cl_program;

namespace RezovErizo::Platform
{
namespace detail
{
struct GpuDeviceCore;
}

/** Compute functions compiled at run time from OpenCL C source for one device, made by
    GpuComputeDevice::newLibraryWithSource.

    Thread safety: any thread. */
class GpuLibrary
{
public:
    ~GpuLibrary();

    GpuLibrary (const GpuLibrary&) = delete;
    GpuLibrary& operator= (const GpuLibrary&) = delete;

    /** True when the source defines a kernel of that name. */
    bool hasFunction (const juce::String& name) const;

    /** A pipeline for the named function; null when there is no such function or the
        driver cannot make one (failureText, when given, then says why). */
    std::shared_ptr<GpuPipeline> newComputePipeline (const juce::String& name, juce::String* failureText = nullptr) const;

private:
    friend class GpuComputeDevice;

    GpuLibrary() = default;

    std::shared_ptr<detail::GpuDeviceCore> core;
    _cl_program* program = nullptr;
    juce::StringArray functionNames; // the kernels the program defines
};
} // namespace RezovErizo::Platform
