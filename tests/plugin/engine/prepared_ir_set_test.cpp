/*
 * Checks PreparedIrSet, which stores prepared impulse responses under an input, output and index
 * key for one sample rate and block size. Its entries stay sorted by key, and a second add under
 * the same key is refused. The tests give entries different irLength values as markers, which tie
 * a lookup to the add that stored it.
 */
#include "plugin/engine/prepared_ir_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using RezovErizo::PreparedIr;
using RezovErizo::PreparedIrKey;
using RezovErizo::PreparedIrSet;

PreparedIr entryOfLength (std::uint64_t length)
{
    PreparedIr entry;
    entry.irLength = length;
    return entry;
}

TEST (PreparedIrSet, KeepsEntriesSortedByInputOutputAndIndex)
{
    PreparedIrSet set (48000.0, 512);
    const std::vector<PreparedIrKey> added { { 1, 0, 0 }, { 0, 3, 2 }, { 0, -1, 4 }, { 0, 3, 0 }, { -1, 7, 0 } };
    for (std::size_t i = 0; i < added.size(); ++i)
        ASSERT_TRUE (set.add (added[i], entryOfLength (i)));

    std::vector<PreparedIrKey> order;
    for (const auto& entry : set.getEntries())
        order.push_back (entry.first);
    const std::vector<PreparedIrKey> expected { { -1, 7, 0 }, { 0, -1, 4 }, { 0, 3, 0 }, { 0, 3, 2 }, { 1, 0, 0 } };
    EXPECT_EQ (order, expected);
}

TEST (PreparedIrSet, AnEntryAddedUnderAPresentKeyLeavesTheFirstInPlace)
{
    PreparedIrSet set (48000.0, 512);
    EXPECT_TRUE (set.add ({ 2, 4, 1 }, entryOfLength (10)));
    EXPECT_FALSE (set.add ({ 2, 4, 1 }, entryOfLength (20)));
    ASSERT_NE (set.find ({ 2, 4, 1 }), nullptr);
    EXPECT_EQ (set.find ({ 2, 4, 1 })->irLength, 10u);
    EXPECT_EQ (set.getEntries().size(), 1u);
}

TEST (PreparedIrSet, FindsOnlyExactKeys)
{
    PreparedIrSet set (48000.0, 512);
    // For i below 20 the pair (i % 4, i / 4) is unique, so no key repeats. Input 0 with output 0
    // occurs only at i = 0, with index 0, which makes { 0, 0, 1 } a near miss in the index alone.
    for (int i = 0; i < 20; ++i)
        set.add ({ i % 4, i / 4, i % 3 }, entryOfLength (std::uint64_t (i)));
    for (int i = 0; i < 20; ++i)
    {
        const auto* found = set.find ({ i % 4, i / 4, i % 3 });
        ASSERT_NE (found, nullptr);
        EXPECT_EQ (found->irLength, std::uint64_t (i));
    }
    EXPECT_EQ (set.find ({ 0, 0, 1 }), nullptr);
    EXPECT_FALSE (set.contains ({ 9, 9, 9 }));
    EXPECT_EQ (PreparedIrSet (1.0, 1).find ({ 0, 0, 0 }), nullptr);
}

TEST (PreparedIrSet, FitsTheRateWithinAnEighthHertzAndTheExactBlockSize)
{
    const PreparedIrSet set (48000.0, 512);
    // An eighth is exact in binary, so 48000.125 lies precisely on the limit and shows that the
    // limit is included.
    EXPECT_TRUE (set.fits (48000.125, 512));
    EXPECT_TRUE (set.fits (47999.875, 512));
    EXPECT_FALSE (set.fits (48000.13, 512));
    EXPECT_FALSE (set.fits (48000.0, 511));
    EXPECT_EQ (set.getSampleRate(), 48000.0);
    EXPECT_EQ (set.getBlockSize(), 512);
}
} // namespace
