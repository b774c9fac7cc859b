#pragma once

#include "plugin/engine_mode/engine_cell.h"
#include "plugin/engine_mode/gpu_device_info.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace RezovErizo
{
/** How the engine page's choices change an engine request. Each function returns the
    changed request, or none when the choice changes nothing. Pure; any thread. */
namespace EnginePageSettings
{
/** Engine status words after which choosing the same engine again retries the build. */
constexpr const char* outOfVramStatus = "engine_out_of_vram";
constexpr const char* outOfHostMemoryStatus = "engine_out_of_host_memory";
/** Choosing a GPU engine gives at least this latency allowance. */
constexpr double gpuLatencyFloorMs = 3.0;

bool isOutOfMemoryStatus (const juce::String& status);

/** The option nearest to q; the lower of two equally near ones. */
std::int32_t nearestLatencyOption (const std::vector<std::int32_t>& options, int q);

/** The latency option nearest to q for the cell, with its latency in milliseconds as
    the target (0 for no added latency). None for an invalid cell or the same q. */
std::optional<EngineCell> withLatencyQ (const EngineCell& current, const EngineCellKey& cell, int q);

/** Mode 2 stays 2; anything else is 1. */
std::optional<EngineCell> withHybridMode (const EngineCell& current, int mode);

/** The device with that identifier, its name and location taken from the first entry of
    the device snapshot that has it (empty when none has: an identifier that is not
    listed is kept all the same). The engine kind is not touched. */
std::optional<EngineCell> withGpuDevice (const EngineCell& current, const juce::String& id,
                                         const std::vector<Gpu::DeviceInfo>& devices);

/** What choosing an engine by its word does. */
struct EngineChoice
{
    /** The new request; none when nothing changes. */
    std::optional<EngineCell> changed;
    /** The same engine was chosen again after an out-of-memory failure: rebuild. */
    bool retryBuild = false;
};

/** "cpu", "gpu" or "hybrid" (other words change nothing). Choosing the engine already
    requested only retries after an out-of-memory status. Choosing a GPU engine (gpu or
    hybrid) clears a "cpu" device, so that the page names a GPU next, and raises the
    target to gpuLatencyFloorMs with the first option reaching it when the cell is
    valid. Choosing the CPU names "cpu" where no device was named and drops the added
    latency. */
EngineChoice withEngineWord (const EngineCell& current, const juce::String& word, const EngineCellKey& cell,
                             const juce::String& statusReason);
} // namespace EnginePageSettings
} // namespace RezovErizo
