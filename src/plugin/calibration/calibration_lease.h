#pragma once

#include "plugin/calibration/npz_config_loader.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace RezovErizo
{
/** What one read of a calibration file through the calibration cache yields. The
    cache itself holds only weak references: while the lease lives it keeps the
    configuration alive, and dropping it ends that hold. */
struct CalibrationLease
{
    /** The parsed configuration; null when the parse failed. */
    std::shared_ptr<NPZConfigLoader> configuration;
    /** The configuration whose parse failed, for its errorMessage, outOfMemory and
        loadStatus only (never to build an engine from); null on success. */
    std::shared_ptr<NPZConfigLoader> failed;
    /** configuration was made by another load and taken from the cache. */
    bool fromCache = false;
};

/** Reads and parses a calibration file. With useCache, loads of the same bytes
    anywhere in the process share one configuration through the process-wide
    CalibrationConfigCache; without it, or when the file cannot be read, every call
    parses on its own. Reads the file without any lock held; any thread. */
CalibrationLease loadCalibrationCached (const juce::File& file, bool useCache);
} // namespace RezovErizo
