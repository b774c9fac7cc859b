/*
 * Checks how modules settle on a registry, how its memory is laid out and grown, and which share
 * slots count as compatible. The resolution tests play several modules in one process: each has a
 * slot and an identity in PlayedModules, and resolveRegistry gets its memory through logging
 * functions, so a test can make a step fail or count the registries still mapped. That log is a
 * global, so the fixture clears it around each test, and loops that replay a scenario clear it
 * between rounds. The layout tests read fields by byte offset, because modules compiled apart must
 * agree on them.
 */
#include "share_test_support.h"

#include "plugin/snapshots/share/build_identity.h"
#include "plugin/snapshots/share/share_registry.h"
#include "plugin/snapshots/share/share_slot.h"
#include "platform/memory_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace RezovErizo::share;
using RezovErizo::ShareTesting::ScopedRegistry;
namespace Platform = RezovErizo::Platform;

namespace
{
const std::string kOtherIdentity = "9.9.9+nogit.0000000000000000|b9.9.9@2000-01-01 00:00:00";

// Registry memory that counts what it maps and can be told to fail, so that tests see
// every registry a resolution left behind.
struct MemoryLog
{
    // Needed because one test resolves from eight threads at once. The tests themselves read the
    // log without it, before threads start or after they are joined.
    std::mutex mutex;
    std::set<void*> live;
    int reserves = 0;
    int commits = 0;
    bool failReserve = false;
    int failCommitsFrom = -1; // the commit (counted from 0) that fails first; -1 none
};
MemoryLog memoryLog;

void* loggedReserve (std::size_t length) noexcept
{
    std::lock_guard lock (memoryLog.mutex);
    if (memoryLog.failReserve)
        return nullptr;
    void* address = Platform::reserveAddressSpace (length);
    if (address != nullptr)
    {
        ++memoryLog.reserves;
        memoryLog.live.insert (address);
    }
    return address;
}

bool loggedCommit (void* address, std::size_t length) noexcept
{
    {
        std::lock_guard lock (memoryLog.mutex);
        // Only commits that pass this check are counted, so once the limit is reached the later
        // ones fail too. With a limit of 1, the first commit sees 0 and passes, the second sees 1
        // and fails, and the count stays at 1.
        if (memoryLog.failCommitsFrom >= 0 && memoryLog.commits >= memoryLog.failCommitsFrom)
            return false;
        ++memoryLog.commits;
    }
    return Platform::makeReadWrite (address, length);
}

void loggedRelease (void* address, std::size_t length) noexcept
{
    {
        // The address leaves the set before it is unmapped. The other way round, another thread
        // could reserve the same address in between and have its new entry erased.
        std::lock_guard lock (memoryLog.mutex);
        memoryLog.live.erase (address);
    }
    Platform::unmapMemory (address, length);
}

constexpr RegistryMemory kLoggedMemory { loggedReserve, loggedCommit, loggedRelease };

/** Share slots of modules played in one process; their addresses ascend with the index. */
template <std::size_t N>
struct PlayedModules
{
    std::array<ShareSlot, N> slots;
    std::array<std::string, N> identities;

    PlayedModules()
    {
        slots.fill (emptyShareSlot());
        // Every module starts out as this build; a test overwrites single entries to play another
        // one.
        identities.fill (std::string (buildIdentity()));
    }

    // Plays one module looking for its registry: it passes its own slot, a callable that lists the
    // slots of the others, and its identity. The listed pointers lead into this object, so it must
    // outlive the call.
    RegistryHeader* resolve (std::size_t index)
    {
        const auto others = [this, index] {
            std::vector<ShareSlot*> found;
            for (std::size_t i = 0; i < N; ++i)
                if (i != index)
                    found.push_back (&slots[i]);
            return found;
        };
        return resolveRegistry (slots[index], others, identities[index], kLoggedMemory);
    }

    // The slot keeps the registry's address as an integer; a slot that nothing was published in
    // gives null.
    RegistryHeader* published (std::size_t index) const
    {
        return reinterpret_cast<RegistryHeader*> (static_cast<std::uintptr_t> (slots[index].registry));
    }
};

class ShareRegistryResolution : public ::testing::Test
{
protected:
    void SetUp() override { resetLog(); }
    void TearDown() override
    {
        // Loops over a copy, because loggedRelease erases from the live set and would invalidate
        // the iterator. Entries are released with the full reserved size, since the log keeps no
        // lengths.
        for (void* address : std::set<void*> (memoryLog.live))
            loggedRelease (address, kRegistryReservedBytes);
        resetLog();
    }

    static void resetLog()
    {
        memoryLog.live.clear();
        memoryLog.reserves = 0;
        memoryLog.commits = 0;
        memoryLog.failReserve = false;
        memoryLog.failCommitsFrom = -1;
    }
};

TEST_F (ShareRegistryResolution, ModulesOfOneBuildConvergeOnOneRegistryWhicheverResolvesFirst)
{
    // Must start sorted, because next_permutation stops after the last order in sequence; from
    // here it visits all 6.
    std::array<std::size_t, 3> order { 0, 1, 2 };
    do
    {
        SCOPED_TRACE ("order " + std::to_string (order[0]) + std::to_string (order[1]) + std::to_string (order[2]));
        PlayedModules<3> modules;
        std::array<RegistryHeader*, 3> used {};
        for (std::size_t index : order)
            used[index] = modules.resolve (index);

        EXPECT_TRUE (isUsableRegistry (used[0]));
        EXPECT_EQ (used[1], used[0]);
        EXPECT_EQ (used[2], used[0]);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ (modules.published (i), used[0]) << "slot " << i;
        // One live mapping means that no module left behind a registry of its own that it did not
        // use.
        EXPECT_EQ (memoryLog.live.size(), 1u);
        // Called by hand so that the next order starts with nothing mapped; the fixture itself
        // calls it only once, at the end of the test.
        TearDown();
    } while (std::next_permutation (order.begin(), order.end()));
}

TEST_F (ShareRegistryResolution, ModulesOfAnotherBuildConvergeOnARegistryOfTheirOwn)
{
    // 0 and 2 are of another build; their slots interleave with those of 1 and 3, so that
    // in some orders a slot of one build is taken as the other build's anchor.
    std::array<std::size_t, 4> order { 0, 1, 2, 3 };
    do
    {
        SCOPED_TRACE ("order " + std::to_string (order[0]) + std::to_string (order[1]) + std::to_string (order[2]) + std::to_string (order[3]));
        PlayedModules<4> modules;
        // The identity must be set before the first resolve, which hands it to resolveRegistry.
        modules.identities[0] = kOtherIdentity;
        modules.identities[2] = kOtherIdentity;
        std::array<RegistryHeader*, 4> used {};
        for (std::size_t index : order)
            used[index] = modules.resolve (index);

        EXPECT_TRUE (isUsableRegistry (used[1]));
        EXPECT_EQ (used[3], used[1]);
        EXPECT_TRUE (isUsableRegistry (used[0], kOtherIdentity));
        EXPECT_EQ (used[2], used[0]);
        // Agreement within each pair is not enough, since one registry used by all four would pass
        // that too.
        EXPECT_NE (used[0], used[1]);
        EXPECT_EQ (memoryLog.live.size(), 2u) << "every registry left mapped is one in use";
        TearDown();
    } while (std::next_permutation (order.begin(), order.end()));
}

TEST_F (ShareRegistryResolution, ModulesResolvingAtOnceConvergeAndUnmapWhatTheyDoNotUse)
{
    constexpr std::size_t kModules = 8;
    PlayedModules<kModules> modules;
    // Each thread writes only its own element, and the joins below make the results visible, so no
    // lock is needed.
    std::array<RegistryHeader*, kModules> used {};
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kModules; ++i)
        threads.emplace_back ([&, i] {
            // Holds the threads back until all have been started, so that their resolutions
            // overlap instead of running one after the other.
            while (! go.load())
                std::this_thread::yield();
            used[i] = modules.resolve (i);
        });
    go = true;
    for (auto& thread : threads)
        thread.join();

    for (std::size_t i = 1; i < kModules; ++i)
        EXPECT_EQ (used[i], used[0]) << "module " << i;
    EXPECT_EQ (memoryLog.live.size(), 1u);
}

TEST_F (ShareRegistryResolution, UsesThePrivateFallbackWhenNoMemoryCanBeReserved)
{
    memoryLog.failReserve = true;
    PlayedModules<2> modules;
    RegistryHeader* registry = modules.resolve (0);

    ASSERT_NE (registry, nullptr);
    // Magic and identity match those of a mapped registry, as checked below, so the cleared flag
    // is what keeps isUsableRegistry from accepting this one.
    EXPECT_EQ (registry->flags, 0u);
    EXPECT_EQ (registry->totalSize, kFallbackTotalBytes);
    EXPECT_EQ (registry->rowTableOffset, 256u);
    // The row table starts at 256 and holds 256 rows of 64 bytes: 256 + 16384 = 16640.
    EXPECT_EQ (registry->slotTableOffset, 16640u);
    EXPECT_EQ (registry->committedRows, 256u);
    EXPECT_EQ (registry->committedSlots, 256u);
    EXPECT_EQ (std::string (registry->buildIdentity), buildIdentity());
    EXPECT_EQ (registry->magic, kRegistryMagic);
    EXPECT_FALSE (isUsableRegistry (registry)) << "another module must never adopt it";
    // Neither slot may carry the fallback's address, because other modules look for a registry
    // through the slots.
    EXPECT_EQ (modules.published (0), nullptr);
    EXPECT_EQ (modules.published (1), nullptr);
    // Both tables begin with all the entries they can have, so growing them must be refused.
    EXPECT_FALSE (commitSlots (registry));
    EXPECT_FALSE (commitRows (registry));
}

TEST_F (ShareRegistryResolution, CreatingGivesEverythingBackWhenAMappingStepFails)
{
    // The limit counts commits from 0 in the order header, rows, slots. A limit of 1 therefore
    // lets the header through and fails at the rows.
    struct Case
    {
        const char* step;
        bool failReserve;
        int failCommitsFrom;
    };
    const Case cases[] = {
        { "reserve", true, -1 },
        { "header", false, 0 },
        { "rows", false, 1 },
        { "slots", false, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.step);
        // Without the reset, the commits of the case before would count towards the next limit and
        // make it fail at an earlier step than the one named.
        resetLog();
        memoryLog.failReserve = c.failReserve;
        memoryLog.failCommitsFrom = c.failCommitsFrom;
        EXPECT_EQ (createRegistry (buildIdentity(), kLoggedMemory), nullptr);
        EXPECT_TRUE (memoryLog.live.empty());
    }
}

TEST (ShareRegistryLayout, CreatedRegistryHeaderHasTheSharedLayout)
{
    ScopedRegistry registry;
    ASSERT_NE (registry.get(), nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*> (registry.get());
    // Copies from fixed byte offsets instead of reading members, so moving or resizing a header
    // field fails here even though the code still compiles.
    const auto u32 = [bytes] (std::size_t at) { std::uint32_t v; std::memcpy (&v, bytes + at, 4); return v; };
    const auto u64 = [bytes] (std::size_t at) { std::uint64_t v; std::memcpy (&v, bytes + at, 8); return v; };

    EXPECT_EQ (std::memcmp (bytes, "QRXREGN1", 8), 0);
    EXPECT_EQ (u32 (8), 2u);
    EXPECT_EQ (u32 (12), 1u);
    EXPECT_EQ (u64 (16), 0xE21C7482BDC0BEEDull);
    EXPECT_EQ (u64 (24), 67108864u);
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (bytes + 32)), buildIdentity());
    // The identity fills bytes 32 to 159, and its last byte stays zero so that the text is
    // terminated at any length.
    EXPECT_EQ (bytes[32 + 127], 0);
    EXPECT_EQ (u64 (160), 65536u);
    // The slot table follows the space for all rows: 65536 + 65536 rows of 64 bytes = 4259840.
    EXPECT_EQ (u64 (168), 4259840u);
    EXPECT_EQ (u32 (176), 65536u);
    EXPECT_EQ (u32 (180), 65536u);
    EXPECT_EQ (u32 (184), 0u);
    // A new registry starts with 1024 rows and 512 slots committed out of a capacity of 65536
    // each.
    EXPECT_EQ (u32 (188), 1024u);
    EXPECT_EQ (u32 (192), 512u);
    EXPECT_EQ (u64 (200), 0u);
    EXPECT_EQ (u64 (208), 0u);
    EXPECT_EQ (u64 (216), 0u);
    EXPECT_TRUE (isUsableRegistry (registry.get()));
}

TEST (ShareRegistryLayout, ShareSlotCarriesMagicLayoutTagAndVersion)
{
    const auto* slot = static_cast<const unsigned char*> (velko_share_slot_v1());
    // The exported function must hand out the very slot that this module uses itself, not a copy,
    // or other modules would never see the registry published there.
    ASSERT_EQ (slot, reinterpret_cast<const unsigned char*> (&ownShareSlot()));
    std::uint64_t tag;
    std::uint32_t version, reserved;
    // The first 8 bytes are left out, because they hold the registry address and depend on whether
    // a registry has been found in this process yet.
    std::memcpy (&tag, slot + 16, 8);
    std::memcpy (&version, slot + 24, 4);
    std::memcpy (&reserved, slot + 28, 4);
    EXPECT_EQ (std::memcmp (slot + 8, "QRVSLOT1", 8), 0);
    EXPECT_EQ (tag, 0xE21C7482BDC0BEEDull);
    EXPECT_EQ (version, 2u);
    EXPECT_EQ (reserved, 0u);
}

TEST (ShareRegistryLayout, RegistriesThatDoNotMatchThisBuildAreNotUsable)
{
    ScopedRegistry registry;
    ASSERT_NE (registry.get(), nullptr);
    struct Case
    {
        const char* what;
        // Each pair changes one header field and puts it back, so every case differs from a usable
        // registry in that field alone. Flipping the same bit twice restores the value.
        void (*spoil) (RegistryHeader&);
        void (*mend) (RegistryHeader&);
    };
    const Case cases[] = {
        { "magic", [] (RegistryHeader& h) { h.magic ^= 1; }, [] (RegistryHeader& h) { h.magic ^= 1; } },
        { "version", [] (RegistryHeader& h) { h.version = 3; }, [] (RegistryHeader& h) { h.version = 2; } },
        { "layout tag", [] (RegistryHeader& h) { h.layoutTag ^= 1; }, [] (RegistryHeader& h) { h.layoutTag ^= 1; } },
        { "mapped flag", [] (RegistryHeader& h) { h.flags = 0; }, [] (RegistryHeader& h) { h.flags = 1; } },
        { "identity", [] (RegistryHeader& h) { h.buildIdentity[3] ^= 1; }, [] (RegistryHeader& h) { h.buildIdentity[3] ^= 1; } },
    };
    for (const auto& c : cases)
    {
        c.spoil (*registry.get());
        EXPECT_FALSE (isUsableRegistry (registry.get())) << c.what;
        c.mend (*registry.get());
        // Passing again after the mend shows that the changed field alone caused the refusal, and
        // leaves the header intact for the next case.
        EXPECT_TRUE (isUsableRegistry (registry.get())) << c.what;
    }
    EXPECT_FALSE (isUsableRegistry (nullptr));
    EXPECT_FALSE (isUsableRegistry (registry.get(), kOtherIdentity));
}

TEST (ShareRegistryLayout, IdentitiesAreComparedOverTheirFirst127Characters)
{
    // Longer than the 127 characters a header can store, so position 150 lies beyond what is kept
    // and position 100 within it.
    std::string identity (200, 'x');
    RegistryHeader* registry = createRegistry (identity);
    ASSERT_NE (registry, nullptr);

    std::string differsLate = identity;
    differsLate[150] = 'y';
    std::string differsEarly = identity;
    differsEarly[100] = 'y';
    EXPECT_TRUE (isUsableRegistry (registry, identity));
    EXPECT_TRUE (isUsableRegistry (registry, differsLate));
    EXPECT_FALSE (isUsableRegistry (registry, differsEarly));
    // The first 126 characters agree, but a shorter identity must not pass as a prefix of the
    // stored one.
    EXPECT_FALSE (isUsableRegistry (registry, identity.substr (0, 126)));
    // This registry is not held by a ScopedRegistry, so the test has to unmap it.
    unmapRegistry (registry);
}

TEST (ShareRegistryTables, CommittingSlotsGrowsBy512UpToTheCapacity)
{
    ScopedRegistry registry;
    ASSERT_NE (registry.get(), nullptr);
    // Not a multiple of 512, so the last step is cut short: 512, 1024, then 1100 instead of 1536.
    // The next call returns false and ends the loop.
    registry->slotCapacity = 1100;
    std::vector<std::uint32_t> counts { registry->committedSlots };
    while (commitSlots (registry.get()))
        counts.push_back (registry->committedSlots);
    EXPECT_EQ (counts, (std::vector<std::uint32_t> { 512, 1024, 1100 }));

    // The newest slot is accessible and cleared.
    BlockSlot& last = slotTable (registry.get())[1099];
    EXPECT_EQ (last.state, 0u);
    // Writing proves more than the read above: the new page must be writable, not just readable.
    last.generation = 7;
    EXPECT_EQ (last.generation, 7u);
}

TEST (ShareRegistryTables, CommitSlotPagesIsTheSameStep)
{
    ScopedRegistry registry;
    ASSERT_NE (registry.get(), nullptr);
    ASSERT_TRUE (commitSlotPages (registry.get()));
    EXPECT_EQ (registry->committedSlots, 1024u);
}

// Share slot functions as other images would export them.
ShareSlot compatibleSlot = emptyShareSlot();
ShareSlot secondCompatibleSlot = emptyShareSlot();
// The fields are registry, magic, layout tag, version and a reserved word. Each wrong slot departs
// from a compatible one in a single field, so each check in collectShareSlots is tested by itself.
ShareSlot wrongMagicSlot { 0, asciiTag ("QRVSLOT0"), kLayoutTag, kLayoutVersion, 0 };
ShareSlot wrongVersionSlot { 0, kShareSlotMagic, kLayoutTag, 1, 0 };
ShareSlot wrongTagSlot { 0, kShareSlotMagic, kLayoutTag + 1, kLayoutVersion, 0 };
ShareSlot playedOwnSlot = emptyShareSlot();
void* compatible() { return &compatibleSlot; }
void* secondCompatible() { return &secondCompatibleSlot; }
void* wrongMagic() { return &wrongMagicSlot; }
void* wrongVersion() { return &wrongVersionSlot; }
void* wrongTag() { return &wrongTagSlot; }
void* playedOwn() { return &playedOwnSlot; }
// Stands for a function that exists but has no slot to give, unlike the null function address in
// the list below.
void* noSlot() { return nullptr; }

void* addressOf (ShareSlotFunction function)
{
    return reinterpret_cast<void*> (function);
}

TEST (ShareRegistrySlots, CollectsOnlyDistinctCompatibleSlotsOfOtherModules)
{
    // Of the nine entries two remain: compatible is listed twice but taken once, the caller's own
    // slot is left out, and null functions, null slots and mismatched slots are skipped. The
    // result keeps the order of first appearance.
    const std::vector<void*> functions {
        addressOf (compatible), addressOf (wrongMagic), addressOf (compatible), addressOf (wrongVersion),
        addressOf (wrongTag), addressOf (noSlot), addressOf (playedOwn), nullptr, addressOf (secondCompatible),
    };
    const auto slots = collectShareSlots (functions, playedOwnSlot);
    EXPECT_EQ (slots, (std::vector<ShareSlot*> { &compatibleSlot, &secondCompatibleSlot }));
}

TEST (ShareRegistryModule, FindsOneRegistryPerModuleAndPublishesItInTheOwnSlot)
{
    RegistryHeader* registry = findOrCreateRegistry();
    ASSERT_NE (registry, nullptr);
    EXPECT_TRUE (isUsableRegistry (registry));
    // A second call must return the registry found before, since blocks and rows already live in
    // it.
    EXPECT_EQ (findOrCreateRegistry(), registry);
    EXPECT_EQ (reinterpret_cast<RegistryHeader*> (static_cast<std::uintptr_t> (ownShareSlot().registry)), registry);
}

TEST (ShareRegistryModule, BuildIdentityNamesVersionSourceHashAndStampTime)
{
    const std::string identity (buildIdentity());
    const std::regex form (R"(^\d+\.\d+\.\d+\+nogit\.[0-9a-f]{16}\|b\d+\.\d+\.\d+@\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)");
    EXPECT_TRUE (std::regex_match (identity, form)) << identity;
    // Strictly smaller, to leave room for the terminating zero. A longer identity would be cut in
    // the header, and builds that differ only in the cut part would count as the same.
    EXPECT_LT (identity.size(), kBuildIdentityBytes);
}
} // namespace
