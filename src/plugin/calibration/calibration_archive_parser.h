#pragma once

#include "plugin/calibration/npz_config_loader.h"
#include "plugin/calibration/npz_reader.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace RezovErizo
{
/** Bounds on what one archive may describe. The reader caps the arrays' bytes,
    but routes, stages and names each cost far more memory in the configuration
    than in the archive; these keep a hostile file from turning a few megabytes
    of compressed counts into gigabytes. Real calibrations stay orders of
    magnitude below them. */
namespace CalibrationLimits
{
    constexpr std::int32_t maxInputStageEntries = 1 << 18;
    constexpr std::int32_t maxRoutes = 1 << 18;
    /** Per stage sequence: the input stage's, and the routes'. */
    constexpr std::uint64_t maxStages = 1 << 20;
    /** Per packed-names key. */
    constexpr int maxChannelNames = 1 << 16;
} // namespace CalibrationLimits

/** Builds a calibration configuration from the bytes of a calibration file: a
    plain .npz archive, or the same archive behind a recipe header.

    Never throws: on failure it returns false with the reason in
    config.errorMessage, and sets config.outOfMemory when memory ran out while
    reading the archive, or config.loadStatus when the file needs a newer program.
    config must be newly made; after a failure only errorMessage, outOfMemory and
    loadStatus mean anything. Reentrant on different configurations. */
bool loadNpzConfiguration (NPZConfigLoader& config, const void* data, std::size_t size);

/** Reads the whole file and parses it as loadNpzConfiguration does; a file that is
    missing, a folder, unreadable, empty or too large to be a calibration fails
    with "Failed to read file: " and its full path. */
bool loadNpzConfigurationFromFile (NPZConfigLoader& config, const juce::File& file);

/** The latency budget in ms an archive's "pdc_ms" gives, read as a load reads it: the
    default budget when it is missing, not a number, or out of range. */
float readLatencyBudget (const NpzArrayMap& arrays);

/** The archive's sample rate ("fs", 4- or 8-byte real) as a load reads it; false with the
    load's reason when it is missing or of another width. */
bool readCalibrationRate (const NpzArrayMap& arrays, float& fs, juce::String& error);

/** What a calibration file declares of the latency it will report, before it is loaded. */
struct DeclaredLatency
{
    float pdcMs = 0.0f; ///< the latency budget, as a load reads it
    float fs = 0.0f;    ///< the rate its filters were made at
};

/** Reads only the "pdc_ms" and "fs" members of a calibration file (plain archive or
    recipe), never its routing or impulse responses: a few small reads even for a file of
    hundreds of megabytes. Empty when the file cannot be opened or walked, needs a newer
    program, or has no positive finite rate. Never throws; any thread. */
std::optional<DeclaredLatency> readDeclaredLatency (const juce::File& file);
} // namespace RezovErizo
