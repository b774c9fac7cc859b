#pragma once

#include "plugin/calibration/npz_config_loader.h"
#include "plugin/engine/prepared_ir_set.h"

#include <cstdint>

namespace RezovErizo
{
/** Byte estimates of what a calibration cache entry holds, for the memory budget. Any
    thread; they read only what they are given. */

/** The parsed configuration: 128 bytes per input and per route, 128 bytes per stage of
    their chains, plus the samples of every impulse-response stage. 0 for null. */
std::int64_t payloadBytes (const NPZConfigLoader* config) noexcept;

/** payloadBytes plus the prepared impulse responses: each stage's own spectra, or a
    shared spectra block's size when that block is private to this instance (a block
    registered in the share registry is accounted for there, not here). */
std::int64_t estimateCachedBytes (const NPZConfigLoader* config, const PreparedIrSet* prepared) noexcept;

/** The channel count an engine needs for the configuration: one more than the highest
    input and output that it routes, the larger of the two; 0 when it routes nothing. */
std::int32_t requiredChannelCount (const NPZConfigLoader& config) noexcept;
} // namespace RezovErizo
