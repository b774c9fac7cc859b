#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace RezovErizo::detail
{
/** A file's modification time and size as the file system reports them. */
struct FileStatus
{
    /** Milliseconds since the Unix epoch (seconds * 1000 + nanoseconds / 1,000,000); 0 when unavailable. */
    std::int64_t modifiedMs = 0;
    /** Bytes; 0 when unavailable. */
    std::int64_t size = 0;

    bool operator== (const FileStatus&) const = default;
};

/** juce::File reports modification times in whole seconds here, which cannot tell
    apart two writes within one second; the standard library keeps the nanoseconds. */
inline FileStatus readFileStatus (const juce::File& file)
{
    FileStatus status;
    const std::filesystem::path path (file.getFullPathName().toStdString());
    std::error_code error;

    const auto written = std::filesystem::last_write_time (path, error);
    if (! error)
    {
        const auto sinceEpoch = std::chrono::file_clock::to_sys (written).time_since_epoch();
        status.modifiedMs = std::chrono::floor<std::chrono::milliseconds> (sinceEpoch).count();
    }

    const auto size = std::filesystem::file_size (path, error);
    if (! error)
        status.size = static_cast<std::int64_t> (size);

    return status;
}
} // namespace RezovErizo::detail
