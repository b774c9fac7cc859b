/*
 * Checks thread naming, the raising and restoring of a thread's scheduling, and the priorities
 * computed for helper threads. Tests that change a thread's name or scheduling successfully do so
 * on a thread of their own, which ends with the check. The helper priorities are computed from a
 * table of hosts and compared as numbers, so that part needs no permission to raise anything.
 */
#include "platform/thread_priority.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>

using namespace RezovErizo::Platform;

namespace
{
// The name and the scheduling end with the thread, so the thread that runs the tests keeps its
// own. The join comes before the return, so body may write to the caller's locals by reference.
template <typename Body>
void onFreshThread (Body&& body)
{
    std::thread thread (std::forward<Body> (body));
    thread.join();
}

TEST (ThreadPriority, NamesTheCallingThreadAndCutsLongNames)
{
    std::string shortName, longName;
    onFreshThread ([&] {
        char buffer[64];
        setCurrentThreadName ("velko-tail");
        currentThreadName (buffer, sizeof (buffer));
        shortName = buffer;
        setCurrentThreadName ("a-thread-name-longer-than-the-system-keeps");
        currentThreadName (buffer, sizeof (buffer));
        longName = buffer;
    });
    EXPECT_EQ (shortName, "velko-tail");
    // Linux keeps 15 characters and a terminator, and this is the long name's first 15.
    EXPECT_EQ (longName, "a-thread-name-l");
}

TEST (ThreadPriority, RaisingIsBestEffortAndCanBeUndone)
{
    onFreshThread ([] {
        ThreadScheduling before;
        ASSERT_TRUE (currentThreadScheduling (before));
        EXPECT_EQ (before.policy, SCHED_OTHER);

        // Either answer passes: where raising is refused, the test checks instead that the policy
        // stayed as it was.
        const bool raised = raiseCurrentThreadAboveTimeSharing();
        ThreadScheduling during;
        ASSERT_TRUE (currentThreadScheduling (during));
        if (raised)
        {
            EXPECT_EQ (during.policy, SCHED_RR);
            EXPECT_EQ (during.priority, sched_get_priority_min (SCHED_RR));
            EXPECT_TRUE (setCurrentThreadScheduling (before));
        }
        else
        {
            // Refused (no permission): nothing changed, and that is not an error.
            EXPECT_EQ (during.policy, before.policy);
        }
        ThreadScheduling after;
        ASSERT_TRUE (currentThreadScheduling (after));
        EXPECT_EQ (after.policy, before.policy);
        EXPECT_EQ (after.priority, before.priority);
    });
}

TEST (ThreadPriority, IgnoresMissingNamesAndBuffers)
{
    setCurrentThreadName (nullptr);
    currentThreadName (nullptr, 10);
    char buffer[1] = { 'x' };
    // A size of 0 leaves no room even for a terminator, so the byte must stay untouched.
    currentThreadName (buffer, 0);
    EXPECT_EQ (buffer[0], 'x');
}
// A helper ranks under the thread it serves, a more urgent one above a less urgent one, and
// never below the round-robin range's bottom (where a low host leaves no room, they share it).
TEST (ThreadPriority, HelpersRankBelowTheirHost)
{
    const int bottom = sched_get_priority_min (SCHED_RR);
    // With known false the host is passed as null, and the result must equal that of a
    // time-sharing host.
    struct Case
    {
        const char* name;
        bool known;
        ThreadScheduling host;
        int expected[4]; // ranks 0 ... 3
    };
    const Case cases[] = {
        { "real-time host", true, { SCHED_FIFO, 50 }, { 49, 48, 47, 46 } },
        { "round-robin host", true, { SCHED_RR, 5 }, { 4, 3, 2, 1 } },
        { "low host", true, { SCHED_FIFO, 2 }, { 1, 1, 1, 1 } },
        { "time-sharing host", true, { SCHED_OTHER, 0 }, { bottom + 6, bottom + 4, bottom + 2, bottom } },
        { "unknown host", false, {}, { bottom + 6, bottom + 4, bottom + 2, bottom } },
    };
    for (const auto& c : cases)
        for (int rank = 0; rank < 4; ++rank)
        {
            // Under a real-time host at 50, rank 0 gets 49 and rank 3 gets 46; under a host at 2
            // every rank is held at 1. Without a real-time host the ranks are 2 apart and end at
            // the bottom.
            const auto helper = helperSchedulingBelow (c.known ? &c.host : nullptr, rank, 4, 2);
            EXPECT_EQ (helper.policy, SCHED_RR) << c.name << ", rank " << rank;
            EXPECT_EQ (helper.priority, c.expected[rank]) << c.name << ", rank " << rank;
        }
    // Read without a lock, the calling thread's scheduling is what the locking query gives.
    ThreadScheduling locked, unlocked;
    ASSERT_TRUE (currentThreadScheduling (locked));
    ASSERT_TRUE (readCallingThreadSchedulingWithoutLock (unlocked));
    EXPECT_EQ (unlocked.policy, locked.policy);
    EXPECT_EQ (unlocked.priority, locked.priority);
}
} // namespace
