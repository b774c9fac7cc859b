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
void returnFreedHeapToSystem() noexcept
{
#if defined(__GLIBC__)
    ::malloc_trim (0);
#endif
}
} // namespace RezovErizo::Platform
