#pragma once

#include "plugin/engine_mode/gpu_capability_probe.h"

namespace RezovErizo::Gpu
{
/** The process's one GPU capability probe, shared by every engine instance of this
    loaded copy of the engine code. It exists before any processor does and is
    never destroyed, so a probe thread still running at unload finds it intact.

    Thread safety: as CapabilityProbe; the processor requests on the message thread. */
class Capability
{
public:
    using ProbeToken = CapabilityProbe::ProbeToken;
    using ProbeHooks = CapabilityProbe::ProbeHooks;
    using Completion = CapabilityProbe::Completion;

    static void requestProbe (std::shared_ptr<ProbeToken> token, ProbeHooks hooks, Completion onVerdict);
    static std::vector<DeviceInfo> snapshotVerdict();
    static bool isPublished();
    static Verdict currentVerdict();

    /** The process's probe itself. */
    static CapabilityProbe& processProbe();

    Capability() = delete;
};
} // namespace RezovErizo::Gpu
