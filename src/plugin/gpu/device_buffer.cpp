/*
 * Allocates device buffers by storage kind and records the properties the device reports for them.
 */
#include "plugin/gpu/device_buffer.h"

namespace RezovErizo::Gpu::MetalBackend
{
void releaseBuffer (DeviceBuffer& record)
{
    record = DeviceBuffer {};
}

DeviceError allocateBuffer (DeviceBuffer& record, const MetalContext& context, std::size_t length, int storageKind)
{
    // The old buffer goes before the new one is requested, so both need not fit in device memory
    // at once; the cost is that a refusal leaves the record empty.
    releaseBuffer (record);

    if (length == 0 || context.device == nullptr)
        return DeviceError::OutOfMemory;

    using Platform::GpuCpuCacheMode;
    using Platform::GpuStorageMode;
    std::shared_ptr<Platform::GpuBuffer> buffer;

    switch (storageKind)
    {
        case StoragePrivate:
            buffer = context.device->newBuffer (length, GpuStorageMode::Private);
            break;
        case StorageSharedWriteCombined:
            buffer = context.device->newBuffer (length, GpuStorageMode::Shared, GpuCpuCacheMode::WriteCombined);
            break;
        case StorageSharedDefaultCache:
            buffer = context.device->newBuffer (length, GpuStorageMode::Shared, GpuCpuCacheMode::DefaultCache);
            break;
        default:
            break;
    }

    if (buffer == nullptr)
        return DeviceError::OutOfMemory;

    // Length and modes are read back from the buffer rather than copied from the request, and
    // before the move below, which leaves the local pointer null.
    record.length = buffer->getLength();
    record.storageMode = static_cast<int> (buffer->getStorageMode());
    record.cpuCacheMode = static_cast<int> (buffer->getCpuCacheMode());
    record.contents = buffer->getStorageMode() != GpuStorageMode::Private ? buffer->getContents() : nullptr;
    record.buffer = std::move (buffer);
    return DeviceError::Ok;
}
} // namespace RezovErizo::Gpu::MetalBackend
