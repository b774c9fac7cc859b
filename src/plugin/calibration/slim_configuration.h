#pragma once

#include "plugin/calibration/calibration_config_cache.h"
#include "plugin/calibration/npz_config_loader.h"

#include <memory>

namespace RezovErizo
{
/** A copy of a configuration without impulse-response samples, for resident
    engines: every field is copied, except that each "ir" stage holding a vector
    gets an empty one, flagged irPayloadDropped when samples were dropped (or had
    been already); slim is true in the copy. */
std::shared_ptr<NPZConfigLoader> makeSlimCopy (const NPZConfigLoader& full);

/** The slim copy shared through the cache: when the full configuration has a live
    cache entry, the slim configuration stored under that entry's key (with slim
    set) is reused, or a new slim copy is stored there. A full configuration the
    cache does not know gets a slim copy of its own. */
std::shared_ptr<NPZConfigLoader> slimCopyThroughCache (CalibrationConfigCache& cache, const NPZConfigLoader& full);
} // namespace RezovErizo
