/*
 * Checks that monotonicNowNs reads the same clock as Python's time.monotonic_ns, by placing one
 * reading between two taken in separate processes, and that it does not run backwards on one
 * thread.
 */
#include "wizard/clock/monotonic_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace
{
// Python's time.monotonic_ns() read in a process of its own.
std::int64_t pythonMonotonicNs()
{
    FILE* pipe = popen ("/usr/bin/python3 -c 'import time; print(time.monotonic_ns())'", "r");
    if (pipe == nullptr)
        return -1;
    char line[64] = {};
    const bool read = std::fgets (line, sizeof line, pipe) != nullptr;
    const int status = pclose (pipe);
    // No output or a nonzero exit status gives -1, which the test's checks against 0 reject.
    return (read && status == 0) ? std::stoll (line) : -1;
}

TEST (MonotonicClock, LiesBetweenTwoReadingsOfAnotherProcess)
{
    const auto before = pythonMonotonicNs();
    const auto ours = RezovErizo::Wizard::monotonicNowNs();
    const auto after = pythonMonotonicNs();
    ASSERT_GT (before, 0);
    ASSERT_GT (after, 0);
    EXPECT_LE (before, ours);
    EXPECT_LE (ours, after);
}

TEST (MonotonicClock, NeverDecreasesOnOneThread)
{
    auto previous = RezovErizo::Wizard::monotonicNowNs();
    for (int i = 0; i < 100000; ++i)
    {
        const auto now = RezovErizo::Wizard::monotonicNowNs();
        // Equal readings pass, since two calls may fall on the same tick.
        ASSERT_GE (now, previous);
        previous = now;
    }
}
} // namespace
