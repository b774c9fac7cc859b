// The history of sleeps and wakes: repeats fold into one entry, the ring keeps the newest 16.

#include "wizard/device_selection/power_events.h"

#include <gtest/gtest.h>

namespace
{
using RezovErizo::Wizard::PowerEventHistory;

// The second willSleep at 20 matches the newest entry, so only lastMs and count move and firstMs
// stays 10. The didWake at 30 differs in kind and opens a second entry with a count of 1.
TEST (PowerEventHistory, ARepeatRaisesTheNewestEntrysCount)
{
    PowerEventHistory history;
    history.record (PowerEventHistory::willSleep, 10);
    history.record (PowerEventHistory::willSleep, 20);
    history.record (PowerEventHistory::didWake, 30);
    const auto entries = history.entries();
    ASSERT_EQ (entries.size(), 2u);
    EXPECT_EQ (entries[0].kind, PowerEventHistory::willSleep);
    EXPECT_EQ (entries[0].firstMs, 10);
    EXPECT_EQ (entries[0].lastMs, 20);
    EXPECT_EQ (entries[0].count, 2);
    EXPECT_EQ (entries[1].kind, PowerEventHistory::didWake);
    EXPECT_EQ (entries[1].count, 1);
}

TEST (PowerEventHistory, TheRingKeepsTheNewestEntriesOldestFirst)
{
    PowerEventHistory history;
    // Alternating kinds keep a record from folding into the one before it, so each i makes its own
    // entry. The three extra records push out times 0, 1 and 2, which leaves entry 0 at time 3.
    for (int i = 0; i < PowerEventHistory::capacity + 3; ++i)
        history.record (i % 2 == 0 ? PowerEventHistory::willSleep : PowerEventHistory::didWake, i);
    const auto entries = history.entries();
    ASSERT_EQ (entries.size(), (size_t) PowerEventHistory::capacity);
    for (int i = 0; i < PowerEventHistory::capacity; ++i)
        EXPECT_EQ (entries[(size_t) i].firstMs, i + 3);
}
} // namespace
