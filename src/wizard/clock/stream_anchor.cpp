/*
 * Computes a single device's input-to-output offset in frames and turns running counters into
 * changes per stream generation. A single-device anchor calls beginSingle first and passes its
 * answer to commitSingle as fresh.
 */
#include "wizard/clock/stream_anchor.h"

#include <cmath>

namespace RezovErizo::Wizard
{
std::optional<double> singleDeviceStreamOffset (std::int32_t kind, double inputHostTimeNs, double inputSampleTime,
                                                double outputHostTimeNs, double outputSampleTime, double rate)
{
    constexpr std::int32_t hostTimeKind = 2;
    // The negated comparisons also reject NaN.
    if (kind != hostTimeKind || ! (rate > 0.0) || ! (inputHostTimeNs > 0.0) || ! (outputHostTimeNs > 0.0))
        return std::nullopt;
    // At 48000 Hz, an output stamp 10 ms later gives 480 frames; sample times 1000 and 900 make it
    // 580.
    const double offset = (outputHostTimeNs - inputHostTimeNs) * rate / 1.0e9 + inputSampleTime - outputSampleTime;
    for (const auto term : { inputHostTimeNs, inputSampleTime, outputHostTimeNs, outputSampleTime, offset })
        if (! std::isfinite (term))
            return std::nullopt;
    // At 48000 Hz exactly 12000 frames still passes.
    if (std::abs (offset) > 0.25 * rate)
        return std::nullopt;
    return offset;
}

std::int64_t StreamAnchorMemory::pairOverflowDelta (std::uint32_t generation, std::int64_t inputXruns)
{
    if (anchorGeneration != generation)
        pairValid = false;
    // Xrun totals 10, then 13 in one generation give 0, then 3.
    const auto delta = pairValid ? inputXruns - previousInputXruns : 0;
    previousInputXruns = inputXruns;
    pairValid = true;
    anchorGeneration = generation;
    return delta;
}

bool StreamAnchorMemory::beginSingle (std::uint32_t generation)
{
    if (singleValid && anchorGeneration == generation)
        return false;
    // Stays false until commitSingle, so an attempt that fails in between leaves the next one
    // fresh.
    singleValid = false;
    previousFrontPads = previousOverflows = 0;
    anchorGeneration = generation;
    return true;
}

StreamAnchorMemory::Deltas StreamAnchorMemory::commitSingle (std::uint32_t generation, bool fresh, std::int64_t frontPads,
                                                             std::int64_t overflows)
{
    Deltas deltas;
    if (! fresh)
        deltas = { frontPads - previousFrontPads, overflows - previousOverflows };
    // Stored for a fresh anchor too, as the next one's baseline.
    previousFrontPads = frontPads;
    previousOverflows = overflows;
    anchorGeneration = generation;
    singleValid = true;
    return deltas;
}
} // namespace RezovErizo::Wizard
