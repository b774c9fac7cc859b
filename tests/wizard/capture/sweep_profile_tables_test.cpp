// The sweep profile tables: every row against a second typing with NumPy's
// synchronization check, and the pinned multi-take lookup.

#include "support/sweep_fixtures.h"

#include "wizard/audio/capture/sweep_profile_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using namespace RezovErizo::Wizard;

// Checks the sweep profile tables against reference rows from a manifest, then the lookups that
// find a row by table rate, by rounded device rate or by the values of a stored session. The
// lookups answer a pointer to a table row or null, so the tests compare addresses, and an equal
// row stored elsewhere does not pass. Row i of a table belongs to entry i of the shared rate list.
// A device rate goes through the rounding step first, and its result is then used as the table
// rate.
struct NamedTable
{
    const char* name;
    const SweepProfileTable& table;
    int f1TimesL[6];
};

// The name is also the key under the manifest's tables, so it has to match the fixture's spelling.
// The six numbers are the expected f1 times L per row; a whole number there is the synchronization
// condition.
const NamedTable allTables[] = {
    { "single", singleSweepProfileTable, { 4, 4, 4, 3, 3, 3 } },
    { "current", currentMultiTakeTable, { 2, 2, 2, 2, 2, 2 } },
    { "earlier", earlierMultiTakeTable, { 2, 2, 2, 2, 2, 2 } },
};

// Kept in the tables' row order, because the tests index both with the same i: entry 3 is 96000
// and entry 5 is 192000.
constexpr std::int32_t tableRates[] = { 44100, 48000, 88200, 96000, 176400, 192000 };

TEST (SweepProfileTables, EveryRowMatchesItsSecondTypingSumsUpAndIsSynchronized)
{
    const auto manifest = RezovErizo::Testing::sweepFixtureManifest();
    ASSERT_TRUE (manifest.isObject()) << "the SweepReferences fixture did not run";

    for (const auto& named : allTables)
    {
        const auto* typed = manifest["tables"][named.name].getArray();
        // getArray answers null when the value is no array, as for a missing key, so this has to
        // stop the test before the size is read.
        ASSERT_NE (typed, nullptr) << named.name;
        ASSERT_EQ (typed->size(), 6) << named.name;
        for (size_t i = 0; i < named.table.size(); ++i)
        {
            SCOPED_TRACE (juce::String (named.name) + " row " + juce::String ((int) i));
            const auto& row = named.table[i];
            // The cells are read by position: rate, f1, f2, sweep, start silence, end silence,
            // total.
            const auto& expected = (*typed)[(int) i]["row"];
            EXPECT_EQ (row.rate, (int) expected[0]);
            EXPECT_EQ (row.f1, (double) expected[1]);
            EXPECT_EQ (row.f2, (double) expected[2]);
            EXPECT_EQ (row.sweepSamples, (int) expected[3]);
            EXPECT_EQ (row.startSilence, (int) expected[4]);
            EXPECT_EQ (row.endSilence, (int) expected[5]);
            EXPECT_EQ (row.totalSamples, (int) expected[6]);

            EXPECT_EQ (row.rate, tableRates[i]);
            // The sweep ends at half the sample rate, so the 96000 row ends at 48000 Hz. Halving
            // is exact in a double, which allows the exact comparison.
            EXPECT_EQ (row.f2, row.rate / 2.0);
            EXPECT_TRUE (juce::isPowerOfTwo (row.sweepSamples));
            EXPECT_EQ (row.startSilence + row.sweepSamples + row.endSilence, row.totalSamples);
            // The product comes from the fixture as a computed double, hence a tolerance instead
            // of equality.
            EXPECT_NEAR ((double) (*typed)[(int) i]["f1L"], named.f1TimesL[i], 1e-9);
        }
    }
}

TEST (SweepProfileTables, MultiTakeLookupAnswersFromThePinnedTable)
{
    // Holds the same values as row 3 at another address, to show that the lookup recognises a
    // frozen row by its address and not by its contents.
    const MultiTakeProfile unlistedCopy = currentMultiTakeTable[3];
    struct Case
    {
        const char* what;
        const MultiTakeProfile* frozen;
        std::int32_t rate;
        const MultiTakeProfile* expected;
    };
    // The frozen row only chooses the table and its own rate plays no part: current row 2 frozen
    // and 192000 asked gives current row 5. A single-sweep row chooses no multi-take table, so
    // even its own rate finds nothing.
    const Case cases[] = {
        { "nothing frozen", nullptr, 96000, &currentMultiTakeTable[3] },
        { "nothing frozen, first row", nullptr, 44100, &currentMultiTakeTable[0] },
        { "current row frozen", &currentMultiTakeTable[2], 192000, &currentMultiTakeTable[5] },
        { "earlier row frozen", &earlierMultiTakeTable[0], 192000, &earlierMultiTakeTable[5] },
        { "earlier row frozen, its own rate", &earlierMultiTakeTable[3], 96000, &earlierMultiTakeTable[3] },
        { "single-sweep row frozen", &singleSweepProfileTable[1], 48000, nullptr },
        { "single-sweep row frozen, other rate", &singleSweepProfileTable[1], 96000, nullptr },
        { "a copy of a row is no row", &unlistedCopy, 96000, nullptr },
        { "32000", nullptr, 32000, nullptr },
        { "22050", nullptr, 22050, nullptr },
        { "384000", nullptr, 384000, nullptr },
        { "32000, earlier", &earlierMultiTakeTable[1], 32000, nullptr },
        { "22050, earlier", &earlierMultiTakeTable[1], 22050, nullptr },
        { "384000, earlier", &earlierMultiTakeTable[1], 384000, nullptr },
        { "0", nullptr, 0, nullptr },
    };
    for (const auto& c : cases)
        EXPECT_EQ (multiTakeProfileForRate (c.frozen, c.rate), c.expected) << c.what;

    // Literal lengths tie the two answers to real numbers, since the pointer checks alone would
    // pass with altered rows.
    EXPECT_EQ (multiTakeProfileForRate (nullptr, 96000)->totalSamples, 716800);
    EXPECT_EQ (multiTakeProfileForRate (&earlierMultiTakeTable[0], 192000)->totalSamples, 1530900);
}

TEST (SweepProfileTables, SingleSweepLookupKnowsOnlyTheSixRates)
{
    for (size_t i = 0; i < singleSweepProfileTable.size(); ++i)
        EXPECT_EQ (singleSweepProfileForRate (tableRates[i]), &singleSweepProfileTable[i]);
    // 96001 shows that the lookup does not take the nearest rate, and -48000 that the sign counts.
    for (const std::int32_t rate : { 32000, 22050, 384000, 96001, 0, -48000 })
        EXPECT_EQ (singleSweepProfileForRate (rate), nullptr) << rate;
}

TEST (SweepProfileTables, DeviceRatesAreRoundedHalfAwayFromZeroBeforeTheLookup)
{
    struct Case
    {
        double deviceRate;
        std::int32_t expected;
    };
    // -0.5 tells the rounding rule apart: rounding half up or half to even would give 0. Values
    // that are not finite or do not fit the integer become 0, a rate for which the lookups find no
    // row.
    const Case cases[] = {
        { 95999.6, 96000 },
        { 96000.4, 96000 },
        { 44099.5, 44100 },
        { 44100.49, 44100 },
        { -0.5, -1 },
        { std::numeric_limits<double>::quiet_NaN(), 0 },
        { std::numeric_limits<double>::infinity(), 0 },
        { 1.0e12, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (tableRateForDeviceRate (c.deviceRate), c.expected) << c.deviceRate;

    EXPECT_EQ (multiTakeProfileForRate (nullptr, tableRateForDeviceRate (95999.6)), &currentMultiTakeTable[3]);
}

TEST (SweepProfileTables, StoredSessionsFindTheirRowInEitherMultiTakeTable)
{
    // Each row must come back as itself, so no two rows of the two tables may share all four
    // values.
    for (const auto* table : { &currentMultiTakeTable, &earlierMultiTakeTable })
        for (const auto& row : *table)
            EXPECT_EQ (multiTakeProfileForStoredSession (row.rate, row.startSilence, row.endSilence, row.sweepSamples), &row)
                << row.rate;

    // The same index in all three tables means the same rate, 48000, so the mismatches below come
    // from the other values.
    const auto& current = currentMultiTakeTable[1];
    const auto& earlier = earlierMultiTakeTable[1];
    const auto& single = singleSweepProfileTable[1];
    // A start silence from one table with an end silence from the other is refused: the values
    // must all belong to one row.
    EXPECT_EQ (multiTakeProfileForStoredSession (current.rate, current.startSilence, earlier.endSilence, current.sweepSamples), nullptr);
    EXPECT_EQ (multiTakeProfileForStoredSession (current.rate, current.startSilence, current.endSilence, current.sweepSamples * 2), nullptr);
    EXPECT_EQ (multiTakeProfileForStoredSession (single.rate, single.startSilence, single.endSilence, single.sweepSamples), nullptr);
    EXPECT_EQ (multiTakeProfileForStoredSession (32000, 32000, 32000, 262144), nullptr);
}
} // namespace
