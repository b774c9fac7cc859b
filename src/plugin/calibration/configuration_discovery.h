#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <regex>

namespace RezovErizo
{
/** Finds the calibration files in the calibrations folder without blocking the
    message thread.

    Each request starts one short-lived worker thread (launchDetachedThread) that
    lists the folder itself (never its subfolders), examines the files, orders
    them newest first and posts the result to the message thread, where the
    callback runs exactly once. When the worker cannot start, or the message
    manager is gone, the callback is destroyed without being called. The helper
    functions are reentrant and may be called from any thread. */
class ConfigurationDiscovery
{
public:
    /** One calibration file. A default record (empty file) means that none was found. */
    struct ConfigInfo
    {
        juce::File file;
        /** The time stamp in the file name, read as local time; 0 when there is none. */
        juce::Time createdAt;
        /** The 8 hexadecimal digits of the name, or the date-and-time text of a dated-only name. */
        juce::String jobId;
        /** The file qualified; only such records are chosen or listed. */
        bool isValid = false;
        std::int64_t fileSize = 0;
        /** From the listing metadata; empty in records of the latest-file search. */
        juce::String calibrationName;
        bool hasMetaCreatedAt = false;
        std::int64_t metaCreatedAt = 0;
        std::int32_t metaNumGroups = 0;
        std::int32_t metaUserId = 0;
        std::int32_t metaFormatVersion = 0;
        /** From the recipe header's metadata; never negative, 0 when absent. */
        std::int64_t speakerCalibrationVersion = 0;
        std::int64_t headphoneCalibrationVersion = 0;
        /** From the recipe header's metadata as stored; empty for a plain archive. */
        juce::String uuid;
        /** Milliseconds since the Unix epoch; 0 when the file's status is unavailable. */
        std::int64_t modifiedTime = 0;
        /** The listing reader examined the file. */
        bool metadataChecked = false;
        /** The listing reader could open or read the file only in part. */
        bool unreadable = false;
        /** headerReadable, or headerNeedsNewerProgram for a recipe this program cannot read. */
        std::int32_t headerStatus = 0;
    };

    static constexpr std::int32_t headerReadable = 0;
    static constexpr std::int32_t headerNeedsNewerProgram = 1;

    /** Smaller files are never opened: no calibration is that small, and every
        redirect record is. */
    static constexpr std::int64_t minCalibrationFileBytes = 1024;
    /** Enough of the file's start for the recipe header's metadata. */
    static constexpr std::size_t headReadBytes = 4101;
    /** Files listed in the calibrations folder. */
    static constexpr const char* calibrationFileWildcard = "*.tessaly-recipe";

    /** The names of calibration files: "calibration_" followed either by 8 lower-case
        hex digits, an optional "_v<digits>" and "_YYYYMMDD_HHMMSS", or by
        "YYYY-MM-DD_HHMMSS"; then ".tessaly-recipe". Matched against the whole name. */
    static constexpr const char* calibrationFileNamePatternText =
        R"(calibration_(?:([a-f0-9]{8})(?:_v\d+)?_(\d{8}_\d{6})|(\d{4}-\d{2}-\d{2}_\d{6}))\.tessaly-recipe)";

    /** The pattern, compiled once on first use; safe to share between threads. */
    static const std::regex& calibrationFileNamePattern();

    /** True when a comes before b in lists: the later name time stamp first, then
        the one with a uuid, then the later modification time, then the smaller path. */
    static bool isNewerConfiguration (const ConfigInfo& a, const ConfigInfo& b);

    /** Delivers the newest qualifying file of the calibrations folder, judged by its
        name and first bytes, or a default record. callback must not be empty. */
    static void findLatestConfigurationAsync (std::function<void (ConfigInfo)> callback);

    /** The same search on the calling thread: it lists the folder and reads the first
        bytes of each calibration file in it. Never the audio thread. */
    static ConfigInfo findLatestConfiguration();

    /** Delivers every file that qualifies as findLatestConfigurationAsync judges
        them, newest first (an empty list when none does): a load that fails moves on
        to the next. callback must not be empty. */
    static void findLoadCandidatesAsync (std::function<void (juce::Array<ConfigInfo>)> callback);

    /** Delivers every valid calibration file with its listing metadata, newest first,
        and drops cached listings of files that have left the folder. callback must
        not be empty. */
    static void findAllConfigurationsAsync (std::function<void (juce::Array<ConfigInfo>)> callback);

    /** The local time stamp in a matching file name, else 0. */
    static juce::Time parseTimestampFromFileName (const juce::String& fileName);

    /** The job id of a matching file name, else empty. */
    static juce::String parseJobIdFromFileName (const juce::String& fileName);

    /** Reads the first min(size, headReadBytes) bytes; true only when that is more
        than 0 bytes and all of them were read. */
    static bool readFileHead (const juce::File& file, std::int64_t size, juce::MemoryBlock& head);

    /** Fills the two calibration versions and the uuid from the recipe header at the
        start of the bytes; leaves them alone when the bytes hold no header metadata. */
    static void readHeaderVersions (const void* data, std::size_t size, ConfigInfo& info);
};
} // namespace RezovErizo
