// libFuzzer target: bytes as a file in the calibrations folder, read as a listing reads it
// (recipe header, metadata), as a redirect record, and for its recipe uuid.
#include "fuzz_require.h"
#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/listing_meta_cache.h"
#include "plugin/calibration/npz_config_loader.h"
#include "plugin/calibration/recipe_header.h"

#include <cstddef>
#include <cstdint>
#include <set>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace RezovErizo;

    static const auto folder = [] {
        auto f = juce::File::createTempFile ("calibrations");
        f.createDirectory();
        return f;
    }();
    const auto file = folder.getChildFile ("calibration_0a1b2c3d_20240305_141500.tessaly-recipe");
    if (size == 0 || ! file.replaceWithData (data, size)) // JUCE deletes the file for no data
        return 0;

    const auto info = NPZConfigLoader::readListingMeta (file);
    require (info.metadataChecked);
    ListingMetaCache::instance().prune (folder, {}); // the next input is read afresh

    if (const auto record = ConfigurationManager::readRedirectRecord (file))
        require (ConfigurationManager::resolveRedirectTarget (file, *record) != juce::File());

    (void) readCalibrationFileUuid (file);
    (void) isRecipeNewerThanSupported (file);
    return 0;
}
