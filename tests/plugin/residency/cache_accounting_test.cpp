// The cache accounting: per-instance reserves, the automatic budget, the resident over-budget
// test, shared payloads charged once, the mirror into registry rows and the growth ceiling.

#include "test_accounting.h"

#include "platform/system_memory.h"
#include "plugin/residency/cache_accounting.h"
#include "plugin/snapshots/share/budget_accounting.h"
#include "plugin/snapshots/share/shared_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
using RezovErizo::CacheAccounting;
using RezovErizo::Testing::kGiB;
using RezovErizo::Testing::TestAccounting;
namespace share = RezovErizo::share;

constexpr std::int64_t kEngineDefault = 772800512;
constexpr std::int64_t kHeadroom = 1118830592;
constexpr std::int64_t kInstanceDefault = 1891631104;
constexpr std::int64_t kQuarterOf64GiB = 16 * kGiB;

struct RowShape
{
    bool linked = true;
    std::int64_t engineBytes = 0;
    std::int64_t residentBytes = 0;
};

std::int32_t makeRow (CacheAccounting& accounting, const RowShape& shape)
{
    const auto id = shape.linked ? accounting.createRow() : accounting.addEntry();
    if (shape.engineBytes != 0)
        accounting.setEngineBytes (id, shape.engineBytes);
    if (shape.residentBytes != 0)
        accounting.setResidentBytes (id, shape.residentBytes);
    return id;
}

const share::BudgetRow& registryRowOf (TestAccounting& accounting, std::int32_t id)
{
    const auto row = accounting->findEntry (id);
    EXPECT_TRUE (row.has_value());
    EXPECT_EQ (row->registry, accounting.registry);
    return share::rowTable (accounting.registry)[row->registryIndex];
}

//==============================================================================
TEST (CacheAccountingReserve, EngineResidentAndBuildHeadroomPerRow)
{
    struct Case
    {
        const char* name;
        std::int64_t engine;
        std::int64_t resident;
        std::int64_t expected;
    };
    const Case cases[] = {
        { "engine not recorded yet", 0, 0, kEngineDefault + kHeadroom },
        { "engine not recorded, with residents", 0, 300, kEngineDefault + kHeadroom + 300 },
        { "small engine keeps the minimum headroom", 100000000, 0, 100000000 + kHeadroom },
        { "an engine of 2000000000 bytes reserves twice itself", 2000000000, 0, 4000000000 },
        { "large engine plus residents", 2000000000, 500000000, 4500000000 },
        { "negative residents count as none", 2000000000, -7, 4000000000 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (CacheAccounting::reserveOf (c.engine, c.resident), c.expected) << c.name;
    EXPECT_EQ (CacheAccounting::kDefaultInstanceReserveBytes, kInstanceDefault);
}

TEST (CacheAccountingBudget, AutomaticBudgetIsAQuarterOfMemoryLessEveryReserve)
{
    struct Case
    {
        const char* name;
        std::vector<RowShape> rows;
        std::int64_t physical;
        std::int64_t setting;
        std::int64_t expected;
    };
    const Case cases[] = {
        { "no row in the registry or the ledger", {}, 64 * kGiB, -1, kQuarterOf64GiB - kInstanceDefault },
        { "a row without engine bytes", { { true, 0, 0 } }, 64 * kGiB, -1, kQuarterOf64GiB - kEngineDefault - kHeadroom },
        { "a row without engine bytes, with residents", { { true, 0, 600000000 } }, 64 * kGiB, -1,
          kQuarterOf64GiB - kEngineDefault - kHeadroom - 600000000 },
        { "an engine of 2000000000 bytes", { { true, 2000000000, 250000000 } }, 64 * kGiB, -1, kQuarterOf64GiB - 4000000000 - 250000000 },
        { "an unlinked row counts like a linked one", { { false, 2000000000, 0 } }, 64 * kGiB, -1, kQuarterOf64GiB - 4000000000 },
        { "linked and unlinked rows add up", { { true, 1000000000, 0 }, { false, 0, 0 } }, 64 * kGiB, -1,
          kQuarterOf64GiB - (1000000000 + kHeadroom) - (kEngineDefault + kHeadroom) },
        { "a part of a MiB is not counted", { { true, 1000000000, 0 } }, 64 * kGiB + 1048575, -1,
          kQuarterOf64GiB - 1000000000 - kHeadroom },
        { "reserves above a quarter leave nothing", { { true, 3 * kGiB, 0 } }, 16 * kGiB, -1, 0 },
        { "no row on a small machine leaves nothing", {}, 4 * kGiB, -1, 0 },
        { "less than 1 MiB of memory", {}, 1048575, -1, 0 },
        { "an explicit budget of 0", { { true, 0, 0 } }, 64 * kGiB, 0, 0 },
        { "an explicit budget as it is", { { true, 0, 0 } }, 64 * kGiB, 123456, 123456 },
        { "an explicit budget above the automatic one", {}, 1048575, 5 * kGiB, 5 * kGiB },
    };
    for (const auto& c : cases)
    {
        TestAccounting accounting (c.physical);
        for (const auto& row : c.rows)
            makeRow (*accounting, row);
        EXPECT_EQ (accounting->budgetBytes (c.setting), c.expected) << c.name;
    }
}

TEST (CacheAccountingBudget, SharedBlocksInUseCountOnlyWhenSomeRowExists)
{
    TestAccounting accounting;
    share::BlockRequest request;
    request.key[0] = 0x5a;
    request.size = 3 << 20;
    auto block = share::acquireBlock (accounting.registry, request, [] (void*, std::size_t) { return true; });
    ASSERT_TRUE (block.isShared());

    EXPECT_EQ (accounting->budgetBytes (-1), kQuarterOf64GiB - kInstanceDefault);
    accounting->createRow();
    EXPECT_EQ (accounting->budgetBytes (-1), kQuarterOf64GiB - kInstanceDefault - (3 << 20));

    share::releaseBlock (block.handle);
    EXPECT_EQ (accounting->budgetBytes (-1), kQuarterOf64GiB - kInstanceDefault);
}

TEST (CacheAccountingBudget, RowsOfOtherBuildsInTheRegistryCount)
{
    TestAccounting accounting;
    // Another build's instance: a row it claimed and filled itself.
    const auto claim = share::claimRow (accounting.registry);
    ASSERT_TRUE (claim.has_value());
    share::storeRowValues (accounting.registry, claim->index, 2000000000, 0);
    share::storeRowBytes (accounting.registry, claim->index, 100);

    EXPECT_EQ (accounting->reserveTotalBytes().count, 1);
    EXPECT_EQ (accounting->reserveTotalBytes().reserve, 4000000100);
    EXPECT_EQ (accounting->budgetBytes (-1), kQuarterOf64GiB - 4000000100);
}

//==============================================================================
TEST (CacheAccountingResidents, OverBudgetTestOfAProposedResidentTotal)
{
    const std::int64_t ownReserve = 1000000000 + kHeadroom;
    struct Case
    {
        const char* name;
        bool withRow;
        std::int64_t ownResident;
        std::int64_t physical;
        std::int64_t setting;
        std::int64_t proposed;
        bool overBudget;
    };
    const Case cases[] = {
        { "nothing proposed", true, 0, 64 * kGiB, 0, 0, false },
        { "a negative proposal", true, 0, 64 * kGiB, 0, -5, false },
        { "no row anywhere", false, 0, 64 * kGiB, 0, 100 * kGiB, false },
        { "an explicit budget of 0", true, 0, 64 * kGiB, 0, 1, true },
        { "any other explicit budget", true, 0, 64 * kGiB, 1, 100 * kGiB, false },
        { "fits with one byte of room", true, 0, 64 * kGiB, -1, kQuarterOf64GiB - ownReserve - 1, false },
        { "no room left", true, 0, 64 * kGiB, -1, kQuarterOf64GiB - ownReserve, true },
        { "the proposal replaces the instance's own residents", true, 12 * kGiB, 64 * kGiB, -1, 1 * kGiB, false },
        { "less than 1 MiB of memory", true, 0, 1048575, -1, 1, true },
    };
    for (const auto& c : cases)
    {
        TestAccounting accounting (c.physical);
        const auto id = c.withRow ? makeRow (*accounting, { true, 1000000000, c.ownResident }) : 0;
        bool settingRead = false;
        const bool over = accounting->residentOverBudget (id, c.proposed, [&] {
            settingRead = true;
            return c.setting;
        });
        EXPECT_EQ (over, c.overBudget) << c.name;
        if (c.withRow && c.proposed > 0)
        {
            EXPECT_TRUE (settingRead) << c.name;
        }
    }
}

//==============================================================================
TEST (CacheAccountingCharges, ASharedPayloadIsChargedOnceOnTheSmallerId)
{
    TestAccounting accounting;
    const auto first = accounting->createRow();
    const auto second = accounting->createRow();
    ASSERT_LT (first, second);
    const int sharedConfig = 0;
    const int ownConfig = 0;

    accounting->publishCache (second, 1000 + 400, { { &sharedConfig, 1000 } });
    EXPECT_EQ (accounting->findEntry (second)->chargedCacheBytes, 1400);

    accounting->publishCache (first, 1000 + 70 + 50, { { &sharedConfig, 1000 }, { &ownConfig, 70 } });
    EXPECT_EQ (accounting->findEntry (first)->unsharedCacheBytes, 50);
    EXPECT_EQ (accounting->findEntry (first)->chargedCacheBytes, 50 + 1000 + 70);
    EXPECT_EQ (accounting->findEntry (second)->chargedCacheBytes, 400);
    EXPECT_EQ (registryRowOf (accounting, first).secondValue, 1120u);
    EXPECT_EQ (registryRowOf (accounting, second).secondValue, 400u);
    EXPECT_EQ (accounting->chargedCacheBytesOfProcess(), 1120 + 400);

    // The remaining holder takes the charge over when the first instance goes.
    accounting->removeEntry (first);
    EXPECT_EQ (accounting->findEntry (second)->chargedCacheBytes, 1400);
    EXPECT_EQ (accounting->chargedCacheBytesOfProcess(), 1400);
}

TEST (CacheAccountingCharges, APayloadListedTwiceInOneRowIsChargedOnce)
{
    TestAccounting accounting;
    const auto id = accounting->createRow();
    const int config = 0;
    // The same configuration cached at two rates: both entries list it.
    accounting->publishCache (id, 2 * 1000 + 10, { { &config, 1000 }, { &config, 1000 } });
    EXPECT_EQ (accounting->findEntry (id)->unsharedCacheBytes, 10);
    EXPECT_EQ (accounting->findEntry (id)->chargedCacheBytes, 1010);
    accounting->publishCache (id, 100, { { &config, 1000 } });
    EXPECT_EQ (accounting->findEntry (id)->unsharedCacheBytes, 0);
    EXPECT_EQ (accounting->findEntry (id)->chargedCacheBytes, 1000);
}

TEST (CacheAccountingCharges, UnlinkedRowsAreChargedInTheTotals)
{
    TestAccounting accounting;
    const auto id = accounting->addEntry();
    accounting->publishCache (id, 900, {});
    EXPECT_EQ (accounting->getTotals().unlinkedCharged, 900);
    EXPECT_EQ (accounting->chargedCacheBytesOfProcess(), 900);
    accounting->publishCache (0, 12345, {}); // a cache without a row changes no row
    EXPECT_EQ (accounting->chargedCacheBytesOfProcess(), 900);
}

//==============================================================================
TEST (CacheAccountingRows, RowsAreMirroredIntoTheirRegistryRows)
{
    TestAccounting accounting;
    const auto id = accounting->createRow();
    EXPECT_NE (id, 0);
    EXPECT_EQ (share::rowsInUse (accounting.registry), 1u);
    const auto& row = registryRowOf (accounting, id);
    EXPECT_NE (row.id, 0u);
    EXPECT_EQ (static_cast<std::int64_t> (row.id), accounting->findEntry (id)->registryStamp);

    accounting->setEngineBytes (id, 123456);
    accounting->setResidentBytes (id, 777);
    EXPECT_EQ (row.firstValue, 123456u);
    EXPECT_EQ (row.bytes, 777u);

    accounting->setEngineBytes (id, -5);
    accounting->setResidentBytes (id, -9);
    EXPECT_EQ (row.firstValue, 0u);
    EXPECT_EQ (row.bytes, 0u);
    EXPECT_EQ (accounting->findEntry (id)->residentBytes, 0);

    accounting->setEngineBytes (id, 42);
    accounting->forgetEngine (id);
    EXPECT_EQ (row.firstValue, 0u);
    EXPECT_EQ (accounting->getTotals().unlinkedCount, 0);

    accounting->removeEntry (id);
    EXPECT_EQ (row.id, 0u);
    EXPECT_EQ (share::rowsInUse (accounting.registry), 0u);
    EXPECT_FALSE (accounting->findEntry (id).has_value());
}

TEST (CacheAccountingRows, WithoutARegistryEveryRowIsUnlinked)
{
    CacheAccounting accounting (nullptr);
    const auto id = accounting.createRow();
    EXPECT_NE (id, 0);
    EXPECT_EQ (accounting.findEntry (id)->registry, nullptr);
    accounting.setEngineBytes (id, 2000000000);
    EXPECT_EQ (accounting.getTotals().unlinkedCount, 1);
    EXPECT_EQ (accounting.getTotals().unlinkedReserve, 4000000000);
    accounting.removeEntry (id);
    EXPECT_EQ (accounting.getTotals().unlinkedCount, 0);
}

//==============================================================================
TEST (CacheAccountingCeiling, RaisedToTheLargestChargeAndLiftedWithTheLastRow)
{
    TestAccounting accounting;
    const auto first = accounting->createRow();
    const auto second = accounting->addEntry();
    EXPECT_EQ (accounting->growthCeiling(), 0);

    accounting->raiseGrowthCeiling (0);
    EXPECT_EQ (accounting->growthCeiling(), 1);

    accounting->publishCache (first, 500, {});
    accounting->publishCache (second, 300, {});
    accounting->raiseGrowthCeiling (200);
    EXPECT_EQ (accounting->growthCeiling(), 800);
    accounting->raiseGrowthCeiling (5000);
    EXPECT_EQ (accounting->growthCeiling(), 5000);

    accounting->removeEntry (first);
    EXPECT_EQ (accounting->growthCeiling(), 5000); // an unlinked row is left
    accounting->removeEntry (second);
    EXPECT_EQ (accounting->growthCeiling(), 0);
}

TEST (CacheAccountingCeiling, ARowOfAnotherBuildKeepsTheCeiling)
{
    TestAccounting accounting;
    const auto own = accounting->createRow();
    const auto other = share::claimRow (accounting.registry);
    ASSERT_TRUE (other.has_value());
    accounting->raiseGrowthCeiling (10);
    accounting->removeEntry (own);
    EXPECT_EQ (accounting->growthCeiling(), 10);
}
} // namespace
