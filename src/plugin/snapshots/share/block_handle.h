#pragma once

#include "plugin/snapshots/share/share_layout.h"

#include <cstddef>
#include <cstdint>

namespace RezovErizo::share
{
/** A user's hold on one read-only block: a shared block in a registry slot, or a private
    block (registry null). Moved, never copied; the hold is given back by releaseBlock, or at
    the latest when the handle is destroyed or assigned over. A handle with a null address
    holds nothing. Any thread; one handle is not used by two threads at once. */
class BlockHandle
{
public:
    BlockHandle() noexcept = default;
    BlockHandle (RegistryHeader* registry, std::uint32_t slotIndex, const void* address,
                 std::size_t size, std::size_t length) noexcept;
    ~BlockHandle();

    BlockHandle (BlockHandle&& other) noexcept;
    BlockHandle& operator= (BlockHandle&& other) noexcept;
    BlockHandle (const BlockHandle&) = delete;
    BlockHandle& operator= (const BlockHandle&) = delete;

    bool holdsBlock() const noexcept { return address != nullptr; }
    bool isShared() const noexcept { return address != nullptr && registry != nullptr; }

    /** Forgets the block without giving it back; the caller has done so. */
    void clear() noexcept;

    RegistryHeader* registry = nullptr; // null for a private block
    std::uint32_t slotIndex = 0;        // the block's slot in registry
    const void* address = nullptr;      // the block; null when the handle holds nothing
    std::size_t size = 0;               // bytes as requested
    std::size_t length = 0;             // mapped length: size raised to whole pages
};
} // namespace RezovErizo::share
