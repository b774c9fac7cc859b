#include "support/realtime_guard.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <new>

// A sanitizer's runtime brings its own operator new and delete: a second replacement would
// clash with them (ThreadSanitizer's), so allocations are watched through its hooks instead.
#if defined(__has_feature)
    #if __has_feature(address_sanitizer)
        #define REZOVERIZO_ALLOCATOR_HOOKS 1
    #endif
    #if __has_feature(thread_sanitizer)
        #define REZOVERIZO_ALLOCATOR_HOOKS 1
        #define REZOVERIZO_THREAD_SANITIZER 1
    #endif
#endif
#if ! defined(REZOVERIZO_ALLOCATOR_HOOKS) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
    #define REZOVERIZO_ALLOCATOR_HOOKS 1
#endif
#if ! defined(REZOVERIZO_THREAD_SANITIZER) && defined(__SANITIZE_THREAD__)
    #define REZOVERIZO_THREAD_SANITIZER 1
#endif
#ifndef REZOVERIZO_ALLOCATOR_HOOKS
    #define REZOVERIZO_ALLOCATOR_HOOKS 0
#endif
#ifndef REZOVERIZO_THREAD_SANITIZER
    #define REZOVERIZO_THREAD_SANITIZER 0
#endif

#if REZOVERIZO_ALLOCATOR_HOOKS
    #include <sanitizer/allocator_interface.h>
#endif

namespace
{
thread_local bool counting = false;
thread_local int allocationsSeen = 0;
thread_local int freesSeen = 0;
thread_local int locksSeen = 0;

#if REZOVERIZO_ALLOCATOR_HOOKS
void onMalloc (const volatile void*, std::size_t)
{
    if (counting)
        ++allocationsSeen;
}

void onFree (const volatile void* p)
{
    if (counting && p != nullptr)
        ++freesSeen;
}

[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (onMalloc, onFree);
#else
void* countedAllocation (std::size_t size, std::size_t alignment)
{
    if (counting)
        ++allocationsSeen;
    if (size == 0)
        size = 1;
    void* p = nullptr;
    if (alignment <= alignof (std::max_align_t))
        p = std::malloc (size);
    else if (posix_memalign (&p, alignment, size) != 0)
        p = nullptr;
    return p;
}

void countedFree (void* p) noexcept
{
    if (counting && p != nullptr)
        ++freesSeen;
    std::free (p);
}
#endif
} // namespace

#if ! REZOVERIZO_ALLOCATOR_HOOKS
void* operator new (std::size_t size)
{
    if (void* p = countedAllocation (size, 0))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (std::size_t size) { return operator new (size); }
void* operator new (std::size_t size, std::align_val_t alignment)
{
    if (void* p = countedAllocation (size, static_cast<std::size_t> (alignment)))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (std::size_t size, std::align_val_t alignment) { return operator new (size, alignment); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation (size, 0); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation (size, 0); }
void operator delete (void* p) noexcept { countedFree (p); }
void operator delete[] (void* p) noexcept { countedFree (p); }
void operator delete (void* p, std::size_t) noexcept { countedFree (p); }
void operator delete[] (void* p, std::size_t) noexcept { countedFree (p); }
void operator delete (void* p, std::align_val_t) noexcept { countedFree (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { countedFree (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { countedFree (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { countedFree (p); }
#endif

#if REZOVERIZO_THREAD_SANITIZER
// ThreadSanitizer's own pthread_mutex_lock (the weak one the definition below replaces): the
// lock is passed on to it, not to the C library's, so that the sanitizer still sees every
// lock taken and orders the threads by it.
extern "C" int __interceptor_pthread_mutex_lock (pthread_mutex_t* mutex);
#endif

namespace
{
using LockFunction = int (*) (pthread_mutex_t*);

// The C library's own function (a plain pointer: no guard that could itself lock). Found
// when the program starts, since dlsym allocates and would be counted inside a body.
LockFunction realLock = nullptr;

LockFunction findRealLock() noexcept
{
#if REZOVERIZO_THREAD_SANITIZER
    realLock = __interceptor_pthread_mutex_lock;
#else
    if (realLock == nullptr)
        realLock = reinterpret_cast<LockFunction> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
#endif
    return realLock;
}

[[maybe_unused]] const LockFunction realLockAtStart = findRealLock();
} // namespace

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    if (counting)
        ++locksSeen;
    return findRealLock() (mutex);
}

namespace RezovErizo::Testing
{
RealtimeCounts countRealtimeViolations (const std::function<void()>& body)
{
    allocationsSeen = freesSeen = locksSeen = 0;
    counting = true;
    body();
    counting = false;
    return { allocationsSeen, freesSeen, locksSeen };
}
} // namespace RezovErizo::Testing
