/*
 * Searches the calibrations folder and returns its files as records ordered newest first. There
 * are two searches: the load search trusts the file name, size and first bytes, while the full
 * listing asks NPZConfigLoader for metadata and keeps the listing cache in step with the folder.
 * Both order their records with isNewerConfiguration. The asynchronous requests run the same
 * functions on a worker thread and pass the result to the message thread.
 */
#include "plugin/calibration/configuration_discovery.h"
#include "common/threads/detached_thread.h"

#include "common/files/outside_file.h"

#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/detail/file_status.h"
#include "plugin/calibration/listing_meta_cache.h"
#include "plugin/calibration/npz_config_loader.h"
#include "plugin/calibration/recipe_header.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace RezovErizo
{
namespace
{
using ConfigInfo = ConfigurationDiscovery::ConfigInfo;

// Groups of the file-name pattern.
constexpr std::size_t jobIdGroup = 1;
// Groups are numbered by their opening parenthesis, not counting the (?:...) ones, so these
// numbers must change with the pattern. A matching name fills either this group together with the
// job id, or the dated group alone.
constexpr std::size_t compactStampGroup = 2;
constexpr std::size_t datedStampGroup = 3;

constexpr std::uint8_t zipSignature[4] = { 0x50, 0x4B, 0x03, 0x04 };

// The groups hold iterators into text, not copies. That is why the caller supplies the string and
// must keep it unchanged for as long as it reads the groups.
bool matchFileName (const juce::String& fileName, std::smatch& groups, std::string& text)
{
    text = fileName.toStdString();
    return std::regex_match (text, groups, ConfigurationDiscovery::calibrationFileNamePattern());
}

int digits (const std::string& text, std::size_t start, std::size_t count)
{
    return std::stoi (text.substr (start, count));
}

/** A version number of the header metadata: whole, never negative, 0 unless numeric. */
std::int64_t versionNumber (const juce::var& value)
{
    // Negative integers are raised to 0.
    if (value.isInt() || value.isInt64())
        return std::max<std::int64_t> (0, static_cast<juce::int64> (value));

    if (value.isDouble())
    {
        const double number = value;
        // Written as a negated comparison so that NaN, which compares false with everything, also
        // gives 0.
        if (! (number > 0.0))
            return 0;
        // Saturate instead of converting an out-of-range double, which is undefined.
        if (number >= static_cast<double> (std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        // The value is now in range, and the cast drops the fraction: 2.9 gives 2.
        return static_cast<std::int64_t> (number);
    }
    return 0;
}

bool isCalibrationSignature (const void* data, std::size_t size)
{
    return size >= 5
        && (std::memcmp (data, zipSignature, sizeof (zipSignature)) == 0
            || std::memcmp (data, RecipeHeader::magic, sizeof (RecipeHeader::magic)) == 0);
}

juce::Array<juce::File> listCalibrationFiles (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, false, ConfigurationDiscovery::calibrationFileWildcard);
}

// Takes pointers so that it serves both the std::vector of findCandidates and the juce::Array of
// findAll.
void sortNewestFirst (ConfigInfo* begin, ConfigInfo* end)
{
    std::sort (begin, end, ConfigurationDiscovery::isNewerConfiguration);
}

/** Every file that qualifies by name and first bytes, newest first. */
juce::Array<ConfigInfo> findCandidates()
{
    const auto folder = ConfigurationManager::getDefaultCalibrationsFolder();
    if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
        return {};

    std::vector<ConfigInfo> candidates;
    try
    {
        for (const auto& file : listCalibrationFiles (folder))
        {
            // The inner try keeps one bad file from ending the search; the outer one covers the
            // folder listing itself and gives up with an empty list.
            try
            {
                if (! file.existsAsFile())
                    continue;

                ConfigInfo info;
                const auto name = file.getFileName();
                info.createdAt = ConfigurationDiscovery::parseTimestampFromFileName (name);
                info.jobId = ConfigurationDiscovery::parseJobIdFromFileName (name);
                // The name is judged before the disk is touched, so files with other names cost no
                // status call and no read.
                if (info.createdAt.toMilliseconds() == 0 || info.jobId.isEmpty())
                    continue;

                const auto status = detail::readFileStatus (file);
                info.file = file;
                info.fileSize = status.size;
                info.modifiedTime = status.modifiedMs;
                if (info.fileSize < ConfigurationDiscovery::minCalibrationFileBytes)
                    continue;

                juce::MemoryBlock head;
                if (! ConfigurationDiscovery::readFileHead (file, info.fileSize, head)
                    || ! isCalibrationSignature (head.getData(), head.getSize()))
                    continue;

                // Needed before sorting, because the uuid read here decides between files with
                // equal name stamps.
                ConfigurationDiscovery::readHeaderVersions (head.getData(), head.getSize(), info);
                info.isValid = true;
                candidates.push_back (std::move (info));
            }
            catch (const std::exception&)
            {
                // This file is left out; the others are still looked at.
            }
        }
    }
    catch (const std::exception&)
    {
        return {};
    }

    sortNewestFirst (candidates.data(), candidates.data() + candidates.size());
    juce::Array<ConfigInfo> ordered;
    for (auto& info : candidates)
        ordered.add (std::move (info));
    return ordered;
}

/** The latest-file search, judged by name and first bytes only. */
ConfigInfo findLatest()
{
    const auto candidates = findCandidates();
    return candidates.isEmpty() ? ConfigInfo {} : candidates.getReference (0);
}

/** The full listing with metadata; prunes the listing cache of files that left the folder. */
juce::Array<ConfigInfo> findAll()
{
    juce::Array<ConfigInfo> records;
    const auto folder = ConfigurationManager::getDefaultCalibrationsFolder();
    // Returns before the prune, so cached listings survive while the folder cannot be found.
    if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
        return records;

    std::set<juce::String> seen;
    for (const auto& file : listCalibrationFiles (folder))
    {
        // Recorded before the file is judged: an invalid file is still in the folder, and its
        // cached listing must not be pruned.
        seen.insert (file.getFullPathName());
        auto info = NPZConfigLoader::readListingMeta (file);
        if (info.isValid)
            records.add (std::move (info));
    }

    ListingMetaCache::instance().prune (folder, seen);

    sortNewestFirst (records.begin(), records.end());
    return records;
}

/** Runs work on a thread of its own and hands its result to callback on the
    message thread. The request is dropped when no thread can be started, and the
    callback destroyed uncalled when the message manager is gone. */
template <typename Result>
void runThenDeliver (Result (*work)(), std::function<void (Result)> callback)
{
    jassert (callback != nullptr);
    // work is a plain function and carries no state of the requester, which may be gone by the
    // time it runs. Whatever callback captures must itself stay valid until the message thread
    // calls it. The lambda is mutable so that callback can be moved onward instead of copied.
    launchDetachedThread ([work, callback = std::move (callback)]() mutable
    {
        auto result = work();
        juce::MessageManager::callAsync ([callback = std::move (callback), result = std::move (result)]
        {
            callback (result);
        });
    });
}
} // namespace

const std::regex& ConfigurationDiscovery::calibrationFileNamePattern()
{
    static const std::regex pattern (calibrationFileNamePatternText, std::regex::ECMAScript);
    return pattern;
}

// A strict ordering, as std::sort requires: two records that agree on every point compare false
// both ways. The path comes last so that files with equal stamps and times keep the same order
// from one listing to the next, whatever order the folder yields them in.
bool ConfigurationDiscovery::isNewerConfiguration (const ConfigInfo& a, const ConfigInfo& b)
{
    if (a.createdAt != b.createdAt)
        return a.createdAt > b.createdAt;

    const bool aHasUuid = a.uuid.isNotEmpty(), bHasUuid = b.uuid.isNotEmpty();
    // With equal stamps, a recipe that carries a uuid goes before a file without one, even if the
    // other was modified later.
    if (aHasUuid != bHasUuid)
        return aHasUuid;

    if (a.modifiedTime != b.modifiedTime)
        return a.modifiedTime > b.modifiedTime;

    return a.file.getFullPathName().compare (b.file.getFullPathName()) < 0;
}

ConfigurationDiscovery::ConfigInfo ConfigurationDiscovery::findLatestConfiguration()
{
    return findLatest();
}

void ConfigurationDiscovery::findLatestConfigurationAsync (std::function<void (ConfigInfo)> callback)
{
    runThenDeliver<ConfigInfo> (&findLatest, std::move (callback));
}

void ConfigurationDiscovery::findLoadCandidatesAsync (std::function<void (juce::Array<ConfigInfo>)> callback)
{
    runThenDeliver<juce::Array<ConfigInfo>> (&findCandidates, std::move (callback));
}

void ConfigurationDiscovery::findAllConfigurationsAsync (std::function<void (juce::Array<ConfigInfo>)> callback)
{
    runThenDeliver<juce::Array<ConfigInfo>> (&findAll, std::move (callback));
}

// Handles both stamp layouts by fixed offsets and returns time 0 for a name that does not match,
// which findCandidates takes as a reason to skip the file.
juce::Time ConfigurationDiscovery::parseTimestampFromFileName (const juce::String& fileName)
{
    std::smatch groups;
    std::string text;
    if (! matchFileName (fileName, groups, text))
        return {};

    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const auto compact = groups[compactStampGroup].str();
    const auto dated = groups[datedStampGroup].str();
    try
    {
        // The length and separator tests guard the offsets used below. In YYYYMMDD_HHMMSS the
        // underscore is at index 8 and the hour starts at 9; in the dated layout the hyphens push
        // the hour to 11. Months are counted from 0 by juce::Time, so "03" is passed on as 2.
        if (groups[compactStampGroup].matched && compact.size() == 15 && compact[8] == '_')
        {
            year = digits (compact, 0, 4), month = digits (compact, 4, 2), day = digits (compact, 6, 2);
            hour = digits (compact, 9, 2), minute = digits (compact, 11, 2), second = digits (compact, 13, 2);
        }
        else if (groups[datedStampGroup].matched && dated.size() == 17 && dated[4] == '-' && dated[7] == '-' && dated[10] == '_')
        {
            year = digits (dated, 0, 4), month = digits (dated, 5, 2), day = digits (dated, 8, 2);
            hour = digits (dated, 11, 2), minute = digits (dated, 13, 2), second = digits (dated, 15, 2);
        }
        else
        {
            return {};
        }
    }
    catch (const std::exception&)
    {
        return {};
    }

    // Local time; the C library decides daylight saving and carries out-of-range parts over.
    return juce::Time (year, month - 1, day, hour, minute, second, 0, true);
}

juce::String ConfigurationDiscovery::parseJobIdFromFileName (const juce::String& fileName)
{
    std::smatch groups;
    std::string text;
    if (! matchFileName (fileName, groups, text))
        return {};

    // A name with a hex id yields that id without its version or stamp:
    // "calibration_0a1b2c3d_v2_..." gives "0a1b2c3d". Only a dated name falls through to its
    // stamp.
    if (groups[jobIdGroup].matched && groups[jobIdGroup].length() > 0)
        return juce::String (groups[jobIdGroup].str());
    if (groups[datedStampGroup].matched && groups[datedStampGroup].length() > 0)
        return juce::String (groups[datedStampGroup].str());
    return {};
}

bool ConfigurationDiscovery::readFileHead (const juce::File& file, std::int64_t size, juce::MemoryBlock& head)
{
    // A file of 1500 bytes asks for 1500, one of 10000 for 4101. Getting fewer than asked means
    // that the file shrank or could not be read in full, and counts as failure.
    const auto wanted = static_cast<std::size_t> (std::clamp<std::int64_t> (size, 0, static_cast<std::int64_t> (headReadBytes)));
    return wanted > 0 && OutsideFile::readStart (file, wanted, head).wasOk() && head.getSize() == wanted;
}

void ConfigurationDiscovery::readHeaderVersions (const void* data, std::size_t size, ConfigInfo& info)
{
    const auto metadata = parseRecipeHeader (data, size);
    if (! metadata.isObject() || metadata.isArray())
        return;

    // Once there is a metadata object all three fields are overwritten; a missing version key
    // yields 0.
    info.speakerCalibrationVersion = versionNumber (metadata.getProperty (RecipeHeader::speakerCalibrationVersionKey, {}));
    info.headphoneCalibrationVersion = versionNumber (metadata.getProperty (RecipeHeader::headphoneCalibrationVersionKey, {}));
    info.uuid = readUuidFromMetadata (metadata);
}
} // namespace RezovErizo
