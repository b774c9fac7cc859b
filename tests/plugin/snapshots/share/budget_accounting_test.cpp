/*
 * Exercises the row table of a registry: claiming, releasing, storing byte counts and summing
 * them. The fixture gives each test a registry of its own, and the tests compare what claimRow
 * returns with the table and header fields read directly. A claim pairs an index, which can come
 * back after a release, with an id, which must not. The last test runs the same claims on a
 * registry laid out in a static buffer, where the table cannot grow.
 */
#include "share_test_support.h"

#include "plugin/snapshots/share/budget_accounting.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace RezovErizo::share;
using RezovErizo::ShareTesting::ScopedRegistry;

namespace
{
class ShareBudgetRows : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so the bodies use the registry
    // without checking it for null.
    void SetUp() override { ASSERT_NE (registry.get(), nullptr); }

    ScopedRegistry registry;
};

TEST_F (ShareBudgetRows, ClaimsRowsWithUniqueIdsAndReusesFreedOnes)
{
    const auto a = claimRow (registry.get());
    const auto b = claimRow (registry.get());
    ASSERT_TRUE (a && b);
    EXPECT_EQ (a->index, 0u);
    EXPECT_EQ (b->index, 1u);
    EXPECT_NE (a->id, 0u);
    EXPECT_NE (a->id, b->id);
    EXPECT_EQ (rowsInUse (registry.get()), 2u);

    // A zero id in the table marks a row as free, which is why a claimed id must not be zero.
    releaseRow (registry.get(), a->index);
    EXPECT_EQ (rowTable (registry.get())[0].id, 0u);
    EXPECT_EQ (rowsInUse (registry.get()), 1u);

    const auto c = claimRow (registry.get());
    ASSERT_TRUE (c);
    EXPECT_EQ (c->index, 0u);
    EXPECT_GT (c->id, b->id) << "ids are never handed out twice";
}

TEST_F (ShareBudgetRows, ClaimingPastTheCommittedRowsCommitsMore)
{
    std::set<std::uint64_t> ids;
    // One claim more than the 1024 rows committed at first, so the last claim has to commit a
    // further 1024 and the count ends at 2048.
    for (int i = 0; i < 1025; ++i)
    {
        const auto row = claimRow (registry.get());
        ASSERT_TRUE (row);
        ids.insert (row->id);
    }
    EXPECT_EQ (ids.size(), 1025u);
    EXPECT_EQ (registry->committedRows, 2048u);
    EXPECT_EQ (rowsInUse (registry.get()), 1025u);
}

TEST_F (ShareBudgetRows, AFullTableRefusesAndLeavesTheLockFree)
{
    // Capping the table at the rows already committed makes it full after 1024 claims, with no
    // room left to commit more.
    registry->rowCapacity = 1024;
    for (int i = 0; i < 1024; ++i)
        ASSERT_TRUE (claimRow (registry.get()));
    EXPECT_FALSE (claimRow (registry.get()));
    // The refused claim must also put the lock word back to zero, because the claim further down
    // needs the lock again.
    EXPECT_EQ (registry->lockWord, 0u);

    releaseRow (registry.get(), 10);
    const auto row = claimRow (registry.get());
    ASSERT_TRUE (row);
    EXPECT_EQ (row->index, 10u);
}

TEST_F (ShareBudgetRows, ResidentBytesSumOverRowsInUse)
{
    const auto a = claimRow (registry.get());
    const auto b = claimRow (registry.get());
    const auto c = claimRow (registry.get());
    storeRowBytes (registry.get(), a->index, 1000);
    storeRowBytes (registry.get(), b->index, 250);
    storeRowBytes (registry.get(), c->index, 7);
    storeRowValues (registry.get(), a->index, 3, 4);
    // 1000 + 250 + 7 = 1257; the two values 3 and 4 stored in the first row do not enter the sum.
    EXPECT_EQ (residentRowBytes (registry.get()), 1257u);
    EXPECT_EQ (rowTable (registry.get())[a->index].firstValue, 3u);
    EXPECT_EQ (rowTable (registry.get())[a->index].secondValue, 4u);

    releaseRow (registry.get(), b->index);
    EXPECT_EQ (residentRowBytes (registry.get()), 1007u);
    // This claim takes over the row that held 250 bytes, so a count left behind by the release
    // would show up in the check below.
    const auto d = claimRow (registry.get());
    EXPECT_EQ (d->index, b->index);
    EXPECT_EQ (rowTable (registry.get())[d->index].bytes, 0u) << "a claimed row starts at zero";
}

TEST_F (ShareBudgetRows, ReleasingARowTwiceCountsOnce)
{
    const auto a = claimRow (registry.get());
    const auto b = claimRow (registry.get());
    releaseRow (registry.get(), a->index);
    // The second release must not lower the count again: two claims less one release leaves 1.
    releaseRow (registry.get(), a->index);
    releaseRow (registry.get(), 5000); // not committed
    EXPECT_EQ (rowsInUse (registry.get()), 1u);
    EXPECT_EQ (rowTable (registry.get())[b->index].id, b->id);
}

TEST_F (ShareBudgetRows, ConcurrentClaimsGetDistinctRows)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 300;
    // One list per thread lets the threads append without a lock, so they compete only inside
    // claimRow.
    std::vector<std::vector<RowClaim>> claims (kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back ([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (const auto row = claimRow (registry.get()))
                    claims[static_cast<std::size_t> (t)].push_back (*row);
        });
    for (auto& thread : threads)
        thread.join();

    std::set<std::uint32_t> indexes;
    std::set<std::uint64_t> ids;
    for (const auto& list : claims)
        for (const auto& claim : list)
        {
            indexes.insert (claim.index);
            ids.insert (claim.id);
        }
    // 8 threads with 300 claims each give 2400 rows, well past the first 1024, so the table also
    // grows while threads compete. A claim that failed was skipped above and shows up here as a
    // smaller set.
    EXPECT_EQ (indexes.size(), std::size_t (kThreads * kEach));
    EXPECT_EQ (ids.size(), std::size_t (kThreads * kEach));
    EXPECT_EQ (rowsInUse (registry.get()), std::uint64_t (kThreads * kEach));
}

TEST_F (ShareBudgetRows, MemoryPressureMarkIsKeptUntilCleared)
{
    EXPECT_EQ (memoryPressure (registry.get()), 0u);
    setMemoryPressure (registry.get(), 1);
    EXPECT_EQ (memoryPressure (registry.get()), 1u);
    setMemoryPressure (registry.get(), 123456789);
    EXPECT_EQ (registry->memoryPressure, 123456789u);
    setMemoryPressure (registry.get(), 0);
    EXPECT_EQ (memoryPressure (registry.get()), 0u);
}

TEST (ShareBudgetFallback, ThePrivateFallbackHoldsExactly256Rows)
{
    alignas (64) static std::byte storage[kFallbackTotalBytes];
    RegistryHeader* registry = initialiseFallbackRegistry (storage, "fallback");
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE (claimRow (registry));
    EXPECT_FALSE (claimRow (registry));
    EXPECT_EQ (registry->committedRows, 256u);
}
} // namespace
