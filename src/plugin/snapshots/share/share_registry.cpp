/*
 * Settles which registry this module uses, so that modules of the same build in one process can
 * work on the same tables. findOrCreateRegistry does this once: it gathers the share slots of
 * loaded images, and resolveRegistry adopts a usable registry published there, creates and
 * publishes one, or falls back to private static storage. Publishing is a compare-and-swap from 0,
 * so a filled slot is not overwritten here. The tables of a mapped registry grow later through
 * commitRows and commitSlots, which raise the committed count only after the memory is accessible
 * and cleared.
 */
#include "plugin/snapshots/share/share_registry.h"

#include "plugin/snapshots/share/share_slot.h"
#include "platform/loaded_images.h"
#include "platform/memory_mapping.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>

namespace RezovErizo::share
{
namespace
{
    std::byte* bytesOf (RegistryHeader* registry) noexcept
    {
        return reinterpret_cast<std::byte*> (registry);
    }

    RegistryHeader* registryIn (const ShareSlot& slot) noexcept
    {
        // The cast is there because atomic_ref needs a non-const object; the slot is only read.
        // Acquire pairs with the swap in publishIn, so the registry's contents are visible along
        // with its address.
        const auto value = std::atomic_ref<std::uint64_t> (const_cast<std::uint64_t&> (slot.registry)).load (std::memory_order_acquire);
        return reinterpret_cast<RegistryHeader*> (static_cast<std::uintptr_t> (value));
    }

    /** Sets the slot from empty to registry; returns what it held before (null when set). */
    RegistryHeader* publishIn (ShareSlot& slot, RegistryHeader* registry) noexcept
    {
        std::uint64_t expected = 0;
        const auto desired = static_cast<std::uint64_t> (reinterpret_cast<std::uintptr_t> (registry));
        // On failure the swap writes the slot's current value into expected, which is how the
        // caller learns what is already there.
        if (std::atomic_ref<std::uint64_t> (slot.registry).compare_exchange_strong (expected, desired, std::memory_order_acq_rel))
            return nullptr;
        return reinterpret_cast<RegistryHeader*> (static_cast<std::uintptr_t> (expected));
    }

    void writeIdentity (RegistryHeader& header, std::string_view identity) noexcept
    {
        std::memset (header.buildIdentity, 0, sizeof (header.buildIdentity));
        // At most 127 of the 128 bytes are copied, so a zero always ends the text; a longer
        // identity is cut.
        std::memcpy (header.buildIdentity, identity.data(), std::min (identity.size(), kBuildIdentityCompared));
    }

    void writeMagic (RegistryHeader& header) noexcept
    {
        // Release ordering makes the header fields written before it visible to whoever reads the
        // magic in isUsableRegistry. Stored earlier, it would let a half-filled header pass as
        // usable.
        std::atomic_ref<std::uint64_t> (header.magic).store (kRegistryMagic, std::memory_order_release);
    }

    /** Makes [from, to) of the registry accessible, widened to whole pages. */
    bool commitRange (RegistryHeader* registry, std::uint64_t from, std::uint64_t to, const RegistryMemory& memory) noexcept
    {
        const std::uint64_t page = Platform::memoryPageSize();
        // With 4096-byte pages, 5000 to 9000 becomes 4096 to 12288. A full growth step is 65536
        // bytes in both tables (1024 rows of 64, 512 slots of 128) and starts at a multiple of
        // that, so common page sizes up to 64 KiB widen nothing.
        const std::uint64_t first = from / page * page;
        const std::uint64_t last = (to + page - 1) / page * page;
        return memory.commit (bytesOf (registry) + first, static_cast<std::size_t> (last - first));
    }

    /** One step of table growth: count is the header's committed field, capacity its limit. */
    template <typename Entry>
    bool commitEntries (RegistryHeader* registry, std::uint32_t& count, std::uint32_t capacity, std::uint32_t step,
                        std::uint64_t tableOffset, std::size_t clearedBytes, const RegistryMemory& memory) noexcept
    {
        // The fallback registry has no mapped flag and stops here; its tables are committed in
        // full from the start.
        if (registry == nullptr || (registry->flags & kRegistryMapped) == 0)
            return false;
        std::atomic_ref<std::uint32_t> committed (count);
        // This read and the store at the end are separate steps, so growth needs the lock word, as
        // claimRow holds it, or a registry nobody else can see yet, as in createRegistry.
        const std::uint32_t before = committed.load (std::memory_order_relaxed);
        if (before >= capacity)
            return false;
        const std::uint32_t after = std::min (before + step, capacity);
        const std::uint64_t from = tableOffset + std::uint64_t (before) * sizeof (Entry);
        const std::uint64_t to = tableOffset + std::uint64_t (after) * sizeof (Entry);
        if (! commitRange (registry, from, to, memory))
            return false;
        auto* entries = reinterpret_cast<Entry*> (bytesOf (registry) + tableOffset);
        // Clearing comes before the count is raised, because readers without the lock look at
        // every entry below it and would take leftover ids or states for entries in use. The bytes
        // not cleared are the reserved tail of each entry.
        for (std::uint32_t i = before; i < after; ++i)
            std::memset (&entries[i], 0, clearedBytes);
        committed.store (after, std::memory_order_release);
        return true;
    }

    bool commitSlotsWith (RegistryHeader* registry, const RegistryMemory& memory) noexcept
    {
        return registry != nullptr
            && commitEntries<BlockSlot> (registry, registry->committedSlots, registry->slotCapacity, kSlotsPerCommit,
                                         registry->slotTableOffset, kBlockSlotClearedBytes, memory);
    }

    bool commitRowsWith (RegistryHeader* registry, const RegistryMemory& memory) noexcept
    {
        return registry != nullptr
            && commitEntries<BudgetRow> (registry, registry->committedRows, registry->rowCapacity, kRowsPerCommit,
                                         registry->rowTableOffset, kBudgetRowClearedBytes, memory);
    }

    void* systemReserve (std::size_t length) noexcept { return Platform::reserveAddressSpace (length); }
    bool systemCommit (void* address, std::size_t length) noexcept { return Platform::makeReadWrite (address, length); }
    void systemRelease (void* address, std::size_t length) noexcept { Platform::unmapMemory (address, length); }

    RegistryHeader* moduleFallbackRegistry (std::string_view identity) noexcept
    {
        alignas (64) static std::byte storage[kFallbackTotalBytes];
        // Set up on the first call only; the identity of later calls is not looked at. Without the
        // mapped flag isUsableRegistry rejects this registry, so other modules do not adopt it.
        static RegistryHeader* const registry = initialiseFallbackRegistry (storage, identity);
        return registry;
    }

    bool lowerAddress (const ShareSlot* a, const ShareSlot* b) noexcept
    {
        // std::less gives a total order even for pointers into unrelated objects, where the plain
        // operator does not promise one.
        return std::less<const ShareSlot*>() (a, b);
    }
} // namespace

const RegistryMemory& systemRegistryMemory() noexcept
{
    static constexpr RegistryMemory memory { systemReserve, systemCommit, systemRelease };
    return memory;
}

RegistryHeader* createRegistry (std::string_view identity, const RegistryMemory& memory) noexcept
{
    void* base = memory.reserve (kRegistryReservedBytes);
    if (base == nullptr)
        return nullptr;
    // Gives back the whole reservation, including the parts committed by then.
    const auto giveUp = [&]() -> RegistryHeader* {
        memory.release (base, kRegistryReservedBytes);
        return nullptr;
    };
    if (! memory.commit (base, kHeaderCommitBytes))
        return giveUp();

    auto* header = static_cast<RegistryHeader*> (base);
    // Zero is the right start for the lock word, the counters and both committed counts, and it
    // leaves the magic unset until the end.
    std::memset (header, 0, sizeof (RegistryHeader));
    header->version = kLayoutVersion;
    header->flags = kRegistryMapped;
    header->layoutTag = kLayoutTag;
    header->totalSize = kRegistryReservedBytes;
    writeIdentity (*header, identity);
    header->rowTableOffset = kRowTableOffset;
    header->slotTableOffset = kSlotTableOffset;
    header->rowCapacity = kRowCapacity;
    header->slotCapacity = kSlotCapacity;

    // commitEntries reads the flag, offsets and capacities from the header, so they have to be
    // filled in by now. Starting from 0, this makes 1024 rows and 512 slots accessible.
    if (! commitRowsWith (header, memory) || ! commitSlotsWith (header, memory))
        return giveUp();
    writeMagic (*header);
    return header;
}

void unmapRegistry (RegistryHeader* registry, const RegistryMemory& memory) noexcept
{
    if (registry != nullptr && (registry->flags & kRegistryMapped) != 0)
        memory.release (registry, static_cast<std::size_t> (registry->totalSize));
}

bool isUsableRegistry (const void* address) noexcept
{
    return isUsableRegistry (address, buildIdentity());
}

bool isUsableRegistry (const void* address, std::string_view identity) noexcept
{
    if (address == nullptr)
        return false;
    auto& header = *static_cast<RegistryHeader*> (const_cast<void*> (address));
    // Checked before the other fields, which are complete only once the magic is there. The
    // address is dereferenced, so it must point at readable memory of at least a header's size.
    if (std::atomic_ref<std::uint64_t> (header.magic).load (std::memory_order_acquire) != kRegistryMagic)
        return false;
    if (header.version != kLayoutVersion || header.layoutTag != kLayoutTag || (header.flags & kRegistryMapped) == 0)
        return false;
    const std::string_view stored (header.buildIdentity, strnlen (header.buildIdentity, kBuildIdentityCompared));
    // Both sides are cut to 127 characters; a longer identity would otherwise never equal its own
    // stored copy.
    return stored == identity.substr (0, kBuildIdentityCompared);
}

bool commitSlots (RegistryHeader* registry) noexcept
{
    return commitSlotsWith (registry, systemRegistryMemory());
}

bool commitRows (RegistryHeader* registry) noexcept
{
    return commitRowsWith (registry, systemRegistryMemory());
}

RegistryHeader* initialiseFallbackRegistry (void* storage, std::string_view identity) noexcept
{
    // The storage must hold kFallbackTotalBytes and be aligned for the header and both tables.
    std::memset (storage, 0, kFallbackTotalBytes);
    auto* header = static_cast<RegistryHeader*> (storage);
    header->version = kLayoutVersion;
    header->flags = 0;
    header->layoutTag = kLayoutTag;
    header->totalSize = kFallbackTotalBytes;
    writeIdentity (*header, identity);
    header->rowTableOffset = kFallbackRowTableOffset;
    header->slotTableOffset = kFallbackSlotTableOffset;
    header->rowCapacity = kFallbackRows;
    header->slotCapacity = kFallbackSlots;
    // With the counts already at capacity, claimRow looks through 256 rows and then gives up,
    // because commitRows refuses to grow.
    header->committedRows = kFallbackRows;
    header->committedSlots = kFallbackSlots;
    writeMagic (*header);
    return header;
}

std::vector<ShareSlot*> collectShareSlots (const std::vector<void*>& slotFunctions, const ShareSlot& own)
{
    std::vector<ShareSlot*> slots;
    for (void* function : slotFunctions)
    {
        if (function == nullptr)
            continue;
        // This calls into another module, which must therefore stay loaded during the call and for
        // as long as the returned slot is used.
        const auto slotOf = reinterpret_cast<ShareSlotFunction> (function);
        auto* slot = static_cast<ShareSlot*> (slotOf());
        // The own slot is left out because resolveRegistry handles it separately, and a slot
        // reported twice is kept once.
        if (slot == nullptr || slot == &own || std::find (slots.begin(), slots.end(), slot) != slots.end())
            continue;
        if (isCompatibleShareSlot (*slot))
            slots.push_back (slot);
    }
    return slots;
}

RegistryHeader* resolveRegistry (ShareSlot& own,
                                 const std::function<std::vector<ShareSlot*>()>& collectOtherSlots,
                                 std::string_view identity,
                                 const RegistryMemory& memory) noexcept
{
    const auto usable = [identity] (const RegistryHeader* registry) { return isUsableRegistry (registry, identity); };

    // A usable registry may already be here, put in by another module that chose this slot as its
    // anchor; the other slots are then not collected at all.
    if (auto* published = registryIn (own); usable (published))
        return published;

    std::vector<ShareSlot*> others;
    try
    {
        others = collectOtherSlots();
    }
    catch (...)
    {
        others.clear(); // go on alone: a registry of our own still serves this module
    }
    // Address order does not depend on the order in which images were listed, so modules seeing
    // the same slots try them in the same sequence.
    std::sort (others.begin(), others.end(), lowerAddress);

    // Adopt what another module of this build has published, the lowest-addressed first.
    // The own slot may already hold another build's registry (put there as that build's
    // anchor); the adopted one is used all the same.
    for (const ShareSlot* other : others)
        if (auto* theirs = registryIn (*other); usable (theirs))
        {
            // Another module may fill the own slot between the first look and this swap. If it put
            // in a usable registry, that one wins, since others may have adopted it from here.
            // After a successful swap held is null, which is not usable, so theirs is returned.
            auto* held = publishIn (own, theirs);
            return usable (held) ? held : theirs;
        }

    RegistryHeader* inUse = nullptr;
    if (auto* created = createRegistry (identity, memory))
    {
        // Publish in the lowest-addressed slot that is empty or already holds a registry of
        // this build, so that modules racing to create converge on one; slots holding another
        // build's registry are passed over.
        std::vector<ShareSlot*> anchors (others);
        // Puts the own slot at its place in the address order: with others at 0x1000 and 0x3000
        // and the own slot at 0x2000, the slot at 0x1000 is tried first.
        anchors.insert (std::upper_bound (anchors.begin(), anchors.end(), &own, lowerAddress), &own);
        ShareSlot* anchor = nullptr;
        bool published = false;
        for (ShareSlot* slot : anchors)
        {
            // When two modules race with registries A and B, the first swap puts A in; the second
            // module gets A back as held, uses it and later unmaps its B.
            auto* held = publishIn (*slot, created);
            if (held == nullptr || usable (held))
            {
                anchor = slot;
                published = held == nullptr;
                inUse = published ? created : held;
                break;
            }
        }
        if (inUse == nullptr)
            inUse = created; // every slot holds another build's registry: use ours unpublished

        if (anchor != nullptr && anchor != &own)
        {
            // The anchor belongs to another module, so the choice is recorded in the own slot too.
            // If that slot has meanwhile received another usable registry, this module switches to
            // it, and created is then unmapped only if no anchor took it.
            auto* held = publishIn (own, inUse);
            if (held != nullptr && usable (held))
                inUse = held;
        }
        // A registry published anywhere may be read by other modules from now on: it stays.
        if (inUse != created && ! published)
            unmapRegistry (created, memory);
    }

    // inUse is still null only when the creation above failed. One more attempt is made, offered
    // to the own slot alone.
    if (inUse == nullptr)
        if (auto* created = createRegistry (identity, memory))
        {
            auto* held = publishIn (own, created);
            if (held == nullptr)
                inUse = created;
            else if (usable (held))
            {
                unmapRegistry (created, memory);
                inUse = held;
            }
            else
                inUse = created; // the own slot holds another build's registry: use ours unpublished
        }

    // Both attempts failed: the fallback keeps this module working, but with tables that it shares
    // with no other.
    return inUse != nullptr ? inUse : moduleFallbackRegistry (identity);
}

RegistryHeader* findOrCreateRegistry() noexcept
{
    // Initialising the static runs the search once, and threads arriving meanwhile wait for it;
    // every later call returns the same pointer.
    static RegistryHeader* const registry = [] {
        ShareSlot& own = ownShareSlot();
        // The images stay open until the registry is settled, so no module whose slot
        // is being read or written can be unloaded meanwhile.
        std::optional<Platform::LoadedImageExports> images;
        return resolveRegistry (
            own,
            [&] {
                // The images are opened only when resolveRegistry asks for the other slots. Being
                // declared outside this callback, they outlive it and close after resolveRegistry
                // has returned.
                images.emplace (kShareSlotSymbol);
                std::vector<void*> functions;
                for (const auto& found : images->exports())
                    functions.push_back (found.address);
                return collectShareSlots (functions, own);
            },
            buildIdentity(), systemRegistryMemory());
    }();
    return registry;
}
} // namespace RezovErizo::share
