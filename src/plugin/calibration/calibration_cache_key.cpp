#include "plugin/calibration/calibration_cache_key.h"

#include "plugin/calibration/recipe_header.h"

#include <xxhash.h>

#include <cstring>

namespace RezovErizo
{
std::array<std::uint8_t, 16> calibrationContentHash (const void* data, std::size_t size)
{
    static_assert (sizeof (XXH128_canonical_t) == 16);
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash (&canonical, XXH3_128bits (data, size));

    std::array<std::uint8_t, 16> hash;
    std::memcpy (hash.data(), canonical.digest, hash.size());
    return hash;
}

juce::String CalibrationCacheKey::toString() const
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    char hex[2 * 16 + 1];
    for (std::size_t i = 0; i < contentHash.size(); ++i)
    {
        hex[2 * i] = hexDigits[contentHash[i] >> 4];
        hex[2 * i + 1] = hexDigits[contentHash[i] & 0x0F];
    }
    hex[sizeof (hex) - 1] = 0;

    return uuid + "|" + juce::String (byteCount) + (slim ? "|slim" : "|full") + "|" + juce::String (hex);
}

CalibrationCacheKey CalibrationCacheKey::fromCalibrationBytes (const void* data, std::size_t size, bool slim)
{
    CalibrationCacheKey key;
    key.uuid = readUuidFromMetadata (parseRecipeHeader (data, size)).trim().toLowerCase();
    key.contentHash = calibrationContentHash (data, size);
    key.byteCount = static_cast<std::int64_t> (size);
    key.slim = slim;
    key.valid = true;
    return key;
}
} // namespace RezovErizo
