/*
 * Checks that a SharedSpectraBlock keeps its mapping alive for as long as the object lives, and
 * gives up one hold when it goes. A block is acquired, a view of pointers into it is made, and
 * handle and view are moved into the object together. The shared case follows the registry's
 * reference count down to the unmapping, and the private case has no registry to count in.
 */
#include "share_test_support.h"

#include "plugin/snapshots/share/shared_spectra_block.h"

#include <gtest/gtest.h>

#include <memory>

using namespace RezovErizo::share;
using namespace RezovErizo::ShareTesting;
using RezovErizo::SharedSpectraBlock;

namespace
{
// Three whole pages where pages are 4096 bytes, so the range checked with isMapped covers the full
// mapping.
constexpr std::size_t kBlockSize = 3 * 4096;

/** A view of one stage over the start of the block, as the convolution stage lays it out. */
fftconvolver::TwoStageSpectraView viewOver (const BlockHandle& handle)
{
    // Five real values come first and five imaginary ones right behind them, so im[0] is the float
    // at index 5. The view only points into the block and is valid no longer than the mapping.
    fftconvolver::TwoStageSpectraView view;
    view.headBlockSize = 4;
    view.head.blockSize = 4;
    view.head.segmentCount = 1;
    view.head.complexSize = 5;
    view.head.re = static_cast<const float*> (handle.address);
    view.head.im = view.head.re + 5;
    return view;
}

BlockFill writeSpectra()
{
    return [] (void* address, std::size_t) {
        auto* values = static_cast<float*> (address);
        // Value i is 0.5 * i, so index 5, where the imaginary part starts, holds 2.5.
        for (int i = 0; i < 10; ++i)
            values[i] = 0.5f * float (i);
        return true;
    };
}

TEST (SharedSpectraBlock, TheLastHolderUnmapsTheSharedBlock)
{
    ScopedRegistry registry;
    ASSERT_NE (registry.get(), nullptr);
    const BlockRequest request { keyOf (4), 48000, 0x31535354, kBlockSize };

    auto first = acquireBlock (registry.get(), request, writeSpectra());
    // The view is taken before the handle is moved from, because the move leaves the handle
    // without an address.
    const auto view = viewOver (first.handle);
    const std::uint32_t index = first.handle.slotIndex;
    auto a = std::make_shared<const SharedSpectraBlock> (std::move (first.handle), view);
    auto second = acquireBlock (registry.get(), request, writeSpectra());
    const auto secondView = viewOver (second.handle);
    auto b = std::make_shared<const SharedSpectraBlock> (std::move (second.handle), secondView);

    EXPECT_EQ (a->mapping().address, b->mapping().address);
    EXPECT_EQ (a->mapping().registry, registry.get());
    EXPECT_EQ (a->mapping().size, kBlockSize);
    EXPECT_FLOAT_EQ (b->view().head.im[0], 2.5f);
    EXPECT_EQ (blockReferenceCount (registry.get(), index), 2);

    const void* address = a->mapping().address;
    auto alsoHeld = a; // another shared_ptr to the same block object is not another hold
    a.reset();
    // The count is still 2: the registry counts block objects, and alsoHeld keeps the first of
    // them alive.
    EXPECT_EQ (blockReferenceCount (registry.get(), index), 2);
    alsoHeld.reset();
    EXPECT_EQ (blockReferenceCount (registry.get(), index), 1);
    EXPECT_TRUE (isMapped (address, kBlockSize));
    b.reset();
    EXPECT_FALSE (isMapped (address, kBlockSize));
    EXPECT_EQ (slotOf (registry.get(), index).state, kBlockFree);
}

TEST (SharedSpectraBlock, APrivateBlockIsUnmappedWithIt)
{
    auto own = acquireBlock (nullptr, BlockRequest { keyOf (4), 0, 0, kBlockSize }, writeSpectra());
    ASSERT_TRUE (own.handle.holdsBlock());
    const void* address = own.handle.address;
    {
        SharedSpectraBlock block (std::move (own.handle), fftconvolver::TwoStageSpectraView {});
        EXPECT_EQ (block.mapping().registry, nullptr);
        EXPECT_TRUE (isMapped (address, kBlockSize));
    }
    EXPECT_FALSE (isMapped (address, kBlockSize));
}
} // namespace
