#include "platform/memory_mapping.h"
#include "plugin/engine/convolver_buffer.h"
#include "plugin/engine/spectra_heap.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

using fftconvolver::SpectraHeap;

namespace
{
std::uintptr_t addressOf (const void* array)
{
    return reinterpret_cast<std::uintptr_t> (array);
}

/** Bytes of the page-aligned range [start, start + length) the system holds in memory. */
std::size_t residentBytes (const char* start, std::size_t length)
{
    const std::size_t page = RezovErizo::Platform::memoryPageSize();
    std::vector<unsigned char> pages ((length + page - 1) / page);
    if (::mincore (const_cast<char*> (start), length, pages.data()) != 0)
        return length; // unknown: counted as held
    std::size_t held = 0;
    for (const auto flags : pages)
        held += (flags & 1) != 0 ? page : 0;
    return held;
}

bool holds (const char* array, std::size_t bytes, char value)
{
    for (std::size_t b = 0; b < bytes; b += 4093)
        if (array[b] != value)
            return false;
    return array[bytes - 1] == value;
}

TEST (SpectraHeap, HandsOutAlignedArraysThatDoNotOverlapAndReusesFreedRanges)
{
    SpectraHeap heap;
    const std::size_t sizes[] = { 4096, 4100, 65536, 123457, 16 };
    std::vector<char*> arrays;
    for (const auto bytes : sizes)
    {
        auto* array = static_cast<char*> (heap.allocate (bytes));
        ASSERT_NE (array, nullptr);
        EXPECT_EQ (addressOf (array) % SpectraHeap::kAlignment, 0u);
        std::memset (array, int (arrays.size() + 1), bytes);
        arrays.push_back (array);
    }
    // Every array still holds what was written into it: none overlaps another.
    for (std::size_t i = 0; i < arrays.size(); ++i)
        for (std::size_t b = 0; b < sizes[i]; b += 97)
            ASSERT_EQ (arrays[i][b], char (i + 1)) << "array " << i << " byte " << b;
    EXPECT_EQ (heap.regionCount(), 1u);
    EXPECT_GE (heap.bytesInUse(), 4096u + 4100u + 65536u + 123457u + 16u);

    // A freed range is taken again by an array that fits, and freed neighbours join: the
    // second and third arrays' ranges together hold one array of both sizes.
    heap.deallocate (arrays[1], sizes[1]);
    auto* again = heap.allocate (4000);
    EXPECT_EQ (again, arrays[1]);
    heap.deallocate (again, 4000);
    heap.deallocate (arrays[2], sizes[2]);
    auto* joined = heap.allocate (4100 + 65536);
    EXPECT_EQ (joined, arrays[1]);

    heap.deallocate (joined, 4100 + 65536);
    for (const std::size_t i : { 0u, 3u, 4u })
        heap.deallocate (arrays[i], sizes[i]);
    // With nothing left in it the region goes back to the system.
    EXPECT_EQ (heap.regionCount(), 0u);
    EXPECT_EQ (heap.bytesInUse(), 0u);
}

TEST (SpectraHeap, AFreedArraysWholeLargePagesGoBackToTheSystemWhileItsRegionLivesOn)
{
    // One region: a small live array at its start, then arrays of 1.5 and 2 large pages
    // back to back, so that large page 0 holds the small one and the first, page 1 the
    // first and the second, pages 2 and 3 only the second.
    const std::size_t large = RezovErizo::Platform::largePageSize();
    SpectraHeap heap;
    auto* pin = static_cast<char*> (heap.allocate (8192));
    auto* first = static_cast<char*> (heap.allocate (large + large / 2));
    auto* second = static_cast<char*> (heap.allocate (2 * large));
    ASSERT_EQ (heap.regionCount(), 1u);
    ASSERT_EQ (addressOf (pin) % large, 0u) << "the region starts on a large page";
    ASSERT_LT (addressOf (second), addressOf (pin) + 2 * large);
    std::memset (pin, 1, 8192);
    std::memset (first, 2, large + large / 2);
    std::memset (second, 3, 2 * large);
    ASSERT_EQ (residentBytes (pin + large, 3 * large), 3 * large) << "written pages are held";

    // The first array shares both its large pages with a live array: nothing may go, and
    // its neighbours keep what they hold.
    heap.deallocate (first, large + large / 2);
    EXPECT_TRUE (holds (pin, 8192, 1));
    EXPECT_TRUE (holds (second, 2 * large, 3));

    // Once the second goes too, pages 1 to 3 lie wholly in the free range: the system has
    // them back, though the region stays for the small array, which keeps its content.
    heap.deallocate (second, 2 * large);
    EXPECT_EQ (heap.regionCount(), 1u);
    EXPECT_EQ (residentBytes (pin + large, 3 * large), 0u);
    EXPECT_TRUE (holds (pin, 8192, 1));

    // The range serves again: a new array there is written and read as before.
    auto* again = static_cast<char*> (heap.allocate (3 * large));
    std::memset (again, 4, 3 * large);
    EXPECT_TRUE (holds (again, 3 * large, 4));
    EXPECT_TRUE (holds (pin, 8192, 1));
    heap.deallocate (again, 3 * large);
    heap.deallocate (pin, 8192);
    EXPECT_EQ (heap.regionCount(), 0u);
}

TEST (SpectraHeap, AnArrayLongerThanARegionGetsOneOfItsOwnOnALargePageBoundary)
{
    SpectraHeap heap;
    auto* small = heap.allocate (8192);
    const std::size_t longBytes = SpectraHeap::kRegionBytes + 12345;
    auto* longArray = static_cast<char*> (heap.allocate (longBytes));
    EXPECT_EQ (heap.regionCount(), 2u);
    EXPECT_EQ (addressOf (longArray) % RezovErizo::Platform::largePageSize(), 0u);
    longArray[0] = 1;
    longArray[longBytes - 1] = 2;
    EXPECT_EQ (longArray[0] + longArray[longBytes - 1], 3);

    // Giving back the long array unmaps its region; the small one's stays.
    heap.deallocate (longArray, longBytes);
    EXPECT_EQ (heap.regionCount(), 1u);
    heap.deallocate (small, 8192);
    EXPECT_EQ (heap.regionCount(), 0u);
}

TEST (SpectraHeap, ConvolverBuffersAtTheThresholdLiveThereAndSmallerOnesDoNot)
{
    auto& heap = SpectraHeap::instance();
    const auto before = heap.bytesInUse();
    {
        fftconvolver::Buffer<float> small (SpectraHeap::kMinimumBytes / sizeof (float) - 1);
        EXPECT_EQ (heap.bytesInUse(), before);
        fftconvolver::Buffer<float> large (SpectraHeap::kMinimumBytes / sizeof (float));
        EXPECT_GE (heap.bytesInUse(), before + SpectraHeap::kMinimumBytes);
        for (std::size_t i = 0; i < large.size(); ++i)
            ASSERT_EQ (large[i], 0.0f);

        // Swapping exchanges the arrays; each is given back where it came from.
        small.swap (large);
        EXPECT_EQ (small.size(), SpectraHeap::kMinimumBytes / sizeof (float));
        large.resize (0);
        EXPECT_GE (heap.bytesInUse(), before + SpectraHeap::kMinimumBytes);
    }
    EXPECT_EQ (heap.bytesInUse(), before);
}
} // namespace
