#pragma once

#include "platform/gpu_compute.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace RezovErizo::Gpu::MetalBackend
{
/** One opened GPU device and its command queue, with the facts the convolver reports;
    both are the platform GPU layer's (OpenCL on Linux). */
struct MetalContext
{
    std::shared_ptr<Platform::GpuComputeDevice> device;
    std::shared_ptr<Platform::GpuCommandQueue> queue;
    juce::String name;          // the device's name; empty when it reports none
    bool unifiedMemory = false; // the device works in host memory
};
} // namespace RezovErizo::Gpu::MetalBackend
