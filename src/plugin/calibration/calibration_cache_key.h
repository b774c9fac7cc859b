#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** Identifies the exact bytes of a calibration file (and whether a full or a slim
    configuration is meant) in the calibration cache. */
struct CalibrationCacheKey
{
    /** The recipe header's uuid, trimmed and lower case; empty for a plain archive. */
    juce::String uuid;
    /** XXH3-128 of the file's complete bytes in canonical big-endian order
        (high 64 bits first, most significant byte first), as xxh128sum prints it. */
    std::array<std::uint8_t, 16> contentHash {};
    std::int64_t byteCount = 0;
    bool slim = false;
    /** A key whose fields were not filled never matches and is never stored. */
    bool valid = false;

    /** uuid|byteCount|full-or-slim|hash as 32 lower-case hex digits: the index key. */
    juce::String toString() const;

    /** The key of a calibration file's bytes, wrapper included. */
    static CalibrationCacheKey fromCalibrationBytes (const void* data, std::size_t size, bool slim);
};

/** XXH3-128 (seed 0, default secret) of the bytes, canonical big-endian. */
std::array<std::uint8_t, 16> calibrationContentHash (const void* data, std::size_t size);
} // namespace RezovErizo
