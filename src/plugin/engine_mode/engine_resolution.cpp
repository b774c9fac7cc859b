/*
 * Settles the engine settings for one host shape through a chain of early exits. Offline rendering
 * hands the request back untouched, while an unpublished verdict or an ambiguous GPU keeps the
 * choice but marks it as forced to the CPU. Past those exits the device match is taken over and
 * the result may be flagged for storing. Nothing is stored here; the outcome is only returned.
 */
#include "plugin/engine_mode/engine_resolution.h"

#include "plugin/engine_mode/gpu_device_info.h"
#include "plugin/engine_mode/latency_options.h"

namespace RezovErizo
{
bool isRememberableCell (const EngineCell& cell)
{
    return cell.engine == EngineKind::cpu || (cell.device.isNotEmpty() && cell.device != Gpu::cpuDeviceId);
}

EngineResolution resolveEngineCell (const EngineResolutionInputs& inputs)
{
    EngineResolution resolution;

    if (inputs.offline)
    {
        resolution.result = inputs.current;
        return resolution;
    }

    const bool fromRemembered = inputs.remember && inputs.remembered.has_value();
    auto settings = fromRemembered ? *inputs.remembered : inputs.current;
    // The target in milliseconds keeps its meaning across block sizes.
    settings.q = LatencyOptions::stepForMs (inputs.key.blockSize, (double) inputs.key.sampleRate, settings.targetMs);

    if (! inputs.verdictPublished)
    {
        resolution.result = settings;
        resolution.forcedCpu = settings.engine != EngineKind::cpu;
        return resolution;
    }

    bool changed = false;
    if (settings.engine != EngineKind::cpu)
    {
        // Matching works on a copy, so the ambiguous exit can still return the settings as they
        // were before it.
        auto matched = settings;
        const auto match = matchRememberedDevice (matched, inputs.listed);
        if (match.outcome == DeviceMatchOutcome::ambiguous)
        {
            resolution.result = settings;
            resolution.forcedCpu = true;
            return resolution;
        }
        settings = matched;
        changed = match.changed;
    }

    if (fromRemembered && ! (settings == *inputs.remembered))
        changed = true;

    resolution.result = settings;
    resolution.forcedCpu = false;
    // A key without a remembered cell is written even when nothing changed.
    resolution.writeBack = inputs.remember && (changed || ! inputs.remembered.has_value()) && isRememberableCell (settings);
    return resolution;
}
} // namespace RezovErizo
