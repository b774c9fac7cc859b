/*
 * Wraps the POSIX memory calls so that failure shows as null or false instead of MAP_FAILED or an
 * error code. A caller either maps usable memory at once or reserves a range and opens parts of it
 * later with makeReadWrite. The two page sizes are read once, on first use, and kept for the life
 * of the process.
 */
#include "platform/memory_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fstream>

namespace RezovErizo::Platform
{
namespace
{
    constexpr std::size_t kFallbackPageSize = 4096;
    constexpr std::size_t kFallbackLargePageSize = std::size_t { 2 } << 20;
} // namespace

std::size_t memoryPageSize() noexcept
{
    static const std::size_t pageSize = [] {
        const long reported = sysconf (_SC_PAGESIZE);
        return reported < 1 ? kFallbackPageSize : static_cast<std::size_t> (reported);
    }();
    return pageSize;
}

std::size_t roundUpToPages (std::size_t length) noexcept
{
    const std::size_t page = memoryPageSize();
    // With 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192, while 4096 stays 4096. The sum
    // must fit in size_t, or it wraps to a small result.
    return (length + page - 1) / page * page;
}

void* reserveAddressSpace (std::size_t length) noexcept
{
    if (length == 0)
        return nullptr;
    void* address = mmap (nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // MAP_FAILED is not a null pointer, so it is translated for callers that test against null.
    return address == MAP_FAILED ? nullptr : address;
}

void* mapReadWriteMemory (std::size_t length) noexcept
{
    if (length == 0)
        return nullptr;
    void* address = mmap (nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return address == MAP_FAILED ? nullptr : address;
}

bool makeReadWrite (void* address, std::size_t length) noexcept
{
    return address != nullptr && mprotect (address, length, PROT_READ | PROT_WRITE) == 0;
}

bool makeReadOnly (void* address, std::size_t length) noexcept
{
    return address != nullptr && mprotect (address, length, PROT_READ) == 0;
}

std::size_t largePageSize() noexcept
{
    static const std::size_t size = [] {
        std::size_t reported = 0;
        try
        {
            std::ifstream file ("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
            file >> reported;
        }
        catch (...)
        {
            // Without this handler an exception would leave a noexcept function and end the
            // program.
            reported = 0;
        }
        // Only a power of two that is a whole number of ordinary pages can align a range.
        const std::size_t page = memoryPageSize();
        // A missing or unreadable file leaves 0, which fails the first test. For the second,
        // 2097152 & 2097151 is 0 and passes, while 3145728 & 3145727 is not 0 and takes the
        // fallback.
        if (reported < page || (reported & (reported - 1)) != 0)
            return kFallbackLargePageSize;
        return reported;
    }();
    return size;
}

bool adviseLargePages (void* address, std::size_t length) noexcept
{
#ifdef MADV_HUGEPAGE
    return address != nullptr && length != 0 && madvise (address, length, MADV_HUGEPAGE) == 0;
#else
    (void) address;
    (void) length;
    return false;
#endif
}

void discardPages (void* address, std::size_t length) noexcept
{
    if (address != nullptr && length != 0)
        (void) madvise (address, length, MADV_DONTNEED);
}

void unmapMemory (void* address, std::size_t length) noexcept
{
    if (address != nullptr && length != 0)
        (void) munmap (address, length);
}
} // namespace RezovErizo::Platform
