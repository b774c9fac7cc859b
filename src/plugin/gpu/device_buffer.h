#pragma once

#include "plugin/gpu/device_error.h"
#include "plugin/gpu/metal_context.h"

#include <cstddef>
#include <memory>

namespace RezovErizo::Gpu::MetalBackend
{
/** Storage kinds callers ask allocateBuffer for. */
enum StorageKind : int
{
    StoragePrivate = 0,               // device memory only
    StorageSharedWriteCombined = 1,   // host-visible, written by the CPU
    StorageSharedDefaultCache = 2     // host-visible, read back by the CPU
};

/** A buffer of the device and what it reported when it was made. */
struct DeviceBuffer
{
    std::shared_ptr<Platform::GpuBuffer> buffer;   // null when none
    void* contents = nullptr;                      // CPU view; null for private storage
    std::size_t length = 0;                        // bytes
    int storageMode = static_cast<int> (Platform::GpuStorageMode::Private);
    int cpuCacheMode = static_cast<int> (Platform::GpuCpuCacheMode::DefaultCache);
};

/** Releases what the record held, then asks the device for length bytes of the given
    storage kind. OutOfMemory for a zero length, a context without device, an unknown
    kind or a refusal of the device (the record is then left released). */
DeviceError allocateBuffer (DeviceBuffer& record, const MetalContext& context, std::size_t length, int storageKind);

/** Releases the buffer and resets the record. */
void releaseBuffer (DeviceBuffer& record);
} // namespace RezovErizo::Gpu::MetalBackend
