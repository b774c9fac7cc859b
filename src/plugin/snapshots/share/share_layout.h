#pragma once

#include <cstddef>
#include <cstdint>

/*  The memory layout of the cross-instance share registry, shared by every module built
    from these sources that is loaded into one process. All integers are in the
    processor's native byte order; every offset is fixed, because modules of the same
    layout tag read each other's records. Change kLayoutTag whenever anything here changes. */

namespace RezovErizo::share
{
/** An 8-character ASCII tag as a 64-bit word whose bytes in memory are the characters
    in order, so that it can be stored and read atomically. */
constexpr std::uint64_t asciiTag (const char (&text)[9]) noexcept
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char> (text[i]);
    return value;
}

constexpr std::uint64_t kLayoutTag = 0xE21C7482BDC0BEEDull;
constexpr std::uint32_t kLayoutVersion = 2;
constexpr std::uint64_t kShareSlotMagic = asciiTag ("QRVSLOT1");
constexpr std::uint64_t kRegistryMagic = asciiTag ("QRXREGN1");

/** Registry flag bit 0: mapped memory that may grow its tables and may be shared. */
constexpr std::uint32_t kRegistryMapped = 1u;

// A mapped registry: one reservation, of which only the header page range, the rows in use
// and the slots in use are committed.
constexpr std::uint64_t kRegistryReservedBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kHeaderCommitBytes = 64ull * 1024;
constexpr std::uint64_t kRowTableOffset = 65536;
constexpr std::uint64_t kSlotTableOffset = 4259840;
constexpr std::uint32_t kRowCapacity = 65536;
constexpr std::uint32_t kSlotCapacity = 65536;
constexpr std::uint32_t kRowsPerCommit = 1024;
constexpr std::uint32_t kSlotsPerCommit = 512;

// The private fallback registry in each module's static storage: everything committed,
// nothing grows, never published.
constexpr std::uint64_t kFallbackTotalBytes = 49408;
constexpr std::uint64_t kFallbackRowTableOffset = 256;
constexpr std::uint64_t kFallbackSlotTableOffset = 16640;
constexpr std::uint32_t kFallbackRows = 256;
constexpr std::uint32_t kFallbackSlots = 256;

constexpr std::size_t kBuildIdentityBytes = 128;
/** Build identities are compared over at most this many characters (the field keeps a zero). */
constexpr std::size_t kBuildIdentityCompared = 127;

/** The per-module record that every module exports the address of. */
struct ShareSlot
{
    std::uint64_t registry;  // address of the registry this module uses; 0 until set once by compare-and-swap
    std::uint64_t magic;     // kShareSlotMagic
    std::uint64_t layoutTag; // kLayoutTag
    std::uint32_t version;   // kLayoutVersion
    std::uint32_t reserved;  // 0
};

struct RegistryHeader
{
    std::uint64_t magic;                    // kRegistryMagic, written last at creation
    std::uint32_t version;                  // kLayoutVersion
    std::uint32_t flags;                    // kRegistryMapped or 0
    std::uint64_t layoutTag;                // kLayoutTag
    std::uint64_t totalSize;                // bytes reserved for the whole registry
    char buildIdentity[kBuildIdentityBytes]; // the creator's build identity, zero-padded
    std::uint64_t rowTableOffset;           // from the registry's start
    std::uint64_t slotTableOffset;          // from the registry's start
    std::uint32_t rowCapacity;              // rows that fit the reservation
    std::uint32_t slotCapacity;             // slots that fit the reservation
    std::uint32_t lockWord;                 // spin lock over claims in both tables: 0 free, 1 held
    std::uint32_t committedRows;            // rows that are accessible memory
    std::uint32_t committedSlots;           // slots that are accessible memory
    std::uint32_t reserved;                 // 0
    std::uint64_t lastRowId;                // the last id handed to a row
    std::uint64_t rowsInUse;                // rows whose id is not 0
    std::uint64_t memoryPressure;           // above 0 while a calibration cache ran out of budget
};

/** One plug-in instance's memory accounting. */
struct BudgetRow
{
    std::uint64_t id;          // 0 for a free row, otherwise unique within the registry
    std::uint64_t firstValue;  // the holder's
    std::uint64_t secondValue; // the holder's
    std::uint64_t bytes;       // the holder's resident bytes
    std::uint64_t reserved[4];
};

enum BlockState : std::uint32_t
{
    kBlockFree = 0,
    kBlockFilling = 1,
    kBlockReady = 2,
    kBlockReleasing = 3
};

/** One reference-counted, read-only shared block. */
struct BlockSlot
{
    std::uint32_t state;          // BlockState
    std::uint32_t generation;     // increased by one at every claim
    std::int64_t referenceCount;  // holders of the block
    unsigned char key[16];        // chosen by the user (a hash of what the block holds)
    std::uint64_t keyReserved[2]; // 0; a slot matches a request only when they are 0
    std::uint64_t discriminator1; // chosen by the user
    std::uint64_t discriminator2; // chosen by the user
    std::uint64_t layoutTag;      // kLayoutTag
    std::uint64_t address;        // the block's address; 0 while none
    std::uint64_t size;           // bytes as requested
    std::uint64_t mappedLength;   // size raised to whole pages
    std::uint64_t reserved[4];
};

/** Bytes of a block slot that a commit clears. */
constexpr std::size_t kBlockSlotClearedBytes = 96;
/** Bytes of a budget row that a commit clears. */
constexpr std::size_t kBudgetRowClearedBytes = 32;

static_assert (sizeof (ShareSlot) == 32);
static_assert (offsetof (ShareSlot, version) == 24);

static_assert (offsetof (RegistryHeader, version) == 8);
static_assert (offsetof (RegistryHeader, flags) == 12);
static_assert (offsetof (RegistryHeader, layoutTag) == 16);
static_assert (offsetof (RegistryHeader, totalSize) == 24);
static_assert (offsetof (RegistryHeader, buildIdentity) == 32);
static_assert (offsetof (RegistryHeader, rowTableOffset) == 160);
static_assert (offsetof (RegistryHeader, slotTableOffset) == 168);
static_assert (offsetof (RegistryHeader, rowCapacity) == 176);
static_assert (offsetof (RegistryHeader, slotCapacity) == 180);
static_assert (offsetof (RegistryHeader, lockWord) == 184);
static_assert (offsetof (RegistryHeader, committedRows) == 188);
static_assert (offsetof (RegistryHeader, committedSlots) == 192);
static_assert (offsetof (RegistryHeader, lastRowId) == 200);
static_assert (offsetof (RegistryHeader, rowsInUse) == 208);
static_assert (offsetof (RegistryHeader, memoryPressure) == 216);
static_assert (sizeof (RegistryHeader) == 224);

static_assert (sizeof (BudgetRow) == 64);
static_assert (offsetof (BudgetRow, bytes) == 24);

static_assert (sizeof (BlockSlot) == 128);
static_assert (offsetof (BlockSlot, referenceCount) == 8);
static_assert (offsetof (BlockSlot, key) == 16);
static_assert (offsetof (BlockSlot, keyReserved) == 32);
static_assert (offsetof (BlockSlot, discriminator1) == 48);
static_assert (offsetof (BlockSlot, discriminator2) == 56);
static_assert (offsetof (BlockSlot, layoutTag) == 64);
static_assert (offsetof (BlockSlot, address) == 72);
static_assert (offsetof (BlockSlot, size) == 80);
static_assert (offsetof (BlockSlot, mappedLength) == 88);

static_assert (kRowTableOffset + std::uint64_t (kRowCapacity) * sizeof (BudgetRow) <= kSlotTableOffset);
static_assert (kSlotTableOffset + std::uint64_t (kSlotCapacity) * sizeof (BlockSlot) <= kRegistryReservedBytes);
static_assert (kFallbackRowTableOffset >= sizeof (RegistryHeader));
static_assert (kFallbackRowTableOffset + kFallbackRows * sizeof (BudgetRow) == kFallbackSlotTableOffset);
static_assert (kFallbackSlotTableOffset + kFallbackSlots * sizeof (BlockSlot) == kFallbackTotalBytes);

/** The registry's tables, found through the header's offsets. */
inline BudgetRow* rowTable (RegistryHeader* registry) noexcept
{
    return reinterpret_cast<BudgetRow*> (reinterpret_cast<std::byte*> (registry) + registry->rowTableOffset);
}

inline BlockSlot* slotTable (RegistryHeader* registry) noexcept
{
    return reinterpret_cast<BlockSlot*> (reinterpret_cast<std::byte*> (registry) + registry->slotTableOffset);
}
} // namespace RezovErizo::share
