#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** Layout of the header in front of the archive in a .tessaly-recipe file:
    "TSLY", a version byte, then for version 1 sixteen reserved bytes, and for
    versions 2 and 3 a 4096-byte metadata block (a 32-bit length and up to 4092
    bytes of JSON) followed by sixteen reserved bytes. The archive follows. */
namespace RecipeHeader
{
    constexpr char magic[4] = { 'T', 'S', 'L', 'Y' };
    constexpr std::size_t versionOffset = 4;
    constexpr std::uint8_t newestSupportedVersion = 3;

    constexpr std::size_t versionOnePayloadOffset = 21;

    constexpr std::size_t metadataBlockOffset = 5;
    constexpr std::size_t metadataBlockSize = 4096;
    constexpr std::size_t metadataTextOffset = 9;
    constexpr std::size_t maxMetadataTextLength = 4092;
    /** Every metadata reader needs this many bytes from the start of the file. */
    constexpr std::size_t metadataReadSize = metadataBlockOffset + metadataBlockSize;
    constexpr std::size_t metadataPayloadOffset = 4117;

    /** Metadata keys. */
    constexpr const char* uuidKey = "uuid";
    constexpr const char* speakerCalibrationVersionKey = "speaker_calibration_version";
    constexpr const char* headphoneCalibrationVersionKey = "headphone_calibration_version";

    /** True when the bytes begin with the magic and a version byte. */
    bool hasMagic (const void* data, std::size_t size) noexcept;
} // namespace RecipeHeader

/** The metadata object of the recipe header at the start of the bytes, or void
    when there is none (a plain archive, version 1, a bad length, text that is not
    a JSON object). Versions above 3 are parsed all the same. */
juce::var parseRecipeHeader (const void* data, std::size_t size);

/** The "uuid" property of a metadata object as stored, or empty. */
juce::String readUuidFromMetadata (const juce::var& metadata);

/** The uuid of a calibration file's recipe header, exactly as stored (not trimmed,
    not lower-cased), or empty. Reads at most the first 4101 bytes. */
juce::String readCalibrationFileUuid (const juce::File& file);

/** True when the file is a recipe file whose version byte is above 3. Reads 5 bytes. */
bool isRecipeNewerThanSupported (const juce::File& file);
} // namespace RezovErizo
