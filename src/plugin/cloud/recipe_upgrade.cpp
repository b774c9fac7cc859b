#include "plugin/cloud/recipe_upgrade.h"

#include "common/files/atomic_file_writer.h"
#include "plugin/calibration/detail/file_bytes.h"
#include "plugin/calibration/recipe_header.h"
#include "plugin/cloud/calibration_file_identity.h"
#include "plugin/cloud/local_recipe_paths.h"

#include <cstring>

namespace RezovErizo
{
namespace
{
constexpr std::uint8_t oldVersion = 1;
constexpr std::uint8_t newVersion = 2;
constexpr std::size_t oldPayloadOffset = RecipeHeader::versionOffset + 1;

bool isVersionOneRecipe (const juce::MemoryBlock& bytes)
{
    return bytes.getSize() >= oldPayloadOffset && RecipeHeader::hasMagic (bytes.getData(), bytes.getSize())
        && static_cast<const std::uint8_t*> (bytes.getData())[RecipeHeader::versionOffset] == oldVersion;
}

/** The 4096-byte header block: the metadata's length (32-bit little endian), the text, zeros. */
juce::MemoryBlock metadataBlock (const juce::String& fingerprint)
{
    // Written by hand so that its form never varies: {"uuid": "<32 digits>"}, 44 bytes.
    const auto text = "{\"" + juce::String (RecipeHeader::uuidKey) + "\": \"" + fingerprint + "\"}";
    const auto length = text.getNumBytesAsUTF8();
    juce::MemoryBlock block (RecipeHeader::metadataBlockSize, true);
    const auto lengthBytes = juce::ByteOrder::swapIfBigEndian (static_cast<juce::uint32> (length));
    std::memcpy (block.getData(), &lengthBytes, sizeof (lengthBytes));
    if (length >= 1 && length <= RecipeHeader::maxMetadataTextLength)
        std::memcpy (static_cast<char*> (block.getData()) + sizeof (lengthBytes), text.toRawUTF8(), length);
    return block;
}
} // namespace

bool upgradeLocalRecipeToV2 (const juce::File& file, const juce::File& calibrationsFolder)
{
    juce::String reason;
    if (! checkPathDirectlyInsideRoot (file.getFullPathName(), calibrationsFolder, reason))
        return false;

    juce::MemoryBlock old;
    try
    {
        if (! detail::readWholeFile (file, old) || ! isVersionOneRecipe (old))
            return false;

        const auto fingerprint = calibrationBytesFingerprint (old.getData(), old.getSize());
        if (fingerprint.isEmpty())
            return false;

        juce::MemoryBlock upgraded;
        upgraded.append (RecipeHeader::magic, sizeof (RecipeHeader::magic));
        upgraded.append (&newVersion, 1);
        upgraded.append (metadataBlock (fingerprint).getData(), RecipeHeader::metadataBlockSize);
        upgraded.append (static_cast<const char*> (old.getData()) + oldPayloadOffset, old.getSize() - oldPayloadOffset);
        return AtomicFileWriter::replaceContent (file, upgraded.getData(), upgraded.getSize(), AtomicFileWriter::Access::shared);
    }
    catch (const std::bad_alloc&)
    {
        return false; // the file stays as it was
    }
}
} // namespace RezovErizo
