#pragma once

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
} // namespace RezovErizo::Platform
