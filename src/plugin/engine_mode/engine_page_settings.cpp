/*
 * Turns one choice on the engine page into a changed copy of the current engine request. The
 * functions work on the values passed in and keep no state, so the caller stores what comes back.
 * An empty optional means there is nothing to apply, because the request already matches or the
 * input cannot be used. Where a latency is chosen, q and targetMs are worked out together for the
 * cell's block size and rate.
 */
#include "plugin/engine_mode/engine_page_settings.h"

#include "plugin/engine_mode/latency_options.h"

#include <algorithm>
#include <cstdlib>

namespace RezovErizo::EnginePageSettings
{
bool isOutOfMemoryStatus (const juce::String& status)
{
    return status == outOfVramStatus || status == outOfHostMemoryStatus;
}

// Differences are taken in 64 bits, so a q near the int limits cannot overflow. With options 0, 64
// and 128, q 96 gives 64 and q 97 gives 128.
std::int32_t nearestLatencyOption (const std::vector<std::int32_t>& options, int q)
{
    if (options.empty())
        return 0;
    auto nearest = options.front();
    for (const auto option : options)
        // Options are ascending: a later option wins only when strictly nearer.
        if (std::llabs ((long long) option - q) < std::llabs ((long long) nearest - q))
            nearest = option;
    return nearest;
}

std::optional<EngineCell> withLatencyQ (const EngineCell& current, const EngineCellKey& cell, int q)
{
    if (! cell.isValid())
        return std::nullopt;
    const auto rate = (double) cell.sampleRate;
    const auto option = nearestLatencyOption (LatencyOptions::build (cell.blockSize, rate), q);
    if (option == current.q)
        return std::nullopt;
    auto changed = current;
    changed.q = option;
    changed.targetMs = LatencyOptions::latencyMs (option, cell.blockSize, rate);
    return changed;
}

std::optional<EngineCell> withHybridMode (const EngineCell& current, int mode)
{
    const std::int32_t normalised = mode == 2 ? 2 : 1;
    if (normalised == current.hybridMode)
        return std::nullopt;
    auto changed = current;
    changed.hybridMode = normalised;
    return changed;
}

std::optional<EngineCell> withGpuDevice (const EngineCell& current, const juce::String& id,
                                         const std::vector<Gpu::DeviceInfo>& devices)
{
    juce::String name, location;
    const auto listed = std::find_if (devices.begin(), devices.end(), [&id] (const Gpu::DeviceInfo& info) { return info.id == id; });
    if (listed != devices.end())
    {
        name = listed->name;
        location = listed->location;
    }
    // Name and location count too: choosing the same identifier again still gives a change when
    // the snapshot now describes it differently.
    if (id == current.device && name == current.deviceName && location == current.deviceLocation)
        return std::nullopt;
    auto changed = current;
    changed.device = id;
    changed.deviceName = name;
    changed.deviceLocation = location;
    return changed;
}

EngineChoice withEngineWord (const EngineCell& current, const juce::String& word, const EngineCellKey& cell,
                             const juce::String& statusReason)
{
    const auto kind = engineKindFromWord (word);
    if (! kind)
        return {};
    if (*kind == current.engine)
        return { std::nullopt, isOutOfMemoryStatus (statusReason) };

    auto changed = current;
    changed.engine = *kind;
    if (*kind == EngineKind::cpu)
    {
        // A GPU named earlier stays in the request, so switching back to a GPU engine finds it
        // again.
        if (changed.device.isEmpty())
            changed.device = Gpu::cpuDeviceId;
        changed.targetMs = 0.0;
        changed.q = 0;
        return { changed, false };
    }

    // validateEngineCell refuses a GPU engine on the "cpu" device, and an empty device as well, so
    // the request can be stored once a GPU is named.
    if (changed.device == Gpu::cpuDeviceId)
    {
        changed.device = {};
        changed.deviceName = {};
        changed.deviceLocation = {};
    }
    if (cell.isValid())
    {
        // Coming from the CPU, 0.0 rises to 3.0; an allowance of 10.0 stays. q is then derived
        // from the result.
        changed.targetMs = std::max (changed.targetMs, gpuLatencyFloorMs);
        changed.q = LatencyOptions::stepForMs (cell.blockSize, (double) cell.sampleRate, changed.targetMs);
    }
    return { changed, false };
}
} // namespace RezovErizo::EnginePageSettings
