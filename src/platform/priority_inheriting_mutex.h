#pragma once

#include <pthread.h>

namespace RezovErizo::Platform
{
/** A recursive mutex with priority inheritance: a thread that holds it runs at the
    priority of the highest thread waiting for it, so a low-priority holder (a worker,
    the message thread) cannot keep a real-time thread (the audio thread) waiting behind
    threads of middle priority. Meets BasicLockable and Lockable, so std::lock_guard and
    std::unique_lock work with it. Any thread may lock it; the holder may lock it again.

    When the system refuses priority inheritance the mutex is still recursive; only the
    priority boost is lost, and inheritsPriority() says so. */
class PriorityInheritingMutex
{
public:
    PriorityInheritingMutex() noexcept;
    ~PriorityInheritingMutex();

    PriorityInheritingMutex (const PriorityInheritingMutex&) = delete;
    PriorityInheritingMutex& operator= (const PriorityInheritingMutex&) = delete;

    void lock() noexcept;
    void unlock() noexcept;
    bool try_lock() noexcept;

    /** True when the mutex was created with the priority-inheritance protocol. */
    bool inheritsPriority() const noexcept { return withInheritance; }

private:
    pthread_mutex_t mutex;        // the POSIX mutex (recursive, priority inheritance)
    bool withInheritance = false; // whether the protocol attribute was accepted
};
} // namespace RezovErizo::Platform
