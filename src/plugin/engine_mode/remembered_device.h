#pragma once

#include "plugin/engine_mode/engine_cell.h"
#include "plugin/engine_mode/gpu_device_info.h"

#include <vector>

namespace RezovErizo
{
/** What engine resolution knows of one device the probe listed. */
struct ListedDevice
{
    juce::String id;
    juce::String name;
    juce::String location;
};

/** The entries of a device snapshot that a remembered choice may name: the CPU
    entry and every usable GPU, in order. */
std::vector<ListedDevice> listedDevicesOf (const std::vector<Gpu::DeviceInfo>& snapshot);

/** How a remembered GPU was found among the listed devices. */
enum class DeviceMatchOutcome
{
    /** Listed under its identifier (name and location filled in when they were missing). */
    found,
    /** Not listed under its identifier, but exactly one device has its name and
        location: the cell now carries that device's identifier. */
    foundAgain,
    /** Several devices have its name and location: the cell is left as it is, and
        the engine must run on the CPU until the choice is clear. */
    ambiguous,
    /** Not found: the cell now asks for the CPU. */
    replacedByCpu,
};

struct DeviceMatch
{
    DeviceMatchOutcome outcome = DeviceMatchOutcome::found;
    /** The cell was changed (to be written back when settings are remembered). */
    bool changed = false;
};

/** Matches the device of a non-CPU cell against the listed devices and updates the
    cell as the outcome says. A CPU fallback keeps the hybrid mode and clears the
    latency allowance. */
DeviceMatch matchRememberedDevice (EngineCell& cell, const std::vector<ListedDevice>& listed);
} // namespace RezovErizo
