#include "plugin/residency/resident_engine_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace RezovErizo
{
namespace
{
/** What happened to one engine, shared with the test. */
struct EngineLog
{
    // Guards the fields below, since an engine may be destroyed on another thread than the one
    // that reads the log.
    std::mutex mutex;
    std::condition_variable changed;
    bool destroyed = false;
    std::thread::id destroyedOn;
    int residencyCalls = 0;
    int parkCalls = 0;
    bool parked = false;
    // Starts true, and parked starts false, so the test can see that the set really changed both.
    bool live = true;

    // Waits at most the given milliseconds and returns false if the engine is still alive then. An
    // engine destroyed before the call is noticed at once.
    bool waitDestroyed (int ms)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, std::chrono::milliseconds (ms), [this] { return destroyed; });
    }
};

// An engine without a convolver that logs each call made to it. The log is shared, so it lives as
// long as either the engine or the test holds it.
class LoggingEngine final : public ResidentEngineSet::Engine
{
public:
    LoggingEngine (std::shared_ptr<EngineLog> logToUse, bool unified = false) : log (std::move (logToUse)), unifiedMemory (unified) {}
    ~LoggingEngine() override
    {
        // The lock is released at the end of this body, before the log member is destroyed. That
        // order matters when the test kept no pointer and the engine holds the last reference to
        // the mutex.
        const std::lock_guard<std::mutex> lock (log->mutex);
        log->destroyed = true;
        log->destroyedOn = std::this_thread::get_id();
        log->changed.notify_all();
    }
    void setParked (bool p) override
    {
        const std::lock_guard<std::mutex> lock (log->mutex);
        ++log->parkCalls;
        log->parked = p;
    }
    void setLive (bool l) override
    {
        const std::lock_guard<std::mutex> lock (log->mutex);
        log->live = l;
    }
    // Returns false, meaning no budget figures, but still fills in the memory flag, which the set
    // has to use even so.
    bool deviceResidency (DeviceMemoryFacts& facts) override
    {
        const std::lock_guard<std::mutex> lock (log->mutex);
        ++log->residencyCalls;
        facts.unifiedMemory = unifiedMemory;
        return false;
    }
    // Left empty: the byte figures the tests see come from the facts handed to insert(), not from
    // the engine.
    PreparedConvolverFacts facts() const override { return {}; }

private:
    std::shared_ptr<EngineLog> log;
    bool unifiedMemory;
};

// Two calls with the same uuid give equal keys. The other fields match those of factsOf(), which
// the last test depends on.
ResidentEngineKey keyOf (const juce::String& uuid)
{
    ResidentEngineKey key;
    key.uuid = uuid;
    key.sampleRate = 48000.0;
    key.blockSize = 256;
    key.device = "00000000000000a1";
    key.engineKind = EngineKind::gpu;
    key.latencyQ = 2;
    key.hybridMode = HybridMode::twoStageHead;
    key.channels = 16;
    return key;
}

// The device bytes default to zero, so most tests reckon with host bytes alone.
PreparedConvolverFacts factsOf (std::uint64_t hostBytes, std::uint64_t deviceBytes = 0)
{
    PreparedConvolverFacts facts;
    facts.sampleRate = 48000.0;
    facts.blockSize = 256;
    facts.numChannels = 16;
    facts.acceleratorKind = EngineKind::gpu;
    facts.hybridMode = HybridMode::twoStageHead;
    facts.latencyAllowanceBlocks = 2;
    facts.device = "00000000000000a1";
    facts.hostBytes = hostBytes;
    facts.deviceBytes = deviceBytes;
    return facts;
}

/** A set whose released engines are destroyed at once and counted, with its byte total
    recorded after every change. */
struct SetUnderTest
{
    // Both callbacks capture this, so the object must stay where it was built and not be copied or
    // moved.
    SetUnderTest()
    {
        set.setEnabled (true);
        // Clearing the list destroys the engines inside the callback, so a test can read the
        // destroyed flag directly after the call that released them.
        set.setReleaseEngines ([this] (ResidentEngineSet::EngineList&& engines) {
            released += static_cast<int> (engines.size());
            engines.clear();
        });
        set.setOnChanged ([this] (std::int64_t total) {
            lastTotal = total;
            ++notifications;
        });
    }

    // Returns the log even if the set let the engine go during the call, which is how a test sees
    // a refused newcomer.
    std::shared_ptr<EngineLog> insert (const juce::String& uuid, std::uint64_t bytes = 1000, bool unified = false, std::uint64_t deviceBytes = 0)
    {
        auto log = std::make_shared<EngineLog>();
        set.insert (keyOf (uuid), std::make_unique<LoggingEngine> (log, unified), factsOf (bytes, deviceBytes));
        return log;
    }

    // Keeps the order of keys(), which is newest first.
    std::vector<juce::String> uuids() const
    {
        std::vector<juce::String> result;
        for (const auto& key : set.keys())
            result.push_back (key.uuid);
        return result;
    }

    ResidentEngineSet set;
    int released = 0;
    // Minus one means that no total was reported yet, as distinct from a reported total of 0.
    std::int64_t lastTotal = -1;
    int notifications = 0;
};

using Uuids = std::vector<juce::String>;

TEST (ResidentEngineSet, KeepsEnginesNewestFirstParkedAndNotLiveAndReportsTheirBytes)
{
    SetUnderTest t;
    auto a = t.insert ("a", 1000);
    auto b = t.insert ("b", 2500);

    EXPECT_EQ (t.uuids(), (Uuids { "b", "a" }));
    // 1000 + 2500, the total after the second insert.
    EXPECT_EQ (t.lastTotal, 3500);
    EXPECT_EQ (t.released, 0);
    for (const auto& log : { a, b })
    {
        EXPECT_TRUE (log->parked);
        EXPECT_FALSE (log->live);
        // One query per engine, on entry; inserting "b" does not ask "a" again.
        EXPECT_EQ (log->residencyCalls, 1);
    }
}

TEST (ResidentEngineSet, CountsTheDeviceBytesOfADeviceWorkingInHostMemory)
{
    SetUnderTest t;
    t.insert ("discrete", 1000, false, 50000);
    t.insert ("unified", 1000, true, 50000);
    // The discrete engine counts its 1000 host bytes only. The unified one adds its 50000 device
    // bytes, because they occupy the same memory as the host's.
    EXPECT_EQ (t.lastTotal, 1000 + 1000 + 50000);
    EXPECT_EQ (t.set.totalBytes(), 52000);
}

TEST (ResidentEngineSet, ASecondEngineUnderAnEqualKeyReplacesTheFirstAndReleasesIt)
{
    SetUnderTest t;
    auto first = t.insert ("a", 1000);
    t.insert ("b", 10);
    // The equal key makes this a replacement: the old 1000 bytes leave the total, giving 3000 +
    // 10, and the entry moves to the front.
    auto second = t.insert ("a", 3000);

    EXPECT_EQ (t.uuids(), (Uuids { "a", "b" }));
    EXPECT_EQ (t.released, 1);
    EXPECT_TRUE (first->destroyed);
    EXPECT_FALSE (second->destroyed);
    EXPECT_EQ (t.lastTotal, 3010);
}

// One eviction scenario: engines enter in the order of inserted, and expected lists what remains.
struct CapacityCase
{
    const char* name;
    Uuids protectedUuids;
    Uuids inserted;     // oldest first
    int capacity;
    Uuids expected;     // newest first
};

class ResidentEngineSetCapacity : public ::testing::TestWithParam<CapacityCase>
{
};

TEST_P (ResidentEngineSetCapacity, EvictsTheOldestEngineOfACalibrationNoSlotNeeds)
{
    const auto& c = GetParam();
    SetUnderTest t;
    // Capacity and protection are set before the first insert, so each insert is judged under the
    // final rules.
    t.set.setCapacity (c.capacity);
    t.set.setProtectedUuids (c.protectedUuids);
    for (const auto& uuid : c.inserted)
        t.insert (uuid);
    EXPECT_EQ (t.uuids(), c.expected);
    // Engines that did not stay must have gone through the release callback; in these rows that is
    // 4 - 3 = 1.
    EXPECT_EQ (t.released, static_cast<int> (c.inserted.size() - c.expected.size()));
}

// The fourth engine exceeds the capacity of 3 in each row. In the second row "b" goes although "a"
// is older, because "a" is protected. In the last row "x" is the only unprotected engine and
// leaves itself, new as it is.
INSTANTIATE_TEST_SUITE_P (
    Cases, ResidentEngineSetCapacity,
    ::testing::Values (
        CapacityCase { "NothingProtectedDropsTheOldest", {}, { "a", "b", "c", "d" }, 3, { "d", "c", "b" } },
        CapacityCase { "TheOldestUnprotectedGoesFirst", { "a", "c" }, { "a", "b", "c", "d" }, 3, { "d", "c", "a" } },
        CapacityCase { "AllProtectedAndANewProtectedOneDropsTheOldest", { "a", "b", "c", "d" }, { "a", "b", "c", "d" }, 3, { "d", "c", "b" } },
        CapacityCase { "AllProtectedAndANewUnprotectedOneDropsTheNewOne", { "a", "b", "c" }, { "a", "b", "c", "x" }, 3, { "c", "b", "a" } }),
    [] (const ::testing::TestParamInfo<CapacityCase>& info) { return std::string (info.param.name); });

TEST (ResidentEngineSet, SeventeenProtectedEnginesMakeAnUnprotectedNewcomerLeaveAtOnce)
{
    SetUnderTest t;
    Uuids protectedUuids;
    // Fills the set to its default capacity of 17 with protected engines, so the next insert has
    // to push something out.
    for (int i = 0; i < ResidentEngineSet::kDefaultCapacity; ++i)
        protectedUuids.push_back ("p" + juce::String (i));
    t.set.setProtectedUuids (protectedUuids);
    for (const auto& uuid : protectedUuids)
        t.insert (uuid);
    ASSERT_EQ (t.set.size(), 17u);

    auto newcomer = t.insert ("stranger");
    EXPECT_TRUE (newcomer->destroyed);
    EXPECT_EQ (t.set.size(), 17u);
    EXPECT_FALSE (t.set.contains (keyOf ("stranger")));

    // A replacement does not raise the count, so no other engine has to leave; the stranger after
    // it is turned away like the first.
    t.insert ("p0"); // replaces the resident p0
    t.insert ("late-stranger");
    EXPECT_EQ (t.set.size(), 17u);
}

TEST (ResidentEngineSet, ADisabledSetReleasesEveryOfferedEngineAtOnceWithoutTouchingIt)
{
    SetUnderTest t;
    t.set.setEnabled (false);
    auto log = t.insert ("a");
    EXPECT_TRUE (log->destroyed);
    // An engine that will not be kept is neither asked about its memory nor parked.
    EXPECT_EQ (log->residencyCalls, 0);
    EXPECT_EQ (log->parkCalls, 0);
    EXPECT_EQ (t.set.size(), 0u);

    t.set.setEnabled (true);
    // A capacity of zero has the same outcome for the engine as a set that is switched off.
    t.set.setCapacity (0);
    auto second = t.insert ("b");
    EXPECT_TRUE (second->destroyed);
    EXPECT_EQ (t.set.size(), 0u);
}

TEST (ResidentEngineSet, ANullEngineChangesNothing)
{
    SetUnderTest t;
    // No engine means no entry and no change notification.
    t.set.insert (keyOf ("a"), nullptr, factsOf (10));
    EXPECT_EQ (t.set.size(), 0u);
    EXPECT_EQ (t.notifications, 0);
}

TEST (ResidentEngineSet, EvictsUntilTheBudgetHoldsTheRest)
{
    SetUnderTest t;
    std::vector<std::int64_t> proposals;
    // Records each total the set asks about. The third insert asks with 6000, which is over 5000;
    // "a" is dropped and the set asks again with 4000, which fits.
    t.set.setOverBudget ([&] (std::int64_t total) {
        proposals.push_back (total);
        return total > 5000;
    });
    t.insert ("a", 2000);
    t.insert ("b", 2000);
    t.insert ("c", 2000); // 6000: a goes

    EXPECT_EQ (t.uuids(), (Uuids { "c", "b" }));
    EXPECT_EQ (t.lastTotal, 4000);
    EXPECT_EQ (proposals, (std::vector<std::int64_t> { 2000, 4000, 6000, 4000 }));
}

TEST (ResidentEngineSet, ABudgetThatFitsNothingEmptiesTheSetNewcomerIncluded)
{
    SetUnderTest t;
    t.insert ("a", 10);
    // Installed after "a" is in, so the next insert meets a budget that is always exceeded. Being
    // the newest does not spare "b".
    t.set.setOverBudget ([] (std::int64_t) { return true; });
    auto log = t.insert ("b", 10);
    EXPECT_TRUE (log->destroyed);
    EXPECT_EQ (t.set.size(), 0u);
    EXPECT_EQ (t.lastTotal, 0);
}

TEST (ResidentEngineSet, TakeHandsTheEngineOutAndForgetsARefusalOfItsKey)
{
    SetUnderTest t;
    auto log = t.insert ("a", 700);
    // A null engine marks the key as refused and leaves the resident engine of that key in place.
    t.set.refuseKey (keyOf ("a"), nullptr);
    ASSERT_TRUE (t.set.isRefused (keyOf ("a")));

    PreparedConvolverFacts facts;
    // Hands ownership to the caller without the release callback, along with the facts given at
    // insert. The same key then finds nothing.
    auto engine = t.set.take (keyOf ("a"), &facts);
    ASSERT_NE (engine, nullptr);
    EXPECT_EQ (facts.hostBytes, 700u);
    EXPECT_FALSE (t.set.isRefused (keyOf ("a")));
    EXPECT_EQ (t.set.size(), 0u);
    EXPECT_FALSE (log->destroyed);
    EXPECT_EQ (t.set.take (keyOf ("a")), nullptr);
}

TEST (ResidentEngineSet, RefuseKeyRemembersTheKeyOnceAndReleasesItsEngine)
{
    SetUnderTest t;
    auto log = std::make_shared<EngineLog>();
    // The engine passed along is released, and the second refusal of the key adds no second entry.
    t.set.refuseKey (keyOf ("a"), std::make_unique<LoggingEngine> (log));
    t.set.refuseKey (keyOf ("a"), nullptr);
    EXPECT_TRUE (log->destroyed);
    EXPECT_EQ (t.set.refusedKeyList().size(), 1u);

    t.insert ("a"); // a fresh engine of a refused key is welcome again
    EXPECT_FALSE (t.set.isRefused (keyOf ("a")));
}

TEST (ResidentEngineSet, RemoveIfTakesMatchingEntriesAndRefusedKeys)
{
    SetUnderTest t;
    t.insert ("a");
    t.insert ("b");
    t.insert ("a-too");
    t.set.refuseKey (keyOf ("a-refused"), nullptr);
    t.set.refuseKey (keyOf ("b-refused"), nullptr);

    // An empty function matches nothing; it must not be called, as calling an empty std::function
    // throws.
    t.set.removeIf ({});
    EXPECT_EQ (t.set.size(), 3u);

    // The same test is applied to residents and to refused keys. "a" and "a-too" account for the
    // two releases; the refused key had no engine to release.
    t.set.removeIf ([] (const ResidentEngineKey& key) { return key.uuid.startsWith ("a"); });
    EXPECT_EQ (t.uuids(), (Uuids { "b" }));
    EXPECT_EQ (t.released, 2);
    ASSERT_EQ (t.set.refusedKeyList().size(), 1u);
    EXPECT_EQ (t.set.refusedKeyList()[0].uuid, "b-refused");
}

TEST (ResidentEngineSet, TurningOffReleasesEverythingAndAnUnchangedValueDoesNothing)
{
    SetUnderTest t;
    t.insert ("a");
    t.insert ("b");
    const int before = t.notifications;
    // The set is already enabled, so this must not cause a notification.
    t.set.setEnabled (true);
    EXPECT_EQ (t.notifications, before);

    t.set.setEnabled (false);
    EXPECT_EQ (t.set.size(), 0u);
    EXPECT_EQ (t.released, 2);
    EXPECT_EQ (t.lastTotal, 0);
}

TEST (ResidentEngineSet, ReleaseAllForgetsTheRefusedKeysToo)
{
    SetUnderTest t;
    t.insert ("a");
    t.set.refuseKey (keyOf ("r"), nullptr);
    // Only the resident engine counts as released; the refused key is just forgotten.
    t.set.releaseAll();
    EXPECT_EQ (t.set.size(), 0u);
    EXPECT_TRUE (t.set.refusedKeyList().empty());
    EXPECT_EQ (t.released, 1);
}

TEST (ResidentEngineSet, ReleasedEnginesAreDestroyedOffTheCallingThreadByDefault)
{
    ResidentEngineSet set; // the default release
    set.setEnabled (true);
    auto log = std::make_shared<EngineLog>();
    set.insert (keyOf ("a"), std::make_unique<LoggingEngine> (log), factsOf (10));
    set.releaseAll();
    // The destruction happens elsewhere at an unknown moment, so the test has to wait for it.
    // Taking the log's mutex in the wait also makes destroyedOn readable here.
    ASSERT_TRUE (log->waitDestroyed (5000));
    EXPECT_NE (log->destroyedOn, std::this_thread::get_id());
}

TEST (ResidentEngineSet, CallbacksMayCallTheSetAgain)
{
    ResidentEngineSet set;
    set.setEnabled (true);
    std::size_t sizeSeenOnRelease = 99;
    std::int64_t totalSeenOnChange = -1;
    // Asks the set from inside its own callback, which would hang if the set held a non-recursive
    // lock during the call.
    set.setReleaseEngines ([&] (ResidentEngineSet::EngineList&& engines) {
        sizeSeenOnRelease = set.size();
        engines.clear();
    });
    set.setOnChanged ([&] (std::int64_t) { totalSeenOnChange = set.totalBytes(); });
    set.insert (keyOf ("a"), std::make_unique<LoggingEngine> (std::make_shared<EngineLog>()), factsOf (10));
    // Replaces the first engine. The release callback must already see the finished state, one
    // entry, and the change callback the new total of 30.
    set.insert (keyOf ("a"), std::make_unique<LoggingEngine> (std::make_shared<EngineLog>()), factsOf (30));
    EXPECT_EQ (sizeSeenOnRelease, 1u);
    EXPECT_EQ (totalSeenOnChange, 30);
}

TEST (ResidentEngineSet, WithoutAReleaseCallbackEnginesDieOnTheCallingThread)
{
    ResidentEngineSet set;
    set.setEnabled (true);
    // An empty callback takes away the default release, so the engines are destroyed right where
    // releaseAll() is called.
    set.setReleaseEngines ({});
    auto log = std::make_shared<EngineLog>();
    set.insert (keyOf ("a"), std::make_unique<LoggingEngine> (log), factsOf (10));
    set.releaseAll();
    EXPECT_TRUE (log->destroyed);
    EXPECT_EQ (log->destroyedOn, std::this_thread::get_id());
}

//==============================================================================
struct KeyCase
{
    const char* name;
    // Changes exactly one field of the key, so a field left out of the comparison makes its own
    // row fail.
    void (*change) (ResidentEngineKey&);
};

class ResidentEngineKeyFields : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P (ResidentEngineKeyFields, AKeyDifferingInOneFieldIsAnotherKey)
{
    const auto base = keyOf ("u");
    auto changed = base;
    GetParam().change (changed);
    EXPECT_NE (base, changed);
    // Confirms that the change touched the copy and that equal fields still compare equal.
    EXPECT_EQ (base, keyOf ("u"));
}

// The rate row uses the next double above 48000, about 7e-12 away, so rates are compared exactly
// and without tolerance.
INSTANTIATE_TEST_SUITE_P (
    Fields, ResidentEngineKeyFields,
    ::testing::Values (KeyCase { "Uuid", [] (ResidentEngineKey& k) { k.uuid = "v"; } },
                       KeyCase { "RateByAHair", [] (ResidentEngineKey& k) { k.sampleRate = std::nextafter (48000.0, 1e9); } },
                       KeyCase { "BlockSize", [] (ResidentEngineKey& k) { k.blockSize = 512; } },
                       KeyCase { "Device", [] (ResidentEngineKey& k) { k.device = "cpu"; } },
                       KeyCase { "EngineKind", [] (ResidentEngineKey& k) { k.engineKind = EngineKind::hybrid; } },
                       KeyCase { "LatencyQ", [] (ResidentEngineKey& k) { k.latencyQ = 1; } },
                       KeyCase { "HybridMode", [] (ResidentEngineKey& k) { k.hybridMode = HybridMode::singleHead; } },
                       KeyCase { "Channels", [] (ResidentEngineKey& k) { k.channels = 32; } },
                       KeyCase { "NaNRate", [] (ResidentEngineKey& k) { k.sampleRate = std::numeric_limits<double>::quiet_NaN(); } }),
    [] (const ::testing::TestParamInfo<KeyCase>& info) { return std::string (info.param.name); });

// NaN is unequal to itself under IEEE rules and the key comparison keeps that. An engine stored
// under such a key can be neither found nor taken, even with the very same key object.
TEST (ResidentEngineKey, ANaNRateEqualsNothingNotEvenItself)
{
    auto key = keyOf ("u");
    key.sampleRate = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE (key, key);

    SetUnderTest t;
    t.set.insert (key, std::make_unique<LoggingEngine> (std::make_shared<EngineLog>()), factsOf (10));
    EXPECT_FALSE (t.set.contains (key));
    EXPECT_EQ (t.set.take (key), nullptr);
}

TEST (ResidentEngineKey, FromFactsTakesTheShapeAndTheRequestFields)
{
    // The latency allowance of 2 blocks in the facts has to arrive as latencyQ 2. The byte figures
    // play no part in the key.
    const auto key = residentKeyFromFacts ("u", factsOf (0));
    EXPECT_EQ (key, keyOf ("u"));
}
} // namespace
} // namespace RezovErizo
