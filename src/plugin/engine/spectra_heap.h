#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace fftconvolver
{
/** Where the convolvers' larger arrays live: partition spectra, input rings and tail
    buffers, packed into a few big regions of the process that the system is asked to back
    with large pages.

    Per block a convolver streams its spectra and its ring front to back, and at dozens of
    routes these are tens of megabytes, out of every cache by the time they are read again.
    On ordinary 4 KiB pages every page of such a stream is one more address translation to
    look up (in a virtual machine a walk through two sets of tables), and the hardware
    prefetchers stop at each page's end; on 2 MiB pages a route's whole tail lies in one or
    two. Arrays scattered over the ordinary heap could not get them: only a whole aligned
    large page of one mapping is backed so.

    Each region is a private anonymous mapping aligned to the large page size, at least
    kRegionBytes long (an array longer than that gets a region of its own); arrays are
    placed at multiples of kAlignment in the smallest free range that holds them (found by
    length, so an engine of thousands of routes builds without walking its holes), a freed
    array's range joins its free neighbours, and a region with nothing left in it goes back
    to the system. The large pages wholly inside a free range are given back too (the
    range stays mapped and is zero-filled when it is used again): an engine's arrays are
    freed while its replacement's live in the same regions, and without that every region
    an engine ever touched would stay resident as long as one array of another lives in it.
    When the system gives no large pages the regions serve on ordinary pages, as the heap
    would.

    Threads: allocate and deallocate from any thread but the audio thread (they take the
    heap's mutex, which guards the regions and their free ranges, and may map, unmap or
    discard memory); the arrays themselves are used by their owners' own rules. */
class SpectraHeap
{
public:
    /** Arrays of fewer bytes stay on the ordinary heap. */
    static constexpr std::size_t kMinimumBytes = 4096;
    /** Smallest region mapped at a time. */
    static constexpr std::size_t kRegionBytes = std::size_t { 32 } << 20;
    /** Alignment of every array handed out. */
    static constexpr std::size_t kAlignment = 64;

    /** The process's heap; it lives until the process ends. */
    static SpectraHeap& instance();

    /** bytes (at least kMinimumBytes) of kAlignment-aligned memory, contents undefined.
        Throws std::bad_alloc when no memory can be had. */
    void* allocate (std::size_t bytes);

    /** Gives back an array that allocate handed out for the same byte count. */
    void deallocate (void* array, std::size_t bytes) noexcept;

    /** Regions mapped now. */
    std::size_t regionCount() const;

    /** Bytes the arrays handed out and not given back take (each rounded up to kAlignment,
        with a guard gap after it under the address sanitizer). */
    std::size_t bytesInUse() const;

    SpectraHeap() = default;
    ~SpectraHeap();
    SpectraHeap (const SpectraHeap&) = delete;
    SpectraHeap& operator= (const SpectraHeap&) = delete;

private:
    struct Region
    {
        char* base = nullptr;
        std::size_t size = 0;
        std::size_t inUse = 0;                       // bytes handed out from this region
        std::map<std::size_t, std::size_t> freeRanges;      // offset -> length, none touching another
        std::multimap<std::size_t, std::size_t> bySize;     // the same ranges: length -> offset
    };

    static std::size_t footprintOf (std::size_t bytes) noexcept;
    static void forgetBySize (Region& region, std::size_t offset, std::size_t length) noexcept;
    void* takeFrom (Region& region, std::size_t footprint, std::size_t bytes);
    static void discardFreedPages (Region& region, std::size_t freedOffset, std::size_t freedLength,
                                   std::size_t rangeOffset, std::size_t rangeLength) noexcept;
    std::unique_ptr<Region> mapRegion (std::size_t footprint);
    static void unmapRegion (Region& region) noexcept;

    mutable std::mutex lock;                     // guards regions and everything in them
    std::vector<std::unique_ptr<Region>> regions; // in the order they were mapped
};
} // namespace fftconvolver
