#pragma once

#include <cstdint>

namespace RezovErizo::Platform
{
/** The machine's physical memory in bytes (on macOS the hw.memsize system value; here
    the number of physical pages times the page size). 0 when it cannot be read.

    Safe from any thread. The override below exists so that tests can stand in a machine
    of another size; programs never set it. */
std::int64_t physicalMemoryBytes() noexcept;

/** Makes physicalMemoryBytes() report the given size; a negative size restores the real one. */
void setPhysicalMemoryBytesOverride (std::int64_t bytes) noexcept;

/** Gives the memory the heap holds free back to the system (glibc's malloc_trim): what a
    large release (a retired engine) freed stays the process's otherwise. It walks the
    heap's arenas, taking each one's lock in turn: call it after such a release on a thread
    that may wait (never the audio thread). In a build whose sanitizer brings its own
    allocator it does nothing (glibc's heap is not the one in use there). */
void returnFreedHeapToSystem() noexcept;
} // namespace RezovErizo::Platform
