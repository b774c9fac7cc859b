#pragma once

#include "plugin/calibration/npz_config_loader.h"
#include "plugin/engine/prepared_ir_set.h"

#include <memory>

namespace RezovErizo::Residency
{
/** One parsed calibration as an instance keeps it for recalls: the configuration (full,
    or slim without impulse-response samples) and, when an engine build prepared them, the
    impulse responses at one sample rate and block size. Always held as a shared pointer to
    const; the processor names it RezovErizoProcessor::CachedCalibration. */
struct CachedCalibration
{
    std::shared_ptr<NPZConfigLoader> config;          // may be slim
    std::shared_ptr<const PreparedIrSet> prepared;    // null when only the configuration is cached
};
} // namespace RezovErizo::Residency
