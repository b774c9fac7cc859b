#include "platform/wake_semaphore.h"

#include "platform/thread_cancellation.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <new>
#include <semaphore.h>

namespace RezovErizo::Platform
{
namespace
{
static_assert (sizeof (sem_t) <= 64 && alignof (sem_t) <= 16, "sem_t must fit the storage");

sem_t* semaphoreIn (unsigned char* storage) noexcept
{
    return std::launder (reinterpret_cast<sem_t*> (storage));
}

timespec monotonicDeadline (double timeoutMs) noexcept
{
    timespec now {};
    clock_gettime (CLOCK_MONOTONIC, &now);
    const auto wholeMs = static_cast<long long> (std::floor (timeoutMs));
    const auto extraNs = static_cast<long long> ((timeoutMs - static_cast<double> (wholeMs)) * 1.0e6);
    long long ns = static_cast<long long> (now.tv_nsec) + (wholeMs % 1000) * 1000000LL + extraNs;
    timespec deadline {};
    deadline.tv_sec = now.tv_sec + static_cast<time_t> (wholeMs / 1000 + ns / 1000000000LL);
    deadline.tv_nsec = static_cast<long> (ns % 1000000000LL);
    return deadline;
}
} // namespace

WakeSemaphore::WakeSemaphore()
{
    sem_init (new (storage) sem_t, 0, 0);
}

WakeSemaphore::~WakeSemaphore()
{
    sem_destroy (semaphoreIn (storage));
}

void WakeSemaphore::signal() noexcept
{
    // At the count's ceiling a waiter has a wake pending already.
    sem_post (semaphoreIn (storage));
}

bool WakeSemaphore::wait (double timeoutMs) noexcept
{
    // sem_wait is a cancellation point, and an unwind out of this noexcept wait would end the
    // process: a cancellation asked for meanwhile acts after the wait, in the caller's code.
    const CancellationHeldOff heldOff;
    auto* semaphore = semaphoreIn (storage);
    if (timeoutMs < 0.0)
    {
        while (sem_wait (semaphore) != 0)
            if (errno != EINTR)
                return false;
        return true;
    }

    const auto deadline = monotonicDeadline (timeoutMs);
    while (sem_clockwait (semaphore, CLOCK_MONOTONIC, &deadline) != 0)
        if (errno != EINTR)
            return false;
    return true;
}
} // namespace RezovErizo::Platform
