/*
 * Turns named kernels of a built program into pipelines, each sharing ownership of the device
 * core, because the destructors call OpenCL through its function table.
 */
#include "platform/gpu_library.h"

#include "platform/gpu_device_core.h"

namespace RezovErizo::Platform
{
GpuLibrary::~GpuLibrary()
{
    if (program != nullptr)
        core->cl.clReleaseProgram (program);
}

bool GpuLibrary::hasFunction (const juce::String& name) const
{
    return functionNames.contains (name);
}

std::shared_ptr<GpuPipeline> GpuLibrary::newComputePipeline (const juce::String& name, juce::String* failureText) const
{
    const auto fail = [failureText] (const juce::String& text)
    {
        if (failureText != nullptr)
            *failureText = text;
        return std::shared_ptr<GpuPipeline>();
    };

    // Checked before the driver is asked, so an unknown name gets a plain message instead of an
    // OpenCL error code.
    if (! hasFunction (name))
        return fail ("the library has no function " + name);

    cl_int error = CL_SUCCESS;
    cl_kernel kernel = core->cl.clCreateKernel (program, name.toRawUTF8(), &error);

    if (kernel == nullptr || error != CL_SUCCESS)
        return fail ("no pipeline for " + name + ": " + juce::String (detail::openClErrorName (error)));

    // The private constructor rules out make_shared. Once core and kernel are set, the pipeline's
    // destructor releases the kernel.
    std::shared_ptr<GpuPipeline> pipeline (new GpuPipeline());
    pipeline->core = core;
    pipeline->kernel = kernel;
    pipeline->functionName = name;

    // A failed query does not fail the call: the pipeline is still returned, with its limit left
    // at 0.
    std::size_t maxThreads = 0;
    if (core->cl.clGetKernelWorkGroupInfo (kernel, core->device, CL_KERNEL_WORK_GROUP_SIZE, sizeof (maxThreads), &maxThreads, nullptr) == CL_SUCCESS)
        pipeline->maxThreadsPerThreadgroup = maxThreads;

    return pipeline;
}
} // namespace RezovErizo::Platform
