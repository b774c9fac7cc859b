// The engine memory ledger: engine bytes per entry, forgetting an engine, the totals over
// the entries without a registry row, and the mirror into a row of the share registry.

#include "plugin/engine/engine_memory_ledger.h"

#include "plugin/snapshots/share/budget_accounting.h"
#include "plugin/snapshots/share/share_registry.h"

#include <gtest/gtest.h>

namespace
{
using RezovErizo::EngineMemoryLedger;

constexpr std::int64_t kDefault = EngineMemoryLedger::kDefaultEngineBytes;
constexpr std::int64_t kHeadroom = EngineMemoryLedger::kMinimumBuildHeadroomBytes;

// The ledger is shared by the whole process, so the tests compare against the totals taken at the
// start and remove what they added.
class EngineMemoryLedgerTest : public ::testing::Test
{
protected:
    // An id may already be gone from the ledger here: the mirroring test removes its own entry
    // before the fixture is torn down.
    ~EngineMemoryLedgerTest() override
    {
        for (const auto id : added)
            ledger.removeEntry (id);
    }

    std::int32_t add (RezovErizo::share::RegistryHeader* registry = nullptr, std::uint32_t row = 0)
    {
        added.push_back (ledger.addEntry (registry, row));
        return added.back();
    }

    EngineMemoryLedger& ledger = EngineMemoryLedger::instance();
    // Members are initialised in declaration order, so this snapshot needs the ledger reference
    // above it and precedes any entry the test adds.
    const EngineMemoryLedger::Totals before = ledger.getTotals();
    std::vector<std::int32_t> added;
};

TEST_F (EngineMemoryLedgerTest, IsOneLedgerForTheProcess)
{
    EXPECT_EQ (&EngineMemoryLedger::instance(), &ledger);
    EXPECT_EQ (EngineMemoryLedger::existingInstance(), &ledger);
}

TEST_F (EngineMemoryLedgerTest, CountsEveryEntryWithItsEngineItsResidentsAndRoomForABuild)
{
    const auto small = add();
    const auto large = add();
    EXPECT_NE (small, 0);
    EXPECT_NE (small, large);
    ledger.setEngineBytes (large, 3'000'000'000);

    auto totals = ledger.getTotals();
    EXPECT_EQ (totals.unlinkedCount, before.unlinkedCount + 2);
    // An entry reserves its engine plus room for a build. Without a reported size the engine
    // counts as kDefault and the room is kHeadroom; at 3,000,000,000 bytes the room is as large as
    // the engine, so the entry counts twice.
    EXPECT_EQ (totals.unlinkedReserve - before.unlinkedReserve, (kDefault + kHeadroom) + (3'000'000'000 + 3'000'000'000));

    ledger.setEngineBytes (small, 100);
    totals = ledger.getTotals();
    EXPECT_EQ (totals.unlinkedReserve - before.unlinkedReserve, (100 + kHeadroom) + (3'000'000'000 + 3'000'000'000));

    ledger.forgetEngine (large);
    // The stored size drops to zero, yet the total below charges kDefault again: zero stands for
    // an unknown size, not for an engine that needs nothing.
    EXPECT_EQ (ledger.findEntry (large)->engineBytes, 0);
    totals = ledger.getTotals();
    EXPECT_EQ (totals.unlinkedReserve - before.unlinkedReserve, (100 + kHeadroom) + (kDefault + kHeadroom));
}

TEST_F (EngineMemoryLedgerTest, ForgettingIdZeroOrAnUnknownIdChangesNoEntry)
{
    const auto id = add();
    ledger.setEngineBytes (id, 5000);
    ledger.forgetEngine (0);
    // Ids are nonzero, so 0 can mean no entry. The other id lies 1000 past the one just added,
    // which the last check confirms is not in the ledger.
    ledger.forgetEngine (id + 1000);
    EXPECT_EQ (ledger.findEntry (id)->engineBytes, 5000);
    EXPECT_FALSE (ledger.findEntry (id + 1000).has_value());
}

TEST_F (EngineMemoryLedgerTest, MirrorsALinkedEntryIntoItsRegistryRowAndLeavesItOutOfTheTotals)
{
    auto* registry = RezovErizo::share::createRegistry ("engine-ledger-test");
    ASSERT_NE (registry, nullptr);
    const auto row = RezovErizo::share::claimRow (registry);
    ASSERT_TRUE (row.has_value());
    const auto linked = add (registry, row->index);
    EXPECT_EQ (ledger.getTotals().unlinkedCount, before.unlinkedCount);

    // This refers to the row in the registry itself, so later reads see what the ledger has
    // written there.
    const auto& budgetRow = RezovErizo::share::rowTable (registry)[row->index];
    ledger.setEngineBytes (linked, 123456);
    EXPECT_EQ (budgetRow.firstValue, 123456u);
    ledger.forgetEngine (linked);
    EXPECT_EQ (budgetRow.firstValue, 0u);
    // A linked entry leaves the unlinked totals alone even after its engine is forgotten, so the
    // kDefault charge does not apply to it.
    EXPECT_EQ (ledger.getTotals().unlinkedReserve, before.unlinkedReserve);

    // The entry goes first, while its row is still claimed and mapped; the row is released next
    // and the mapping ends last. In another order the ledger would hold an entry for a row that is
    // gone.
    ledger.removeEntry (linked);
    RezovErizo::share::releaseRow (registry, row->index);
    RezovErizo::share::unmapRegistry (registry);
}
} // namespace
