#pragma once

#include "plugin/residency/cached_calibration.h"
#include "plugin/residency/instance_calibration_cache.h"
#include "plugin/residency/preload_loader_host.h"
#include "plugin/residency/snapshot_preload_host.h"

#include <cstdint>

namespace RezovErizo::Residency
{
using SnapshotCalibrationCache = CalibrationConfigCache<CachedCalibration>;

/** The body of the processor's startSnapshotPreloadIfEnabled(): while keepInMemory is on,
    the host rate is known, the cache is not frozen and no preloader runs, caches the live
    calibration (when configApplyLock is free; otherwise it marks the preload deferred and
    returns) and starts a preloader for the snapshot slots' calibrations at that rate, each
    under the uuid its file carries, recording the slot redirects it finds. Message thread
    or engine health poll. */
void startSnapshotPreload (SnapshotCalibrationCache& cache, ISnapshotPreloadHost& host);

/** The preloader's loader for one processor: counts itself as an in-flight worker with a
    cancel token, parses the item's file (shared in the process when shareMemory is on),
    gives up when the processor goes, shuts down, cancels or moves its load generation away
    from the one given here (and then stops the whole preloader), refuses a calibration that
    does not fit the host channels, freezes the cache when the parse ran out of memory, and
    requests a resident fill after each success. */
SnapshotCalibrationCache::Loader makeSnapshotPreloadLoader (IPreloadLoaderHost::Access owner, std::uint64_t loadGeneration);
} // namespace RezovErizo::Residency
