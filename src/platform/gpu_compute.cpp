/*
 * Opens an OpenCL device and makes the objects that work on it: buffers, kernel libraries, the
 * queue handle and host events. open() builds a context and an in-order queue into one shared
 * core, and each object made later holds a reference to that core. Shared buffers need the most
 * care: their host memory is allocated here, passes to a driver callback for freeing, and is
 * mapped for the CPU before the buffer is returned.
 */
#include "platform/gpu_compute.h"

#include "platform/gpu_device_core.h"

#include <cstdlib>
#include <cstring>

namespace RezovErizo::Platform
{
namespace
{
// Host memory of shared buffers: page-aligned, which every driver accepts for buffers
// over host memory and which lets a CPU device use it without a copy.
constexpr std::size_t kHostAlignment = 4096;

// Pairs with the aligned_alloc in newBuffer; a change of allocator there must be matched here.
void CL_CALLBACK freeHostMemory (cl_mem, void* memory)
{
    std::free (memory);
}

juce::StringArray kernelNamesOf (const detail::OpenClApi& cl, cl_program program)
{
    std::size_t size = 0;
    // Asks for the size first, then for the text. The names arrive as one string split by
    // semicolons, so "a;b" gives two entries.
    if (cl.clGetProgramInfo (program, CL_PROGRAM_KERNEL_NAMES, 0, nullptr, &size) != CL_SUCCESS || size == 0)
        return {};
    std::string names (size, '\0');
    if (cl.clGetProgramInfo (program, CL_PROGRAM_KERNEL_NAMES, size, names.data(), nullptr) != CL_SUCCESS)
        return {};
    return juce::StringArray::fromTokens (juce::String::fromUTF8 (names.c_str()), ";", "");
}

// A failed query gives an empty string, and newLibraryWithSource then reports the error name
// alone.
juce::String buildLogOf (const detail::OpenClApi& cl, cl_program program, cl_device_id device)
{
    std::size_t size = 0;
    if (cl.clGetProgramBuildInfo (program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS || size == 0)
        return {};
    std::string log (size, '\0');
    if (cl.clGetProgramBuildInfo (program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) != CL_SUCCESS)
        return {};
    return juce::String::fromUTF8 (log.c_str()).trim();
}
} // namespace

std::shared_ptr<GpuComputeDevice> GpuComputeDevice::open (const GpuDevice& device, juce::String& failureText)
{
    const auto& runtime = device.getRuntime();

    if (runtime == nullptr || ! runtime->isAvailable() || device.device == nullptr)
    {
        // The runtime's own text is used when it exists but is unavailable; a missing runtime or a
        // null device id gives "no such device".
        failureText = runtime != nullptr && ! runtime->isAvailable() ? runtime->getFailureText() : juce::String ("no such device");
        return nullptr;
    }

    auto core = std::make_shared<detail::GpuDeviceCore> (runtime, device.platform, device.device);
    const auto& cl = core->cl;
    const cl_context_properties contextProperties[] { CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties> (device.platform), 0 };
    cl_int error = CL_SUCCESS;
    cl_device_id deviceId = device.device;

    core->context = cl.clCreateContext (contextProperties, 1, &deviceId, nullptr, nullptr, &error);
    if (core->context == nullptr || error != CL_SUCCESS)
    {
        // Clears the handle so that the core does not keep one whose creation reported an error.
        core->context = nullptr;
        failureText = "no context for " + device.getProperties().name + ": " + juce::String (detail::openClErrorName (error));
        return nullptr;
    }

    // Properties of 0 ask for an in-order queue. GpuCommandBuffer depends on it: its commands
    // carry no wait lists among themselves.
    core->queue = cl.clCreateCommandQueue (core->context, deviceId, 0, &error);
    if (core->queue == nullptr || error != CL_SUCCESS)
    {
        core->queue = nullptr;
        failureText = "no command queue for " + device.getProperties().name + ": " + juce::String (detail::openClErrorName (error));
        return nullptr;
    }

    std::shared_ptr<GpuComputeDevice> opened (new GpuComputeDevice());
    opened->core = std::move (core);
    opened->properties = device.getProperties();
    return opened;
}

GpuComputeDevice::~GpuComputeDevice() = default;

std::shared_ptr<GpuBuffer> GpuComputeDevice::newBuffer (std::size_t length, GpuStorageMode storage, GpuCpuCacheMode cacheMode)
{
    if (length == 0 || storage == GpuStorageMode::Managed)
        return nullptr;

    const auto& cl = core->cl;
    // Uses new because make_shared cannot reach the private constructor. The shared_ptr is
    // required, as prepareForDevice calls shared_from_this.
    std::shared_ptr<GpuBuffer> buffer (new GpuBuffer());
    buffer->core = core;
    buffer->length = length;
    buffer->storageMode = storage;
    // The cache mode is recorded but not passed to the driver; private buffers report DefaultCache
    // whatever was asked.
    buffer->cacheMode = storage == GpuStorageMode::Shared ? cacheMode : GpuCpuCacheMode::DefaultCache;
    cl_int error = CL_SUCCESS;

    if (storage == GpuStorageMode::Private)
    {
        // No host memory is attached, so getContents() stays null and the destructor has nothing
        // to unmap.
        buffer->memory = cl.clCreateBuffer (core->context, CL_MEM_READ_WRITE, length, nullptr, &error);
        if (buffer->memory == nullptr || error != CL_SUCCESS)
            buffer->memory = nullptr;
        return buffer->memory != nullptr ? buffer : nullptr;
    }

    // Keeps the rounding below from wrapping round to a tiny allocation.
    if (length > SIZE_MAX - kHostAlignment)
        return nullptr;

    // Rounds up to whole pages, as aligned_alloc wants a multiple of the alignment: 5000 becomes
    // 9095 / 4096 = 2 pages, 8192 bytes. The OpenCL buffer and getLength() keep the 5000.
    const std::size_t rounded = (length + kHostAlignment - 1) / kHostAlignment * kHostAlignment;
    void* host = std::aligned_alloc (kHostAlignment, rounded);
    if (host == nullptr)
        return nullptr;
    std::memset (host, 0, rounded);

    buffer->memory = cl.clCreateBuffer (core->context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, length, host, &error);
    if (buffer->memory == nullptr || error != CL_SUCCESS)
    {
        buffer->memory = nullptr;
        // No destructor callback is registered yet, so the memory must be freed by hand.
        std::free (host);
        return nullptr;
    }

    buffer->hostMemory = host;
    // From a successful registration on, the callback owns the host memory, and freeing it here as
    // well would be a double free.
    if (cl.clSetMemObjectDestructorCallback (buffer->memory, &freeHostMemory, host) != CL_SUCCESS)
    {
        // Without the callback the memory could be freed under a running command; keep it.
        buffer->hostMemory = nullptr;
        cl.clReleaseMemObject (buffer->memory);
        buffer->memory = nullptr;
        std::free (host);
        return nullptr;
    }

    // Shared buffers rest mapped for the host; the map must give back the host memory
    // itself, or the CPU's view would not be the buffer.
    const std::lock_guard<std::recursive_mutex> lock (core->encodeLock);
    // Blocking, so the CPU may use the memory as soon as newBuffer returns. On the in-order queue
    // it also waits for commands enqueued earlier.
    void* mapped = cl.clEnqueueMapBuffer (core->queue, buffer->memory, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE,
                                          0, length, 0, nullptr, nullptr, &error);
    if (error != CL_SUCCESS || mapped != host)
    {
        // mappedOnHost is still false, so the destructor will not undo this mapping; it has to be
        // done here.
        if (error == CL_SUCCESS)
            cl.clEnqueueUnmapMemObject (core->queue, buffer->memory, mapped, 0, nullptr, nullptr);
        return nullptr; // the destructor releases it, and the callback frees the memory
    }

    buffer->mappedOnHost = true;
    return buffer;
}

std::shared_ptr<GpuLibrary> GpuComputeDevice::newLibraryWithSource (const juce::String& source, juce::String& errorText)
{
    const auto& cl = core->cl;
    const char* text = source.toRawUTF8();
    // Length in UTF-8 bytes, not characters, which is what OpenCL expects.
    const std::size_t textLength = std::strlen (text);
    cl_int error = CL_SUCCESS;
    cl_program program = cl.clCreateProgramWithSource (core->context, 1, &text, &textLength, &error);

    if (program == nullptr || error != CL_SUCCESS)
    {
        errorText = "the source cannot be read: " + juce::String (detail::openClErrorName (error));
        return nullptr;
    }

    std::shared_ptr<GpuLibrary> library (new GpuLibrary());
    // The library takes the program before the build, so the failure return below has no release
    // of its own.
    library->core = core;
    library->program = program;

    cl_device_id device = core->device;
    error = cl.clBuildProgram (program, 1, &device, kBuildOptions, nullptr, nullptr);

    if (error != CL_SUCCESS)
    {
        const auto log = buildLogOf (cl, program, device);
        errorText = "compilation failed: " + juce::String (detail::openClErrorName (error))
                  + (log.isNotEmpty() ? "\n" + log : juce::String());
        return nullptr;
    }

    // Asked after the build, because kernel names are available once a program has been built
    // successfully.
    library->functionNames = kernelNamesOf (cl, program);
    return library;
}

std::shared_ptr<GpuCommandQueue> GpuComputeDevice::newCommandQueue()
{
    std::shared_ptr<GpuCommandQueue> queue (new GpuCommandQueue());
    queue->core = core;
    return queue;
}

std::shared_ptr<GpuHostEvent> GpuComputeDevice::newHostEvent()
{
    cl_int error = CL_SUCCESS;
    // A user event starts out unsignalled, so commands that wait on it hold until the host sets
    // its status.
    cl_event event = core->cl.clCreateUserEvent (core->context, &error);

    if (event == nullptr || error != CL_SUCCESS)
        return nullptr;

    std::shared_ptr<GpuHostEvent> hostEvent (new GpuHostEvent());
    hostEvent->core = core;
    hostEvent->event = event;
    return hostEvent;
}
} // namespace RezovErizo::Platform
