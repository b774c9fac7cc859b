/*
 * Runs StreamSlack through scripts of timed events and checks how much slack it holds after each
 * one. A script starts the stream at time zero, then reports dropouts or asks for slack to be
 * given back. The tracker's state carries over from step to step, so the steps of a case depend on
 * their order. Times are passed in as arguments, so an hour of stream time takes no waiting. A
 * separate test starts one tracker several times and checks what a start resets.
 */
#include "platform/audio/system_audio/stream_slack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace RezovErizo::Platform::Audio;

namespace
{
// Times are nanoseconds in 64 bits: the 5000 s used below is 5,000,000,000,000 ns, far past what
// 32 bits hold.
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000 * ms;

/** One thing that happens to a stream at a time after its start: a dropout, or a look at whether
    slack is given back; what it must change. */
struct Step
{
    bool dropout;
    std::int64_t atNs;
    // Not signed by direction: a look that gives four pieces back has 4 here, and piecesAfter
    // shows that the slack shrank.
    int change;      // pieces added (a dropout) or given back (a look)
    int piecesAfter; // the slack it leaves
};

struct Case
{
    std::string name;
    int most;
    std::vector<Step> steps;
    // A case that leaves these two out starts with no slack and may go back to none.
    int startPieces = 0; // the slack the stream starts with, and the least it may go back to
    int floorPieces = 0;
};

// These stand for the first member of a Step, so that a row reads as an event and its time.
constexpr bool dropout = true, look = false;

// The rows rest on four times. A dropout counts anew 250 ms after the last one that counted, not
// after the last report. A quiet spell is 30 s, a settling spell 120 s, and a doubled quiet spell
// stops at 240 s. In the doubling case the dropout at 40 s comes 9 s after the step back at 31 s,
// so the next step back waits 60 s, until 100 s; the later ones wait 120 s, then 240 s twice.
const std::vector<Case> cases {
    { "a dropout adds a piece, more dropouts double what it holds, up to the most",
      16,
      { { dropout, 1 * s, 1, 1 }, { dropout, 2 * s, 1, 2 }, { dropout, 3 * s, 2, 4 }, { dropout, 4 * s, 4, 8 },
        { dropout, 5 * s, 8, 16 }, { dropout, 6 * s, 0, 16 } } },
    { "the most need not be a power of two: the last growth stops at it",
      6,
      { { dropout, 1 * s, 1, 1 }, { dropout, 2 * s, 1, 2 }, { dropout, 3 * s, 2, 4 }, { dropout, 4 * s, 2, 6 },
        { dropout, 5 * s, 0, 6 } } },
    { "underflows reported again while the stream refills are one dropout",
      16,
      { { dropout, 1 * s, 1, 1 }, { dropout, 1 * s + 1 * ms, 0, 1 }, { dropout, 1 * s + 6 * ms, 0, 1 },
        { dropout, 1 * s + 249 * ms, 0, 1 }, { dropout, 1 * s + 250 * ms, 1, 2 } } },
    { "a quiet spell gives the last step back, one step per spell, never below the start",
      16,
      { { dropout, 1 * s, 1, 1 }, { dropout, 2 * s, 1, 2 }, { dropout, 3 * s, 2, 4 }, { dropout, 4 * s, 4, 8 },
        { look, 33 * s, 0, 8 }, { look, 34 * s, 4, 4 }, { look, 35 * s, 0, 4 }, { look, 64 * s, 2, 2 },
        { look, 94 * s, 1, 1 }, { look, 124 * s, 1, 0 }, { look, 300 * s, 0, 0 } } },
    { "a dropout in the quiet spell starts it again",
      16,
      { { dropout, 1 * s, 1, 1 }, { dropout, 2 * s, 1, 2 }, { look, 31 * s, 0, 2 }, { dropout, 31 * s, 2, 4 },
        { look, 60 * s, 0, 4 }, { look, 61 * s, 2, 2 } } },
    { "a dropout that adds nothing, at the most or the same one, still ends the quiet spell",
      2,
      { { dropout, 1 * s, 1, 1 }, { dropout, 2 * s, 1, 2 }, { dropout, 20 * s, 0, 2 }, { look, 32 * s, 0, 2 },
        { look, 50 * s, 1, 1 }, { dropout, 81 * s, 1, 2 }, { dropout, 81 * s + 100 * ms, 0, 2 }, { look, 111 * s, 0, 2 },
        { look, 111 * s + 100 * ms, 1, 1 } } },
    { "a dropout within a quiet spell of a step back doubles the spell, up to eight spells",
      16,
      { { dropout, 1 * s, 1, 1 }, { look, 31 * s, 1, 0 }, { dropout, 40 * s, 1, 1 }, { look, 99 * s, 0, 1 },
        { look, 100 * s, 1, 0 }, { dropout, 110 * s, 1, 1 }, { look, 229 * s, 0, 1 }, { look, 230 * s, 1, 0 },
        { dropout, 231 * s, 1, 1 }, { look, 470 * s, 0, 1 }, { look, 471 * s, 1, 0 }, { dropout, 472 * s, 1, 1 },
        { look, 711 * s, 0, 1 }, { look, 712 * s, 1, 0 } } },
    { "a dropout a whole quiet spell after a step back leaves the spell as it was",
      16,
      { { dropout, 1 * s, 1, 1 }, { look, 31 * s, 1, 0 }, { dropout, 61 * s, 1, 1 }, { look, 91 * s, 1, 0 } } },
    { "after giving back, a new dropout grows from what is left",
      16,
      { { dropout, 1 * s, 1, 1 }, { dropout, 2 * s, 1, 2 }, { dropout, 3 * s, 2, 4 }, { look, 33 * s, 2, 2 },
        { dropout, 40 * s, 2, 4 } } },
    { "with no dropout there is nothing to give back",
      16,
      { { look, 31 * s, 0, 0 }, { look, 3600 * s, 0, 0 } } },
    { "a stream allowed no slack never grows",
      0,
      { { dropout, 1 * s, 0, 0 }, { look, 40 * s, 0, 0 } } },
    { "a stream started with slack gives it back only after a settling spell with no dropout",
      16,
      { { look, 31 * s, 0, 1 }, { look, 119 * s, 0, 1 }, { look, 120 * s, 1, 0 }, { look, 600 * s, 0, 0 } },
      1 },
    { "a dropout below the start grows back to it, and the start is the floor from then on",
      16,
      { { look, 120 * s, 1, 0 }, { dropout, 130 * s, 1, 1 }, { look, 400 * s, 0, 1 }, { dropout, 500 * s, 1, 2 },
        { look, 530 * s, 0, 2 }, { look, 560 * s, 1, 1 }, { look, 2000 * s, 0, 1 } },
      1 },
    { "above the start the steps go back a quiet spell apart, below it a settling spell after the last",
      16,
      { { dropout, 1 * s, 1, 2 }, { dropout, 2 * s, 2, 4 }, { look, 32 * s, 2, 2 }, { look, 62 * s, 1, 1 },
        { look, 92 * s, 0, 1 }, { look, 181 * s, 0, 1 }, { look, 182 * s, 1, 0 } },
      1 },
    { "a start whose floor is the start itself keeps it",
      16,
      { { look, 1000 * s, 0, 1 }, { dropout, 1001 * s, 1, 2 }, { look, 1031 * s, 1, 1 }, { look, 5000 * s, 0, 1 } },
      1, 1 },
};

TEST (StreamSlackTest, GrowsAfterDropoutsAndGivesBackAfterQuietSpells)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case gets its own tracker, so a spell doubled in one case cannot reach the next.
        StreamSlack slack (c.most);
        slack.start (0, c.startPieces, c.floorPieces);
        for (std::size_t i = 0; i < c.steps.size(); ++i)
        {
            const auto& step = c.steps[i];
            SCOPED_TRACE ("step " + std::to_string (i) + (step.dropout ? " (dropout)" : " (look)"));
            // due is asked before giveBack, because giving back changes the state it reports on.
            // The two must agree: due is true exactly when the giveBack that follows returns
            // pieces.
            if (! step.dropout)
                EXPECT_EQ (slack.due (step.atNs), step.change > 0);
            const auto change = step.dropout ? slack.dropout (step.atNs) : slack.giveBack (step.atNs);
            EXPECT_EQ (change, step.change);
            EXPECT_EQ (slack.pieces(), step.piecesAfter);
        }
    }
}

// Uses one tracker for three starts, so that whatever a start fails to reset shows up in the
// checks after it.
TEST (StreamSlackTest, AStartAgainForgetsTheSlackAndStartsTheQuietSpell)
{
    StreamSlack slack;
    slack.start (0);
    slack.dropout (1 * s);
    slack.dropout (2 * s);
    ASSERT_EQ (slack.pieces(), 2);
    slack.start (10 * s);
    EXPECT_EQ (slack.pieces(), 0);
    // The first dropout after the start is never taken for the one before it.
    EXPECT_EQ (slack.dropout (10 * s + 1 * ms), 1);
    // The quiet spell runs from the dropout at 10.001 s, so at 40 s it is 1 ms short and at 40.001
    // s it is over.
    EXPECT_EQ (slack.giveBack (40 * s), 0);
    EXPECT_EQ (slack.giveBack (40 * s + 1 * ms), 1);
    // A start with slack holds it, and the floor a dropout below it raised is the start's again.
    slack.start (50 * s, 1);
    // 170 s is a settling spell after the start at 50 s, so the one piece goes back; the dropout a
    // second later then raises the floor to 1.
    slack.giveBack (170 * s);
    slack.dropout (171 * s);
    ASSERT_EQ (slack.floorPieces(), 1);
    slack.start (200 * s, 1);
    EXPECT_EQ (slack.pieces(), 1);
    EXPECT_EQ (slack.floorPieces(), 0);
}
} // namespace
