#include "platform/system_memory.h"

#include <atomic>
#include <unistd.h>

#if defined(__GLIBC__)
    #include <malloc.h>
#endif

namespace RezovErizo::Platform
{
namespace
{
    constexpr std::int64_t kNoOverride = -1;
    std::atomic<std::int64_t> overrideBytes { kNoOverride };

    std::int64_t systemPhysicalMemory() noexcept
    {
        const long pages = ::sysconf (_SC_PHYS_PAGES);
        const long pageSize = ::sysconf (_SC_PAGE_SIZE);
        if (pages <= 0 || pageSize <= 0)
            return 0;
        return static_cast<std::int64_t> (pages) * static_cast<std::int64_t> (pageSize);
    }
} // namespace

std::int64_t physicalMemoryBytes() noexcept
{
    const auto overridden = overrideBytes.load (std::memory_order_acquire);
    return overridden >= 0 ? overridden : systemPhysicalMemory();
}

void setPhysicalMemoryBytesOverride (std::int64_t bytes) noexcept
{
    overrideBytes.store (bytes >= 0 ? bytes : kNoOverride, std::memory_order_release);
}
// A sanitizer that brings its own allocator (AddressSanitizer, ThreadSanitizer) leaves glibc's
// heap unused, and glibc's malloc_trim then sets that heap up on its first call, making the
// calling thread the main arena's without counting it: two threads whose first calls meet
// both leave that arena at their end, and glibc aborts the second ("a->attached_threads > 0").
// There is nothing of glibc's to trim in such a build, so it is not called there.
#if defined(__has_feature)
    #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
        #define REZOVERIZO_SANITIZER_ALLOCATOR 1
    #endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    #define REZOVERIZO_SANITIZER_ALLOCATOR 1
#endif

void returnFreedHeapToSystem() noexcept
{
#if defined(__GLIBC__) && ! defined(REZOVERIZO_SANITIZER_ALLOCATOR)
    ::malloc_trim (0);
#endif
}
} // namespace RezovErizo::Platform
