/*
 * Builds the list record of one calibration file in steps of rising cost: cache lookup, file name,
 * size, signature, header versions, archive metadata. A step that fails leaves the rest out but
 * still yields a record. Two flags carry the outcome: isValid says whether the file passes as a
 * calibration, unreadable says that reading it went wrong. An unreadable record is returned but
 * not cached, so the next listing tries the file again.
 */
#include "plugin/calibration/npz_config_loader.h"

#include "common/files/outside_file.h"
#include "common/text/strict_utf8.h"
#include "plugin/calibration/detail/archive_in_file.h"
#include "plugin/calibration/detail/file_status.h"
#include "plugin/calibration/listing_meta_cache.h"
#include "plugin/calibration/npz_reader.h"
#include "plugin/calibration/recipe_header.h"

#include <array>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

namespace RezovErizo
{
namespace
{
using ConfigInfo = ConfigurationDiscovery::ConfigInfo;

// Read once and tested against both signatures. A signature longer than this could not match,
// because startsWith refuses a prefix longer than the data.
constexpr std::size_t signatureBytes = 5;
constexpr std::uint8_t zipSignature[4] = { 0x50, 0x4B, 0x03, 0x04 };

constexpr const char* userIdKey = "meta_user_id";
constexpr const char* createdAtKey = "meta_created_at";
constexpr const char* numGroupsKey = "meta_num_groups";
constexpr const char* formatVersionKey = "meta_format_version";
constexpr const char* calibrationNameKey = "calibration_name_packed";

/** The only members a listing decodes; the routing and impulse responses are skipped. */
constexpr std::array<std::string_view, 8> listingKeys = {
    "meta_user_id", "meta_created_at", "meta_num_groups", "meta_format_version",
    "meta_ref_loudness_db", "meta_loudness_group", "meta_measurement_id", "calibration_name_packed",
};

// Names arrive without their last four characters, which readNpzLocalHeader cuts off, so the keys
// carry no ".npy".
bool isListingKey (std::string_view name)
{
    for (const auto key : listingKeys)
        if (key == name)
            return true;
    return false;
}

// Separates a settled answer from a failed attempt: bad means the bytes were judged and do not
// fit, which may be cached, while failed means they could not be obtained, which makes the record
// unreadable.
enum class Head
{
    good,
    bad,
    failed,
};

bool startsWith (const std::uint8_t* data, std::size_t size, const void* prefix, std::size_t prefixSize)
{
    // The length test comes first and keeps memcmp inside the data.
    return size >= prefixSize && std::memcmp (data, prefix, prefixSize) == 0;
}

Head readSignature (const juce::File& file)
{
    try
    {
        // The size is asked again because the file may have changed since the caller took its
        // status. A file that is gone or has shrunk below the minimum counts as bad, not failed.
        if (! file.existsAsFile() || file.getSize() < ConfigurationDiscovery::minCalibrationFileBytes)
            return Head::bad;

        juce::MemoryBlock block;
        if (OutsideFile::readStart (file, signatureBytes, block).failed())
            return Head::failed;
        // A read that succeeds with fewer bytes means the file ended early, so there is no
        // signature to compare.
        if (block.getSize() != signatureBytes)
            return Head::bad;

        const auto* head = static_cast<const std::uint8_t*> (block.getData());
        const bool known = startsWith (head, signatureBytes, zipSignature, sizeof (zipSignature))
                        || startsWith (head, signatureBytes, RecipeHeader::magic, sizeof (RecipeHeader::magic));
        return known ? Head::good : Head::bad;
    }
    catch (const std::exception&)
    {
        // Running out of memory lands here too, so it does not brand the file as no calibration.
        return Head::failed;
    }
}

/** A listing decodes only the metadata it shows, each member no larger than such
    metadata can be: the routing and impulse responses are never inflated. */
std::uint64_t listingBudget (std::string_view name)
{
    // A grant of zero makes the archive walk step over the member without fetching its data; a
    // member larger than a non-zero grant ends the walk with NpzSizeRefusal.
    if (! isListingKey (name))
        return 0;
    return name == calibrationNameKey || name == "meta_loudness_group" || name == "meta_measurement_id"
               ? NpzLimits::maxTextMemberBytes
               : NpzLimits::arrayMemberBytes (1, 8);
}

/** Steps 9.4 to 9.6 of a listing: the metadata of the archive, copied into info
    only when the whole walk succeeded. */
void readArchiveMetadata (NpzSource& archive, ConfigInfo& info)
{
    // May throw; info is still untouched then and keeps what the header step wrote.
    const auto arrays = npz_load (archive, listingBudget);

    std::int64_t value = 0;
    ConfigInfo read;
    if (readNpzInt64 (arrays, formatVersionKey, value))
        read.metaFormatVersion = static_cast<std::int32_t> (value);
    if (readNpzInt64 (arrays, createdAtKey, value))
    {
        read.metaCreatedAt = value;
        read.hasMetaCreatedAt = true;
    }
    if (readNpzInt64 (arrays, numGroupsKey, value))
        read.metaNumGroups = static_cast<std::int32_t> (value);
    if (readNpzInt64 (arrays, userIdKey, value))
        read.metaUserId = static_cast<std::int32_t> (value);

    // Bytes as UTF-8 whatever the word size says, as the archive parser reads the name.
    if (const auto* name = findNpzArray (arrays, calibrationNameKey, 0))
        read.calibrationName = strictUtf8UpToZero (name->data->data(),
                                                   static_cast<std::size_t> (std::min<std::uint64_t> (name->numValues, name->data->size())));

    // Copied field by field, because info already holds the file, job id, size and flags set by
    // earlier steps. A member the archive lacks passes on the default of a fresh ConfigInfo.
    info.calibrationName = read.calibrationName;
    info.hasMetaCreatedAt = read.hasMetaCreatedAt;
    info.metaCreatedAt = read.metaCreatedAt;
    info.metaNumGroups = read.metaNumGroups;
    info.metaUserId = read.metaUserId;
    info.metaFormatVersion = read.metaFormatVersion;
}

/** Steps 9 and 10: header versions, then the archive's metadata. */
void readContent (const juce::File& file, std::int64_t size, ConfigInfo& info)
{
    juce::MemoryBlock head;
    // A failure here does not end the step: the archive is still tried, so the record can show
    // metadata although it will not be cached.
    if (ConfigurationDiscovery::readFileHead (file, size, head))
        ConfigurationDiscovery::readHeaderVersions (head.getData(), head.getSize(), info);
    else
        info.unreadable = true;

    // The handler for bad_alloc must stand before the one for std::exception, its base. Otherwise
    // a memory shortage would pass for a corrupt archive and the record without metadata would be
    // cached.
    try
    {
        const OutsideFile in (file);
        // The file met the minimum size earlier, so an empty one now is treated as a failed read.
        if (in.status().failed() || in.size() == 0)
        {
            info.unreadable = true;
            return;
        }

        std::uint64_t archiveOffset = 0;
        // isValid stays true here: the file is listed, with a status that explains why it has no
        // metadata, and the record may be cached.
        if (! detail::findArchiveStart (in, archiveOffset))
        {
            info.headerStatus = ConfigurationDiscovery::headerNeedsNewerProgram;
            return;
        }
        detail::ArchiveInFile archive (in, archiveOffset);
        readArchiveMetadata (archive, info);
    }
    catch (const std::bad_alloc&)
    {
        info.unreadable = true;
    }
    catch (const NpzSizeRefusal&)
    {
        // Metadata larger than metadata can be: no calibration this program would load.
        info.isValid = false;
    }
    catch (const std::exception&)
    {
        // A corrupt archive is listed without its metadata.
    }
}
} // namespace

ConfigInfo NPZConfigLoader::readListingMeta (const juce::File& file)
{
    // Returns a default record and leaves the cache alone.
    if (file.getFullPathName().isEmpty() || ! file.exists() || file.isDirectory())
        return {};

    // toStdString gives UTF-8, the encoding that prune decodes the keys with.
    const auto key = file.getFullPathName().toStdString();
    // Taken before any content is read. The record is stored under this status only if a second
    // query at the end gives the same one, so content from a file changed midway is not cached.
    const auto status = detail::readFileStatus (file);

    auto& cache = ListingMetaCache::instance();
    if (auto cached = cache.find (key, status.modifiedMs, status.size))
        return *cached;

    ConfigInfo info;
    info.file = file;
    const auto name = file.getFileName();
    const auto createdAt = ConfigurationDiscovery::parseTimestampFromFileName (name);
    const auto jobId = ConfigurationDiscovery::parseJobIdFromFileName (name);

    // A zero time stands for a name without a timestamp. Both parts are needed; a file named
    // otherwise is recorded without being opened.
    if (createdAt.toMilliseconds() != 0 && jobId.isNotEmpty())
    {
        info.createdAt = createdAt;
        info.jobId = jobId;
        info.fileSize = status.size;

        if (status.size >= ConfigurationDiscovery::minCalibrationFileBytes)
        {
            const auto head = readSignature (file);
            // Good gives valid, bad gives neither flag, failed gives unreadable alone. readContent
            // may still clear isValid or set unreadable.
            info.isValid = head == Head::good;
            info.unreadable = head == Head::failed;
            if (info.isValid)
                readContent (file, status.size, info);
        }
    }

    // Set before the store below, so that the cached copy carries both fields as well.
    info.metadataChecked = true;
    info.modifiedTime = status.modifiedMs;

    // A file that changed while it was read, or could not be read, is read again next time.
    if (detail::readFileStatus (file) == status && ! info.unreadable)
        cache.store (key, status.modifiedMs, status.size, info);

    return info;
}
} // namespace RezovErizo
