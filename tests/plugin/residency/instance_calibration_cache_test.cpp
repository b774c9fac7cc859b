// The per-instance calibration cache: keys, refused puts, least-recently-used eviction
// within the budget, the freeze and the process's growth ceiling, enabling, erasing,
// trimming and what it tells the accounting.

#include "test_accounting.h"

#include "plugin/residency/cache_size_estimates.h"
#include "plugin/residency/cached_calibration.h"
#include "plugin/residency/instance_calibration_cache.h"
#include "plugin/snapshots/share/budget_accounting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

namespace
{
using RezovErizo::NPZConfigLoader;
using RezovErizo::Testing::kGiB;
using RezovErizo::Testing::TestAccounting;
using Cache = RezovErizo::Residency::CalibrationConfigCache<RezovErizo::Residency::CachedCalibration>;
using Value = RezovErizo::Residency::CachedCalibration;

std::shared_ptr<NPZConfigLoader> configWithSamples (std::size_t samples, bool slim = false)
{
    auto config = std::make_shared<NPZConfigLoader>();
    RezovErizo::ProcessorSpec ir;
    ir.type = RezovErizo::ProcessorSpec::irType;
    ir.params = std::vector<float> (samples, 0.25f);
    config->inputs[0].routes[0] = { ir };
    config->slim = slim;
    return config;
}

Cache::ValuePtr valueOf (std::shared_ptr<NPZConfigLoader> config = std::make_shared<NPZConfigLoader>())
{
    return std::make_shared<const Value> (Value { std::move (config), nullptr });
}

class SnapshotCacheTest : public ::testing::Test
{
protected:
    SnapshotCacheTest()
    {
        cache.setEnabled (true);
        cache.setBudgetSetting (300);
    }

    std::vector<juce::String> keys() const { return cache.keysInUseOrder(); }

    static juce::String key (const char* uuid) { return Cache::makeKey (uuid, 48000.0); }

    TestAccounting accounting;
    Cache cache { *accounting };
};

//==============================================================================
TEST (SnapshotCacheKeys, UuidAtTheRateWithSixDecimals)
{
    struct Case
    {
        const char* uuid;
        double rate;
        const char* expected;
    };
    const Case cases[] = {
        { "u", 48000.0, "u@48000.000000" },
        { "ab12-cd", 44100.0, "ab12-cd@44100.000000" },
        { "u", 88200.5, "u@88200.500000" },
        { "u", 0.0000004, "u@0.000000" },
        { "", 48000.0, "" },
        { "u", 0.0, "" },
        { "u", -48000.0, "" },
        { "u", std::numeric_limits<double>::quiet_NaN(), "" },
        { "u", std::numeric_limits<double>::infinity(), "" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (Cache::makeKey (c.uuid, c.rate), juce::String (c.expected)) << c.uuid << " " << c.rate;
        EXPECT_EQ (Cache::canCache (true, c.uuid, c.rate), juce::String (c.expected).isNotEmpty()) << c.uuid << " " << c.rate;
        EXPECT_FALSE (Cache::canCache (false, c.uuid, c.rate));
    }
}

TEST_F (SnapshotCacheTest, RefusedPutsLeaveTheCacheUnchanged)
{
    cache.put ("kept", valueOf(), 100, 48000.0);
    struct Case
    {
        const char* name;
        const char* uuid;
        bool withValue;
        std::int64_t bytes;
        double rate;
        std::int64_t budget;
    };
    const Case cases[] = {
        { "empty uuid", "", true, 10, 48000.0, 300 },
        { "rate of 0", "u", true, 10, 0.0, 300 },
        { "negative rate", "u", true, 10, -1.0, 300 },
        { "no bytes", "u", true, 0, 48000.0, 300 },
        { "negative bytes", "u", true, -10, 48000.0, 300 },
        { "no value", "u", false, 10, 48000.0, 300 },
        { "larger than the budget", "u", true, 301, 48000.0, 300 },
        { "a budget of 0", "u", true, 1, 48000.0, 0 },
    };
    for (const auto& c : cases)
    {
        cache.setBudgetSetting (c.budget);
        cache.put (c.uuid, c.withValue ? valueOf() : nullptr, c.bytes, c.rate);
        EXPECT_EQ (keys(), std::vector<juce::String> { key ("kept") }) << c.name;
        EXPECT_EQ (cache.getTotalBytes(), 100) << c.name;
        EXPECT_FALSE (cache.contains (c.uuid, c.rate)) << c.name;
        EXPECT_EQ (cache.acquire (c.uuid, c.rate), nullptr) << c.name;
    }

    cache.setBudgetSetting (300);
    cache.setEnabled (false);
    cache.setEnabled (true);
    cache.put ("u", valueOf(), 10, 48000.0);
    EXPECT_TRUE (cache.contains ("u", 48000.0));
}

TEST_F (SnapshotCacheTest, ADisabledCacheRefusesEveryPut)
{
    cache.setEnabled (false);
    cache.put ("u", valueOf(), 10, 48000.0);
    EXPECT_FALSE (cache.contains ("u", 48000.0));
    EXPECT_EQ (cache.acquire ("u", 48000.0), nullptr);
}

TEST_F (SnapshotCacheTest, EvictsTheLeastRecentlyUsedAndAcquireMakesAnEntryTheLast)
{
    const auto a = valueOf();
    cache.put ("a", a, 100, 48000.0);
    cache.put ("b", valueOf(), 100, 48000.0);
    cache.put ("c", valueOf(), 100, 48000.0);
    EXPECT_EQ (cache.acquire ("a", 48000.0), a);
    EXPECT_EQ (keys(), (std::vector<juce::String> { key ("b"), key ("c"), key ("a") }));

    cache.put ("d", valueOf(), 100, 48000.0);
    EXPECT_EQ (keys(), (std::vector<juce::String> { key ("c"), key ("a"), key ("d") }));
    EXPECT_EQ (cache.getTotalBytes(), 300);

    // The same uuid at another rate is another entry.
    EXPECT_EQ (cache.acquire ("a", 44100.0), nullptr);
    EXPECT_FALSE (cache.contains ("a", 44100.0));
}

TEST_F (SnapshotCacheTest, AnEntryThatFitsMayEvictEveryOlderEntry)
{
    cache.put ("a", valueOf(), 100, 48000.0);
    cache.put ("b", valueOf(), 150, 48000.0);
    cache.put ("whole", valueOf(), 300, 48000.0);
    EXPECT_EQ (keys(), std::vector<juce::String> { key ("whole") });
    EXPECT_EQ (cache.getTotalBytes(), 300);
}

TEST_F (SnapshotCacheTest, ReplacingAKeyKeepsOneEntryAtTheBack)
{
    const auto second = valueOf();
    cache.put ("a", valueOf(), 100, 48000.0);
    cache.put ("b", valueOf(), 100, 48000.0);
    cache.put ("a", second, 50, 48000.0);
    EXPECT_EQ (keys(), (std::vector<juce::String> { key ("b"), key ("a") }));
    EXPECT_EQ (cache.getTotalBytes(), 150);
    EXPECT_EQ (cache.acquire ("a", 48000.0), second);
}

TEST_F (SnapshotCacheTest, AfterMarkShutdownOnlyTheGrowthOfAReplacementIsCountedAgainstTheFrozenSize)
{
    cache.put ("a", valueOf(), 100, 48000.0);
    cache.put ("b", valueOf(), 100, 48000.0);
    cache.markShutdown();
    EXPECT_TRUE (cache.isFrozen());
    // markShutdown also raised the process's growth ceiling; this test looks at the cache's own freeze.
    RezovErizo::share::setMemoryPressure (accounting.registry, 0);
    EXPECT_TRUE (cache.isFrozen());

    cache.put ("c", valueOf(), 1, 48000.0);
    EXPECT_FALSE (cache.contains ("c", 48000.0));
    cache.put ("a", valueOf(), 101, 48000.0);
    EXPECT_EQ (cache.getTotalBytes(), 200);
    const auto replacement = valueOf();
    cache.put ("a", replacement, 100, 48000.0);
    EXPECT_EQ (cache.acquire ("a", 48000.0), replacement);
    cache.put ("b", valueOf(), 60, 48000.0);
    cache.put ("c", valueOf(), 40, 48000.0);
    EXPECT_EQ (cache.getTotalBytes(), 200);
    EXPECT_TRUE (cache.contains ("c", 48000.0));

    // Caching switched on again lifts the cache's own freeze.
    cache.setEnabled (false);
    EXPECT_EQ (cache.getTotalBytes(), 0);
    cache.setEnabled (true);
    EXPECT_FALSE (cache.isFrozen());
    cache.put ("d", valueOf(), 300, 48000.0);
    EXPECT_TRUE (cache.contains ("d", 48000.0));
}

TEST_F (SnapshotCacheTest, TheGrowthCeilingOfOneCacheStopsTheGrowthOfEveryCache)
{
    cache.put ("a", valueOf(), 100, 48000.0);
    {
        Cache other (*accounting);
        other.setEnabled (true);
        EXPECT_FALSE (cache.isFrozen());
        other.markShutdown();
        EXPECT_EQ (accounting->growthCeiling(), 100); // the process's charged cache bytes
    }
    EXPECT_TRUE (cache.isFrozen()); // the ceiling outlives the cache that raised it

    cache.put ("b", valueOf(), 1, 48000.0);
    EXPECT_FALSE (cache.contains ("b", 48000.0));
    cache.put ("a", valueOf(), 100, 48000.0);
    EXPECT_EQ (cache.getTotalBytes(), 100);
    cache.put ("a", valueOf(), 60, 48000.0);
    cache.put ("b", valueOf(), 40, 48000.0);
    EXPECT_TRUE (cache.contains ("b", 48000.0));
}

TEST (SnapshotCacheLifetime, TheLastCacheToGoRemovesItsRowAndLiftsTheCeiling)
{
    TestAccounting accounting;
    std::int32_t id = 0;
    {
        Cache cache (*accounting);
        id = cache.getLedgerId();
        EXPECT_NE (id, 0);
        EXPECT_TRUE (accounting->findEntry (id).has_value());
        EXPECT_EQ (RezovErizo::share::rowsInUse (accounting.registry), 1u);
        cache.setEnabled (true);
        cache.put ("a", valueOf(), 100, 48000.0);
        cache.markShutdown();
        EXPECT_EQ (accounting->growthCeiling(), 100);
    }
    EXPECT_FALSE (accounting->findEntry (id).has_value());
    EXPECT_EQ (RezovErizo::share::rowsInUse (accounting.registry), 0u);
    EXPECT_EQ (accounting->growthCeiling(), 0);
}

//==============================================================================
TEST_F (SnapshotCacheTest, TellsTheAccountingWhatItHoldsAndChargesASharedConfigurationOnce)
{
    cache.setBudgetSetting (100000);
    const auto shared = configWithSamples (100); // an input, a route, a stage and 400 bytes of samples
    const auto payload = RezovErizo::payloadBytes (shared.get());
    ASSERT_EQ (payload, 128 + 128 + 128 + 400);

    cache.put ("a", valueOf (shared), payload + 1000, 48000.0);
    cache.put ("plain", valueOf(), 300, 48000.0);
    auto row = accounting->findEntry (cache.getLedgerId());
    EXPECT_EQ (row->unsharedCacheBytes, 1000 + 300);
    EXPECT_EQ (row->chargedCacheBytes, payload + 1300);

    Cache later (*accounting);
    later.setEnabled (true);
    later.setBudgetSetting (100000);
    later.put ("a", valueOf (shared), payload + 20, 48000.0);
    EXPECT_EQ (accounting->findEntry (later.getLedgerId())->chargedCacheBytes, 20);
    EXPECT_EQ (accounting->chargedCacheBytesOfProcess(), payload + 1300 + 20);

    // A payload larger than the entry's estimate counts only as much as the entry.
    later.put ("small", valueOf (configWithSamples (1000)), 10, 48000.0);
    EXPECT_EQ (accounting->findEntry (later.getLedgerId())->chargedCacheBytes, 20 + 10);

    cache.erase ("a", 48000.0);
    EXPECT_EQ (cache.getTotalBytes(), 300);
    EXPECT_EQ (accounting->findEntry (later.getLedgerId())->chargedCacheBytes, payload + 20 + 10);
    EXPECT_EQ (accounting->findEntry (cache.getLedgerId())->chargedCacheBytes, 300);
}

TEST_F (SnapshotCacheTest, SwitchingCachingOffEmptiesTheCacheAndItsRow)
{
    cache.put ("a", valueOf(), 100, 48000.0);
    cache.setEnabled (false);
    EXPECT_EQ (cache.getTotalBytes(), 0);
    EXPECT_TRUE (keys().empty());
    EXPECT_EQ (accounting->findEntry (cache.getLedgerId())->chargedCacheBytes, 0);
}

TEST_F (SnapshotCacheTest, ThePeriodicTrimEvictsDownToTheCurrentBudgetOffTheCallingThread)
{
    std::weak_ptr<const Value> evicted;
    {
        auto oldest = valueOf();
        evicted = oldest;
        cache.put ("a", std::move (oldest), 100, 48000.0);
    }
    cache.put ("b", valueOf(), 100, 48000.0);
    cache.put ("c", valueOf(), 100, 48000.0);
    cache.setBudgetSetting (150);
    cache.trimToCurrentBudget();
    EXPECT_EQ (keys(), std::vector<juce::String> { key ("c") });
    EXPECT_EQ (accounting->findEntry (cache.getLedgerId())->chargedCacheBytes, 100);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (! evicted.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    EXPECT_TRUE (evicted.expired());
}

TEST_F (SnapshotCacheTest, ErasesSlimEntriesWhoseEngineIsNotResident)
{
    cache.setBudgetSetting (10000);
    cache.put ("slim-resident", valueOf (configWithSamples (0, true)), 100, 48000.0);
    cache.put ("slim-gone", valueOf (configWithSamples (0, true)), 100, 48000.0);
    cache.put ("slim-other-rate", valueOf (configWithSamples (0, true)), 100, 44100.0);
    cache.put ("full", valueOf (configWithSamples (10)), 100, 48000.0);
    cache.eraseSlimEntriesExcept (48000.0, { "slim-resident", "slim-other-rate" });
    EXPECT_EQ (keys(), (std::vector<juce::String> { key ("slim-resident"), key ("full") }));
    EXPECT_EQ (cache.getTotalBytes(), 200);
}

TEST_F (SnapshotCacheTest, ResidentAdmissionFollowsTheCachesBudgetSetting)
{
    accounting->setEngineBytes (cache.getLedgerId(), 1000000000);
    cache.setBudgetSetting (0);
    EXPECT_TRUE (cache.residentOverBudget (1));
    cache.setBudgetSetting (-1);
    EXPECT_FALSE (cache.residentOverBudget (1));
    EXPECT_TRUE (cache.residentOverBudget (16 * kGiB));
}
} // namespace
