#pragma once

// Internal to the GPU layer: the OpenCL entry points it resolves from the ICD loader.
// Only the layer's own sources include this header; nothing else sees OpenCL.

#ifndef CL_TARGET_OPENCL_VERSION
 #define CL_TARGET_OPENCL_VERSION 300
#endif
#ifndef CL_USE_DEPRECATED_OPENCL_1_2_APIS
 #define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#endif
#include <CL/cl.h>

#include <string>

// Every entry point the layer (and VkFFT through it) calls. All of them are OpenCL 1.2
// functions that every ICD loader exports; a loader that lacks one is not used at all.
#define REZOVERIZO_OPENCL_ENTRY_POINTS(X) \
    X (clGetPlatformIDs)                  \
    X (clGetPlatformInfo)                 \
    X (clGetDeviceIDs)                    \
    X (clGetDeviceInfo)                   \
    X (clCreateContext)                   \
    X (clReleaseContext)                  \
    X (clCreateCommandQueue)              \
    X (clReleaseCommandQueue)             \
    X (clFlush)                           \
    X (clFinish)                          \
    X (clCreateBuffer)                    \
    X (clReleaseMemObject)                \
    X (clSetMemObjectDestructorCallback)  \
    X (clEnqueueMapBuffer)                \
    X (clEnqueueUnmapMemObject)           \
    X (clEnqueueCopyBuffer)               \
    X (clEnqueueFillBuffer)               \
    X (clEnqueueWriteBuffer)              \
    X (clEnqueueReadBuffer)               \
    X (clCreateProgramWithSource)         \
    X (clCreateProgramWithBinary)         \
    X (clBuildProgram)                    \
    X (clGetProgramInfo)                  \
    X (clGetProgramBuildInfo)             \
    X (clReleaseProgram)                  \
    X (clCreateKernel)                    \
    X (clReleaseKernel)                   \
    X (clSetKernelArg)                    \
    X (clGetKernelWorkGroupInfo)          \
    X (clEnqueueNDRangeKernel)            \
    X (clEnqueueMarkerWithWaitList)       \
    X (clCreateUserEvent)                 \
    X (clSetUserEventStatus)              \
    X (clSetEventCallback)                \
    X (clGetEventInfo)                    \
    X (clReleaseEvent)

namespace RezovErizo::Platform::detail
{
/** Pointers to the loader's functions, all set when the runtime is available. */
struct OpenClApi
{
#define REZOVERIZO_OPENCL_FIELD(name) decltype (&::name) name = nullptr;
    REZOVERIZO_OPENCL_ENTRY_POINTS (REZOVERIZO_OPENCL_FIELD)
#undef REZOVERIZO_OPENCL_FIELD
};

/** "CL_OUT_OF_RESOURCES (-5)" and the like, for messages. */
std::string openClErrorName (int error);
} // namespace RezovErizo::Platform::detail
