#pragma once

#include <cstdint>

namespace RezovErizo::Platform
{
/** Scheduling of one thread as far as it can be put back later. */
struct ThreadScheduling
{
    int policy = 0;   // SCHED_OTHER, SCHED_RR, ...
    int priority = 0; // static priority within the policy
};

/** Names the calling thread for debuggers and process listings; the name is cut to
    what the system keeps (15 bytes here). Best effort: a refusal is ignored. */
void setCurrentThreadName (const char* name) noexcept;

/** The calling thread's name as the system keeps it; empty when it cannot be read. */
void currentThreadName (char* buffer, int bufferSize) noexcept;

/** Reads the calling thread's scheduling; false when the query fails. */
bool currentThreadScheduling (ThreadScheduling& scheduling) noexcept;

/** Puts the calling thread above every time-sharing thread and below the real-time audio
    threads (the lowest round-robin real-time priority). Best effort: returns false,
    leaving the thread as it was, when the system refuses (no permission); that is not
    an error. */
bool raiseCurrentThreadAboveTimeSharing() noexcept;

/** Puts back scheduling read earlier with currentThreadScheduling; false when refused. */
bool setCurrentThreadScheduling (const ThreadScheduling& scheduling) noexcept;

/** As currentThreadScheduling, through plain system calls that take no lock, so that an
    audio thread may read its own scheduling; false when the query fails. */
bool readCallingThreadSchedulingWithoutLock (ThreadScheduling& scheduling) noexcept;

/** A value that tells the calling thread from every other running thread (no system call). */
std::uintptr_t callingThreadKey() noexcept;

/** The round-robin real-time scheduling of a helper thread of rank (0 the most urgent, up to
    ranks - 1) that serves host: when host is real-time, rank + 1 priorities below it, so
    that every helper stays under the thread it serves and a more urgent one above a less
    urgent one; otherwise (the host time-sharing, or its scheduling unknown) at the bottom
    of the round-robin range, spacing priorities apart, the most urgent highest. Never
    below the range's bottom (several ranks then share it). */
ThreadScheduling helperSchedulingBelow (const ThreadScheduling* host, int rank, int ranks, int spacing) noexcept;

/** The processors the calling thread may run on (its affinity mask, which a process pinned
    with taskset hands to every thread), at least one. */
int usableProcessorCount() noexcept;
} // namespace RezovErizo::Platform
