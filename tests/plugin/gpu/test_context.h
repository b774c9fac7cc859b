#pragma once

#include "platform/gpu_test_device.h"
#include "plugin/gpu/metal_context.h"

namespace RezovErizo::Gpu::MetalBackend::Testing
{
/** A context on the test device; without device when the machine has none (the
    opening already failed the test). */
inline MetalContext openTestContext()
{
    MetalContext context;
    context.device = RezovErizo::Testing::openTestDevice();
    if (context.device != nullptr)
    {
        context.queue = context.device->newCommandQueue();
        context.name = context.device->getName();
        context.unifiedMemory = context.device->hasUnifiedMemory();
    }
    return context;
}
} // namespace RezovErizo::Gpu::MetalBackend::Testing
