#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** One image's code as the crash handlers see it. */
struct LoadedImageEntry
{
    std::uintptr_t codeStart = 0; // lowest address of its executable code
    std::uintptr_t codeEnd = 0;   // exclusive
    std::uintptr_t base = 0;      // load bias: a frame's offset in the image is its address less this
    char name[256] {};            // the image's path (cut to 255 characters), or "(main program)"
};

/** A table of loaded images filled ahead of any crash and read inside signal handlers.

    Entries are only ever appended. add: one thread at a time (CrashHandler::install); it
    publishes the count with release ordering after the entry is complete, so a reader on
    any thread (a signal handler included) sees only complete entries. Readers never lock. */
class LoadedImageTable
{
public:
    /** Appends an image unless one with the same code span is there or the table is full.
        An empty path names the main program. */
    void add (std::uintptr_t codeStart, std::uintptr_t codeEnd, std::uintptr_t base, const char* path) noexcept;

    /** The entry whose code holds the address, or null. */
    const LoadedImageEntry* find (std::uintptr_t address) const noexcept;

    int size() const noexcept { return count.load (std::memory_order_acquire); }

protected:
    constexpr LoadedImageTable (LoadedImageEntry* storage, int storageCapacity) noexcept
        : entries (storage), capacity (storageCapacity)
    {
    }

private:
    LoadedImageEntry* entries;
    int capacity;
    std::atomic<int> count { 0 };
};

namespace detail
{
    template <int Capacity>
    struct ImageEntries
    {
        LoadedImageEntry storage[Capacity] {};
    };
} // namespace detail

/** A LoadedImageTable with room for Capacity images. */
template <int Capacity>
class LoadedImageTableOf : private detail::ImageEntries<Capacity>, public LoadedImageTable
{
public:
    constexpr LoadedImageTableOf() noexcept : LoadedImageTable (this->storage, Capacity) {}
};
} // namespace RezovErizo
