#include "plugin/engine_mode/gpu_capability.h"

namespace RezovErizo::Gpu
{
CapabilityProbe& Capability::processProbe()
{
    // Made on first use (also from another unit's static initialisation) and
    // deliberately never destroyed: detached probe threads may outlive static
    // destruction.
    static CapabilityProbe* const probe = new CapabilityProbe();
    return *probe;
}

namespace
{
// Exists before any processor does.
[[maybe_unused]] const CapabilityProbe& madeAtStartUp = Capability::processProbe();
} // namespace

void Capability::requestProbe (std::shared_ptr<ProbeToken> token, ProbeHooks hooks, Completion onVerdict)
{
    processProbe().requestProbe (std::move (token), std::move (hooks), std::move (onVerdict));
}

std::vector<DeviceInfo> Capability::snapshotVerdict()
{
    return processProbe().snapshotVerdict();
}

bool Capability::isPublished()
{
    return processProbe().isPublished();
}

Verdict Capability::currentVerdict()
{
    return processProbe().currentVerdict();
}
} // namespace RezovErizo::Gpu
