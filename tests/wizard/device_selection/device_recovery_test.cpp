// Device recovery on its own: the poll's gaps between ticks that the loss reports carry.

#include "wizard/device_selection/device_recovery.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::DeviceRecovery;

TEST (DeviceRecovery, TheLongestTickGapHoldsForAMinuteThenTheNextGapReplacesIt)
{
    DeviceRecovery recovery;
    const auto& awake = recovery.awakeTickGap();
    const auto& continuous = recovery.continuousTickGap();

    recovery.recordTickGaps (1000.0, 5000.0); // the first tick measures no gap
    EXPECT_EQ (awake.longestGapMs, 0.0);
    recovery.recordTickGaps (1500.0, 9000.0);
    EXPECT_EQ (awake.longestGapMs, 500.0);
    EXPECT_EQ (continuous.longestGapMs, 4000.0); // each clock its own
    recovery.recordTickGaps (1533.0, 9033.0);
    EXPECT_EQ (awake.longestGapMs, 500.0) << "a shorter gap within the minute keeps the longest";
    EXPECT_EQ (awake.recordedAtMs, 1500.0);
    recovery.recordTickGaps (61600.0, 69100.0);
    EXPECT_EQ (awake.longestGapMs, 60067.0);
    recovery.recordTickGaps (61633.0, 69133.0);
    EXPECT_EQ (awake.longestGapMs, 60067.0);
    recovery.recordTickGaps (121650.0, 129150.0); // taken over a minute ago: a shorter gap replaces it
    EXPECT_EQ (awake.longestGapMs, 60017.0);
    EXPECT_EQ (awake.recordedAtMs, 121650.0);
}

TEST (DeviceRecovery, AStoppedPollIsNoGap)
{
    DeviceRecovery recovery;
    recovery.recordTickGaps (1000.0, 1000.0);
    recovery.recordTickGaps (1033.0, 1033.0);
    recovery.forgetLastTicks();
    EXPECT_EQ (recovery.awakeTickGap().lastTickMs, 0.0);
    EXPECT_EQ (recovery.continuousTickGap().lastTickMs, 0.0);
    recovery.recordTickGaps (900000.0, 900000.0);
    EXPECT_EQ (recovery.awakeTickGap().longestGapMs, 33.0);
    EXPECT_EQ (recovery.continuousTickGap().longestGapMs, 33.0);
}
} // namespace
} // namespace RezovErizo::Testing
