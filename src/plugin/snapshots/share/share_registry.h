#pragma once

#include "plugin/snapshots/share/build_identity.h"
#include "plugin/snapshots/share/share_layout.h"

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace RezovErizo::share
{
struct ShareSlot;

/** Where a registry's memory comes from: the system's mappings, or a stand-in in tests. */
struct RegistryMemory
{
    void* (*reserve) (std::size_t length) noexcept;               // no access, no backing; null on failure
    bool (*commit) (void* address, std::size_t length) noexcept;  // make readable and writable
    void (*release) (void* address, std::size_t length) noexcept; // unmap
};

const RegistryMemory& systemRegistryMemory() noexcept;

/** The registry this module uses, found or created on first use and then kept for the
    life of the module (safe against concurrent first use). Modules of the same build in
    the process converge on one registry, whichever of them asks first; a module of another
    build gets its own. Never null: when no memory can be mapped, the module's private
    fallback registry (which shares nothing with other modules). Any thread. */
RegistryHeader* findOrCreateRegistry() noexcept;

/** Maps and initialises a new registry carrying the given build identity (magic written
    last). Null when any mapping step fails, with everything given back. The result is not
    published anywhere. */
RegistryHeader* createRegistry (std::string_view identity = buildIdentity(),
                                const RegistryMemory& memory = systemRegistryMemory()) noexcept;

/** Unmaps a mapped registry that was never published. Null does nothing. */
void unmapRegistry (RegistryHeader* registry, const RegistryMemory& memory = systemRegistryMemory()) noexcept;

/** True when address is a mapped registry this module may share: the registry magic,
    version 2, this layout tag, flag bit 0 set and an identity equal to this build's (or the
    given one), compared over at most 127 characters. */
bool isUsableRegistry (const void* address) noexcept;
bool isUsableRegistry (const void* address, std::string_view identity) noexcept;

/** Makes up to 512 more block slots accessible, their first 96 bytes cleared. False when
    the registry may not grow (flag bit 0 clear), the slot table is already at capacity, or
    the memory cannot be made accessible. The caller holds the lock word. */
bool commitSlots (RegistryHeader* registry) noexcept;

/** The same as commitSlots, under the name the engine's code uses. */
inline bool commitSlotPages (RegistryHeader* registry) noexcept { return commitSlots (registry); }

/** Makes up to 1024 more budget rows accessible, their first 32 bytes cleared; false as
    for commitSlots. The caller holds the lock word. */
bool commitRows (RegistryHeader* registry) noexcept;

/** Fills storage (kFallbackTotalBytes, 64-byte aligned) with a private fallback registry:
    flags 0, every row and slot committed and zeroed, the identity set, magic last. */
RegistryHeader* initialiseFallbackRegistry (void* storage, std::string_view identity) noexcept;

/** The share slots of other modules, from the addresses of their velko_share_slot_v1
    functions: each distinct slot that is not own and carries this layout's magic, version
    and tag, in the order found. */
std::vector<ShareSlot*> collectShareSlots (const std::vector<void*>& slotFunctions, const ShareSlot& own);

/** The steps of findOrCreateRegistry for one module: its own slot, the slots of the other
    modules loaded now (asked for only when the own slot holds no usable registry), its build
    identity and where new registries come from. Used by findOrCreateRegistry once per
    module; separate from it so that several modules can be played in one test. */
RegistryHeader* resolveRegistry (ShareSlot& own,
                                 const std::function<std::vector<ShareSlot*>()>& collectOtherSlots,
                                 std::string_view identity,
                                 const RegistryMemory& memory) noexcept;
} // namespace RezovErizo::share
