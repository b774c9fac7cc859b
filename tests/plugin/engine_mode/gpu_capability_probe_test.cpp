/*
 * Checks how one GPU enumeration is shared between requesters and turned into a published verdict
 * with a device list. Most tests replace the enumeration by a prepared listing; a held one keeps
 * the probe thread waiting, so a test can queue or cancel requests before letting it finish.
 * Completions land in a locked recorder that the test waits on, and hook counters show whose
 * worker started and ended. The last tests use the machine's own devices under a temporary
 * environment setting.
 */
#include "plugin/engine_mode/gpu_capability.h"
#include "plugin/engine_mode/gpu_capability_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using RezovErizo::Gpu::CapabilityProbe;
using RezovErizo::Gpu::DeviceInfo;
using RezovErizo::Gpu::Verdict;
using RezovErizo::Platform::GpuDeviceLocation;
using RezovErizo::Platform::GpuDeviceProperties;

namespace
{
// Upper bound for a wait, so that a callback that does not come fails the test instead of hanging
// it.
constexpr auto waitLimit = std::chrono::seconds (20);

GpuDeviceProperties gpu (std::uint64_t id, const char* name, bool lowPower = false, bool unified = false)
{
    GpuDeviceProperties properties;
    properties.identifier = id;
    properties.name = name;
    properties.location = lowPower ? GpuDeviceLocation::BuiltIn : GpuDeviceLocation::Slot;
    properties.locationNumber = lowPower ? 0 : 3;
    properties.lowPower = lowPower;
    properties.unifiedMemory = unified;
    // 8 GiB, which the probe reports as 8192 MB.
    properties.recommendedMaxWorkingSetSize = 8ull << 30;
    return properties;
}

// The entry count is separate from the devices because the verdict depends on both: 0 entries give
// no_runtime, while 2 entries without a device give no_device.
CapabilityProbe::DeviceListing listing (int entries, std::vector<GpuDeviceProperties> devices)
{
    return { true, entries, std::move (devices) };
}

/** Completions as they arrive, by requester name. */
class Deliveries
{
public:
    CapabilityProbe::Completion callbackFor (std::string name)
    {
        // The callback keeps a pointer to this object, so a test has to wait for the completions
        // it expects before the object goes out of scope.
        return [this, name] (const Verdict& verdict)
        {
            const std::lock_guard<std::mutex> guard (mutex);
            received.push_back ({ name, verdict });
            // Notifying under the lock means a waiter cannot see the new entry, return and destroy
            // this object before the notification is done.
            arrived.notify_all();
        };
    }

    bool waitFor (size_t count)
    {
        std::unique_lock<std::mutex> lock (mutex);
        // The condition looks at what has been recorded, so completions that came before the wait
        // count too. The result is false when the limit passes first.
        return arrived.wait_for (lock, waitLimit, [&] { return received.size() >= count; });
    }

    std::vector<std::string> names()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        std::vector<std::string> list;
        for (const auto& entry : received)
            list.push_back (entry.first);
        return list;
    }

    std::vector<std::string> reasons()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        std::vector<std::string> list;
        for (const auto& entry : received)
            list.push_back (entry.second.reason.toStdString());
        return list;
    }

    Verdict first()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        // Throws when nothing has arrived, so waitFor has to come first.
        return received.at (0).second;
    }

    size_t count()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return received.size();
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    // In order of arrival, guarded by the mutex because completions may run on the probe thread
    // while the test thread reads.
    std::vector<std::pair<std::string, Verdict>> received;
};

/** An enumeration that blocks until opened, so requests can pile up while it runs. */
class HeldEnumeration
{
public:
    explicit HeldEnumeration (CapabilityProbe::DeviceListing result, bool throws = false)
        : listingToReturn (std::move (result)), throwing (throws)
    {
    }

    // Each call counts itself, signals that it runs and then blocks until open. The listing is
    // returned as a copy, so a second probe gets the same devices.
    CapabilityProbe::Enumerator enumerator()
    {
        return [this]
        {
            std::unique_lock<std::mutex> lock (mutex);
            ++calls;
            // Sent before the wait below, so waitUntilRunning returns while the enumeration is
            // still held.
            started.notify_all();
            changed.wait (lock, [this] { return opened; });
            // The failure comes after the hold, which gives a test time to queue a waiter behind a
            // probe that is going to fail.
            if (throwing)
                throw std::runtime_error ("driver failed");
            return listingToReturn;
        };
    }

    bool waitUntilRunning()
    {
        std::unique_lock<std::mutex> lock (mutex);
        return started.wait_for (lock, waitLimit, [this] { return calls > 0; });
    }

    // There is no way to close it again: a later enumeration finds the condition met and runs
    // straight through.
    void open()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        opened = true;
        changed.notify_all();
    }

    int callCount()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return calls;
    }

private:
    std::mutex mutex;
    // Two conditions for two directions: started wakes the test, changed wakes the enumeration.
    std::condition_variable started, changed;
    CapabilityProbe::DeviceListing listingToReturn;
    bool throwing = false;
    bool opened = false;
    int calls = 0;
};

/** Counts the hook calls of one requester, like a processor's in-flight workers. */
struct HookCounter
{
    // Atomic because the end of a worker is reported from the probe thread while the test reads
    // the counts.
    std::atomic<int> started { 0 };
    std::atomic<int> finished { 0 };

    CapabilityProbe::ProbeHooks hooks()
    {
        return { [this] { ++started; }, [this] { ++finished; } };
    }
};

// The token is shared with the probe, so its flag is changed under the token's own mutex.
void cancel (const std::shared_ptr<CapabilityProbe::ProbeToken>& token)
{
    const std::lock_guard<std::mutex> guard (token->mutex);
    token->cancelled = true;
}

// Requests without a token, which leaves nothing to cancel, and waits for the answer. This works
// for a fresh probe as well as for one that has already published, where the answer is there at
// once.
Verdict probeOnce (CapabilityProbe& probe)
{
    Deliveries deliveries;
    probe.requestProbe (nullptr, {}, deliveries.callbackFor ("only"));
    EXPECT_TRUE (deliveries.waitFor (1));
    return deliveries.first();
}
} // namespace

struct VerdictCase
{
    const char* description;
    CapabilityProbe::DeviceListing listing;
    const char* reason;
    const char* preferredDevice;
    // Devices expected in the snapshot besides the CPU entry, hence the added 1 in the test.
    size_t gpuEntries;
};

void PrintTo (const VerdictCase& c, std::ostream* out)
{
    *out << c.description;
}

class CapabilityVerdictTest : public ::testing::TestWithParam<VerdictCase>
{
};

TEST_P (CapabilityVerdictTest, PublishesTheVerdictOfTheDeviceSet)
{
    const auto& c = GetParam();
    // The listing is copied into the enumerator, which therefore does not refer back to the test's
    // parameter.
    CapabilityProbe probe ([listing = c.listing] { return listing; });

    const auto verdict = probeOnce (probe);

    EXPECT_EQ (verdict.reason, c.reason);
    // Wrapping the reason in a String compares the text; two plain char pointers would be compared
    // by address.
    EXPECT_EQ (verdict.available, juce::String (c.reason) == "ok");
    EXPECT_EQ (verdict.preferredDevice, c.preferredDevice);
    EXPECT_TRUE (probe.isPublished());
    EXPECT_EQ (probe.currentVerdict(), verdict);

    const auto devices = probe.snapshotVerdict();
    // The CPU entry comes first in the snapshot even when there is no runtime, so the list is not
    // empty in any of the cases. The size is asserted because front needs an element.
    ASSERT_EQ (devices.size(), c.gpuEntries + 1);
    EXPECT_EQ (devices.front(), RezovErizo::Gpu::cpuDeviceEntry());
}

// The preferred device is the first one that is not integrated, or the first of the list when all
// are. With "Built-in" marked low power and "Card" not, "Card" wins from second place. Unified
// memory makes a device integrated without the low power mark. Entries that yield no device do no
// harm as long as one does: 3 entries with 1 device are still ok.
INSTANTIATE_TEST_SUITE_P (
    DeviceSets, CapabilityVerdictTest,
    ::testing::Values (
        VerdictCase { "NoRuntime", {}, "no_runtime", "", 0 },
        VerdictCase { "EmptyList", listing (0, {}), "no_runtime", "", 0 },
        VerdictCase { "EntriesWithoutDevices", listing (2, {}), "no_device", "", 0 },
        VerdictCase { "IntegratedThenDiscrete",
                      listing (2, { gpu (1, "Built-in", true), gpu (2, "Card") }), "ok", "Card", 2 },
        VerdictCase { "OnlyIntegrated",
                      listing (2, { gpu (1, "First", true), gpu (2, "Second", true) }), "ok", "First", 2 },
        VerdictCase { "UnifiedMemoryCountsAsIntegrated",
                      listing (2, { gpu (1, "Shared", false, true), gpu (2, "Card") }), "ok", "Card", 2 },
        VerdictCase { "SomeEntriesYieldNoDevice", listing (3, { gpu (7, "Card") }), "ok", "Card", 1 }),
    [] (const auto& info) { return std::string (info.param.description); });

TEST (CapabilityProbeTest, DescribesEachDeviceAsTheEngineRecordsIt)
{
    auto card = gpu (0x1a2b, "Card");
    card.location = GpuDeviceLocation::Slot;
    card.locationNumber = 5;
    // The extra 12345 bytes show that sizes are rounded down to whole megabytes: 6144, where
    // rounding up would give 6145.
    card.recommendedMaxWorkingSetSize = (6ull << 30) + 12345;

    auto integrated = gpu (0xABCDEF0123456789ull, "Built-in", true, true);
    integrated.headless = true;

    auto unknownPlace = gpu (3, "", false);
    // A place outside the enumeration, which has to be described as "unspecified" with its number
    // kept.
    unknownPlace.location = static_cast<GpuDeviceLocation> (9);
    unknownPlace.locationNumber = 1;

    auto external = gpu (4, "Enclosure");
    external.location = GpuDeviceLocation::External;
    external.locationNumber = 0;

    CapabilityProbe probe ([=] { return listing (4, { card, integrated, unknownPlace, external }); });
    probeOnce (probe);
    const auto devices = probe.snapshotVerdict();
    ASSERT_EQ (devices.size(), 5u);

    // Index 0 is the CPU, so the GPUs start at 1 in the order of the listing. Identifiers are
    // written as 16 lower-case hex digits with leading zeros, so 0x1a2b becomes 0000000000001a2b.
    const auto& first = devices[1];
    EXPECT_EQ (first.id, "0000000000001a2b");
    EXPECT_EQ (first.name, "Card");
    EXPECT_EQ (first.location, "slot:5");
    EXPECT_EQ (first.vendorId, 0);
    EXPECT_FALSE (first.isCpu);
    EXPECT_FALSE (first.integrated);
    EXPECT_TRUE (first.hasDisplay);
    EXPECT_EQ (first.workingSetMb, 6144u);
    EXPECT_EQ (first.dedicatedMemoryMb, 6144u);
    EXPECT_TRUE (first.usable);
    EXPECT_EQ (first.reason, "ok");

    const auto& second = devices[2];
    EXPECT_EQ (second.id, "abcdef0123456789");
    EXPECT_EQ (second.location, "builtIn:0");
    EXPECT_TRUE (second.integrated);
    EXPECT_FALSE (second.hasDisplay);
    EXPECT_EQ (second.workingSetMb, 8192u);
    // Memory shared with the system is not counted as dedicated, although the working set is still
    // reported.
    EXPECT_EQ (second.dedicatedMemoryMb, 0u);

    EXPECT_EQ (devices[3].name, "");
    EXPECT_EQ (devices[3].location, "unspecified:1");
    EXPECT_EQ (devices[4].location, "external:0");
}

// The first request launches the enumeration and the later ones join it. Waiters are told in the
// order they asked and the launcher comes last, so once the launcher has been recorded the others
// have been too.
TEST (CapabilityProbeTest, RequestsDuringTheProbeShareOneEnumerationAndHearInOrderWithTheLauncherLast)
{
    HeldEnumeration enumeration (listing (1, { gpu (1, "Card") }));
    CapabilityProbe probe (enumeration.enumerator());
    Deliveries deliveries;
    HookCounter launcherHooks, laterHooks;

    probe.requestProbe (std::make_shared<CapabilityProbe::ProbeToken>(), launcherHooks.hooks(),
                        deliveries.callbackFor ("launcher"));
    // Without this wait the later requests might meet a probe that has not begun its work. The
    // held enumeration then keeps it unfinished while the state in between is checked.
    ASSERT_TRUE (enumeration.waitUntilRunning());
    EXPECT_FALSE (probe.isPublished());
    EXPECT_EQ (probe.currentVerdict().reason, "probing");
    EXPECT_EQ (probe.snapshotVerdict().size(), 1u);

    // Joining a running probe starts no worker, so the hooks of these requests must not be called,
    // with or without a token.
    probe.requestProbe (std::make_shared<CapabilityProbe::ProbeToken>(), laterHooks.hooks(), deliveries.callbackFor ("second"));
    probe.requestProbe (nullptr, laterHooks.hooks(), deliveries.callbackFor ("third"));
    EXPECT_EQ (deliveries.count(), 0u);

    enumeration.open();
    ASSERT_TRUE (deliveries.waitFor (3));

    EXPECT_EQ (deliveries.names(), (std::vector<std::string> { "second", "third", "launcher" }));
    EXPECT_EQ (deliveries.reasons(), (std::vector<std::string> { "ok", "ok", "ok" }));
    EXPECT_EQ (enumeration.callCount(), 1);
    // The finishing hook of the launcher is not checked here, since it runs after the last
    // completion and may still be pending.
    EXPECT_EQ (launcherHooks.started, 1);
    EXPECT_EQ (laterHooks.started, 0);
    EXPECT_EQ (laterHooks.finished, 0);
}

TEST (CapabilityProbeTest, LauncherHookFinishesAfterEveryCompletion)
{
    std::atomic<int> completions { 0 };
    // Starts at -1 so that a hook that did not run can be told from one that ran before the
    // completion and saw 0.
    std::atomic<int> completionsSeenByFinish { -1 };
    std::atomic<bool> finished { false };
    CapabilityProbe probe ([] { return listing (1, { gpu (1, "Card") }); });

    CapabilityProbe::ProbeHooks hooks;
    hooks.workerFinished = [&]
    {
        completionsSeenByFinish = completions.load();
        // Set after the count is stored: once the loop below sees it, the count is ready to be
        // read.
        finished = true;
    };
    probe.requestProbe (nullptr, hooks, [&] (const Verdict&) { ++completions; });

    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (! finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ (completionsSeenByFinish, 1);
}

// Once a verdict is published, a request is answered on the spot from the stored result. That is
// why the answer can go into a plain optional without a lock or a wait, and why neither a hook nor
// a second enumeration runs.
TEST (CapabilityProbeTest, RequestAfterPublicationIsAnsweredBeforeItReturnsWithoutHooks)
{
    std::atomic<int> enumerations { 0 };
    CapabilityProbe probe ([&] { ++enumerations; return listing (0, {}); });
    probeOnce (probe);

    HookCounter hooks;
    std::optional<Verdict> answered;
    probe.requestProbe (std::make_shared<CapabilityProbe::ProbeToken>(), hooks.hooks(),
                        [&] (const Verdict& verdict) { answered = verdict; });

    ASSERT_TRUE (answered.has_value());
    EXPECT_EQ (answered->reason, "no_runtime");
    EXPECT_EQ (hooks.started, 0);
    EXPECT_EQ (hooks.finished, 0);
    EXPECT_EQ (enumerations, 1);
}

// The second constructor argument starts the thread, and returning false without running the
// function stands for a failed start. The requester is still answered before the call returns, and
// the failure is a published result: the second request gets it again and no enumeration is tried.
TEST (CapabilityProbeTest, AThreadThatDoesNotStartPublishesEngineFailedForGood)
{
    std::atomic<int> enumerations { 0 };
    CapabilityProbe probe ([&] { ++enumerations; return listing (1, { gpu (1, "Card") }); },
                           [] (std::function<void()>) { return false; });
    HookCounter hooks;
    std::optional<Verdict> answered;

    probe.requestProbe (std::make_shared<CapabilityProbe::ProbeToken>(), hooks.hooks(),
                        [&] (const Verdict& verdict) { answered = verdict; });

    ASSERT_TRUE (answered.has_value());
    EXPECT_EQ (answered->reason, "engine_failed");
    EXPECT_FALSE (answered->available);
    EXPECT_EQ (hooks.started, 1);
    // The start was already reported when the thread failed, so the end has to be reported as well
    // or an owner counting its workers would wait for one that does not exist.
    EXPECT_EQ (hooks.finished, 1);
    EXPECT_TRUE (probe.isPublished());
    EXPECT_EQ (probe.snapshotVerdict().size(), 1u);

    std::optional<Verdict> again;
    probe.requestProbe (nullptr, {}, [&] (const Verdict& verdict) { again = verdict; });
    ASSERT_TRUE (again.has_value());
    EXPECT_EQ (again->reason, "engine_failed");
    EXPECT_EQ (enumerations, 0);
}

// A probe belongs to the request that launched it. When that request is cancelled, the listing is
// thrown away although it would have given "ok", and the waiter hears "probing" instead of being
// left without an answer. Nothing is published, so the next request enumerates anew.
TEST (CapabilityProbeTest, CancellingTheLauncherAbandonsTheProbeAndTheNextRequestProbesAgain)
{
    HeldEnumeration enumeration (listing (1, { gpu (1, "Card") }));
    CapabilityProbe probe (enumeration.enumerator());
    Deliveries deliveries;
    HookCounter launcherHooks;
    auto launcher = std::make_shared<CapabilityProbe::ProbeToken>();

    probe.requestProbe (launcher, launcherHooks.hooks(), deliveries.callbackFor ("launcher"));
    ASSERT_TRUE (enumeration.waitUntilRunning());
    probe.requestProbe (std::make_shared<CapabilityProbe::ProbeToken>(), {}, deliveries.callbackFor ("waiter"));
    // The order matters: the flag has to be set while the enumeration is still held, or the probe
    // could publish first.
    cancel (launcher);
    enumeration.open();

    ASSERT_TRUE (deliveries.waitFor (1));
    EXPECT_EQ (deliveries.names(), (std::vector<std::string> { "waiter" }));
    EXPECT_EQ (deliveries.reasons(), (std::vector<std::string> { "probing" }));
    EXPECT_FALSE (probe.isPublished());
    EXPECT_EQ (probe.currentVerdict().reason, "probing");
    EXPECT_EQ (probe.snapshotVerdict().size(), 1u);
    EXPECT_EQ (launcherHooks.finished, 0); // its owner is being torn down

    // The enumeration is already open, so this second run ends without being held. The count of 2
    // shows that the abandoned result was not reused.
    const auto verdict = probeOnce (probe);
    EXPECT_EQ (verdict.reason, "ok");
    EXPECT_EQ (enumeration.callCount(), 2);
}

// An exception must not escape the probe thread, as that would end the process. It leaves the
// probe unpublished, as a cancelled launcher does, but here the launcher is still there: it hears
// "probing" after the waiter, and its finishing hook runs.
TEST (CapabilityProbeTest, AnEnumerationThatThrowsIsAbandonedNotPublished)
{
    HeldEnumeration enumeration (listing (1, { gpu (1, "Card") }), true);
    CapabilityProbe probe (enumeration.enumerator());
    Deliveries deliveries;
    HookCounter hooks;

    probe.requestProbe (nullptr, hooks.hooks(), deliveries.callbackFor ("launcher"));
    ASSERT_TRUE (enumeration.waitUntilRunning());
    probe.requestProbe (nullptr, {}, deliveries.callbackFor ("waiter"));
    enumeration.open();

    ASSERT_TRUE (deliveries.waitFor (2));
    EXPECT_EQ (deliveries.names(), (std::vector<std::string> { "waiter", "launcher" }));
    EXPECT_EQ (deliveries.reasons(), (std::vector<std::string> { "probing", "probing" }));
    EXPECT_FALSE (probe.isPublished());
    EXPECT_EQ (hooks.started, 1);
    // The probe thread reports its end after it has told the waiters.
    for (int i = 0; i < 500 && hooks.finished.load() == 0; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    EXPECT_EQ (hooks.finished, 1);
}

// Cancelling a waiter affects that waiter alone, and the probe still publishes. Waiting for one
// completion is enough because the launcher is told last: a wrongly called waiter would already
// stand before it in the list.
TEST (CapabilityProbeTest, ACancelledWaiterIsSkipped)
{
    HeldEnumeration enumeration (listing (1, { gpu (1, "Card") }));
    CapabilityProbe probe (enumeration.enumerator());
    Deliveries deliveries;
    auto goneWaiter = std::make_shared<CapabilityProbe::ProbeToken>();

    probe.requestProbe (nullptr, {}, deliveries.callbackFor ("launcher"));
    ASSERT_TRUE (enumeration.waitUntilRunning());
    probe.requestProbe (goneWaiter, {}, deliveries.callbackFor ("gone"));
    cancel (goneWaiter);
    enumeration.open();

    ASSERT_TRUE (deliveries.waitFor (1));
    EXPECT_EQ (deliveries.names(), (std::vector<std::string> { "launcher" }));
    EXPECT_TRUE (probe.isPublished());
}

namespace
{
/** Sets the platform's CPU-device setting for one test. */
class CpuDeviceSetting
{
public:
    // A null value removes the variable for the test, which differs from setting it to some text.
    explicit CpuDeviceSetting (const char* value)
    {
        // The old value is copied into a string, because the pointer from getenv may not stay
        // valid once the variable is changed.
        if (const char* old = std::getenv (RezovErizo::Platform::kAllowCpuDevicesVariable))
            previous = old;
        if (value != nullptr)
            ::setenv (RezovErizo::Platform::kAllowCpuDevicesVariable, value, 1);
        else
            ::unsetenv (RezovErizo::Platform::kAllowCpuDevicesVariable);
    }

    // The environment belongs to the whole process, so without this later tests would run under
    // the setting of this one.
    ~CpuDeviceSetting()
    {
        if (previous)
            ::setenv (RezovErizo::Platform::kAllowCpuDevicesVariable, previous->c_str(), 1);
        else
            ::unsetenv (RezovErizo::Platform::kAllowCpuDevicesVariable);
    }

private:
    // Empty when the variable was not set before, in which case the destructor removes it.
    std::optional<std::string> previous;
};
} // namespace

TEST (CapabilityProbeDeviceTest, FindsTheMachinesCpuDeviceWhenTheSettingAdmitsIt)
{
    // Has to be in place before both the direct enumeration and the probe's own, so that the two
    // see the same devices. This test needs a machine that offers at least one device under the
    // setting.
    const CpuDeviceSetting admitted ("1");
    const auto platform = RezovErizo::Platform::enumerateGpuDevices();
    ASSERT_FALSE (platform.devices.empty()) << platform.failureText;

    CapabilityProbe probe;
    const auto verdict = probeOnce (probe);
    EXPECT_EQ (verdict.reason, "ok");
    EXPECT_TRUE (verdict.available);
    EXPECT_FALSE (verdict.preferredDevice.isEmpty());

    const auto devices = probe.snapshotVerdict();
    // Asserted because the loop reads one entry further than its index, past the CPU entry at the
    // front.
    ASSERT_EQ (devices.size(), platform.devices.size() + 1);
    for (size_t i = 0; i < platform.devices.size(); ++i)
    {
        const auto& properties = platform.devices[i].getProperties();
        const auto& info = devices[i + 1];
        EXPECT_EQ (info.id.length(), 16);
        // Reading the identifier back as hex must give the platform's number. The cast is needed
        // because getHexValue64 returns a signed value.
        EXPECT_EQ (info.id.getHexValue64(), (juce::int64) properties.identifier);
        EXPECT_EQ (info.name, properties.name);
        EXPECT_TRUE (info.location.startsWith ("builtIn:") || info.location.startsWith ("slot:")
                     || info.location.startsWith ("external:") || info.location.startsWith ("unspecified:"));
        if (properties.cpuType)
        {
            EXPECT_FALSE (info.hasDisplay);
        }
        EXPECT_TRUE (info.usable);
    }
}

// What is found depends on the machine, so the probe is compared with a direct enumeration under
// the same setting. The reason is checked just for a machine without entries, where it is known in
// advance.
TEST (CapabilityProbeDeviceTest, WithoutTheSettingACpuDeviceIsNoGpu)
{
    const CpuDeviceSetting notAdmitted (nullptr);
    const auto gpusOnly = RezovErizo::Platform::enumerateGpuDevices();

    CapabilityProbe probe;
    const auto verdict = probeOnce (probe);

    if (gpusOnly.entryCount == 0)
    {
        EXPECT_EQ (verdict.reason, "no_runtime");
    }
    EXPECT_EQ (probe.snapshotVerdict().size(), gpusOnly.devices.size() + 1);
}

// The static functions work on one probe that lasts as long as the process, so its verdict stays
// after this test and may already exist before it. The first request waits and thus covers both
// cases; the second must be answered before the call returns, with the same verdict.
TEST (CapabilityProbeDeviceTest, TheProcessHasOneSharedProbe)
{
    const CpuDeviceSetting admitted ("1");
    using RezovErizo::Gpu::Capability;
    EXPECT_EQ (&Capability::processProbe(), &Capability::processProbe());

    Deliveries deliveries;
    Capability::requestProbe (nullptr, {}, deliveries.callbackFor ("first"));
    ASSERT_TRUE (deliveries.waitFor (1));
    EXPECT_TRUE (Capability::isPublished());
    EXPECT_EQ (Capability::currentVerdict(), deliveries.first());
    EXPECT_TRUE (Capability::snapshotVerdict().front().isCpu);

    std::optional<Verdict> again;
    Capability::requestProbe (nullptr, {}, [&] (const Verdict& verdict) { again = verdict; });
    ASSERT_TRUE (again.has_value());
    EXPECT_EQ (*again, deliveries.first());
}
