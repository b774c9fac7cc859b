#include "plugin/engine/spectra_heap.h"

#include "platform/memory_mapping.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>

#if defined(__has_feature)
    #if __has_feature(address_sanitizer)
        #define REZOVERIZO_SPECTRA_HEAP_POISON 1
    #endif
#endif
#if ! defined(REZOVERIZO_SPECTRA_HEAP_POISON) && defined(__SANITIZE_ADDRESS__)
    #define REZOVERIZO_SPECTRA_HEAP_POISON 1
#endif

#if defined(REZOVERIZO_SPECTRA_HEAP_POISON)
    #include <sanitizer/asan_interface.h>
#endif

namespace fftconvolver
{
namespace
{
#if defined(REZOVERIZO_SPECTRA_HEAP_POISON)
    // Under the address sanitizer free ranges are poisoned and every array is followed by a
    // poisoned gap, so that a run past an array's end is caught as on the ordinary heap.
    constexpr std::size_t kGuardBytes = SpectraHeap::kAlignment;

    void poison (const void* address, std::size_t bytes) noexcept
    {
        ASAN_POISON_MEMORY_REGION (address, bytes);
    }

    void unpoison (const void* address, std::size_t bytes) noexcept
    {
        ASAN_UNPOISON_MEMORY_REGION (address, bytes);
    }
#else
    constexpr std::size_t kGuardBytes = 0;

    void poison (const void*, std::size_t) noexcept {}
    void unpoison (const void*, std::size_t) noexcept {}
#endif

    std::size_t roundUp (std::size_t value, std::size_t multiple) noexcept
    {
        return (value + multiple - 1) / multiple * multiple;
    }
} // namespace

SpectraHeap& SpectraHeap::instance()
{
    // Never destroyed: arrays of objects that outlive every static may still come back.
    static auto* heap = new SpectraHeap();
    return *heap;
}

SpectraHeap::~SpectraHeap()
{
    for (auto& region : regions)
        unmapRegion (*region);
}

std::size_t SpectraHeap::footprintOf (std::size_t bytes) noexcept
{
    return roundUp (bytes + kGuardBytes, kAlignment);
}

std::unique_ptr<SpectraHeap::Region> SpectraHeap::mapRegion (std::size_t footprint)
{
    namespace Platform = RezovErizo::Platform;
    const std::size_t large = Platform::largePageSize();
    const std::size_t size = roundUp (std::max (footprint, kRegionBytes), large);
    auto region = std::make_unique<Region>();

    // Map one large page more than needed and give back the ends, so that the region
    // starts and ends on a large page.
    auto* mapped = static_cast<char*> (Platform::mapReadWriteMemory (size + large));
    if (mapped == nullptr)
        throw std::bad_alloc();
    const auto address = reinterpret_cast<std::uintptr_t> (mapped);
    auto* base = reinterpret_cast<char*> (roundUp (static_cast<std::size_t> (address), large));
    const auto before = static_cast<std::size_t> (base - mapped);
    Platform::unmapMemory (mapped, before);
    Platform::unmapMemory (base + size, large - before);
    (void) Platform::adviseLargePages (base, size);

    region->base = base;
    region->size = size;
    try
    {
        region->freeRanges.emplace (0, size);
        region->bySize.emplace (size, 0);
    }
    catch (...)
    {
        Platform::unmapMemory (base, size);
        throw;
    }
    poison (base, size);
    return region;
}

void SpectraHeap::unmapRegion (Region& region) noexcept
{
    unpoison (region.base, region.size);
    RezovErizo::Platform::unmapMemory (region.base, region.size);
    region.base = nullptr;
    region.size = 0;
}

void SpectraHeap::forgetBySize (Region& region, std::size_t offset, std::size_t length) noexcept
{
    const auto [first, last] = region.bySize.equal_range (length);
    for (auto entry = first; entry != last; ++entry)
        if (entry->second == offset)
        {
            region.bySize.erase (entry);
            return;
        }
}

void SpectraHeap::discardFreedPages (Region& region, std::size_t freedOffset, std::size_t freedLength,
                                     std::size_t rangeOffset, std::size_t rangeLength) noexcept
{
    // Whole large pages only, and only those the freed array touched: a page that also
    // holds a live array keeps its large mapping (splitting it would move the live array
    // onto ordinary pages, and could fault a reader of it), and one that lay wholly in the
    // free range before this array came back was given back then.
    const std::size_t large = RezovErizo::Platform::largePageSize();
    const std::size_t first = std::max (roundUp (rangeOffset, large), freedOffset / large * large);
    const std::size_t last = std::min ((rangeOffset + rangeLength) / large * large, roundUp (freedOffset + freedLength, large));
    if (first < last)
        RezovErizo::Platform::discardPages (region.base + first, last - first);
}

void* SpectraHeap::takeFrom (Region& region, std::size_t footprint, std::size_t bytes)
{
    // The smallest free range that holds the array.
    const auto fit = region.bySize.lower_bound (footprint);
    if (fit == region.bySize.end())
        return nullptr;
    const auto offset = fit->second;
    const auto length = fit->first;
    const auto left = length - footprint;
    const auto range = region.freeRanges.find (offset);
    // The rest's records go in first: when that throws, nothing has changed but a record
    // of the rest, which is dropped again.
    if (left > 0)
    {
        const auto rest = region.freeRanges.emplace_hint (std::next (range), offset + footprint, left);
        try
        {
            region.bySize.emplace (left, offset + footprint);
        }
        catch (...)
        {
            region.freeRanges.erase (rest);
            throw;
        }
    }
    region.freeRanges.erase (range);
    region.bySize.erase (fit);
    region.inUse += footprint;
    char* array = region.base + offset;
    unpoison (array, bytes);
    return array;
}

void* SpectraHeap::allocate (std::size_t bytes)
{
    const auto footprint = footprintOf (std::max<std::size_t> (bytes, 1));
    std::lock_guard<std::mutex> hold (lock);
    for (auto& region : regions)
        if (void* array = takeFrom (*region, footprint, bytes))
            return array;

    regions.reserve (regions.size() + 1);
    auto region = mapRegion (footprint);
    void* array = takeFrom (*region, footprint, bytes);
    regions.push_back (std::move (region));
    return array;
}

void SpectraHeap::deallocate (void* array, std::size_t bytes) noexcept
{
    if (array == nullptr)
        return;
    const auto footprint = footprintOf (std::max<std::size_t> (bytes, 1));
    auto* at = static_cast<char*> (array);
    std::lock_guard<std::mutex> hold (lock);
    const auto owner = std::find_if (regions.begin(), regions.end(), [at] (const std::unique_ptr<Region>& region) {
        return at >= region->base && at < region->base + region->size;
    });
    if (owner == regions.end())
        return;
    Region& region = **owner;
    const auto offset = static_cast<std::size_t> (at - region.base);
    poison (at, footprint);
    region.inUse -= std::min (region.inUse, footprint);

    if (region.inUse == 0)
    {
        unmapRegion (region);
        regions.erase (owner);
        return;
    }

    // Join the freed range with the free ranges that touch it.
    auto& ranges = region.freeRanges;
    auto next = ranges.lower_bound (offset);
    auto start = offset;
    auto length = footprint;
    if (next != ranges.begin())
    {
        const auto previous = std::prev (next);
        if (previous->first + previous->second == offset)
        {
            start = previous->first;
            length += previous->second;
            forgetBySize (region, previous->first, previous->second);
            ranges.erase (previous);
        }
    }
    if (next != ranges.end() && start + length == next->first)
    {
        length += next->second;
        forgetBySize (region, next->first, next->second);
        next = ranges.erase (next);
    }
    discardFreedPages (region, offset, footprint, start, length);
    try
    {
        ranges.emplace_hint (next, start, length);
        try
        {
            region.bySize.emplace (length, start);
        }
        catch (...)
        {
            ranges.erase (start);
            throw;
        }
    }
    catch (...)
    {
        // No memory for the records: the range stays unused until the region goes.
    }
}

std::size_t SpectraHeap::regionCount() const
{
    std::lock_guard<std::mutex> hold (lock);
    return regions.size();
}

std::size_t SpectraHeap::bytesInUse() const
{
    std::lock_guard<std::mutex> hold (lock);
    std::size_t total = 0;
    for (const auto& region : regions)
        total += region->inUse;
    return total;
}
} // namespace fftconvolver
