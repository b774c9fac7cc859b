#pragma once

// An object handed to another thread through a library built without ThreadSanitizer
// (GLib's main-context queues, GDBus's worker): the library orders the two threads with
// futexes and atomics the sanitizer cannot see, so without these marks it takes the
// receiver's first use of the object as a race with its making. handOff on the sending
// thread before the object is queued, takeHandOff on the receiving thread before its first
// use; in a build without ThreadSanitizer both are nothing.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define REZOVERIZO_HANDOFF_MARKS 1
#endif
#endif
#if ! defined(REZOVERIZO_HANDOFF_MARKS) && defined(__SANITIZE_THREAD__)
#define REZOVERIZO_HANDOFF_MARKS 1
#endif

#ifdef REZOVERIZO_HANDOFF_MARKS
extern "C" void __tsan_acquire (void* address);
extern "C" void __tsan_release (void* address);
#endif

namespace RezovErizo
{
inline void handOff ([[maybe_unused]] void* object) noexcept
{
#ifdef REZOVERIZO_HANDOFF_MARKS
    __tsan_release (object);
#endif
}

inline void takeHandOff ([[maybe_unused]] void* object) noexcept
{
#ifdef REZOVERIZO_HANDOFF_MARKS
    __tsan_acquire (object);
#endif
}
} // namespace RezovErizo
