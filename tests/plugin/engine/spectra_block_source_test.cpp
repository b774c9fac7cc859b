// The spectra blocks of the impulse-response stage against a registry of the test's own.

#include "ir_stage_test_support.h"

#include "plugin/engine/spectra_block_source.h"
#include "plugin/engine/two_stage_fft_convolver.h"
#include "plugin/snapshots/share/share_registry.h"
#include "plugin/snapshots/share/shared_blocks.h"
#include "plugin/snapshots/share/shared_spectra_block.h"

#include <gtest/gtest.h>

#include <bit>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

/** A registry that no other module knows of, unmapped at the end. */
class SpectraBlockSource : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so the tests can use the registry
    // without checking it again.
    void SetUp() override { ASSERT_NE (registry, nullptr); }
    // The locals of a test body are destroyed before TearDown, so blocks held there are released
    // while the registry is still mapped.
    void TearDown() override { share::unmapRegistry (registry); }

    fftconvolver::TwoStageLayout planFor (const std::vector<float>& taps) const
    {
        // The same 256 and 2048 go to the convolver that the first test compares with; other
        // figures would give a different layout and incomparable spectra.
        return fftconvolver::TwoStageFFTConvolver::planTwoStageLayout (256, 2048, taps.size());
    }

    // The samples are passed apart from taps so that a test can give null while the plan and the
    // length stay those of a real response, which makes the fill fail.
    std::shared_ptr<const SharedSpectraBlock> acquire (const std::vector<float>& taps, const float* samples,
                                                       share::FillWaitClock& clock = share::systemFillWaitClock())
    {
        return acquireSpectraBlock (registry, planFor (taps), kRate, kBlock, samples, taps.size(), clock);
    }

    /** The request under which a stage asks for the spectra of taps, with another size. */
    share::BlockRequest requestFor (const std::vector<float>& taps, std::size_t size) const
    {
        share::BlockRequest request;
        // Key and both discriminators must agree with those acquireSpectraBlock uses for the same
        // taps, or the two requests would not meet in one slot. Only the size is left to the
        // caller.
        request.key = spectraShareKey (planFor (taps), kRate, kBlock, taps.data(), taps.size());
        request.discriminator1 = std::bit_cast<std::uint64_t> (kRate);
        request.discriminator2 = spectraBlockTag (kBlock);
        request.size = size;
        return request;
    }

    int slotsInUse() const
    {
        int used = 0;
        // Every state other than free counts, so a slot still being filled is in use as well.
        for (std::uint32_t i = 0; i < registry->committedSlots; ++i)
            used += share::slotTable (registry)[i].state != share::kBlockFree ? 1 : 0;
        return used;
    }

    // Created with the fixture object, before SetUp runs, and new for each test; that is why tests
    // can expect slot 0 and exact counts.
    share::RegistryHeader* registry = share::createRegistry();
};

/** Time that runs a whole second per nap, so a wait of seconds passes at once. */
class RushingClock final : public share::FillWaitClock
{
public:
    std::chrono::nanoseconds now() override { return elapsed; }
    void nap (std::chrono::milliseconds) override
    {
        // Time moves only here, so the number of naps equals the simulated seconds waited.
        elapsed += std::chrono::seconds (1);
        ++naps;
    }

    std::chrono::nanoseconds elapsed { 0 };
    int naps = 0;
};

TEST_F (SpectraBlockSource, FilledBlockHoldsTheSpectraAStageWouldCompute)
{
    const auto taps = decayingNoise (9000, 61);
    const auto block = acquire (taps, taps.data());
    ASSERT_NE (block, nullptr);
    EXPECT_TRUE (block->mapping().isShared());
    EXPECT_EQ (block->mapping().size, planFor (taps).totalBytes);
    EXPECT_EQ (block->mapping().registry, registry);
    // The upper 32 bits carry the block size and the lower ones a fixed tag, so blocks for
    // different block sizes differ here too.
    EXPECT_EQ (share::slotTable (registry)[block->mapping().slotIndex].discriminator2, (std::uint64_t (kBlock) << 32) | 0x31535354u);

    // A convolver of its own computes the spectra from the same taps. The values are compared
    // exactly, not within a tolerance, since a stage reading the block must get the very numbers
    // it would have computed.
    fftconvolver::TwoStageFFTConvolver own;
    ASSERT_TRUE (own.init (256, 2048, taps.data(), taps.size()));
    const auto expected = own.exportSpectra();
    const auto actual = fftconvolver::copySpectra (block->view());
    EXPECT_EQ (actual.head.re, expected.head.re);
    EXPECT_EQ (actual.head.im, expected.head.im);
    EXPECT_EQ (actual.tail0.re, expected.tail0.re);
    EXPECT_EQ (actual.tail.im, expected.tail.im);
}

TEST_F (SpectraBlockSource, SecondRequestJoinsTheReadyBlock)
{
    const auto taps = decayingNoise (5000, 62);
    const auto first = acquire (taps, taps.data());
    const auto second = acquire (taps, taps.data());
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (first->mapping().address, second->mapping().address);
    // Both holders are still alive here: two references to one slot, and no second slot taken.
    EXPECT_EQ (share::blockReferenceCount (registry, first->mapping().slotIndex), 2);
    EXPECT_EQ (slotsInUse(), 1);
}

TEST_F (SpectraBlockSource, FailedFillFreesItsSlotAndGivesNoBlock)
{
    const auto taps = decayingNoise (5000, 63);
    EXPECT_EQ (acquire (taps, nullptr), nullptr);
    EXPECT_EQ (slotsInUse(), 0);
    // The slot serves the next request.
    const auto block = acquire (taps, taps.data());
    ASSERT_NE (block, nullptr);
    EXPECT_TRUE (block->mapping().isShared());
    // Slot 0 again shows that the failed fill left nothing behind that would push the next request
    // to another slot.
    EXPECT_EQ (block->mapping().slotIndex, 0u);
    EXPECT_EQ (slotsInUse(), 1);
}

TEST_F (SpectraBlockSource, BlockOfAnotherSizeUnderTheSameKeyGivesAPrivateBlock)
{
    const auto taps = decayingNoise (5000, 64);
    // Occupies the stage's key with a block 64 bytes too long for its plan, so the request below
    // finds the key but cannot use the block.
    auto other = share::acquireBlock (registry, requestFor (taps, planFor (taps).totalBytes + 64), [] (void*, std::size_t) { return true; });
    ASSERT_TRUE (other.isShared());

    const auto block = acquire (taps, taps.data());
    ASSERT_NE (block, nullptr);
    // A mapping that holds a block but names no registry is private to its holder.
    EXPECT_EQ (block->mapping().registry, nullptr);
    EXPECT_TRUE (block->mapping().holdsBlock());
    EXPECT_EQ (block->view().head.segmentCount, planFor (taps).head.segmentCount);
    // Still only the test's own reference: the refused join did not leave one behind.
    EXPECT_EQ (share::blockReferenceCount (registry, other.handle.slotIndex), 1);
}

TEST_F (SpectraBlockSource, BlockStillFillingPastTheWaitGivesAPrivateBlock)
{
    const auto taps = decayingNoise (5000, 65);
    std::mutex mutex;
    std::condition_variable changed;
    bool filling = false, mayFinish = false;
    // This thread keeps the slot in its filling state: the fill callback reports that it has
    // begun, then blocks until mayFinish and finally fails, so no block comes of it.
    std::thread filler ([&] {
        auto held = share::acquireBlock (registry, requestFor (taps, planFor (taps).totalBytes), [&] (void*, std::size_t) {
            std::unique_lock<std::mutex> lock (mutex);
            filling = true;
            changed.notify_all();
            changed.wait (lock, [&] { return mayFinish; });
            return false;
        });
        EXPECT_FALSE (held.handle.holdsBlock());
    });
    {
        std::unique_lock<std::mutex> lock (mutex);
        // Without this wait the request below could reach the registry first and fill the block
        // itself.
        changed.wait (lock, [&] { return filling; });
    }

    RushingClock clock;
    const auto block = acquire (taps, taps.data(), clock);
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Set under the mutex, so the filler cannot miss the change between testing the condition
        // and going to sleep.
        mayFinish = true;
    }
    changed.notify_all();
    // The join comes before the assertions because a failing ASSERT returns at once, and
    // destroying a thread that is still joinable ends the process.
    filler.join();

    ASSERT_NE (block, nullptr);
    EXPECT_EQ (block->mapping().registry, nullptr);
    // At one simulated second per nap, 5 or 6 naps mean the wait gives up after about five
    // seconds.
    EXPECT_GE (clock.naps, 5);
    EXPECT_LE (clock.naps, 6);
    // The private block takes no slot, and the filler's failed fill has freed its own.
    EXPECT_EQ (slotsInUse(), 0);
}

TEST_F (SpectraBlockSource, PrivateBlockWithoutARegistryIsReadOnlyAndUnmappedWithItsLastHolder)
{
    const auto taps = decayingNoise (5000, 66);
    auto block = acquireSpectraBlock (nullptr, planFor (taps), kRate, kBlock, taps.data(), taps.size());
    ASSERT_NE (block, nullptr);
    EXPECT_FALSE (block->mapping().isShared());
    // Address and length are copied out first, since the mapping cannot be asked once the block is
    // gone.
    const void* address = block->mapping().address;
    const auto length = block->mapping().length;
    EXPECT_TRUE (isMapped (address, length));
    block.reset();
    EXPECT_FALSE (isMapped (address, length));
}

TEST (SpectraShareKey, ChangesWithEveryInputItCovers)
{
    const auto taps = decayingNoise (3000, 67);
    const auto plan = fftconvolver::TwoStageFFTConvolver::planTwoStageLayout (256, 2048, taps.size());
    const auto base = spectraShareKey (plan, 48000.0, 512, taps.data(), taps.size());
    EXPECT_EQ (spectraShareKey (plan, 48000.0, 512, taps.data(), taps.size()), base);

    auto otherTaps = taps;
    // One tap of 3000 changes slightly, so the key has to depend on the sample values and not just
    // on their number.
    otherTaps[1234] += 1e-6f;
    const auto otherPlan = fftconvolver::TwoStageFFTConvolver::planTwoStageLayout (128, 2048, taps.size());
    EXPECT_NE (spectraShareKey (plan, 48000.0, 512, otherTaps.data(), otherTaps.size()), base);
    // Plan and samples stay the same and only the count drops by one. Each check varies a single
    // input, so a failure names the one the key ignores.
    EXPECT_NE (spectraShareKey (plan, 48000.0, 512, taps.data(), taps.size() - 1), base);
    EXPECT_NE (spectraShareKey (plan, 44100.0, 512, taps.data(), taps.size()), base);
    EXPECT_NE (spectraShareKey (plan, 48000.0, 513, taps.data(), taps.size()), base);
    EXPECT_NE (spectraShareKey (otherPlan, 48000.0, 512, taps.data(), taps.size()), base);
}
} // namespace
