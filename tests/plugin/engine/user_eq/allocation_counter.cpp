/*
 * Replaces global operator new and delete so that allocations can be counted per thread. The new
 * forms shown here note the request and then take memory from the C heap, and the delete forms
 * give it back with free. A counter switches on its thread's flag and reports how far the running
 * total has moved since.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace
{
// Thread-local state needs no lock, and constant initial values mean that operator new can read it
// at any time.
thread_local bool countingThisThread = false;
thread_local std::int64_t allocationsOfThisThread = 0;

void noteAllocation() noexcept
{
    if (countingThisThread)
        ++allocationsOfThisThread;
}

void* allocate (std::size_t size)
{
    // Noted before the memory is requested, so a failed attempt counts too.
    noteAllocation();
    // malloc may return null for zero bytes, which would look like a failure, so one byte is
    // requested.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    const auto align = static_cast<std::size_t> (alignment);
    // Rounds up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 become 163 / 64
    // * 64 = 128.
    const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
    if (void* p = std::aligned_alloc (align, rounded))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new (std::size_t size, std::align_val_t alignment) { return allocateAligned (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment) { return allocateAligned (size, alignment); }

// free accepts memory from both malloc and aligned_alloc, so the delete forms can ignore size and
// alignment.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

namespace RezovErizo::Testing
{
AllocationCounter::AllocationCounter() noexcept
{
    startCount = allocationsOfThisThread;
    countingThisThread = true;
}

AllocationCounter::~AllocationCounter()
{
    countingThisThread = false;
}

std::int64_t AllocationCounter::count() const noexcept
{
    // Reads the calling thread's total, so call it on the thread that built the counter.
    return allocationsOfThisThread - startCount;
}
} // namespace RezovErizo::Testing
