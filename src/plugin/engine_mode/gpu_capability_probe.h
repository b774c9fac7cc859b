#pragma once

#include "plugin/engine_mode/gpu_device_info.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo::Gpu
{
/** Finds out once whether this computer offers usable GPUs and which: the first
    request launches a probe thread that enumerates the devices; requests made
    while it runs wait for its verdict and are answered together, in request
    order with the launching request last; later requests get the published
    verdict at once, on their own thread.

    A published verdict ("ok", "no_runtime", "no_device", "engine_failed") is final.
    A probe whose launching request is cancelled before the enumeration ends, or
    whose enumeration throws, is abandoned: every waiter receives the unpublished
    verdict ("probing") and the next request probes again.

    The process has one probe (Capability); other instances exist for tests, with
    their own enumeration and thread launch.

    Thread safety: every member function may be called from any thread. Callbacks
    and hooks run without the probe's mutex held; a callback with a token runs with
    that token's mutex held and is skipped once the token is cancelled. */
class CapabilityProbe
{
public:
    /** A requester's cancellation. Its owner sets cancelled under the mutex while it
        is torn down; callbacks run under the same mutex, so they either finish first
        or are skipped. */
    struct ProbeToken
    {
        std::mutex mutex;
        bool cancelled = false;
    };

    /** Called on the requester's behalf around a probe thread it launches: started
        on the requesting thread before the launch, finished at the probe's end
        (skipped once the launching token is cancelled). Either may be empty. */
    struct ProbeHooks
    {
        std::function<void()> workerStarted;
        std::function<void()> workerFinished;
    };

    using Completion = std::function<void (const Verdict&)>;

    /** What one enumeration found. */
    struct DeviceListing
    {
        /** False when there is no device list at all (no runtime). */
        bool listAvailable = false;
        /** Entries listed, also those that yield no device. */
        int entryCount = 0;
        /** The entries that yield a device, in list order. */
        std::vector<Platform::GpuDeviceProperties> devices;
    };

    using Enumerator = std::function<DeviceListing()>;
    /** Starts the function on a detached thread; false when no thread starts. */
    using ThreadLauncher = std::function<bool (std::function<void()>)>;

    /** The GPU layer's devices: the process's runtime, CPU-type devices only as the
        platform's setting admits them. */
    static DeviceListing enumeratePlatformDevices();

    /** RezovErizo::launchDetachedThread. */
    static bool launchDetachedThread (std::function<void()> function);

    explicit CapabilityProbe (Enumerator enumerator = enumeratePlatformDevices,
                              ThreadLauncher launcher = launchDetachedThread);

    /** Starts a probe, joins the running one, or delivers the published verdict
        (before returning). The token may be null (never cancelled); the callback
        may be empty. The hooks are used only when this request launches a probe. */
    void requestProbe (std::shared_ptr<ProbeToken> token, ProbeHooks hooks, Completion onVerdict);

    /** The CPU entry, then the published devices (none before publication). */
    std::vector<DeviceInfo> snapshotVerdict() const;

    bool isPublished() const;

    /** The published verdict, or the unpublished one ("probing"). */
    Verdict currentVerdict() const;

private:
    struct State;
    std::shared_ptr<State> state; // shared with a running probe thread
};
} // namespace RezovErizo::Gpu
