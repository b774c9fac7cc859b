/*
 * Runs the device enumeration on a launched thread and delivers its verdict to the requesters. The
 * state goes from idle to probing when a request launches, then to published at the end, or back
 * to idle when the probe is abandoned. Requests, queries and the probe thread share one State
 * guarded by its mutex, and the launched function co-owns it, so it can outlive the
 * CapabilityProbe. Waiters are taken out under that mutex and called after its release, so a
 * callback can query the probe without deadlock.
 */
#include "plugin/engine_mode/gpu_capability_probe.h"
#include "common/threads/detached_thread.h"

#include <atomic>
#include <utility>

namespace RezovErizo::Gpu
{
namespace
{
enum class ProbeState
{
    idle = 0,
    probing = 1,
    published = 2,
};

struct Waiter
{
    std::shared_ptr<CapabilityProbe::ProbeToken> token;
    CapabilityProbe::Completion onVerdict;
};

Verdict unpublishedVerdict()
{
    // A default-constructed Verdict already means unavailable with the reason "probing".
    return {};
}

Verdict failedVerdict (const char* reason)
{
    Verdict verdict;
    verdict.reason = reason;
    return verdict;
}

bool isCancelled (const std::shared_ptr<CapabilityProbe::ProbeToken>& token)
{
    if (token == nullptr)
        return false;
    const std::lock_guard<std::mutex> guard (token->mutex);
    return token->cancelled;
}

void publish (const Verdict& verdict, const std::vector<Waiter>& waiters)
{
    for (const auto& waiter : waiters)
    {
        if (! waiter.onVerdict)
            continue;

        if (waiter.token == nullptr)
        {
            waiter.onVerdict (verdict);
            continue;
        }

        // Held for the whole callback. std::mutex is not recursive, so a callback must not lock
        // its own token's mutex again, which a request answered at once with the same token would
        // do.
        const std::lock_guard<std::mutex> guard (waiter.token->mutex);
        if (! waiter.token->cancelled)
            waiter.onVerdict (verdict);
    }
}

// Two passes make a discrete device win regardless of list order: with an integrated A listed
// before a discrete B the first pass returns B, and with A alone the second returns A.
juce::String preferredDeviceOf (const std::vector<DeviceInfo>& devices)
{
    for (const auto& device : devices)
        if (device.usable && ! device.integrated)
            return device.name;
    for (const auto& device : devices)
        if (device.usable)
            return device.name;
    return {};
}
} // namespace

/** Everything one probe shares with the threads it launches. */
struct CapabilityProbe::State
{
    /** What a launched probe carries: its requester, and the flag that lets exactly
        one of finish and abandon act. */
    struct Launch
    {
        std::shared_ptr<ProbeToken> token;
        ProbeHooks hooks;
        Completion onVerdict;
        // Behind a shared_ptr because the launch is copied into the thread's function, and all
        // copies must see the same flag.
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>> (false);
    };

    Enumerator enumerator;
    ThreadLauncher launcher;

    mutable std::mutex mutex;
    ProbeState probeState = ProbeState::idle;
    Verdict verdict = unpublishedVerdict();
    std::vector<DeviceInfo> devices;
    std::vector<Waiter> waiting;

    /** The probe thread's work. */
    void probeDevices (const Launch& launch)
    {
        try
        {
            // Without an enumerator the default listing has no device list, so the outcome is
            // "no_runtime".
            const auto listing = enumerator ? enumerator() : DeviceListing {};

            std::vector<DeviceInfo> found;
            const char* outcome = VerdictWords::noRuntime;

            // An unavailable list and one with zero entries both keep noRuntime. With entryCount 2
            // and no devices the branch is entered and ends as noDevice.
            if (listing.listAvailable && listing.entryCount > 0)
            {
                // Needed besides the check in the loop, which never runs when the listing holds no
                // devices.
                if (isCancelled (launch.token))
                {
                    abandonProbe (launch);
                    return;
                }

                for (const auto& properties : listing.devices)
                {
                    if (isCancelled (launch.token))
                    {
                        abandonProbe (launch);
                        return;
                    }
                    found.push_back (deviceInfoFor (properties));
                }

                outcome = found.empty() ? VerdictWords::noDevice : VerdictWords::ok;
            }

            Verdict result;
            result.reason = outcome;
            result.available = result.reason == VerdictWords::ok;
            if (result.available)
                result.preferredDevice = preferredDeviceOf (found);

            finishProbe (launch, result, std::move (found));
        }
        catch (...)
        {
            // Also after a callback threw during delivery; the done flag then makes
            // this a no-op, so no waiter hears twice.
            abandonProbe (launch);
        }
    }

    void finishProbe (const Launch& launch, const Verdict& result, std::vector<DeviceInfo> list)
    {
        // exchange returns the old value: the first caller sees false and goes on, a later finish
        // or abandon sees true and leaves.
        if (launch.done->exchange (true))
            return;

        std::vector<Waiter> toTell;
        {
            // Verdict, devices, state and waiting list change under one lock. A concurrent request
            // therefore either got into the list taken here or finds the published state, and none
            // is left waiting.
            const std::lock_guard<std::mutex> guard (mutex);
            verdict = result;
            devices = std::move (list);
            probeState = ProbeState::published;
            toTell = std::exchange (waiting, {});
        }

        tellAndFinish (launch, result, std::move (toTell));
    }

    void abandonProbe (const Launch& launch)
    {
        if (launch.done->exchange (true))
            return;

        std::vector<Waiter> toTell;
        {
            const std::lock_guard<std::mutex> guard (mutex);
            verdict = unpublishedVerdict();
            devices.clear();
            probeState = ProbeState::idle;
            toTell = std::exchange (waiting, {});
        }

        tellAndFinish (launch, unpublishedVerdict(), std::move (toTell));
    }

    static void tellAndFinish (const Launch& launch, const Verdict& result, std::vector<Waiter> toTell)
    {
        // The launching request was never put in the waiting list; its callback travels in the
        // launch and joins here.
        if (launch.onVerdict)
            toTell.push_back ({ launch.token, launch.onVerdict });

        publish (result, toTell);

        if (! launch.hooks.workerFinished)
            return;

        if (launch.token == nullptr)
        {
            launch.hooks.workerFinished();
            return;
        }

        // publish has released the token again, so a cancellation may have come in since and has
        // to be checked anew.
        const std::lock_guard<std::mutex> guard (launch.token->mutex);
        if (! launch.token->cancelled)
            launch.hooks.workerFinished();
    }
};

CapabilityProbe::DeviceListing CapabilityProbe::enumeratePlatformDevices()
{
    const auto enumeration = Platform::enumerateGpuDevices();

    DeviceListing listing;
    listing.listAvailable = enumeration.listAvailable;
    listing.entryCount = enumeration.entryCount;
    listing.devices.reserve (enumeration.devices.size());
    for (const auto& device : enumeration.devices)
        listing.devices.push_back (device.getProperties());
    return listing;
}

bool CapabilityProbe::launchDetachedThread (std::function<void()> function)
{
    // The qualified name reaches the free function; unqualified, the member would call itself.
    return RezovErizo::launchDetachedThread (std::move (function));
}

CapabilityProbe::CapabilityProbe (Enumerator enumerator, ThreadLauncher launcher)
    : state (std::make_shared<State>())
{
    state->enumerator = std::move (enumerator);
    state->launcher = std::move (launcher);
}

void CapabilityProbe::requestProbe (std::shared_ptr<ProbeToken> token, ProbeHooks hooks, Completion onVerdict)
{
    std::unique_lock<std::mutex> lock (state->mutex);

    if (state->probeState == ProbeState::probing)
    {
        state->waiting.push_back ({ std::move (token), std::move (onVerdict) });
        return;
    }

    if (state->probeState == ProbeState::published)
    {
        // Copied under the lock, because the callback runs after it is released.
        const auto published = state->verdict;
        lock.unlock();
        publish (published, { { std::move (token), std::move (onVerdict) } });
        return;
    }

    // Set before unlocking, so that a request arriving during the launch joins the waiters instead
    // of starting a second probe.
    state->probeState = ProbeState::probing;
    lock.unlock();

    if (hooks.workerStarted)
        hooks.workerStarted();

    State::Launch launch { std::move (token), std::move (hooks), std::move (onVerdict) };

    bool launched = false;
    try
    {
        // The launch is captured by copy, which leaves this one intact for the failure path below.
        launched = state->launcher && state->launcher ([shared = state, launch] { shared->probeDevices (launch); });
    }
    catch (...)
    {
        launched = false;
    }

    // A failed start takes the ordinary finish path on the requesting thread: it publishes
    // "engine_failed", answers requests that queued up meanwhile, and calls workerFinished to
    // match workerStarted.
    if (! launched)
        state->finishProbe (launch, failedVerdict (VerdictWords::engineFailed), {});
}

std::vector<DeviceInfo> CapabilityProbe::snapshotVerdict() const
{
    std::vector<DeviceInfo> list { cpuDeviceEntry() };

    const std::lock_guard<std::mutex> guard (state->mutex);
    list.insert (list.end(), state->devices.begin(), state->devices.end());
    return list;
}

bool CapabilityProbe::isPublished() const
{
    const std::lock_guard<std::mutex> guard (state->mutex);
    return state->probeState == ProbeState::published;
}

Verdict CapabilityProbe::currentVerdict() const
{
    const std::lock_guard<std::mutex> guard (state->mutex);
    return state->probeState == ProbeState::published ? state->verdict : unpublishedVerdict();
}
} // namespace RezovErizo::Gpu
