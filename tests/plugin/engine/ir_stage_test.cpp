/*
 * Runs the convolution stage through prepare, block-wise processing and reset, and compares its
 * output with a direct convolution or with a second stage. The tests move from plain convolution
 * and rate conversion to lifecycle rules, then to spectra shared through a reference-counted
 * mapped block, and finally to prepared entries that one stage exports and a later one takes over.
 * Sharing, spectra-only mode and an offered set are configured before prepare, which then builds
 * or adopts the spectra. Reuse is proven by a transform counter read just before and after
 * prepare, so those tests depend on no other transforms running in between.
 */
#include "ir_stage_test_support.h"

#include "plugin/engine/impulse_response_resampling.h"
#include "plugin/engine/juce_convolution_processor.h"
#include "plugin/engine/prepared_ir_set.h"
#include "plugin/snapshots/share/shared_blocks.h"
#include "plugin/snapshots/share/shared_spectra_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <string>
#include <stdexcept>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

/** A signal with two bursts, long enough to hear the whole tail of an IR of irLength. */
SparseSignal burstsFor (std::size_t irLength, unsigned seed)
{
    // The second burst starts at 5000 and ends at 6300, so its tail dies out by irLength + 6300.
    // That leaves about 2700 samples of silence in which a tail that runs on too long would show
    // up.
    return sparseSignal (irLength + 9000, { { 0, 700 }, { 5000, 1300 } }, seed);
}

// ---------------------------------------------------------------------------------------
// Convolution at the host rate

struct ConvolutionCase
{
    std::size_t irLength;
    int blockSize;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when reporting a
// parameter; without it the struct would be printed as raw bytes.
void PrintTo (const ConvolutionCase& c, std::ostream* out)
{
    *out << c.irLength << " taps, block " << c.blockSize;
}

std::string caseName (const ::testing::TestParamInfo<ConvolutionCase>& info)
{
    // Test names may hold only letters, digits and underscores and must be unique in the suite, so
    // 200 taps with block 64 become "ir200_block64".
    return "ir" + std::to_string (info.param.irLength) + "_block" + std::to_string (info.param.blockSize);
}

class IrStageConvolution : public ::testing::TestWithParam<ConvolutionCase>
{
};

TEST_P (IrStageConvolution, EqualsDirectConvolutionWithinAMillionthOfPeak)
{
    const auto [irLength, blockSize] = GetParam();
    const auto taps = decayingNoise (irLength, 11);
    const auto x = burstsFor (irLength, 12);
    // Both modes must meet the same limits, so a defect that appears only with shared spectra is
    // caught and labelled by the message.
    for (const bool share : { false, true })
    {
        auto stage = preparedStage (taps, 48000.0, blockSize, share);
        const auto y = runStage (*stage, x.samples, blockSize);
        const auto reference = directConvolution (x, taps);
        EXPECT_LT (relativeError (y, reference), 1e-5) << "shared " << share;
        // The second limit is taken relative to the peak and is the one the test is named after;
        // the line above applies a separate error measure with a looser bound.
        EXPECT_LE (peakRelativeError (y, reference), kMaxPeakError) << "shared " << share;
        EXPECT_EQ (stage->getTailSamples(), irLength);
    }
}

// The cases range from 200 taps, far less than one 2048-sample tail block, to 65536 taps, which
// fill 32 of them. Blocks of 100 and 1500 are not powers of two, so host calls do not line up with
// the internal blocks.
INSTANTIATE_TEST_SUITE_P (HeadOnlyFirstTailAndLongTail, IrStageConvolution,
                          ::testing::Values (ConvolutionCase { 200, 64 }, ConvolutionCase { 3000, 128 },
                                             ConvolutionCase { 30000, 512 }, ConvolutionCase { 20000, 100 },
                                             ConvolutionCase { 12000, 1500 }, ConvolutionCase { 65536, 128 },
                                             ConvolutionCase { 65536, 512 }, ConvolutionCase { 40000, 8192 }),
                          caseName);

TEST (IrStage, ConvertsTheImpulseResponseToTheHostRateInEitherMode)
{
    const auto taps = decayingNoise (4000, 21);
    for (const int mode : { kLinearPhaseConversion, kMinimumPhaseConversion })
    {
        std::vector<float> hostTaps;
        // The reference taps come from the resampler the stage is expected to use, so this checks
        // that the stage applies the conversion and mode correctly, not how good the resampler is.
        // 4000 taps at 44.1 kHz grow to roughly 4354 at 48 kHz.
        resampleImpulseResponse (taps, mode, hostTaps, 44100.0, 48000.0);
        auto stage = preparedStage (taps, 48000.0, 256, false, 44100.0, mode);
        const auto x = burstsFor (hostTaps.size(), 22);
        const auto y = runStage (*stage, x.samples, 256);
        EXPECT_LT (relativeError (y, directConvolution (x, hostTaps)), 1e-5) << "mode " << mode;
        EXPECT_EQ (stage->getTailSamples(), hostTaps.size());
        EXPECT_NEAR (stage->getTailLengthSeconds(), double (hostTaps.size()) / 48000.0, 1e-12);
    }
}

TEST (IrStage, ConvertedImpulseStaysAlignedAndKeepsItsGain)
{
    // A unit impulse 300 samples in at 48 kHz is 600 samples in at 96 kHz.
    std::vector<float> taps (1000, 0.0f);
    taps[300] = 1.0f;
    auto stage = preparedStage (taps, 96000.0, 512, false, 48000.0, kLinearPhaseConversion);
    std::vector<float> impulse (4096, 0.0f);
    impulse[0] = 1.0f;
    const auto y = runStage (*stage, impulse, 512);
    // Comparing magnitudes lets a negative swing count as a peak too, so an inverted or badly
    // ringing response would not slip through.
    const auto peak = std::max_element (y.begin(), y.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
    EXPECT_EQ (peak - y.begin(), 600);
    // For a unit impulse the output sum is the gain at zero frequency. Doubling the rate doubles
    // the number of taps, so a conversion without rescaling would sum to about 2 instead of 1.
    EXPECT_NEAR (std::accumulate (y.begin(), y.end(), 0.0), 1.0, 1e-3);
}

TEST (IrStage, RateAtOrBelowZeroMeansTheHostRate)
{
    const auto taps = decayingNoise (3000, 23);
    for (const double irRate : { 0.0, -1.0 })
    {
        // With no conversion the tail keeps all 3000 taps; treating 0 or -1 as a real rate could
        // not give that count.
        auto stage = preparedStage (taps, 44100.0, 128, false, irRate);
        EXPECT_EQ (stage->getTailSamples(), taps.size());
    }
}

// ---------------------------------------------------------------------------------------
// Block sizes, lifecycle, description

struct BlockCase
{
    int hostBlock;
    std::size_t head;
    std::size_t tail;
};

void PrintTo (const BlockCase& c, std::ostream* out)
{
    *out << "block " << c.hostBlock;
}

std::string blockName (const ::testing::TestParamInfo<BlockCase>& info)
{
    const int block = info.param.hostBlock;
    // A minus sign is not allowed in a test name, so -5 is spelled "blockMinus5".
    return block < 0 ? "blockMinus" + std::to_string (-block) : "block" + std::to_string (block);
}

class IrStageBlocks : public ::testing::TestWithParam<BlockCase>
{
};

TEST_P (IrStageBlocks, PicksHeadAndTailFromTheHostBlock)
{
    const auto [hostBlock, head, tail] = GetParam();
    // 100 taps are shorter than every tail block expected below, so the sizes must follow from the
    // host block alone and not from whether a tail is needed.
    auto stage = preparedStage (decayingNoise (100, 31), 48000.0, hostBlock, false);
    ASSERT_NE (stage->getConvolver(), nullptr);
    EXPECT_EQ (stage->getConvolver()->getHeadBlockSize(), head);
    EXPECT_EQ (stage->getConvolver()->getTailBlockSize(), tail);
}

// The head values fit the host block rounded up to a power of two and capped at 256: 100 gives
// 128, 1500 gives 256, and zero or negative gives 1. The tail values stay between 2048 and 8192:
// 1024 still gives 2048, 1500 gives 4096 and 16384 stops at 8192.
INSTANTIATE_TEST_SUITE_P (IrStage, IrStageBlocks,
                          ::testing::Values (BlockCase { 512, 256, 2048 }, BlockCase { 1024, 256, 2048 },
                                             BlockCase { 1500, 256, 4096 }, BlockCase { 8192, 256, 8192 },
                                             BlockCase { 16384, 256, 8192 }, BlockCase { 100, 128, 2048 },
                                             BlockCase { 0, 1, 2048 }, BlockCase { -5, 1, 2048 }),
                          blockName);

TEST (IrStage, HostBlockOfZeroConvolvesLikeOneSampleBlocks)
{
    const auto taps = decayingNoise (500, 32);
    auto stage = preparedStage (taps, 48000.0, 0, false);
    const auto x = burstsFor (taps.size(), 33);
    // Prepared with block 0, the stage is fed one sample at a time, which matches the head size of
    // 1 expected for that block in the table above.
    const auto y = runStage (*stage, x.samples, 1);
    EXPECT_LT (relativeError (y, directConvolution (x, taps)), 1e-5);
}

TEST (IrStage, EmptyImpulseResponsePassesTheSignalUnchanged)
{
    // An empty response behaves as a single unit tap, which is why the tail and the description
    // below both report 1 sample. The tolerance leaves room for rounding in the transforms.
    auto stage = preparedStage ({}, 48000.0, 256, false);
    const auto x = noise (3000, 34);
    const auto y = runStage (*stage, x, 256);
    EXPECT_LT (maxAbsDifference (x, y), 1e-6);
    EXPECT_EQ (stage->getTailSamples(), 1u);
    EXPECT_EQ (stage->getDescription(), "Convolution 1 samples");
}

TEST (IrStage, ProcessBeforePrepareOutputsSilence)
{
    JUCEConvolutionProcessor stage (decayingNoise (100, 35), 48000.0, 0);
    auto x = noise (300, 36);
    stage.process (x.data(), 300);
    // The input is noise, so a stage that merely left the buffer alone would fail here; process
    // has to overwrite it with exact zeros.
    EXPECT_TRUE (std::all_of (x.begin(), x.end(), [] (float v) { return v == 0.0f; }));
    EXPECT_FALSE (stage.isReady());
    EXPECT_EQ (stage.getTailLengthSeconds(), 0.0);
    stage.reset(); // nothing to clear yet
}

TEST (IrStage, DescribesItselfByItsAuthoredTapCount)
{
    // The stage is never prepared here, so the description, type and latency must be available
    // straight after construction.
    JUCEConvolutionProcessor stage (std::vector<float> (4096, 0.1f), 48000.0, 0);
    EXPECT_EQ (stage.getDescription(), "Convolution 4096 samples");
    EXPECT_EQ (stage.getType(), "convolution");
    EXPECT_EQ (stage.getLatencySamples(), 0);
}

TEST (IrStage, SecondPrepareThrowsAndLeavesTheStageSilent)
{
    auto stage = preparedStage (decayingNoise (800, 37), 48000.0, 256, false);
    EXPECT_EQ (stage->getTapCount(), 800u);
    try
    {
        stage->prepare (48000.0, 256);
        // FAIL records the failure and returns from the test; it does not rely on an exception
        // that the handler below would catch.
        FAIL() << "a second prepare must throw";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_NE (std::string (error.what()).find ("JUCEConvolutionProcessor: prepare() called twice"), std::string::npos);
    }
    // The failed call also takes away the earlier good state: the stage is no longer ready and
    // outputs zeros, while its description keeps the 800 taps. A caller cannot catch the error and
    // go on playing.
    EXPECT_FALSE (stage->isReady());
    auto x = noise (256, 38);
    stage->process (x.data(), 256);
    EXPECT_TRUE (std::all_of (x.begin(), x.end(), [] (float v) { return v == 0.0f; }));
    EXPECT_EQ (stage->getDescription(), "Convolution 800 samples");
}

TEST (IrStage, ResetStartsOverFromSilence)
{
    const auto taps = decayingNoise (9000, 39);
    auto stage = preparedStage (taps, 48000.0, 256, false);
    const auto x = noise (20000, 40);
    const auto first = runStage (*stage, x, 256);
    // This clears the stage's history but keeps it prepared. Anything left over from the first
    // 20000 samples would leak into the start of the second run and break the comparison.
    stage->reset();
    const auto second = runStage (*stage, x, 256);
    EXPECT_LT (maxAbsDifference (first, second), 1e-6);
}

// ---------------------------------------------------------------------------------------
// Spectra shared between stages of the process

TEST (IrStageSharing, TwoStagesWithTheSameImpulseResponseViewOneBlock)
{
    const auto taps = decayingNoise (20000, 41);
    auto first = preparedStage (taps, 48000.0, 512, true);
    auto second = preparedStage (taps, 48000.0, 512, true);
    ASSERT_NE (first->getSharedBlock(), nullptr);
    ASSERT_NE (second->getSharedBlock(), nullptr);
    const auto& mapping = first->getSharedBlock()->mapping();
    ASSERT_TRUE (mapping.isShared());
    EXPECT_EQ (second->getSharedBlock()->mapping().address, mapping.address);
    // Two stages hold the block, so the count is 2. Neither reports spectra bytes of its own,
    // because the data lives in the shared mapping.
    EXPECT_EQ (share::blockReferenceCount (mapping.registry, mapping.slotIndex), 2);
    EXPECT_EQ (first->getSpectraBytes(), 0u);
    EXPECT_EQ (second->getSpectraBytes(), 0u);

    const auto x = burstsFor (taps.size(), 42);
    const auto reference = directConvolution (x, taps);
    // The second stage is the one played, which shows that a stage that joined an existing block
    // can convolve from it.
    EXPECT_LT (relativeError (runStage (*second, x.samples, 512), reference), 1e-5);

    // The mapping is a reference into an object the first stage holds, so its values are copied
    // before that stage is destroyed; reading through the reference afterwards could touch freed
    // memory.
    auto* registry = mapping.registry;
    const auto slot = mapping.slotIndex;
    const void* address = mapping.address;
    const auto length = mapping.length;
    // This resets the owning pointer and so destroys the stage, unlike stage->reset(), which only
    // clears its history. The count drops to 1 and the memory stays mapped for the second stage;
    // only the last release unmaps it.
    first.reset();
    EXPECT_EQ (share::blockReferenceCount (registry, slot), 1);
    EXPECT_TRUE (isMapped (address, length));
    second.reset();
    EXPECT_EQ (share::blockReferenceCount (registry, slot), 0);
    EXPECT_FALSE (isMapped (address, length));
}

TEST (IrStageSharing, OtherBlockSizeRateOrImpulseResponseGetsItsOwnBlock)
{
    const auto taps = decayingNoise (6000, 43);
    auto base = preparedStage (taps, 48000.0, 512, true);
    // Host blocks 512 and 1024 lead to the same head and tail sizes, 256 and 2048, yet the stages
    // must not share, so the host block itself has to be part of what identifies a shared block.
    auto otherBlock = preparedStage (taps, 48000.0, 1024, true);
    auto otherRate = preparedStage (taps, 44100.0, 512, true);
    auto otherTaps = preparedStage (decayingNoise (6000, 44), 48000.0, 512, true);
    for (const auto* other : { otherBlock.get(), otherRate.get(), otherTaps.get() })
    {
        ASSERT_NE (other->getSharedBlock(), nullptr);
        EXPECT_NE (other->getSharedBlock()->mapping().address, base->getSharedBlock()->mapping().address);
    }
    const auto& mapping = base->getSharedBlock()->mapping();
    // A count of 1 confirms from the other side that none of the three variants joined the base
    // block.
    EXPECT_EQ (share::blockReferenceCount (mapping.registry, mapping.slotIndex), 1);
}

TEST (IrStageSharing, WithoutSharingTheStageOwnsItsSpectra)
{
    const auto taps = decayingNoise (20000, 45);
    auto stage = preparedStage (taps, 48000.0, 512, false);
    EXPECT_EQ (stage->getSharedBlock(), nullptr);
    // 256 and 2048 are the head and tail sizes for a host block of 512. If that choice changes,
    // this plan must change with it, or the byte totals will no longer agree.
    const auto plan = fftconvolver::TwoStageFFTConvolver::planTwoStageLayout (256, 2048, taps.size());
    EXPECT_EQ (stage->getSpectraBytes(), plan.head.byteCount() + plan.tail0.byteCount() + plan.tail.byteCount());
}

TEST (IrStageSpectraOnly, HoldsTheSpectraWithoutConvolvingUntilAsked)
{
    // A spectra-only stage (its owner convolves with the spectra) builds no rings or tail
    // buffers and stays silent; asked to convolve its held spectra it sounds as a stage
    // prepared the ordinary way. Its taps are borrowed: freed after prepare, never read again.
    const auto reference = decayingNoise (30000, 46);
    const auto x = burstsFor (reference.size(), 47);
    for (const bool share : { false, true })
    {
        auto taps = reference;
        // The constructor receives a pointer to the taps, and the rate of 0 means the host rate,
        // so the 30000 taps are not converted.
        JUCEConvolutionProcessor stage (&taps, 0.0, 0);
        stage.setShareSpectra (share);
        stage.setSpectraOnly (true);
        stage.prepare (48000.0, 128);
        // Swapping with an empty temporary really releases the storage, while clear() would keep
        // the capacity and leave the old values readable to a stage that still used them.
        std::vector<float>().swap (taps);

        ASSERT_TRUE (stage.isReady());
        EXPECT_EQ (stage.getWorkingBytes(), 0u) << "shared " << share;
        // The spectra must exist for both head and tail even though no working memory was built.
        const auto view = stage.getConvolver()->spectraView();
        EXPECT_GT (view.head.segmentCount, 0u);
        EXPECT_GT (view.tail.segmentCount, 0u);
        EXPECT_EQ (stage.getTailSamples(), reference.size());
        const auto silent = runStage (stage, std::vector<float> (x.samples.begin(), x.samples.begin() + 1000), 128);
        EXPECT_TRUE (std::all_of (silent.begin(), silent.end(), [] (float v) { return v == 0.0f; }));

        // This builds the working buffers from the held spectra after the taps are gone, so it
        // cannot fall back on transforming them again.
        ASSERT_TRUE (stage.convolveHeldSpectra (nullptr));
        EXPECT_GT (stage.getWorkingBytes(), 0u);
        stage.reset();
        auto ordinary = preparedStage (reference, 48000.0, 128, share);
        // The outputs are compared for exact equality, without a tolerance, since both stages
        // should run the same arithmetic on the same spectra.
        EXPECT_EQ (runStage (stage, x.samples, 128), runStage (*ordinary, x.samples, 128)) << "shared " << share;
    }
}

TEST (IrStageSharingDeathTest, WritingIntoASharedBlockFaults)
{
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // from a bare fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    auto stage = preparedStage (decayingNoise (3000, 46), 48000.0, 256, true);
    ASSERT_NE (stage->getSharedBlock(), nullptr);
    auto* spectra = const_cast<float*> (stage->getSharedBlock()->view().head.re);
    ASSERT_NE (spectra, nullptr);
    // Checking that the address is mapped first ensures that the death below comes from write
    // protection and not from a stale or invalid pointer.
    ASSERT_TRUE (isMapped (spectra, sizeof (float)));
    EXPECT_DEATH (spectra[0] = 1.0f, "");
}

// ---------------------------------------------------------------------------------------
// Prepared entries handed from one build to the next

std::shared_ptr<const PreparedIrSet> setWith (const JUCEConvolutionProcessor& stage, const PreparedIrKey& key, double rate, int block)
{
    auto set = std::make_shared<PreparedIrSet> (rate, block);
    PreparedIr entry;
    // ASSERT_TRUE cannot be used here because it returns without a value, and this helper returns
    // one.
    EXPECT_TRUE (stage.exportPreparedIr (entry));
    set->add (key, std::move (entry));
    return set;
}

TEST (IrStagePreparedEntry, ExportBeforePrepareLeavesTheEntryUntouched)
{
    JUCEConvolutionProcessor stage (decayingNoise (100, 51), 48000.0, 0);
    PreparedIr entry;
    // 77 is an arbitrary marker: a failed export that still wrote to the entry would replace it.
    entry.irLength = 77;
    EXPECT_FALSE (stage.exportPreparedIr (entry));
    EXPECT_EQ (entry.irLength, 77u);
}

TEST (IrStagePreparedEntry, ExportCopiesOwnSpectraOrReferencesTheSharedBlock)
{
    const auto taps = decayingNoise (7000, 52);
    auto own = preparedStage (taps, 48000.0, 256, false);
    PreparedIr ownEntry;
    ASSERT_TRUE (own->exportPreparedIr (ownEntry));
    EXPECT_EQ (ownEntry.sharedBlock, nullptr);
    EXPECT_TRUE (fftconvolver::TwoStageFFTConvolver::validateTwoStageSpectra (ownEntry.spectra));
    // The exported copy must be as large as the spectra the stage owns, so nothing is cut off on
    // the way.
    EXPECT_EQ (ownEntry.spectra.byteCount(), own->getSpectraBytes());
    EXPECT_EQ (ownEntry.irLength, 7000u);
    EXPECT_EQ (ownEntry.sourceTapCount, 7000u);

    auto shared = preparedStage (taps, 48000.0, 256, true);
    PreparedIr sharedEntry;
    ASSERT_TRUE (shared->exportPreparedIr (sharedEntry));
    EXPECT_EQ (sharedEntry.sharedBlock, shared->getSharedBlock());
    // A shared entry carries only the reference to the block; its own spectra stay empty, so
    // exporting duplicates no data.
    EXPECT_EQ (sharedEntry.spectra.head.segmentCount, 0u);
}

struct ReuseCase
{
    const char* name;
    bool producerShares;
    bool consumerShares;
};

void PrintTo (const ReuseCase& c, std::ostream* out)
{
    *out << c.name;
}

class IrStageReuse : public ::testing::TestWithParam<ReuseCase>
{
};

TEST_P (IrStageReuse, RebuildAtTheSameShapeDoesNoFftWorkAndSoundsTheSame)
{
    const auto [name, producerShares, consumerShares] = GetParam();
    const auto taps = decayingNoise (30000, 53);
    const PreparedIrKey key { 2, 5, 1 };
    // The response is at 48 kHz and the host at 44.1 kHz, so reuse has to cover converted taps as
    // well, not only those already at the host rate.
    auto producer = preparedStage (taps, 44100.0, 480, producerShares, 48000.0);
    const auto set = setWith (*producer, key, 44100.0, 480);

    JUCEConvolutionProcessor consumer (taps, 48000.0, 0);
    consumer.setShareSpectra (consumerShares);
    consumer.setPreparedSet (set, key);
    // The counter is read after the producer was prepared, because that step adds transforms of
    // its own; only the consumer's prepare may be measured.
    const auto transformsBefore = fftconvolver::FFTConvolver::impulseResponseTransformCount();
    // A rate 0.1 Hz off must still match the entry, while the ignored cases further down expect
    // 0.2 Hz to be refused.
    consumer.prepare (44100.0 + 0.1, 480);
    EXPECT_EQ (fftconvolver::FFTConvolver::impulseResponseTransformCount(), transformsBefore);
    EXPECT_EQ (consumer.getTailSamples(), producer->getTailSamples());
    // The block stays shared only when both sides share. In the other three combinations the
    // consumer ends up with spectra of its own, still without a transform.
    EXPECT_EQ (consumer.getSharedBlock() != nullptr, producerShares && consumerShares);
    EXPECT_EQ (consumer.getSpectraBytes() == 0, producerShares && consumerShares);

    const auto x = noise (40000, 54);
    EXPECT_LT (maxAbsDifference (runStage (consumer, x, 480), runStage (*producer, x, 480)), 1e-6);
}

INSTANTIATE_TEST_SUITE_P (IrStagePreparedEntry, IrStageReuse,
                          ::testing::Values (ReuseCase { "OwnToOwn", false, false }, ReuseCase { "OwnToSharing", false, true },
                                             ReuseCase { "SharedToSharing", true, true }, ReuseCase { "SharedToOwn", true, false }),
                          [] (const auto& info) { return std::string (info.param.name); });

struct IgnoredEntryCase
{
    const char* name;
    double rate;
    int block;
    PreparedIrKey key;
    std::size_t taps;
};

void PrintTo (const IgnoredEntryCase& c, std::ostream* out)
{
    *out << c.name;
}

class IrStageIgnoredEntry : public ::testing::TestWithParam<IgnoredEntryCase>
{
};

TEST_P (IrStageIgnoredEntry, EntryThatDoesNotFitIsIgnored)
{
    const auto& c = GetParam();
    const PreparedIrKey key { 0, 1, 0 };
    // Producer and consumer use different seeds, so wrongly accepting the entry would give the
    // wrong sound as well as an unchanged transform counter.
    auto producer = preparedStage (decayingNoise (5000, 55), 48000.0, 512, false);
    const auto set = setWith (*producer, key, 48000.0, 512);

    const auto taps = decayingNoise (c.taps, 56);
    // The rate of 0 stands for the host rate, so no conversion takes place, even at 48000.2 Hz,
    // and the plain taps can serve as the reference.
    JUCEConvolutionProcessor consumer (taps, 0.0, 0);
    consumer.setPreparedSet (set, c.key);
    const auto transformsBefore = fftconvolver::FFTConvolver::impulseResponseTransformCount();
    consumer.prepare (c.rate, c.block);
    EXPECT_GT (fftconvolver::FFTConvolver::impulseResponseTransformCount(), transformsBefore);
    const auto x = burstsFor (taps.size(), 57);
    EXPECT_LT (relativeError (runStage (consumer, x.samples, c.block), directConvolution (x, taps)), 1e-5);
}

// Each case departs from the stored entry in one respect: rate, block, the last part of the key,
// or 5001 taps instead of 5000.
INSTANTIATE_TEST_SUITE_P (
    IrStagePreparedEntry, IrStageIgnoredEntry,
    ::testing::Values (IgnoredEntryCase { "RateOffByMoreThanAnEighthHertz", 48000.2, 512, { 0, 1, 0 }, 5000 },
                       IgnoredEntryCase { "OtherBlockSize", 48000.0, 256, { 0, 1, 0 }, 5000 },
                       IgnoredEntryCase { "OtherKey", 48000.0, 512, { 0, 1, 1 }, 5000 },
                       IgnoredEntryCase { "OtherTapCount", 48000.0, 512, { 0, 1, 0 }, 5001 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (IrStagePreparedEntry, PrepareDropsTheOfferedSet)
{
    const PreparedIrKey key { 0, 1, 0 };
    auto producer = preparedStage (decayingNoise (500, 58), 48000.0, 64, false);
    auto set = setWith (*producer, key, 48000.0, 64);
    // The same seed, length, rate and block are used as for the producer, so the set is released
    // even when its entry fits.
    JUCEConvolutionProcessor consumer (decayingNoise (500, 58), 48000.0, 0);
    consumer.setPreparedSet (set, key);
    // The two owners are the local pointer and the consumer. After prepare only the local one
    // remains, so a stage does not keep a whole set of prepared entries alive.
    EXPECT_EQ (set.use_count(), 2);
    consumer.prepare (48000.0, 64);
    EXPECT_EQ (set.use_count(), 1);
}
} // namespace
