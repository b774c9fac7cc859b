#pragma once

#include <cstddef>

namespace RezovErizo::Platform
{
/** The system's memory page size; 4096 when the system reports none. */
std::size_t memoryPageSize() noexcept;

/** length raised to a whole number of pages (0 stays 0). */
std::size_t roundUpToPages (std::size_t length) noexcept;

/** Reserves length bytes of private address space with no access and no backing store:
    nothing is committed until a range is made accessible. Null on failure. */
void* reserveAddressSpace (std::size_t length) noexcept;

/** Maps length bytes of private, zero-filled, readable and writable memory. Null on failure. */
void* mapReadWriteMemory (std::size_t length) noexcept;

/** Makes a page-aligned range readable and writable (commits reserved space). */
bool makeReadWrite (void* address, std::size_t length) noexcept;

/** Makes a page-aligned range read-only: a later write into it faults. */
bool makeReadOnly (void* address, std::size_t length) noexcept;

/** Size of the system's large pages (the transparent huge pages of the anonymous memory);
    2 MiB when the system reports none. */
std::size_t largePageSize() noexcept;

/** Asks the system to back a page-aligned range with large pages, for memory that is read
    in long streams (fewer translation misses). Only advice: false when the system does not
    take it, and the memory stays usable either way. */
bool adviseLargePages (void* address, std::size_t length) noexcept;

/** Gives the pages of a page-aligned range of private anonymous memory back to the system
    and keeps the range mapped: the next touch of a page finds it zero-filled. For memory a
    program has freed inside a mapping it keeps (the resident set no longer counts it). A
    system call: never on the audio thread. Null or 0 does nothing. */
void discardPages (void* address, std::size_t length) noexcept;

/** Gives a mapped or reserved range back to the system. Null or 0 does nothing. */
void unmapMemory (void* address, std::size_t length) noexcept;
} // namespace RezovErizo::Platform
