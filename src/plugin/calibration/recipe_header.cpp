/*
 * Reads the start of a recipe file and takes its metadata out without touching the archive behind
 * it. A prefix of the file is loaded, hasMagic admits it, parseRecipeHeader turns the text in its
 * block into a JSON object, and readUuidFromMetadata picks one property from that. A rejected
 * header comes back as void, empty or false, with no reason given.
 */
#include "plugin/calibration/recipe_header.h"

#include "common/files/outside_file.h"
#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"
#include "plugin/calibration/detail/little_endian.h"
#include "plugin/calibration/detail/text_decoding.h"

#include <cstring>

namespace RezovErizo
{
namespace
{
// Reads up to wanted bytes from the start of the file; fewer on a short file, none on a read error.
juce::MemoryBlock readFileStart (const juce::File& file, std::size_t wanted)
{
    juce::MemoryBlock block;
    (void) OutsideFile::readStart (file, wanted, block);
    return block;
}
} // namespace

bool RecipeHeader::hasMagic (const void* data, std::size_t size) noexcept
{
    // Strictly greater, so at least 5 bytes: after a true result the byte at versionOffset may be
    // read.
    return data != nullptr && size > versionOffset && std::memcmp (data, magic, sizeof (magic)) == 0;
}

juce::var parseRecipeHeader (const void* data, std::size_t size)
{
    using namespace RecipeHeader;
    const auto* bytes = static_cast<const std::uint8_t*> (data);

    // This one size check covers the later reads: the longest text, 4092 bytes from offset 9, ends
    // at 4101, which is metadataReadSize.
    if (size < metadataReadSize || ! hasMagic (data, size) || bytes[versionOffset] <= 1)
        return {};

    const auto length = detail::readLe32 (bytes + metadataBlockOffset);
    // The length comes from the file, so it is bounded before it is used as a read size.
    if (length == 0 || length > maxMetadataTextLength)
        return {};

    const auto text = strictUtf8UpToZero (bytes + metadataTextOffset, length);
    if (text.isEmpty())
        return {};

    juce::var parsed;
    if (parseStrictJson (text, parsed).failed() || ! detail::isJsonObject (parsed))
        return {};

    return parsed;
}

juce::String readUuidFromMetadata (const juce::var& metadata)
{
    if (! detail::isJsonObject (metadata))
        return {};
    return detail::jsonText (metadata.getProperty (RecipeHeader::uuidKey, {}));
}

juce::String readCalibrationFileUuid (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return {};

    const auto start = readFileStart (file, RecipeHeader::metadataReadSize);
    if (start.getSize() < RecipeHeader::metadataReadSize)
        return {};

    return readUuidFromMetadata (parseRecipeHeader (start.getData(), start.getSize()));
}

bool isRecipeNewerThanSupported (const juce::File& file)
{
    const auto start = readFileStart (file, RecipeHeader::versionOffset + 1);
    // A shorter file gives fewer bytes and so counts as not newer.
    return start.getSize() == RecipeHeader::versionOffset + 1
        && RecipeHeader::hasMagic (start.getData(), start.getSize())
        && static_cast<const std::uint8_t*> (start.getData())[RecipeHeader::versionOffset] > RecipeHeader::newestSupportedVersion;
}
} // namespace RezovErizo
