#pragma once

#include "common/files/outside_file.h"
#include "plugin/calibration/npz_reader.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::detail
{
/** Larger files cannot hold an archive within the reader's total size cap (the
    slack covers member headers and the recipe header). */
constexpr std::uint64_t maxCalibrationFileBytes = NpzLimits::maxTotalUncompressedBytes + (std::uint64_t { 64 } << 20);

/** Reads the whole calibration file. False when it is missing, not a regular
    file, empty, too large to be a calibration, or could not be read completely
    (a file that grew while it was read counts as incomplete too). Throws
    std::bad_alloc when memory runs out. */
inline bool readWholeFile (const juce::File& file, juce::MemoryBlock& bytes)
{
    return OutsideFile::readAll (file, maxCalibrationFileBytes, bytes).wasOk() && bytes.getSize() > 0;
}
} // namespace RezovErizo::detail
