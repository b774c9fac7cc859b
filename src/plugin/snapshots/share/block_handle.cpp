/*
 * Passes the single hold on a block from handle to handle by copying the fields and then clearing
 * the source, while the destructor and move assignment give the old block to releaseBlock.
 */
#include "plugin/snapshots/share/block_handle.h"

#include "plugin/snapshots/share/shared_blocks.h"

namespace RezovErizo::share
{
BlockHandle::BlockHandle (RegistryHeader* registry_, std::uint32_t slotIndex_, const void* address_,
                          std::size_t size_, std::size_t length_) noexcept
    : registry (registry_), slotIndex (slotIndex_), address (address_), size (size_), length (length_)
{
}

BlockHandle::~BlockHandle()
{
    releaseBlock (*this);
}

BlockHandle::BlockHandle (BlockHandle&& other) noexcept
    : registry (other.registry), slotIndex (other.slotIndex), address (other.address), size (other.size), length (other.length)
{
    // Otherwise the moved-from handle's destructor would release the same block a second time.
    other.clear();
}

BlockHandle& BlockHandle::operator= (BlockHandle&& other) noexcept
{
    // A self-move would otherwise release the block the handle is meant to keep.
    if (this != &other)
    {
        releaseBlock (*this);
        registry = other.registry;
        slotIndex = other.slotIndex;
        address = other.address;
        size = other.size;
        length = other.length;
        other.clear();
    }
    return *this;
}

void BlockHandle::clear() noexcept
{
    registry = nullptr;
    slotIndex = 0;
    address = nullptr;
    size = 0;
    length = 0;
}
} // namespace RezovErizo::share
