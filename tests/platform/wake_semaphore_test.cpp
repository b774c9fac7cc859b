/*
 * Checks that a wait times out, that signals are counted, and that a signal from another thread
 * ends a wait without limit, which a negative time asks for.
 */
#include "platform/wake_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace RezovErizo::Platform
{
namespace
{
TEST (WakeSemaphoreTest, AWaitWithoutASignalRunsOutAfterItsTime)
{
    WakeSemaphore semaphore;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE (semaphore.wait (20.0));
    // One millisecond less than asked leaves room for rounding in the timer.
    EXPECT_GE (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (19));
    EXPECT_FALSE (semaphore.wait (0.0));
}

TEST (WakeSemaphoreTest, SignalsAreKeptAsACountForLaterWaits)
{
    WakeSemaphore semaphore;
    semaphore.signal();
    semaphore.signal();
    EXPECT_TRUE (semaphore.wait (0.0));
    EXPECT_TRUE (semaphore.wait (-1.0));
    EXPECT_FALSE (semaphore.wait (1.5));
}

TEST (WakeSemaphoreTest, ASignalFromAnotherThreadWakesAWaiterWithoutEnd)
{
    WakeSemaphore semaphore;
    std::atomic<bool> woke { false };
    std::thread waiter ([&] { woke = semaphore.wait (-1.0); });
    // Makes it likely that the waiter already blocks; if the signal comes first, its count is kept
    // and the wait still returns.
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
    semaphore.signal();
    waiter.join();
    EXPECT_TRUE (woke.load());
}
} // namespace
} // namespace RezovErizo::Platform
