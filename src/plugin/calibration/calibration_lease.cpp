/*
 * Loads a calibration file either by a private parse or through the process-wide cache, and wraps
 * the outcome in a lease. The cached way reads the whole file first, because the key is made from
 * its bytes and not from its path. A failed parse is handed back in the lease but never stored.
 */
#include "plugin/calibration/calibration_lease.h"

#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/calibration/calibration_cache_key.h"
#include "plugin/calibration/calibration_config_cache.h"
#include "plugin/calibration/detail/file_bytes.h"


namespace RezovErizo
{
namespace
{
// Fills exactly one of the two pointers, so callers tell success from failure by which one is set.
CalibrationLease leaseOf (std::shared_ptr<NPZConfigLoader> config, bool parsed)
{
    CalibrationLease lease;
    (parsed ? lease.configuration : lease.failed) = std::move (config);
    return lease;
}

CalibrationLease parseFileUncached (const juce::File& file)
{
    auto config = std::make_shared<NPZConfigLoader>();
    const bool parsed = loadNpzConfigurationFromFile (*config, file);
    return leaseOf (std::move (config), parsed);
}
} // namespace

CalibrationLease loadCalibrationCached (const juce::File& file, bool useCache)
{
    if (! useCache)
        return parseFileUncached (file);

    juce::MemoryBlock bytes;
    bool read = false;
    try
    {
        read = detail::readWholeFile (file, bytes);
    }
    catch (const std::bad_alloc&)
    {
        // The uncached parse runs into the same shortage and reports it as such.
    }
    if (! read)
    {
        // Frees whatever was read before the second attempt needs memory of its own.
        bytes.reset();
        return parseFileUncached (file);
    }

    auto& cache = CalibrationConfigCache::instance();
    const auto key = CalibrationCacheKey::fromCalibrationBytes (bytes.getData(), bytes.getSize(), false);
    if (auto cached = cache.lookup (key))
    {
        CalibrationLease lease;
        lease.configuration = std::move (cached);
        lease.fromCache = true;
        return lease;
    }

    auto config = std::make_shared<NPZConfigLoader>();
    const bool parsed = loadNpzConfiguration (*config, bytes.getData(), bytes.getSize());
    bytes.reset();
    if (! parsed)
        return leaseOf (std::move (config), false);

    CalibrationLease lease;
    // A copy of the pointer goes in, so config can still be compared: if store returns another
    // object, an equal load finished first and that one is shared.
    lease.configuration = cache.store (key, std::shared_ptr<NPZConfigLoader> (config));
    lease.fromCache = lease.configuration != config;
    return lease;
}
} // namespace RezovErizo
