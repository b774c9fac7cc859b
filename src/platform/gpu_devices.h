#pragma once

#include "platform/gpu_runtime.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <vector>

struct _cl_platform_id;
struct _cl_device_id;

namespace RezovErizo::Platform
{
struct GpuDeviceEnumeration;

/** Where a device sits, numbered as the engine records it. */
enum class GpuDeviceLocation : int
{
    BuiltIn = 0,     // part of the host: an integrated GPU, or the CPU itself
    Slot = 1,        // a card in a slot of the host (PCI)
    External = 2,    // an enclosure outside the host
    Unspecified = 3  // the runtime does not tell
};

/** What the capability probe reads of one compute device. */
struct GpuDeviceProperties
{
    /** Stable identifier of the device: the same on every enumeration and in every
        process while the hardware and driver stay. OpenCL has none of its own, so it
        is made from the device's UUID where the driver reports one, else its PCI
        address, else its platform, vendor and name (with its rank among identical
        devices), hashed to 64 bits; never 0. */
    std::uint64_t identifier = 0;
    juce::String name;                                  // as the driver reports it, UTF-8
    GpuDeviceLocation location = GpuDeviceLocation::Unspecified;
    std::uint32_t locationNumber = 0;                    // PCI bus for a slot; else the device's rank in its platform
    bool lowPower = false;                               // an integrated GPU, which shares the host's power budget
    bool unifiedMemory = false;                          // the device works in host memory
    bool headless = false;                               // drives no display (CPU and accelerator devices)
    std::uint64_t recommendedMaxWorkingSetSize = 0;      // bytes the device can hold (its global memory)
    /** An OpenCL device that runs on the host's CPU (such as PoCL): not a GPU. */
    bool cpuType = false;
};

/** One device as the enumeration found it: its properties and what it takes to open it.
    A value; copies refer to the same device. */
class GpuDevice
{
public:
    GpuDevice() = default;

    const GpuDeviceProperties& getProperties() const noexcept { return properties; }
    const std::shared_ptr<const GpuRuntime>& getRuntime() const noexcept { return runtime; }

private:
    friend class GpuComputeDevice;
    friend GpuDeviceEnumeration enumerateGpuDevices (const std::shared_ptr<const GpuRuntime>&, bool);

    std::shared_ptr<const GpuRuntime> runtime;
    _cl_platform_id* platform = nullptr;
    _cl_device_id* device = nullptr;
    GpuDeviceProperties properties;
};

/** The answer of one enumeration. */
struct GpuDeviceEnumeration
{
    /** False when the device list cannot be had at all: no runtime, or it lists no
        platform. failureText then says why. */
    bool listAvailable = false;
    juce::String failureText;
    /** Entries the runtime listed (admitted kinds only), also those that are not usable. */
    int entryCount = 0;
    /** The listed entries that can be opened (available, with a compiler, OpenCL 1.2 or
        later), in runtime order. */
    std::vector<GpuDevice> devices;
};

/** Environment variable that admits CPU-type devices (value "1"): a test setting for
    machines whose only OpenCL device is the CPU. */
inline constexpr const char* kAllowCpuDevicesVariable = "REZOVERIZO_GPU_ALLOW_CPU_DEVICES";

/** True when kAllowCpuDevicesVariable is "1". Read on every call. */
bool cpuDevicesAdmittedBySetting();

/** Lists the compute devices of every platform of the runtime: GPUs and accelerators,
    and CPU-type devices (marked cpuType) only when admitCpuDevices is set; others are
    neither counted nor returned. Any thread; it may take a while on first use while the
    drivers start. */
GpuDeviceEnumeration enumerateGpuDevices (const std::shared_ptr<const GpuRuntime>& runtime, bool admitCpuDevices);

/** The process's runtime, with CPU-type devices as the setting says. */
GpuDeviceEnumeration enumerateGpuDevices();
} // namespace RezovErizo::Platform
