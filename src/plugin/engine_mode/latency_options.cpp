/*
 * Converts between milliseconds and a count q of host blocks, and lists the counts a shape offers.
 * build gets one count per target from stepsReaching; stepForMs and isOption build that list
 * afresh on each call, and effectiveCell raises q through stepForMs.
 */
#include "plugin/engine_mode/latency_options.h"

#include "plugin/engine_mode/gpu_device_info.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::LatencyOptions
{
namespace
{
bool hasOptions (int blockSize, double sampleRate) noexcept
{
    return std::isfinite (sampleRate) && sampleRate > 0.0 && blockSize >= 1 && blockSize <= maxBlockSize;
}
} // namespace

double latencyMs (std::int32_t q, int blockSize, double sampleRate)
{
    if (q <= 0)
        return 0.0;
    return (double) q * 1000.0 * (double) blockSize / sampleRate;
}

std::int32_t stepsReaching (double targetMs, int blockSize, double sampleRate)
{
    const double blocks = targetMs * sampleRate / 1000.0 / (double) blockSize;
    // Leaves before the cast below, which needs a finite value within range.
    if (! std::isfinite (blocks) || blocks > (double) maxSteps)
        return maxSteps;

    auto steps = (std::int32_t) std::clamp (std::ceil (blocks), 1.0, (double) maxSteps);
    // Rounding can put the ceiling a step off, so both loops settle it with latencyMs, the formula
    // stepForMs compares with. For 3 ms at 48000 Hz and block 64, 2.25 blocks become 3, since 2
    // blocks last only 2.67 ms.
    while (steps < maxSteps && latencyMs (steps, blockSize, sampleRate) < targetMs)
        ++steps;
    while (steps > 1 && latencyMs (steps - 1, blockSize, sampleRate) >= targetMs)
        --steps;
    return steps;
}

std::vector<std::int32_t> build (int blockSize, double sampleRate)
{
    std::vector<std::int32_t> options { 0 };
    if (! hasOptions (blockSize, sampleRate))
        return options;

    for (const auto target : targetsMs)
        options.push_back (stepsReaching (target, blockSize, sampleRate));

    std::sort (options.begin(), options.end());
    // Large blocks make targets coincide: at 48000 Hz and block 1024 one block lasts 21.3 ms, so
    // the list is just 0 and 1.
    options.erase (std::unique (options.begin(), options.end()), options.end());
    return options;
}

std::int32_t stepForMs (int blockSize, double sampleRate, double targetMs)
{
    const auto options = build (blockSize, sampleRate);
    if (! (std::isfinite (targetMs) && targetMs > 0.0) || ! hasOptions (blockSize, sampleRate))
        return options.front();

    // With options 0, 3, 5 and 9 (48000 Hz, block 64) a 5 ms target gives 5, and 20 ms falls
    // through to 9.
    for (const auto q : options)
        if (latencyMs (q, blockSize, sampleRate) >= targetMs)
            return q;
    return options.back();
}

bool isOption (int blockSize, std::int32_t q, double sampleRate)
{
    const auto options = build (blockSize, sampleRate);
    return std::find (options.begin(), options.end(), q) != options.end();
}

EngineCell effectiveCell (const EngineCell& cell, const EngineCellKey& key)
{
    auto effective = cell;
    if (key.isValid() && cell.engine == EngineKind::hybrid && cell.device.isNotEmpty()
        && cell.device != Gpu::cpuDeviceId)
        effective.q = std::max (cell.q, stepForMs (key.blockSize, (double) key.sampleRate, hybridFloorMs));
    return effective;
}
} // namespace RezovErizo::LatencyOptions
