/*
 * Finds where the archive begins in a calibration file, then serves byte ranges relative to that
 * start, turning a short read into an exception.
 */
#include "plugin/calibration/detail/archive_in_file.h"

#include "plugin/calibration/recipe_header.h"

#include <cstring>
#include <stdexcept>

namespace RezovErizo::detail
{
const std::uint8_t* ArchiveInFile::bytesAt (std::uint64_t offset, std::size_t count)
{
    buffer.setSize (count);
    if (file.readAt (archiveOffset + offset, buffer.getData(), count) != (std::int64_t) count)
        throw std::runtime_error ("npz_load: corrupted file - the file could not be read");
    // Points into the one buffer all calls share, so the next call invalidates it.
    return static_cast<const std::uint8_t*> (buffer.getData());
}

bool findArchiveStart (const OutsideFile& file, std::uint64_t& archiveOffset)
{
    constexpr std::size_t signatureBytes = 5;
    std::uint8_t head[signatureBytes] = {};
    archiveOffset = 0;
    // A file under five bytes or without the magic counts as a bare archive at offset 0, not as a
    // failure.
    if (file.readAt (0, head, signatureBytes) != (std::int64_t) signatureBytes
        || std::memcmp (head, RecipeHeader::magic, sizeof (RecipeHeader::magic)) != 0)
        return true;

    const auto version = head[RecipeHeader::versionOffset];
    const auto payload = version == 1 ? RecipeHeader::versionOnePayloadOffset : RecipeHeader::metadataPayloadOffset;
    // The size check also keeps ArchiveInFile::size(), an unsigned subtraction of this offset,
    // from wrapping.
    if (version < 1 || version > RecipeHeader::newestSupportedVersion || file.size() < payload)
        return false;
    archiveOffset = payload;
    return true;
}
} // namespace RezovErizo::detail
