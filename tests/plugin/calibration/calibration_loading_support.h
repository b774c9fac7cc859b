#pragma once

#include "calibration_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace RezovErizo::Testing
{
/** Copies a NumPy-written fixture to file (creating its folder). */
inline juce::File placeFixture (const juce::String& fixture, const juce::File& file)
{
    writeFileBytes (file, readFixture (fixture));
    return file;
}

/** Sets a file's modification time exactly (juce::File works in whole seconds here). */
inline void setModificationTime (const juce::File& file, std::filesystem::file_time_type time)
{
    std::filesystem::last_write_time (file.getFullPathName().toStdString(), time);
}

inline std::filesystem::file_time_type modificationTime (const juce::File& file)
{
    return std::filesystem::last_write_time (file.getFullPathName().toStdString());
}

/** Milliseconds since the epoch, as the listing records modification times. */
inline std::int64_t modificationMillis (const juce::File& file)
{
    const auto sinceEpoch = std::chrono::file_clock::to_sys (modificationTime (file)).time_since_epoch();
    return std::chrono::floor<std::chrono::milliseconds> (sinceEpoch).count();
}
} // namespace RezovErizo::Testing
