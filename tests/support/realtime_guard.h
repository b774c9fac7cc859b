#pragma once

#include <functional>

namespace RezovErizo::Testing
{
/** What the calling thread did while a body ran. */
struct RealtimeCounts
{
    int allocations = 0;
    int frees = 0;
    int locks = 0;
};

/** Runs body and counts the heap allocations, frees and pthread_mutex_lock calls that the
    calling thread makes meanwhile; other threads are not counted.

    A test program that links rezoverizo_realtime_guard watches every allocation: in the
    AddressSanitizer and ThreadSanitizer builds through the sanitizer's allocator hooks
    (which also see malloc from C code, JUCE's heap blocks among them), otherwise through a
    replaced global operator new and delete. pthread_mutex_lock is interposed in every build
    (under ThreadSanitizer it passes the lock on to the sanitizer's own). */
RealtimeCounts countRealtimeViolations (const std::function<void()>& body);
} // namespace RezovErizo::Testing
