/*
 * Turns the platform's device properties into the records that the probe publishes, and builds the
 * fixed record for the CPU. The functions keep no state; deviceInfoFor draws on the helpers for
 * the location text and the memory size.
 */
#include "plugin/engine_mode/gpu_device_info.h"

#include "plugin/gpu/registry_id.h"

#include <limits>

namespace RezovErizo::Gpu
{
namespace
{
constexpr int bytesToMegabytesShift = 20;

const char* locationWord (Platform::GpuDeviceLocation location) noexcept
{
    switch (location)
    {
        case Platform::GpuDeviceLocation::BuiltIn:     return "builtIn";
        case Platform::GpuDeviceLocation::Slot:        return "slot";
        case Platform::GpuDeviceLocation::External:    return "external";
        // Leaves the switch to share the fallback word with values that match no case.
        case Platform::GpuDeviceLocation::Unspecified: break;
    }
    return "unspecified";
}

// The shift divides by 1048576 and drops the remainder, so 1610612736 bytes give 1536. A result
// too large for 32 bits is held at the maximum instead of wrapping to a small number.
std::uint32_t megabytesOf (std::uint64_t bytes) noexcept
{
    const auto megabytes = bytes >> bytesToMegabytesShift;
    return megabytes > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                 : (std::uint32_t) megabytes;
}
} // namespace

DeviceInfo cpuDeviceEntry()
{
    DeviceInfo entry;
    entry.id = cpuDeviceId;
    entry.name = "CPU";
    entry.isCpu = true;
    entry.usable = true;
    entry.reason = VerdictWords::ok;
    return entry;
}

juce::String locationText (Platform::GpuDeviceLocation location, std::uint32_t locationNumber)
{
    return juce::String (locationWord (location)) + ":" + juce::String ((juce::uint64) locationNumber);
}

DeviceInfo deviceInfoFor (const Platform::GpuDeviceProperties& properties)
{
    DeviceInfo info;
    info.id = MetalBackend::registryIdToHex (properties.identifier);
    info.name = properties.name;
    info.location = locationText (properties.location, properties.locationNumber);
    info.integrated = properties.lowPower || properties.unifiedMemory;
    info.hasDisplay = ! properties.headless;
    info.workingSetMb = megabytesOf (properties.recommendedMaxWorkingSetSize);
    // Reads workingSetMb, so it must come after the line that sets it.
    info.dedicatedMemoryMb = properties.unifiedMemory ? 0u : info.workingSetMb;
    info.usable = true;
    info.reason = VerdictWords::ok;
    return info;
}
} // namespace RezovErizo::Gpu
