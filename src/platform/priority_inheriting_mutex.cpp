/*
 * Wraps one POSIX mutex whose kind is settled at construction: recursive, with priority
 * inheritance where the system accepts it. Locking and unlocking then pass straight to pthread
 * calls on it.
 */
#include "platform/priority_inheriting_mutex.h"

namespace RezovErizo::Platform
{
namespace
{
    bool initialise (pthread_mutex_t& mutex, bool inheritPriority) noexcept
    {
        pthread_mutexattr_t attributes;
        if (pthread_mutexattr_init (&attributes) != 0)
            return false;

        bool ok = pthread_mutexattr_settype (&attributes, PTHREAD_MUTEX_RECURSIVE) == 0;
        if (ok && inheritPriority)
            ok = pthread_mutexattr_setprotocol (&attributes, PTHREAD_PRIO_INHERIT) == 0;
        if (ok)
            ok = pthread_mutex_init (&mutex, &attributes) == 0;

        // The attributes matter only during pthread_mutex_init, so they can go on success and
        // failure alike.
        pthread_mutexattr_destroy (&attributes);
        return ok;
    }
} // namespace

PriorityInheritingMutex::PriorityInheritingMutex() noexcept
{
    withInheritance = initialise (mutex, true);
    // A failed attempt leaves no initialised mutex behind, so the same storage can be initialised
    // again, this time without inheritance.
    if (! withInheritance)
        initialise (mutex, false);
}

PriorityInheritingMutex::~PriorityInheritingMutex()
{
    pthread_mutex_destroy (&mutex);
}

void PriorityInheritingMutex::lock() noexcept
{
    pthread_mutex_lock (&mutex);
}

void PriorityInheritingMutex::unlock() noexcept
{
    pthread_mutex_unlock (&mutex);
}

bool PriorityInheritingMutex::try_lock() noexcept
{
    return pthread_mutex_trylock (&mutex) == 0;
}
} // namespace RezovErizo::Platform
