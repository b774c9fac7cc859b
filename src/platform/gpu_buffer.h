#pragma once

#include <cstddef>
#include <memory>

struct _cl_mem;

namespace RezovErizo::Platform
{
namespace detail
{
struct GpuDeviceCore;
}

/** Where a buffer's memory lives, numbered as the engine records it. */
enum class GpuStorageMode : int
{
    Shared = 0,  // host memory that the CPU reads and writes through getContents()
    Managed = 1, // never made by this layer
    Private = 2  // device memory only; the CPU reaches it through copies
};

/** How the CPU is expected to use a shared buffer. */
enum class GpuCpuCacheMode : int
{
    DefaultCache = 0,
    WriteCombined = 1 // written by the CPU, hardly read back: a hint only
};

/** One buffer of device memory, made by GpuComputeDevice::newBuffer.

    A shared buffer is host memory that the device uses in place (an OpenCL buffer over
    it). The CPU may touch getContents() whenever no committed command buffer that uses
    the buffer is still running: what it wrote before a command buffer was committed is
    what the commands read, and what the commands wrote is there once the command buffer
    has completed. (The layer unmaps the buffer before its first command in a command
    buffer and maps it back behind the last one.)

    Thread safety: the accessors may be called from any thread. The buffer must outlive
    every command buffer that uses it until that command buffer has completed. */
class GpuBuffer : public std::enable_shared_from_this<GpuBuffer>
{
public:
    ~GpuBuffer();

    GpuBuffer (const GpuBuffer&) = delete;
    GpuBuffer& operator= (const GpuBuffer&) = delete;

    std::size_t getLength() const noexcept { return length; }
    GpuStorageMode getStorageMode() const noexcept { return storageMode; }
    GpuCpuCacheMode getCpuCacheMode() const noexcept { return cacheMode; }

    /** The CPU's view of a shared buffer; null for private storage. */
    void* getContents() const noexcept { return hostMemory; }

private:
    friend class GpuComputeDevice;
    friend class GpuCommandBuffer;
    friend class GpuRealFftPlan;

    GpuBuffer() = default;

    std::shared_ptr<detail::GpuDeviceCore> core;
    _cl_mem* memory = nullptr;
    void* hostMemory = nullptr;     // shared storage only; freed when the driver lets go of the buffer
    std::size_t length = 0;
    GpuStorageMode storageMode = GpuStorageMode::Private;
    GpuCpuCacheMode cacheMode = GpuCpuCacheMode::DefaultCache;
    mutable bool mappedOnHost = false; // shared storage: owned by the host in queue order; under the core's encodeLock
};
} // namespace RezovErizo::Platform
