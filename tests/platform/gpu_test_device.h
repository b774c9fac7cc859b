#pragma once

// The compute device GPU tests run on: the first OpenCL device of the machine, CPU-type
// devices (PoCL) admitted. Kernels compile once into a cache in the build tree.

#include "platform/gpu_compute.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace RezovErizo::Testing
{
// Set before the first OpenCL call of the program; an outer setting wins.
inline const bool poclCacheConfigured = []
{
    setenv ("POCL_CACHE_DIR", REZOVERIZO_TEST_BINARY_DIR "/pocl-cache", 0);
    return true;
}();

/** The first device of the machine's OpenCL, or none. */
inline std::optional<Platform::GpuDevice> firstTestDevice()
{
    auto listed = Platform::enumerateGpuDevices (Platform::GpuRuntime::shared(), true);
    if (listed.devices.empty())
        return std::nullopt;
    return listed.devices.front();
}

/** The test device, opened; null (with a test failure) when the machine has none. */
inline std::shared_ptr<Platform::GpuComputeDevice> openTestDevice()
{
    const auto device = firstTestDevice();
    if (! device)
    {
        ADD_FAILURE() << "no OpenCL device: " << Platform::GpuRuntime::shared()->getFailureText();
        return nullptr;
    }

    juce::String failure;
    auto opened = Platform::GpuComputeDevice::open (*device, failure);
    if (opened == nullptr)
        ADD_FAILURE() << "the device does not open: " << failure;
    return opened;
}
} // namespace RezovErizo::Testing
