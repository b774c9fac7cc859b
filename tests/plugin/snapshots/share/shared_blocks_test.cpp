/*
 * Checks how users of one registry come to hold the same filled, read-only block, and when they
 * get a private block or none. acquireBlock claims a slot and runs the fill, joins a slot filled
 * already, or falls back to a private mapping. The handle it returns owns one reference until it
 * is released, destroyed or assigned over. The tests therefore look at both sides: the handle with
 * its bytes, and the slot's state, reference count and byte total. The last two tests call
 * mapBlock directly, without a registry.
 */
#include "share_test_support.h"

#include "plugin/snapshots/share/budget_accounting.h"
#include "plugin/snapshots/share/shared_blocks.h"
#include "platform/memory_mapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace RezovErizo::share;
using namespace RezovErizo::ShareTesting;
namespace Platform = RezovErizo::Platform;

namespace
{
// With 4096-byte pages this rounds up to 12288, so a test can tell a handle's requested size from
// its mapped length.
constexpr std::size_t kBlockSize = 10000; // not a whole number of pages

// The defaults give two calls with the same key byte the same identity, so a test passes only the
// part it wants to differ.
BlockRequest requestFor (unsigned char key, std::size_t size = kBlockSize, std::uint64_t d1 = 48000, std::uint64_t d2 = 0x31535354)
{
    return BlockRequest { keyOf (key), d1, d2, size };
}

bool allBytesAre (const void* address, std::size_t length, unsigned char value)
{
    const auto* bytes = static_cast<const unsigned char*> (address);
    for (std::size_t i = 0; i < length; ++i)
        if (bytes[i] != value)
            return false;
    return true;
}

/** A wait clock that only counts: every nap moves it on by the nap's length at once. */
class CountingClock final : public FillWaitClock
{
public:
    // Time stands still between naps, so a wait limit is reached after a fixed number of naps
    // however slow the machine is.
    std::chrono::nanoseconds now() override { return elapsed; }
    void nap (std::chrono::milliseconds duration) override
    {
        ++naps;
        elapsed += duration;
        // The hook runs after the count and the time have moved on, so it sees naps == 1 during
        // the first nap.
        if (onNap)
            onNap();
    }

    std::chrono::nanoseconds elapsed { 0 };
    int naps = 0;
    std::function<void()> onNap;
};

// GoogleTest builds a new fixture for each test, so slot numbering starts afresh and a first claim
// can be expected in slot 0. The handles are locals of the test bodies and go before the registry
// member is unmapped, which matters because giving a reference back touches the registry.
class ShareBlocks : public ::testing::Test
{
protected:
    // A fatal failure in SetUp skips the test body, so no test goes on with a null registry.
    void SetUp() override { ASSERT_NE (registry.get(), nullptr); }

    ScopedRegistry registry;
};

TEST_F (ShareBlocks, TwoUsersOfOneIdentityShareOneReadOnlyBlock)
{
    int fills = 0;
    // Both fills count into the same variable but write different bytes, so a second fill would
    // show in the count and in the contents.
    AcquiredBlock first = acquireBlock (registry.get(), requestFor (1), fillWith (0x11, &fills));
    AcquiredBlock second = acquireBlock (registry.get(), requestFor (1), fillWith (0x22, &fills));

    ASSERT_TRUE (first.handle.holdsBlock());
    EXPECT_EQ (first.outcome, BlockOutcome::sharedFilled);
    EXPECT_EQ (second.outcome, BlockOutcome::sharedJoined);
    EXPECT_TRUE (first.isShared() && second.isShared());
    EXPECT_EQ (second.handle.address, first.handle.address);
    EXPECT_EQ (second.handle.slotIndex, first.handle.slotIndex);
    EXPECT_EQ (second.handle.size, kBlockSize);
    EXPECT_EQ (second.handle.length, Platform::roundUpToPages (kBlockSize));
    EXPECT_EQ (fills, 1);
    EXPECT_EQ (blockReferenceCount (registry.get(), first.handle.slotIndex), 2);
    // The whole mapped length is compared, not only the 10000 requested bytes, because the fill is
    // given the rounded-up length.
    EXPECT_TRUE (allBytesAre (second.handle.address, second.handle.length, 0x11));
    // The total counts the requested size, once per block: two holders still make 10000, not 20000
    // and not the page-rounded length.
    EXPECT_EQ (sharedBlockBytes (registry.get()), kBlockSize);

    // Releasing empties the handle, so the address, length and slot index are copied out first for
    // the checks that follow.
    const void* address = first.handle.address;
    const std::size_t length = first.handle.length;
    const std::uint32_t index = first.handle.slotIndex;
    releaseBlock (first.handle);
    EXPECT_FALSE (first.handle.holdsBlock());
    EXPECT_EQ (blockReferenceCount (registry.get(), index), 1);
    EXPECT_TRUE (isMapped (address, length));
    EXPECT_TRUE (allBytesAre (address, length, 0x11));

    releaseBlock (second.handle);
    // The second release takes the count from 1 to 0, which unmaps the block and frees the slot.
    EXPECT_FALSE (isMapped (address, length));
    EXPECT_EQ (slotOf (registry.get(), index).state, kBlockFree);
    EXPECT_EQ (slotOf (registry.get(), index).address, 0u);
    EXPECT_EQ (sharedBlockBytes (registry.get()), 0u);
}

TEST_F (ShareBlocks, RequestsDifferingInKeyOrDiscriminatorGetBlocksOfTheirOwn)
{
    AcquiredBlock base = acquireBlock (registry.get(), requestFor (1), fillWith (1));
    // Each request differs from the base in one part: the key, the first discriminator, or only
    // the upper 32 bits of the second. The last has the same low word as the base, so a comparison
    // cut down to 32 bits would wrongly join the two.
    const BlockRequest others[] = {
        requestFor (2),
        requestFor (1, kBlockSize, 44100),
        requestFor (1, kBlockSize, 48000, (std::uint64_t (1024) << 32) | 0x31535354),
    };
    for (const auto& request : others)
    {
        AcquiredBlock other = acquireBlock (registry.get(), request, fillWith (2));
        EXPECT_EQ (other.outcome, BlockOutcome::sharedFilled);
        EXPECT_NE (other.handle.address, base.handle.address);
    }
    EXPECT_EQ (blockReferenceCount (registry.get(), base.handle.slotIndex), 1);
}

// Size is not part of what sets identities apart: the request for 20000 bytes finds the slot of
// the 10000-byte block, cannot use it, and must neither join it nor take a second slot for the
// same identity.
TEST_F (ShareBlocks, SameIdentityWithAnotherSizeGetsAPrivateBlock)
{
    AcquiredBlock shared = acquireBlock (registry.get(), requestFor (1), fillWith (0x11));
    AcquiredBlock other = acquireBlock (registry.get(), requestFor (1, 2 * kBlockSize), fillWith (0x33));

    EXPECT_EQ (other.outcome, BlockOutcome::privateSizeMismatch);
    ASSERT_TRUE (other.handle.holdsBlock());
    EXPECT_FALSE (other.handle.isShared());
    // A null registry in the handle marks a private block. Its release has no count to lower and
    // unmaps at once.
    EXPECT_EQ (other.handle.registry, nullptr);
    EXPECT_TRUE (allBytesAre (other.handle.address, other.handle.length, 0x33));
    EXPECT_EQ (blockReferenceCount (registry.get(), shared.handle.slotIndex), 1);
    EXPECT_TRUE (allBytesAre (shared.handle.address, shared.handle.length, 0x11));

    const void* address = other.handle.address;
    const std::size_t length = other.handle.length;
    releaseBlock (other.handle);
    EXPECT_FALSE (isMapped (address, length));
    EXPECT_TRUE (isMapped (shared.handle.address, shared.handle.length));
}

TEST_F (ShareBlocks, WritingIntoASharedBlockFaults)
{
    AcquiredBlock shared = acquireBlock (registry.get(), requestFor (1), fillWith (0x11));
    ASSERT_TRUE (shared.handle.isShared());
    // EXPECT_EXIT runs the write in a child process, so the fault ends the child while this
    // process goes on to check that the bytes are unchanged.
    EXPECT_EXIT (writeInto (shared.handle.address), ::testing::KilledBySignal (SIGSEGV), "");
    EXPECT_TRUE (allBytesAre (shared.handle.address, shared.handle.length, 0x11));
}

TEST_F (ShareBlocks, WritingIntoAPrivateBlockFaults)
{
    // Without a registry the request still succeeds, with a private block that has to be just as
    // read-only as a shared one.
    AcquiredBlock own = acquireBlock (nullptr, requestFor (1), fillWith (0x11));
    EXPECT_EQ (own.outcome, BlockOutcome::privateNoRegistry);
    ASSERT_TRUE (own.handle.holdsBlock());
    EXPECT_EXIT (writeInto (own.handle.address), ::testing::KilledBySignal (SIGSEGV), "");
}

TEST_F (ShareBlocks, AFailedFillFreesTheSlotForTheNextRequest)
{
    struct Case
    {
        const char* what;
        BlockFill fill;
    };
    // Three ways for a fill to fail, which must all end in the same outcome. The exception must
    // not leave acquireBlock, or the slot would stay claimed and later requests would wait for a
    // filler that is gone.
    const Case cases[] = {
        { "returns false", [] (void*, std::size_t) { return false; } },
        { "throws", [] (void*, std::size_t) -> bool { throw std::runtime_error ("no spectra"); } },
        { "is empty", BlockFill() },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        AcquiredBlock failed = acquireBlock (registry.get(), requestFor (9), c.fill);
        EXPECT_EQ (failed.outcome, BlockOutcome::fillFailed);
        EXPECT_FALSE (failed.handle.holdsBlock());
        EXPECT_EQ (slotOf (registry.get(), 0).state, kBlockFree);
        EXPECT_EQ (slotOf (registry.get(), 0).referenceCount, 0);
        EXPECT_EQ (sharedBlockBytes (registry.get()), 0u);

        int fills = 0;
        // The same identity is asked for again, so a slot left behind in a filling or failed state
        // would show up here as a wait or a wrong outcome.
        AcquiredBlock next = acquireBlock (registry.get(), requestFor (9), fillWith (0x44, &fills));
        EXPECT_EQ (next.outcome, BlockOutcome::sharedFilled);
        EXPECT_EQ (next.handle.slotIndex, 0u);
        EXPECT_EQ (fills, 1);
    }
    // Three cases with two claims each, one for the failed fill and one for the good one, make 6.
    // The good block is released at the end of each round, which is why slot 0 is free for the
    // next case.
    EXPECT_EQ (slotOf (registry.get(), 0).generation, 6u) << "one claim per request";
}

TEST_F (ShareBlocks, ARequestWaitsForTheBlockAnotherUserIsFilling)
{
    // The first promise tells that the fill has begun, so the second request is sure to meet a
    // slot in the filling state. The second promise holds the fill open until the waiting request
    // has napped.
    std::promise<void> filling;
    std::promise<void> mayFinish;
    auto finish = mayFinish.get_future().share();
    std::thread filler;
    AcquiredBlock first;
    filler = std::thread ([&] {
        first = acquireBlock (registry.get(), requestFor (5), [&] (void* address, std::size_t length) {
            EXPECT_EQ (sharedBlockBytes (registry.get()), kBlockSize) << "a filling block counts";
            filling.set_value();
            finish.wait();
            std::memset (address, 0x55, length);
            return true;
        });
    });
    filling.get_future().wait();

    CountingClock clock;
    // The fill is let go on the first nap only, since setting a promise twice throws. The real
    // sleep is needed because the clock's own time costs nothing: without it the wait could use up
    // its naps before the filler thread had run.
    clock.onNap = [&] {
        if (clock.naps == 1)
            mayFinish.set_value();
        std::this_thread::sleep_for (std::chrono::milliseconds (1)); // let the filler run
    };
    int fills = 0;
    AcquiredBlock second = acquireBlock (registry.get(), requestFor (5), fillWith (0x66, &fills), clock);
    // The filler thread writes first, so it may be read only after the join.
    filler.join();

    EXPECT_GE (clock.naps, 1);
    EXPECT_EQ (fills, 0);
    EXPECT_EQ (first.outcome, BlockOutcome::sharedFilled);
    EXPECT_EQ (second.outcome, BlockOutcome::sharedJoined);
    EXPECT_EQ (second.handle.address, first.handle.address);
    EXPECT_TRUE (allBytesAre (second.handle.address, second.handle.length, 0x55));
    EXPECT_EQ (blockReferenceCount (registry.get(), first.handle.slotIndex), 2);
}

// The fill stays blocked until the second request has returned, so the wait is certain to run out
// and the request has to fill a block for itself.
TEST_F (ShareBlocks, AFillerBusyPastTheWaitLeavesTheRequestAPrivateBlock)
{
    std::promise<void> filling;
    std::promise<void> mayFinish;
    auto finish = mayFinish.get_future().share();
    AcquiredBlock first;
    std::thread filler ([&] {
        first = acquireBlock (registry.get(), requestFor (5), [&] (void* address, std::size_t length) {
            filling.set_value();
            finish.wait();
            std::memset (address, 0x55, length);
            return true;
        });
    });
    filling.get_future().wait();

    CountingClock clock;
    AcquiredBlock second = acquireBlock (registry.get(), requestFor (5), fillWith (0x66), clock);
    // The filler waits for this, so it has to come before the join or the test would hang.
    mayFinish.set_value();
    filler.join();

    // 5000 naps of 1 ms add up to the 5 s limit on the counting clock, while hardly any real time
    // passes.
    EXPECT_EQ (clock.naps, 5000) << "1 ms naps for 5 s";
    EXPECT_EQ (second.outcome, BlockOutcome::privateFillerBusy);
    ASSERT_TRUE (second.handle.holdsBlock());
    EXPECT_EQ (second.handle.registry, nullptr);
    EXPECT_TRUE (allBytesAre (second.handle.address, second.handle.length, 0x66));
    EXPECT_EQ (first.outcome, BlockOutcome::sharedFilled);
    // The count stays at 1 because the request that gave up took no reference on the slot it had
    // waited for.
    EXPECT_EQ (blockReferenceCount (registry.get(), first.handle.slotIndex), 1);
}

TEST_F (ShareBlocks, ConcurrentRequestsFillOnceAndShareTheBlock)
{
    constexpr int kUsers = 8;
    std::atomic<int> fills { 0 };
    std::atomic<bool> go { false };
    // Sized in advance, so each thread writes its own element and nothing is reallocated under the
    // others.
    std::vector<AcquiredBlock> blocks (kUsers);
    std::vector<std::thread> users;
    for (int i = 0; i < kUsers; ++i)
        users.emplace_back ([&, i] {
            // The threads spin until all have been created, so that their requests overlap instead
            // of running one after the other.
            while (! go.load())
                std::this_thread::yield();
            blocks[static_cast<std::size_t> (i)] = acquireBlock (registry.get(), requestFor (3), [&] (void* address, std::size_t length) {
                ++fills;
                std::memset (address, 0x77, length);
                return true;
            });
        });
    go = true;
    for (auto& user : users)
        user.join();

    EXPECT_EQ (fills.load(), 1);
    for (const auto& block : blocks)
    {
        EXPECT_TRUE (block.isShared());
        EXPECT_EQ (block.handle.address, blocks[0].handle.address);
    }
    EXPECT_EQ (blockReferenceCount (registry.get(), blocks[0].handle.slotIndex), kUsers);
    const void* address = blocks[0].handle.address;
    // Destroying the eight handles gives back eight references, and the last one unmaps the block.
    blocks.clear();
    EXPECT_FALSE (isMapped (address, kBlockSize));
}

TEST_F (ShareBlocks, RequestsBeyondTheCommittedSlotsCommitMoreAndBeyondTheCapacityGoPrivate)
{
    registry->slotCapacity = 1024; // the real capacity is too large to fill in a test
    std::vector<AcquiredBlock> blocks;
    for (int i = 0; i < 1024; ++i)
    {
        // The key starts as zeros and its first bytes take the loop counter, which gives each of
        // the 1024 requests an identity of its own.
        BlockRequest request = requestFor (0, 64);
        std::memcpy (request.key.data(), &i, sizeof (i));
        blocks.push_back (acquireBlock (registry.get(), request, fillWith (1)));
        ASSERT_EQ (blocks.back().outcome, BlockOutcome::sharedFilled) << "block " << i;
        // The 512th block still fits the slots committed at first. The next request finds them all
        // in use and has to commit more.
        if (i == 511)
        {
            EXPECT_EQ (registry->committedSlots, 512u);
        }
    }
    EXPECT_EQ (registry->committedSlots, 1024u);

    AcquiredBlock overflow = acquireBlock (registry.get(), requestFor (0xee, 64), fillWith (2));
    EXPECT_EQ (overflow.outcome, BlockOutcome::privateTableFull);
    EXPECT_TRUE (overflow.handle.holdsBlock());
    EXPECT_EQ (registry->lockWord, 0u) << "the lock word is given back";

    // This leaves exactly one free slot in a full table, so the next shared block must land in
    // slot 700. The private overflow block has the same identity but is not in the table, so it
    // cannot be joined.
    releaseBlock (blocks[700].handle);
    AcquiredBlock reused = acquireBlock (registry.get(), requestFor (0xee, 64), fillWith (2));
    EXPECT_EQ (reused.outcome, BlockOutcome::sharedFilled);
    EXPECT_EQ (reused.handle.slotIndex, 700u);
}

TEST_F (ShareBlocks, SlotsWithReservedWordsSetMatchNoRequest)
{
    AcquiredBlock first = acquireBlock (registry.get(), requestFor (1), fillWith (1));
    // Setting a reserved word by hand leaves the key, discriminators and size equal. The slot must
    // still be passed over, so the second request fills a block of its own.
    slotTable (registry.get())[first.handle.slotIndex].keyReserved[1] = 1;
    AcquiredBlock second = acquireBlock (registry.get(), requestFor (1), fillWith (2));
    EXPECT_EQ (second.outcome, BlockOutcome::sharedFilled);
    EXPECT_NE (second.handle.slotIndex, first.handle.slotIndex);
}

TEST_F (ShareBlocks, EmptyRequestsAndEmptyHandlesDoNothing)
{
    int fills = 0;
    // A size of zero is answered before the fill is called or a slot is claimed.
    AcquiredBlock none = acquireBlock (registry.get(), requestFor (1, 0), fillWith (1, &fills));
    EXPECT_EQ (none.outcome, BlockOutcome::emptyRequest);
    EXPECT_FALSE (none.handle.holdsBlock());
    EXPECT_EQ (fills, 0);

    BlockHandle empty;
    releaseBlock (empty);
    releaseBlock (empty);
    EXPECT_FALSE (empty.holdsBlock());
    EXPECT_EQ (slotOf (registry.get(), 0).state, kBlockFree);
}

TEST_F (ShareBlocks, AHandleGivesItsReferenceBackWhenDestroyedOrAssignedOver)
{
    AcquiredBlock first = acquireBlock (registry.get(), requestFor (1), fillWith (1));
    const std::uint32_t index = first.handle.slotIndex;
    {
        // The temporary that was moved from is destroyed at the end of this line. Had it kept its
        // reference, the count would be back at 1 here.
        BlockHandle moved (std::move (acquireBlock (registry.get(), requestFor (1), fillWith (1)).handle));
        EXPECT_EQ (blockReferenceCount (registry.get(), index), 2);
    }
    EXPECT_EQ (blockReferenceCount (registry.get(), index), 1);

    BlockHandle taken (std::move (first.handle));
    EXPECT_FALSE (first.handle.holdsBlock());
    EXPECT_EQ (blockReferenceCount (registry.get(), index), 1);
    // The new block is acquired while the old one still holds its slot, so it takes another slot.
    // Only then does the assignment drop the old reference, and the old slot becomes free.
    taken = acquireBlock (registry.get(), requestFor (2), fillWith (2)).handle;
    EXPECT_EQ (slotOf (registry.get(), index).state, kBlockFree);
}

TEST (ShareMapBlock, MapsZeroedWholePagesAndMakesThemReadOnly)
{
    std::size_t seenLength = 0;
    bool wasZero = false;
    const void* address = mapBlock (kBlockSize, [&] (void* memory, std::size_t length) {
        seenLength = length;
        // This is looked at inside the fill, before the memset, because afterwards the zeroes are
        // gone.
        wasZero = allBytesAre (memory, length, 0);
        std::memset (memory, 0x12, length);
        return true;
    });
    ASSERT_NE (address, nullptr);
    EXPECT_EQ (seenLength, Platform::roundUpToPages (kBlockSize));
    EXPECT_TRUE (wasZero);
    EXPECT_TRUE (allBytesAre (address, seenLength, 0x12));
    EXPECT_EXIT (writeInto (address), ::testing::KilledBySignal (SIGSEGV), "");
    // No handle owns this mapping, so the test unmaps it itself, with the rounded length the fill
    // was given.
    Platform::unmapMemory (const_cast<void*> (address), seenLength);
}

TEST (ShareMapBlock, GivesNothingWhenTheFillCannotMakeTheBlock)
{
    // The fills note the address they were given, since mapBlock returns null and the test could
    // not otherwise check that the memory was unmapped.
    const void* lastSeen = nullptr;
    const BlockFill refuses = [&] (void* memory, std::size_t) { lastSeen = memory; return false; };
    const BlockFill throws = [&] (void* memory, std::size_t) -> bool { lastSeen = memory; throw std::bad_alloc(); };

    EXPECT_EQ (mapBlock (kBlockSize, refuses), nullptr);
    EXPECT_FALSE (isMapped (lastSeen, kBlockSize));
    EXPECT_EQ (mapBlock (kBlockSize, throws), nullptr);
    EXPECT_FALSE (isMapped (lastSeen, kBlockSize));
    EXPECT_EQ (mapBlock (kBlockSize, BlockFill()), nullptr);
    EXPECT_EQ (mapBlock (0, fillWith (1)), nullptr);
}
} // namespace
