#include "platform/thread_priority.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>

using namespace RezovErizo::Platform;

namespace
{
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
    EXPECT_EQ (longName, "a-thread-name-l");
}

TEST (ThreadPriority, RaisingIsBestEffortAndCanBeUndone)
{
    onFreshThread ([] {
        ThreadScheduling before;
        ASSERT_TRUE (currentThreadScheduling (before));
        EXPECT_EQ (before.policy, SCHED_OTHER);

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
    currentThreadName (buffer, 0);
    EXPECT_EQ (buffer[0], 'x');
}
} // namespace
