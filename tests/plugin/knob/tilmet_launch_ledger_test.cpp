#include "plugin/knob/tilmet_launch_ledger.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using RezovErizo::TilmetLaunchLedger;

TEST (TilmetLaunchLedger, AnotherInstanceJoinsTheRunningAttemptUntilItEnds)
{
    TilmetLaunchLedger ledger;
    const auto first = ledger.beginAttempt (1000);
    EXPECT_EQ (first.number, 1u);
    EXPECT_EQ (first.deadlineMs, 1000 + TilmetLaunchLedger::kAttemptMs);

    // The starting instance does not join its own attempt; another one does.
    EXPECT_FALSE (ledger.runningAttemptToJoin (first.number, 1001));
    const auto joined = ledger.runningAttemptToJoin (0, 1001);
    ASSERT_TRUE (joined);
    EXPECT_EQ (joined->number, first.number);
    EXPECT_EQ (joined->deadlineMs, first.deadlineMs);
    EXPECT_FALSE (ledger.runningAttemptToJoin (0, first.deadlineMs)) << "past its deadline";

    ledger.markConnected (first.number);
    EXPECT_FALSE (ledger.runningAttemptToJoin (0, 1002));
}

TEST (TilmetLaunchLedger, ResultsCountOnlyForTheLatestAttempt)
{
    TilmetLaunchLedger ledger;
    const auto first = ledger.beginAttempt (0);
    ledger.recordResult (first.number, 1); // started: the others keep waiting for a channel
    EXPECT_EQ (ledger.resultOf (first.number), 1);
    EXPECT_TRUE (ledger.runningAttemptToJoin (0, 10));

    ledger.recordResult (first.number, 3); // not installed: nobody waits any longer
    EXPECT_EQ (ledger.resultOf (first.number), 3);
    EXPECT_FALSE (ledger.runningAttemptToJoin (0, 10));

    const auto second = ledger.beginAttempt (6000);
    EXPECT_EQ (ledger.resultOf (second.number), 0);
    ledger.recordResult (first.number, 2);
    ledger.markConnected (first.number);
    EXPECT_EQ (ledger.resultOf (first.number), 0);
    EXPECT_EQ (ledger.resultOf (second.number), 0);
    EXPECT_TRUE (ledger.runningAttemptToJoin (first.number, 6001)) << "a late result of an old attempt ends nothing";
}

TEST (TilmetLaunchLedger, AttemptNumbersSkipZeroOnWrapAround)
{
    TilmetLaunchLedger ledger (std::numeric_limits<std::uint32_t>::max() - 1);
    EXPECT_EQ (ledger.beginAttempt (0).number, 4294967295u);
    EXPECT_EQ (ledger.beginAttempt (0).number, 1u);
}
} // namespace
