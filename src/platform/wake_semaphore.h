#pragma once

namespace RezovErizo::Platform
{
/** A counting semaphore for waking a worker from the audio thread: the stand-in for a
    dispatch semaphore. signal() takes no lock (an atomic increment and, only when a
    thread sleeps, a futex wake), so the audio thread may call it every block; wait()
    sleeps on the monotonic clock.

    Surplus signals are kept as a count: a waiter re-checks its condition after every
    wake, so a stale count costs one empty pass, never a lost wake. */
class WakeSemaphore
{
public:
    WakeSemaphore();
    ~WakeSemaphore();

    WakeSemaphore (const WakeSemaphore&) = delete;
    WakeSemaphore& operator= (const WakeSemaphore&) = delete;

    /** Wakes one waiter, or lets the next wait return at once. Any thread. */
    void signal() noexcept;

    /** Waits until signalled, at most timeoutMs (a negative value waits without end).
        Returns false when the time ran out. The thread cannot be cancelled while it waits:
        a cancellation asked for meanwhile acts at its next cancellation point after it. */
    bool wait (double timeoutMs) noexcept;

private:
    alignas (16) unsigned char storage[64];
};
} // namespace RezovErizo::Platform
