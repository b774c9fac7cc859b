#include "platform/gpu_fft_plan.h"

#include "platform/gpu_buffer.h"
#include "platform/gpu_command_buffer.h"
#include "platform/gpu_compute.h"
#include "platform/gpu_device_core.h"

#include <new>

// VkFFT's OpenCL back end calls OpenCL by name. The loader is not linked (it is opened
// at run time), so inside VkFFT every one of those names goes through the entry points
// of the device in use, which the calls below set for their duration.
namespace
{
thread_local const RezovErizo::Platform::detail::OpenClApi* vkFftEntryPoints = nullptr;

struct ScopedEntryPoints
{
    explicit ScopedEntryPoints (const RezovErizo::Platform::detail::OpenClApi& api) : previous (vkFftEntryPoints)
    {
        vkFftEntryPoints = &api;
    }
    ~ScopedEntryPoints() { vkFftEntryPoints = previous; }

    const RezovErizo::Platform::detail::OpenClApi* previous;
};
} // namespace

#define REZOVERIZO_VKFFT_REDIRECT(name) (vkFftEntryPoints->name)
#define clBuildProgram REZOVERIZO_VKFFT_REDIRECT (clBuildProgram)
#define clCreateBuffer REZOVERIZO_VKFFT_REDIRECT (clCreateBuffer)
#define clCreateCommandQueue REZOVERIZO_VKFFT_REDIRECT (clCreateCommandQueue)
#define clCreateKernel REZOVERIZO_VKFFT_REDIRECT (clCreateKernel)
#define clCreateProgramWithBinary REZOVERIZO_VKFFT_REDIRECT (clCreateProgramWithBinary)
#define clCreateProgramWithSource REZOVERIZO_VKFFT_REDIRECT (clCreateProgramWithSource)
#define clEnqueueNDRangeKernel REZOVERIZO_VKFFT_REDIRECT (clEnqueueNDRangeKernel)
#define clEnqueueWriteBuffer REZOVERIZO_VKFFT_REDIRECT (clEnqueueWriteBuffer)
#define clFinish REZOVERIZO_VKFFT_REDIRECT (clFinish)
#define clGetDeviceInfo REZOVERIZO_VKFFT_REDIRECT (clGetDeviceInfo)
#define clGetProgramBuildInfo REZOVERIZO_VKFFT_REDIRECT (clGetProgramBuildInfo)
#define clGetProgramInfo REZOVERIZO_VKFFT_REDIRECT (clGetProgramInfo)
#define clReleaseCommandQueue REZOVERIZO_VKFFT_REDIRECT (clReleaseCommandQueue)
#define clReleaseKernel REZOVERIZO_VKFFT_REDIRECT (clReleaseKernel)
#define clReleaseMemObject REZOVERIZO_VKFFT_REDIRECT (clReleaseMemObject)
#define clReleaseProgram REZOVERIZO_VKFFT_REDIRECT (clReleaseProgram)
#define clSetKernelArg REZOVERIZO_VKFFT_REDIRECT (clSetKernelArg)

// OpenCL sets no limit on work-group counts, which VkFFT records as UINT64_MAX and then
// rounds through a double that cannot hold it (undefined behaviour, and a limit of 0 on
// some compilers). VkFFT uses UINT64_MAX for nothing else, so inside it the macro gives
// 2^31 groups: far beyond any dispatch of a plan, and exact in a double.
#include <inttypes.h>
#include <locale.h>
#include <math.h>
#include <memory.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#pragma push_macro ("UINT64_MAX")
#undef UINT64_MAX
#define UINT64_MAX (UINT64_C (1) << 31)

#define VKFFT_BACKEND 3
#include <vkFFT.h>

#pragma pop_macro ("UINT64_MAX")

#undef clBuildProgram
#undef clCreateBuffer
#undef clCreateCommandQueue
#undef clCreateKernel
#undef clCreateProgramWithBinary
#undef clCreateProgramWithSource
#undef clEnqueueNDRangeKernel
#undef clEnqueueWriteBuffer
#undef clFinish
#undef clGetDeviceInfo
#undef clGetProgramBuildInfo
#undef clGetProgramInfo
#undef clReleaseCommandQueue
#undef clReleaseKernel
#undef clReleaseMemObject
#undef clReleaseProgram
#undef clSetKernelArg
#undef REZOVERIZO_VKFFT_REDIRECT

namespace RezovErizo::Platform
{
/** VkFFT keeps pointers to the handles it was configured with: they live here, beside it. */
struct GpuRealFftPlan::Application
{
    std::shared_ptr<detail::GpuDeviceCore> core;
    VkFFTApplication app {};
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_mem memory = nullptr;
    std::uint64_t bufferSize = 0;
};

GpuRealFftPlan::GpuRealFftPlan() = default;

GpuRealFftPlan::~GpuRealFftPlan()
{
    if (application != nullptr)
    {
        // deleteVkFFT is safe after a failed initialisation too: it clears what it frees.
        const ScopedEntryPoints scope (application->core->cl);
        deleteVkFFT (&application->app);
    }
}

int GpuRealFftPlan::create (std::unique_ptr<GpuRealFftPlan>& plan, GpuComputeDevice& device,
                            const std::shared_ptr<GpuBuffer>& buffer, std::uint64_t size, std::uint64_t batches,
                            GpuFftDirection direction)
{
    plan.reset();

    if (buffer == nullptr || buffer->core != device.core)
        return VKFFT_ERROR_EMPTY_buffer;

    std::unique_ptr<GpuRealFftPlan> made;

    try
    {
        made.reset (new GpuRealFftPlan());
        made->application = std::make_unique<Application>();
    }
    catch (const std::bad_alloc&)
    {
        return kMallocFailed;
    }

    auto& holder = *made->application;
    holder.core = device.core;
    holder.platform = device.core->platform;
    holder.device = device.core->device;
    holder.context = device.core->context;
    holder.queue = device.core->queue;
    holder.memory = buffer->memory;
    holder.bufferSize = buffer->length;

    VkFFTConfiguration configuration {};
    configuration.FFTdim = 1;
    configuration.size[0] = size;
    configuration.numberBatches = batches;
    configuration.performR2C = 1;
    configuration.makeForwardPlanOnly = direction == GpuFftDirection::Forward ? 1 : 0;
    configuration.makeInversePlanOnly = direction == GpuFftDirection::Inverse ? 1 : 0;
    configuration.platform = &holder.platform;
    configuration.device = &holder.device;
    configuration.context = &holder.context;
    configuration.commandQueue = &holder.queue;
    configuration.buffer = &holder.memory;
    configuration.bufferSize = &holder.bufferSize;

    const ScopedEntryPoints scope (device.core->cl);
    const VkFFTResult result = initializeVkFFT (&holder.app, configuration);

    if (result != VKFFT_SUCCESS)
        return static_cast<int> (result); // the plan's destructor clears what VkFFT left

    made->buffer = buffer;
    made->size = size;
    made->batches = batches;
    made->initialised = true;
    plan = std::move (made);
    return VKFFT_SUCCESS;
}

int GpuRealFftPlan::append (GpuCommandBuffer& commandBuffer, GpuFftDirection direction)
{
    if (! initialised)
        return kNotInitialized;

    auto& holder = *application;

    if (commandBuffer.core != holder.core || ! commandBuffer.isEncoding())
        return kInvalidQueue;

    const std::lock_guard<std::recursive_mutex> lock (holder.core->encodeLock);
    commandBuffer.prepareForDevice (*buffer);

    VkFFTLaunchParams launch {};
    launch.commandQueue = &holder.queue;
    launch.buffer = &holder.memory;

    const ScopedEntryPoints scope (holder.core->cl);
    const VkFFTResult result = VkFFTAppend (&holder.app, direction == GpuFftDirection::Forward ? -1 : 1, &launch);

    if (result != VKFFT_SUCCESS)
        commandBuffer.noteEncodeFailure (CL_INVALID_OPERATION);

    return static_cast<int> (result);
}
} // namespace RezovErizo::Platform
