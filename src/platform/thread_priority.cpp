#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>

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
} // namespace RezovErizo::Platform
