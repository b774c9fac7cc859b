#include "platform/memory_mapping.h"
#include "plugin/engine/convolver_buffer.h"
#include "plugin/engine/spectra_heap.h"

#include <gtest/gtest.h>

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
