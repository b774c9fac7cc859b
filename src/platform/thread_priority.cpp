/*
 * Names the calling thread, reads and changes its scheduling, and works out which priority a
 * helper thread should get. helperSchedulingBelow only computes a value; it takes effect when a
 * thread passes it to setCurrentThreadScheduling. Nothing here keeps state between calls.
 */
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace RezovErizo::Platform
{
namespace
{
    // Linux keeps at most 15 bytes of a thread name plus the terminating zero.
    constexpr int kMaxThreadNameBytes = 15;
} // namespace

void setCurrentThreadName (const char* name) noexcept
{
    if (name == nullptr)
        return;
    // pthread_setname_np rejects a name that is too long instead of cutting it. The extra zeroed
    // byte ends the string, since strncpy adds no terminator when it copies all 15 bytes.
    char cut[kMaxThreadNameBytes + 1] {};
    std::strncpy (cut, name, kMaxThreadNameBytes);
    (void) pthread_setname_np (pthread_self(), cut);
}

void currentThreadName (char* buffer, int bufferSize) noexcept
{
    if (buffer == nullptr || bufferSize <= 0)
        return;
    buffer[0] = '\0';
    char name[kMaxThreadNameBytes + 1] {};
    if (pthread_getname_np (pthread_self(), name, sizeof (name)) != 0)
        return;
    std::strncpy (buffer, name, static_cast<std::size_t> (bufferSize - 1));
    buffer[bufferSize - 1] = '\0';
}

bool currentThreadScheduling (ThreadScheduling& scheduling) noexcept
{
    int policy = 0;
    sched_param param {};
    if (pthread_getschedparam (pthread_self(), &policy, &param) != 0)
        return false;
    scheduling.policy = policy;
    scheduling.priority = param.sched_priority;
    return true;
}

bool raiseCurrentThreadAboveTimeSharing() noexcept
{
    sched_param param {};
    param.sched_priority = sched_get_priority_min (SCHED_RR);
    // sched_get_priority_min reports failure as -1.
    if (param.sched_priority < 0)
        return false;
    return pthread_setschedparam (pthread_self(), SCHED_RR, &param) == 0;
}

bool setCurrentThreadScheduling (const ThreadScheduling& scheduling) noexcept
{
    sched_param param {};
    param.sched_priority = scheduling.priority;
    return pthread_setschedparam (pthread_self(), scheduling.policy, &param) == 0;
}
bool readCallingThreadSchedulingWithoutLock (ThreadScheduling& scheduling) noexcept
{
    // Thread 0 is the caller; glibc's pthread_getschedparam would take the thread's lock.
    const int policy = sched_getscheduler (0);
    sched_param param {};
    if (policy < 0 || sched_getparam (0, &param) != 0)
        return false;
    // The kernel can report the reset-on-fork flag within the policy; it is masked out so that
    // comparisons with SCHED_FIFO or SCHED_RR hold.
    scheduling.policy = policy & ~SCHED_RESET_ON_FORK;
    scheduling.priority = param.sched_priority;
    return true;
}

std::uintptr_t callingThreadKey() noexcept
{
    return static_cast<std::uintptr_t> (pthread_self());
}

ThreadScheduling helperSchedulingBelow (const ThreadScheduling* host, int rank, int ranks, int spacing) noexcept
{
    const int lowest = std::max (1, sched_get_priority_min (SCHED_RR));
    const int highest = std::max (lowest, sched_get_priority_max (SCHED_RR));
    // At least one rank keeps the bounds of the next clamp in order.
    ranks = std::max (1, ranks);
    rank = std::clamp (rank, 0, ranks - 1);
    // With lowest 1, ranks 3 and spacing 2, ranks 0, 1 and 2 get priorities 5, 3 and 1.
    int priority = lowest + std::max (1, spacing) * (ranks - 1 - rank);
    // A real-time host at 80 puts rank 0 at 79 and rank 2 at 77. A host at 2 gives rank 2 the
    // value -1, which the final clamp lifts to lowest.
    if (host != nullptr && (host->policy == SCHED_FIFO || host->policy == SCHED_RR))
        priority = host->priority - 1 - rank;
    return { SCHED_RR, std::clamp (priority, lowest, highest) };
}

int usableProcessorCount() noexcept
{
    cpu_set_t set;
    CPU_ZERO (&set);
    if (sched_getaffinity (0, sizeof (set), &set) == 0)
        return std::max (1, CPU_COUNT (&set));
    // Reached when the affinity query fails, for instance because the kernel's mask is larger than
    // cpu_set_t; hardware_concurrency may return 0, hence the minimum of 1.
    return static_cast<int> (std::max (1u, std::thread::hardware_concurrency()));
}
} // namespace RezovErizo::Platform
