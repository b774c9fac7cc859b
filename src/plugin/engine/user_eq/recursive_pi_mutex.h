#pragma once

#include <pthread.h>

namespace RezovErizo
{
/** A recursive mutex with priority inheritance: a thread that holds it runs at the
    priority of the highest thread waiting for it, so a worker that holds the EQ's state
    cannot stall a higher-priority thread (the message thread, a host thread) for long.
    Meets BasicLockable and Lockable, so std::lock_guard and std::unique_lock work with it.

    Never used on the audio thread. When the system refuses priority inheritance the mutex
    is still recursive; only the priority boost is lost. */
class RecursivePiMutex
{
public:
    RecursivePiMutex() noexcept;
    ~RecursivePiMutex();

    RecursivePiMutex (const RecursivePiMutex&) = delete;
    RecursivePiMutex& operator= (const RecursivePiMutex&) = delete;

    void lock() noexcept;
    void unlock() noexcept;
    bool try_lock() noexcept;

    /** True when the mutex was created with priority inheritance. */
    bool inheritsPriority() const noexcept { return withInheritance; }

private:
    pthread_mutex_t mutex;        // the POSIX mutex (recursive, priority inheritance)
    bool withInheritance = false; // whether the protocol attribute was accepted
};
} // namespace RezovErizo
