/*
 * Checks the uniform and the two-stage FFT convolver against direct convolution, over response
 * lengths around the partition thresholds, several call sizes and three ways of initialising. The
 * parameterised test drives both through one wrapper, which also holds the memory that spectra
 * views point into. The tests after it take the convolvers one at a time: partition counts,
 * in-place use, reset, export and rebuild, following a leader, memory layout, and the refusal of
 * malformed input. Comparisons between convolvers fed in identical pieces demand equal samples,
 * while those against the direct reference, or between different piece sizes, allow a small error.
 * A convolver carries its input history from call to call, so a fair comparison starts from a
 * fresh or a reset one.
 */
#include "convolver_test_support.h"

#include "plugin/engine/fft_convolver.h"
#include "plugin/engine/two_stage_fft_convolver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using fftconvolver::FFTConvolver;
using fftconvolver::PartitionSpectra;
using fftconvolver::PartitionSpectraView;
using fftconvolver::TwoStageFFTConvolver;
using fftconvolver::TwoStageLayout;
using fftconvolver::TwoStageSpectra;
using namespace RezovErizo::Testing;

namespace
{
constexpr std::size_t kUniformBlock = 64;  // B of the uniform convolver
constexpr std::size_t kHeadBlock = 64;     // H of the two-stage convolver
constexpr std::size_t kTailBlock = 512;    // T of the two-stage convolver
// 131075 taps are 2048 partitions of 64 and 3 taps more, so the uniform convolver needs a 2049th
// partition that is mostly padding.
constexpr std::size_t kLongIr = (std::size_t { 1 } << 17) + 3;
constexpr double kMaxRelativeError = 1e-5;

enum class Engine
{
    uniform,
    twoStage,
};

// The order matters: caseName uses the value as an index into its table of names, so a new entry
// here needs a name at the same position there.
enum class InitFrom
{
    samples,
    copiedSpectra,
    sharedView,
};

struct CallPattern
{
    const char* name;
    std::vector<std::size_t> sizes;
};

// The test cases refer to these patterns by index through Range (0, 6), so adding or removing one
// means changing that range in both instantiations. The varying sizes add up to 3074, which is 2
// more than a multiple of 64, so each repeat of the list begins 2 samples further into a block.
const std::vector<CallPattern>& callPatterns()
{
    static const std::vector<CallPattern> patterns {
        { "Calls1", { 1 } },
        { "Calls17", { 17 } },
        { "Calls64", { 64 } },
        { "Calls128", { 128 } },
        { "Calls1024", { 1024 } },
        { "CallsVarying", { 1, 17, 64, 3, 128, 1000, 5, 256, 511, 2, 1024, 63 } },
    };
    return patterns;
}

/** One convolver behind a common face, initialised one of the three ways; it keeps the
    memory that a view points into. */
class ConvolverUnderTest
{
public:
    // Both convolvers are members, but just the one named by the engine kind is initialised and
    // driven. Failure is reported through the initialised flag, since a constructor has no return
    // value.
    ConvolverUnderTest (Engine engineKind, InitFrom from, const std::vector<float>& ir) : engine (engineKind)
    {
        if (engine == Engine::uniform)
            initUniform (from, ir);
        else
            initTwoStage (from, ir);
    }

    void process (const float* in, float* out, std::size_t count)
    {
        if (engine == Engine::uniform)
            uniform.process (in, out, count);
        else
            twoStage.process (in, out, count);
    }

    // Stays false when the spectra could not be computed, because initUniform then returns before
    // reaching any init call.
    bool initialised = false;

private:
    void initUniform (InitFrom from, const std::vector<float>& ir)
    {
        if (from == InitFrom::samples)
        {
            initialised = uniform.init (kUniformBlock, ir.data(), ir.size());
            return;
        }
        // A partition holds B + 1 bins, with one float for the real and one for the imaginary
        // part. A response of 65 taps takes 2 partitions of 65 bins at 8 bytes, 1040 bytes.
        const auto bytes = FFTConvolver::segmentCountFor (kUniformBlock, ir.size()) * (kUniformBlock + 1) * 2 * sizeof (float);
        PartitionSpectraView view;
        // The callback fills the memory and, through the captured reference, the view that
        // describes it. The view therefore points into the block and lasts no longer than it does.
        block = std::make_unique<ReadOnlyBlock> (bytes, [&] (void* memory, std::size_t length) {
            return FFTConvolver::computePartitionSpectra (kUniformBlock, ir.data(), ir.size(), memory, length, view);
        });
        if (! block->wasFilled())
            return;
        if (from == InitFrom::copiedSpectra)
        {
            // The block is released before the convolver is initialised, so the copy has to own
            // its samples. Spectra that still pointed into the block would be read after it was
            // freed.
            const PartitionSpectra copied = fftconvolver::copySpectra (view);
            block.reset();
            initialised = uniform.initFromSpectra (copied);
        }
        else
        {
            // Here the block is kept as a member, since the convolver may go on reading the
            // spectra through the view during process.
            initialised = uniform.initFromSpectraView (view);
        }
    }

    void initTwoStage (InitFrom from, const std::vector<float>& ir)
    {
        if (from == InitFrom::samples)
        {
            initialised = twoStage.init (kHeadBlock, kTailBlock, ir.data(), ir.size());
            return;
        }
        // The plan fixes the block sizes, the part of the response given to each stage and the
        // byte offsets. Computing the spectra and forming the view must use the same plan, or the
        // view would describe other memory than was filled.
        const auto plan = TwoStageFFTConvolver::planTwoStageLayout (kHeadBlock, kTailBlock, ir.size());
        block = std::make_unique<ReadOnlyBlock> (plan.totalBytes, [&] (void* memory, std::size_t length) {
            return TwoStageFFTConvolver::computeTwoStageSpectra (plan, ir.data(), ir.size(), memory, length);
        });
        // An empty response has nothing to compute: its view is empty.
        const auto view = block->wasFilled() ? TwoStageFFTConvolver::viewOfLayout (plan, block->data()) : fftconvolver::TwoStageSpectraView {};
        if (from == InitFrom::copiedSpectra)
        {
            // As in the uniform case, the block goes away first, which proves that the copied
            // stages do not depend on it.
            const TwoStageSpectra copied = fftconvolver::copySpectra (view);
            block.reset();
            initialised = twoStage.initFromSpectra (copied);
        }
        else
        {
            initialised = twoStage.initFromSpectraView (view);
        }
    }

    Engine engine;
    // Declared before the convolvers, so it is destroyed after them and a shared view stays valid
    // for as long as they exist.
    std::unique_ptr<ReadOnlyBlock> block;
    FFTConvolver uniform;
    TwoStageFFTConvolver twoStage;
};

using ConvolutionCase = std::tuple<Engine, std::size_t, int, InitFrom>;

class MatchesDirectConvolution : public ::testing::TestWithParam<ConvolutionCase>
{
};

TEST_P (MatchesDirectConvolution, WithinAMillionthOfPeakForEveryCallPattern)
{
    const auto [engine, irLength, patternIndex, from] = GetParam();
    const auto& pattern = callPatterns()[static_cast<std::size_t> (patternIndex)];
    // The seed varies with the length, so a longer response is not simply a shorter one with more
    // taps added.
    const auto ir = noise (irLength, 7 + static_cast<unsigned> (irLength));

    // Short responses: dense input. Long ones: two stretches, the second after the ring of
    // input spectra has wrapped and at an odd offset.
    SparseSignal x;
    // Both signals end in irLength + 64 samples of silence, so the whole decay of the response is
    // compared too. With 131075 taps the second stretch starts at 66838, which is 22 samples into
    // a block of 64, and the signal has 198277 samples.
    if (irLength < 8192)
        x = sparseSignal (4000 + irLength + 64, { { 0, 4000 } }, 11);
    else
        x = sparseSignal (irLength / 2 + 1301 + 300 + irLength + 64, { { 0, 300 }, { irLength / 2 + 1301, 300 } }, 11);
    const auto reference = directConvolution (x, ir);

    ConvolverUnderTest convolver (engine, from, ir);
    ASSERT_TRUE (convolver.initialised);

    std::vector<float> y (x.samples.size(), 0.0f);
    processInPieces (y.size(), pattern.sizes, [&] (std::size_t offset, std::size_t count) {
        convolver.process (x.samples.data() + offset, y.data() + offset, count);
    });

    // A relative error means nothing against a reference of zeros, so an empty response is checked
    // for exact silence instead.
    if (irLength == 0)
    {
        for (const float v : y)
            ASSERT_EQ (v, 0.0f);
        return;
    }
    EXPECT_LE (relativeError (y, reference), kMaxRelativeError);
    EXPECT_LE (peakRelativeError (y, reference), kMaxPeakError);
}

// GoogleTest needs unique names made of letters, digits and underscores. A uniform case with 65
// taps, calls of 17 and copied spectra becomes Uniform_Ir65_Calls17_CopiedSpectra.
std::string caseName (const ::testing::TestParamInfo<ConvolutionCase>& info)
{
    const auto [engine, irLength, patternIndex, from] = info.param;
    static const char* const fromNames[] = { "Samples", "CopiedSpectra", "SharedView" };
    return std::string (engine == Engine::uniform ? "Uniform" : "TwoStage") + "_Ir" + std::to_string (irLength) + "_"
           + callPatterns()[static_cast<std::size_t> (patternIndex)].name + "_" + fromNames[static_cast<int> (from)];
}

// Six lengths, six call patterns and three ways of initialising give 108 cases. The lengths 63, 64
// and 65 lie on either side of the step from one partition to two.
INSTANTIATE_TEST_SUITE_P (FFTConvolver, MatchesDirectConvolution,
                          ::testing::Combine (::testing::Values (Engine::uniform),
                                              ::testing::Values (std::size_t { 0 }, std::size_t { 1 }, kUniformBlock - 1, kUniformBlock,
                                                                 kUniformBlock + 1, kLongIr),
                                              ::testing::Range (0, 6),
                                              ::testing::Values (InitFrom::samples, InitFrom::copiedSpectra, InitFrom::sharedView)),
                          caseName);

// The two-stage convolver also has its thresholds at T and 2T, where the tails appear.
INSTANTIATE_TEST_SUITE_P (TwoStageFFTConvolver, MatchesDirectConvolution,
                          ::testing::Combine (::testing::Values (Engine::twoStage),
                                              ::testing::Values (std::size_t { 0 }, std::size_t { 1 }, kHeadBlock - 1, kHeadBlock,
                                                                 kHeadBlock + 1, kTailBlock, kTailBlock + 1, 2 * kTailBlock,
                                                                 2 * kTailBlock + 1, kLongIr),
                                              ::testing::Range (0, 6),
                                              ::testing::Values (InitFrom::samples, InitFrom::copiedSpectra, InitFrom::sharedView)),
                          caseName);

// ---------------------------------------------------------------------------------------

std::vector<float> convolveInPieces (FFTConvolver& convolver, const std::vector<float>& input, std::size_t piece)
{
    // The output is as long as the input, so the decay after the last input sample is not
    // returned. The convolver is not reset here: whatever it processed before still sounds in the
    // result, which the reset tests rely on.
    std::vector<float> output (input.size());
    processInPieces (input.size(), { piece }, [&] (std::size_t offset, std::size_t count) {
        convolver.process (input.data() + offset, output.data() + offset, count);
    });
    return output;
}

std::vector<float> convolveInPieces (TwoStageFFTConvolver& convolver, const std::vector<float>& input, std::vector<std::size_t> pattern)
{
    // Takes a list of sizes where the overload above takes one, so calls can be mixed to cross
    // head and tail blocks at different points.
    std::vector<float> output (input.size());
    processInPieces (input.size(), pattern, [&] (std::size_t offset, std::size_t count) {
        convolver.process (input.data() + offset, output.data() + offset, count);
    });
    return output;
}

TEST (FFTConvolver, SegmentCountFollowsThePartitionLength)
{
    struct Case
    {
        std::size_t irLength;
        std::size_t segments;
    };
    // The count is the length divided by 64 and rounded up: 640 taps fill 10 partitions, and one
    // tap more opens an 11th. The bin count depends on the block size alone and stays at 65.
    for (const auto& c : { Case { 1, 1 }, Case { 63, 1 }, Case { 64, 1 }, Case { 65, 2 }, Case { 640, 10 }, Case { 641, 11 } })
    {
        FFTConvolver convolver;
        const auto ir = noise (c.irLength, 3);
        ASSERT_TRUE (convolver.init (64, ir.data(), ir.size()));
        EXPECT_EQ (convolver.getSegmentCount(), c.segments) << c.irLength;
        EXPECT_EQ (convolver.getComplexSize(), 65u);
    }
}

TEST (FFTConvolver, CountsPartitionsExactlyBeyondFloatPrecision)
{
    // 2^24 + 1 is not a float; a single-precision quotient would drop the last partition.
    EXPECT_EQ (FFTConvolver::segmentCountFor (1, (std::size_t { 1 } << 24) + 1), (std::size_t { 1 } << 24) + 1);
    // The same count reached by a real division: 2^26 + 4 taps in partitions of 4 are 2^24 + 1
    // partitions.
    EXPECT_EQ (FFTConvolver::segmentCountFor (4, (std::size_t { 1 } << 26) + 4), (std::size_t { 1 } << 24) + 1);
    // A block size of zero yields no partitions instead of a division by zero.
    EXPECT_EQ (FFTConvolver::segmentCountFor (0, 100), 0u);
}

TEST (FFTConvolver, BlockSizeIsRaisedToAPowerOfTwoAndZeroIsRefused)
{
    const auto ir = noise (300, 5);
    FFTConvolver convolver;
    // 100 is raised to 128, and the partitions are counted with the raised size: 300 taps need 3
    // of them.
    ASSERT_TRUE (convolver.init (100, ir.data(), ir.size()));
    EXPECT_EQ (convolver.getBlockSize(), 128u);
    EXPECT_EQ (convolver.getSegmentCount(), 3u);

    // A refused init does not leave the earlier response in place. The convolver had 3 partitions
    // a moment ago and must now be empty.
    EXPECT_FALSE (convolver.init (0, ir.data(), ir.size()));
    EXPECT_TRUE (convolver.isEmpty());
    EXPECT_FALSE (convolver.init (FFTConvolver::kMaxBlockSize + 1, ir.data(), ir.size()));
}

TEST (FFTConvolver, EmptyImpulseResponseGivesSilence)
{
    FFTConvolver convolver;
    // A null pointer is accepted as long as the length is zero. This counts as success with an
    // empty convolver, unlike the refused block size of zero.
    ASSERT_TRUE (convolver.init (64, nullptr, 0));
    EXPECT_TRUE (convolver.isEmpty());
    // The block starts at one and is processed in place, so a call that returned without writing
    // would leave ones behind. Its 100 samples also reach past the first 64.
    std::vector<float> block (100, 1.0f);
    convolver.process (block.data(), block.data(), block.size());
    for (const float v : block)
        EXPECT_EQ (v, 0.0f);
}

TEST (FFTConvolver, OneSampleCallsMatchWholeBlockCalls)
{
    const auto ir = noise (1000, 21);
    const auto x = noise (3000, 22);
    FFTConvolver whole, single;
    ASSERT_TRUE (whole.init (128, ir.data(), ir.size()));
    ASSERT_TRUE (single.init (128, ir.data(), ir.size()));
    const auto a = convolveInPieces (whole, x, 128);
    const auto b = convolveInPieces (single, x, 1);
    // The two convolvers are called with different piece sizes, so rounding may differ and a
    // tolerance is used. The tests that feed both sides in equal pieces ask for identical samples.
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR (a[i], b[i], 1e-4f) << i;
}

TEST (FFTConvolver, ProcessesInPlace)
{
    const auto ir = noise (500, 23);
    const auto x = noise (2000, 24);
    FFTConvolver separate, inPlace;
    ASSERT_TRUE (separate.init (64, ir.data(), ir.size()));
    ASSERT_TRUE (inPlace.init (64, ir.data(), ir.size()));
    // 37 does not divide 64, so many calls run across a block boundary. In place, writing output
    // before the matching input has been read would spoil the rest of the call.
    const auto expected = convolveInPieces (separate, x, 37);
    auto y = x;
    processInPieces (y.size(), { 37 }, [&] (std::size_t offset, std::size_t count) { inPlace.process (y.data() + offset, y.data() + offset, count); });
    EXPECT_EQ (y, expected);
}

TEST (FFTConvolver, ResetThenSameInputMatchesAFreshConvolver)
{
    const auto ir = noise (700, 25);
    const auto x = noise (1500, 26);
    FFTConvolver used, fresh;
    ASSERT_TRUE (used.init (64, ir.data(), ir.size()));
    ASSERT_TRUE (fresh.init (64, ir.data(), ir.size()));
    (void) convolveInPieces (used, noise (999, 27), 17);
    // 999 samples are 15 blocks of 64 and 39 more, so the reset falls in the middle of a block. It
    // has to drop those 39 waiting samples as well as the history of the finished blocks, or the
    // outputs below would differ.
    used.reset();
    EXPECT_EQ (convolveInPieces (used, x, 17), convolveInPieces (fresh, x, 17));
}

TEST (FFTConvolver, ViewAndCopyAndExportedSpectraGiveIdenticalOutput)
{
    const auto ir = noise (900, 31);
    const auto x = noise (2500, 32);
    const auto bins = std::size_t { 129 };
    // 900 taps make 8 partitions of 128, so the block takes 8 * 129 * 8 = 8256 bytes, where the
    // last 8 is one float for each of the two planes.
    const auto partitions = FFTConvolver::segmentCountFor (128, ir.size());
    PartitionSpectraView view;
    ReadOnlyBlock block (partitions * bins * 8, [&] (void* memory, std::size_t length) {
        return FFTConvolver::computePartitionSpectra (128, ir.data(), ir.size(), memory, length, view);
    });
    ASSERT_TRUE (block.wasFilled());

    FFTConvolver fromSamples, fromView, fromCopy, fromExport;
    ASSERT_TRUE (fromSamples.init (128, ir.data(), ir.size()));
    ASSERT_TRUE (fromView.initFromSpectraView (view));
    ASSERT_TRUE (fromCopy.initFromSpectra (fftconvolver::copySpectra (view)));
    // The spectra are exported before fromSamples has processed anything. All four convolvers then
    // start without history and are fed in the same pieces, which allows exact equality.
    ASSERT_TRUE (fromExport.initFromSpectra (fromSamples.exportSpectra()));

    const auto expected = convolveInPieces (fromSamples, x, 50);
    EXPECT_EQ (convolveInPieces (fromView, x, 50), expected);
    EXPECT_EQ (convolveInPieces (fromCopy, x, 50), expected);
    EXPECT_EQ (convolveInPieces (fromExport, x, 50), expected);
}

TEST (FFTConvolver, FollowerGivesBitForBitWhatItsOwnTransformsWould)
{
    // The leader's ring of 16 slots is longer than the follower needs (5 and 16
    // partitions); the follower reads the spectra the leader made of each block.
    const auto x = noise (64 * 60, 33);
    for (const std::size_t followerTaps : { std::size_t { 300 }, std::size_t { 1024 } })
    {
        SCOPED_TRACE (followerTaps);
        const auto leaderIr = noise (1000, 34);
        const auto followerIr = noise (followerTaps, 35);
        FFTConvolver leader, follower, alone;
        ASSERT_TRUE (leader.init (64, leaderIr.data(), leaderIr.size()));
        // The leader is initialised first because the follower's init checks its block size and
        // ring length. It also has to outlive the follower's use, as the follower keeps reading
        // from it.
        ASSERT_TRUE (follower.init (64, followerIr.data(), followerIr.size(), &leader));
        ASSERT_TRUE (alone.init (64, followerIr.data(), followerIr.size()));
        EXPECT_TRUE (follower.isFollower());

        std::vector<float> leaderOut (64), followed (x.size()), own (x.size());
        for (std::size_t b = 0; b + 64 <= x.size(); b += 64)
        {
            // Halfway through, after 30 of 60 blocks, all three are reset together. The follower's
            // history is in the leader's ring, so resetting one of the two alone would leave them
            // out of step.
            if (b == 64 * 30)
            {
                leader.reset();
                follower.reset();
                alone.reset();
            }
            // The leader in two pieces: the follower only sees the completed block.
            leader.process (x.data() + b, leaderOut.data(), 40);
            leader.process (x.data() + b + 40, leaderOut.data() + 40, 24);
            // This call has to follow the one that completes the leader's block: 40 and 24 samples
            // make 64. The follower gets no input of its own here, just a place for 64 output
            // samples.
            follower.processLeaderBlock (followed.data() + b);
            alone.process (x.data() + b, own.data() + b, 64);
        }
        // Comparing bytes is stricter than comparing floats, since it also tells -0 from +0.
        EXPECT_EQ (std::memcmp (followed.data(), own.data(), sizeof (float) * x.size()), 0);
    }
}

TEST (FFTConvolver, FollowerNeedsALeaderOfItsBlockWithRingEnough)
{
    const auto ir = noise (1000, 36);
    FFTConvolver leader, follower, chained;
    ASSERT_TRUE (leader.init (64, ir.data(), 256)); // 4 ring slots
    // 257 taps need 5 partitions, and a ring of 4 slots has already overwritten the oldest block
    // that the fifth would read.
    EXPECT_FALSE (follower.init (64, ir.data(), 257, &leader)) << "5 partitions on a ring of 4";
    EXPECT_FALSE (follower.init (128, ir.data(), 128, &leader)) << "another block size";
    EXPECT_FALSE (follower.init (64, ir.data(), 64, &follower)) << "itself";
    // 256 taps need exactly the 4 slots available, so a ring of equal length is enough. The
    // refusals before this do not prevent a later valid init of the same object.
    ASSERT_TRUE (follower.init (64, ir.data(), 256, &leader));
    EXPECT_FALSE (chained.init (64, ir.data(), 64, &follower)) << "a follower has no ring to lead with";

    // The buffer starts at 5, so the call has to write silence; returning without touching the
    // output would fail the check.
    std::vector<float> y (64, 5.0f);
    follower.process (ir.data(), y.data(), 64);
    EXPECT_EQ (*std::max_element (y.begin(), y.end()), 0.0f) << "a follower is not driven by process";
}

TEST (FFTConvolver, RefusesInconsistentSpectraAndViews)
{
    const auto ir = noise (200, 33);
    FFTConvolver source;
    ASSERT_TRUE (source.init (64, ir.data(), ir.size()));
    const auto good = source.exportSpectra();

    // Refusal means two things together: init returns false and the convolver is left empty. The
    // spectra are taken by value, so they are gone once the check returns.
    const auto refused = [] (PartitionSpectra s) {
        FFTConvolver convolver;
        return ! convolver.initFromSpectra (s) && convolver.isEmpty();
    };
    auto shortPlane = good;
    shortPlane.im.pop_back();
    EXPECT_TRUE (refused (shortPlane));
    auto noBlock = good;
    noBlock.blockSize = 0;
    EXPECT_TRUE (refused (noBlock));
    // Counts and planes are made to agree with each other, so the refusal can come just from 33
    // bins not fitting a block of 64. The 4 * 65 = 260 floats are cut to 7 partitions of 33, which
    // is 231.
    auto wrongBins = good;
    wrongBins.complexSize = 33;
    wrongBins.segmentCount = good.re.size() / 33;
    wrongBins.re.resize (wrongBins.segmentCount * 33);
    wrongBins.im.resize (wrongBins.segmentCount * 33);
    EXPECT_TRUE (refused (wrongBins));
    // 49 bins do fit a block of 48 and the planes have the right length, which leaves the block
    // size, not a power of two, as the one reason to refuse.
    auto oddBlock = good;
    oddBlock.blockSize = 48;
    oddBlock.complexSize = 49;
    oddBlock.segmentCount = 1;
    oddBlock.re.assign (49, 0.0f);
    oddBlock.im.assign (49, 0.0f);
    EXPECT_TRUE (refused (oddBlock));

    FFTConvolver empty;
    // Spectra without any partitions are a valid empty response, although their block size is not
    // set. Zero as a block size is refused once there are partitions, as noBlock shows.
    EXPECT_TRUE (empty.initFromSpectra (PartitionSpectra {}));
    EXPECT_TRUE (empty.isEmpty());

    // The view borrows the planes of the exported spectra, so those have to stay alive and
    // unchanged while the convolver uses them.
    const PartitionSpectraView viewOfGood { good.blockSize, good.segmentCount, good.complexSize, good.re.data(), good.im.data() };
    FFTConvolver viewed;
    EXPECT_TRUE (viewed.initFromSpectraView (viewOfGood));
    auto nullPlane = viewOfGood;
    nullPlane.im = nullptr;
    EXPECT_FALSE (viewed.initFromSpectraView (nullPlane));
    auto badBins = viewOfGood;
    badBins.complexSize = 64;
    EXPECT_FALSE (viewed.initFromSpectraView (badBins));
    auto notPowerOfTwo = viewOfGood;
    notPowerOfTwo.blockSize = 48;
    notPowerOfTwo.complexSize = 49;
    EXPECT_FALSE (viewed.initFromSpectraView (notPowerOfTwo));
    // The convolver had accepted a valid view before these calls, so the refused ones must also
    // have let go of it.
    EXPECT_TRUE (viewed.isEmpty());
}

TEST (FFTConvolver, ComputePartitionSpectraRefusesAnAreaTooSmall)
{
    const auto ir = noise (130, 35);
    const std::size_t needed = 3 * 65 * 8;
    // 130 taps are 3 partitions of 65 bins, 1560 bytes in all. The vector is larger than that, so
    // the refusal at one byte less comes from the length passed in, not from the real size of the
    // memory.
    std::vector<float> memory (needed / 4 + 16);
    PartitionSpectraView view;
    EXPECT_FALSE (FFTConvolver::computePartitionSpectra (64, ir.data(), ir.size(), memory.data(), needed - 1, view));
    EXPECT_EQ (view.segmentCount, 0u);
    EXPECT_FALSE (FFTConvolver::computePartitionSpectra (0, ir.data(), ir.size(), memory.data(), needed, view));
    EXPECT_FALSE (FFTConvolver::computePartitionSpectra (64, nullptr, ir.size(), memory.data(), needed, view));
    // An empty response succeeds and gives a view with no partitions. A caller must look at the
    // count, not just the return value, before reading the planes.
    EXPECT_TRUE (FFTConvolver::computePartitionSpectra (64, ir.data(), 0, memory.data(), needed, view));
    EXPECT_EQ (view.segmentCount, 0u);

    ASSERT_TRUE (FFTConvolver::computePartitionSpectra (64, ir.data(), ir.size(), memory.data(), needed, view));
    EXPECT_EQ (view.blockSize, 64u);
    EXPECT_EQ (view.segmentCount, 3u);
    EXPECT_EQ (view.complexSize, 65u);
    EXPECT_EQ (view.re, memory.data());
    // The planes are stored one after the other, not interleaved: 195 real parts for all three
    // partitions, then 195 imaginary parts.
    EXPECT_EQ (view.im, memory.data() + 3 * 65);
    // Imaginary parts of bin 0 and bin B are zero.
    for (std::size_t i = 0; i < 3; ++i)
    {
        // Partition i starts at i * 65, and its last bin is 64 places on. For a real signal these
        // two bins, at zero and at half the sample rate, have no imaginary part.
        EXPECT_EQ (view.im[i * 65], 0.0f);
        EXPECT_EQ (view.im[i * 65 + 64], 0.0f);
    }
}

// ---------------------------------------------------------------------------------------

TEST (TwoStageFFTConvolver, TailsAppearOnlyPastTAndTwoT)
{
    struct Case
    {
        std::size_t irLength;
        bool firstTail;
        bool tail;
        std::size_t tailPartitions; // of T = 512 samples, 513 bins each
    };
    // The head takes the first 512 taps, the first tail the next 512 and the long tail the rest.
    // With 2560 taps the rest is 1536, or 3 partitions of 512.
    for (const auto& c : { Case { 1, false, false, 0 }, Case { 512, false, false, 0 }, Case { 513, true, false, 0 },
                           Case { 1024, true, false, 0 }, Case { 1025, true, true, 1 }, Case { 2560, true, true, 3 } })
    {
        const auto ir = noise (c.irLength, 41);
        TwoStageFFTConvolver convolver;
        ASSERT_TRUE (convolver.init (64, 512, ir.data(), ir.size()));
        EXPECT_EQ (convolver.hasFirstTail(), c.firstTail) << c.irLength;
        EXPECT_EQ (convolver.hasTail(), c.tail) << c.irLength;
        // The long tail's work, which sizes the pool of workers that runs it.
        EXPECT_DOUBLE_EQ (convolver.tailMultiplyAddsPerSample(), double (c.tailPartitions * 513) / 512.0) << c.irLength;
    }
}

TEST (TwoStageFFTConvolver, BlockSizesAreOrderedAndRaisedToPowersOfTwo)
{
    const auto ir = noise (5000, 43);
    TwoStageFFTConvolver convolver;
    // The sizes are given in the wrong order on purpose. The smaller becomes the head, so 100 is
    // raised to 128 and 1000 to 1024.
    ASSERT_TRUE (convolver.init (1000, 100, ir.data(), ir.size()));
    EXPECT_EQ (convolver.getHeadBlockSize(), 128u);
    EXPECT_EQ (convolver.getTailBlockSize(), 1024u);
    EXPECT_FALSE (convolver.init (0, 512, ir.data(), ir.size()));
    EXPECT_TRUE (convolver.isEmpty());
    // An empty response is accepted where a block size of zero was refused, yet both leave the
    // convolver empty. The return value is what tells them apart.
    EXPECT_TRUE (convolver.init (64, 512, ir.data(), 0));
    EXPECT_TRUE (convolver.isEmpty());
}

TEST (TwoStageFFTConvolver, ProcessesInPlaceAsItDoesOutOfPlace)
{
    const auto ir = noise (3000, 45);
    const auto x = noise (6000, 46);
    TwoStageFFTConvolver separate, inPlace;
    ASSERT_TRUE (separate.init (64, 256, ir.data(), ir.size()));
    ASSERT_TRUE (inPlace.init (64, 256, ir.data(), ir.size()));
    // The sizes fall below, on and above the head block of 64, and 300 is more than a whole tail
    // block of 256, so one call can cross boundaries of both stages.
    const std::vector<std::size_t> pattern { 100, 7, 64, 300 };
    const auto expected = convolveInPieces (separate, x, pattern);
    auto y = x;
    processInPieces (y.size(), pattern, [&] (std::size_t offset, std::size_t count) { inPlace.process (y.data() + offset, y.data() + offset, count); });
    EXPECT_EQ (y, expected);
}

TEST (TwoStageFFTConvolver, ResetThenSameInputMatchesAFreshConvolver)
{
    const auto ir = noise (3000, 47);
    const auto x = noise (5000, 48);
    TwoStageFFTConvolver used, fresh;
    ASSERT_TRUE (used.init (64, 256, ir.data(), ir.size()));
    ASSERT_TRUE (fresh.init (64, 256, ir.data(), ir.size()));
    (void) convolveInPieces (used, noise (1234, 49), { 77 });
    // 1234 samples leave 18 in an unfinished head block and 210 in an unfinished tail block. The
    // reset must therefore clear partly gathered input in both stages.
    used.reset();
    EXPECT_EQ (convolveInPieces (used, x, { 77 }), convolveInPieces (fresh, x, { 77 }));
}

TEST (TwoStageFFTConvolver, ExportedSpectraRebuildAnIdenticalConvolver)
{
    const auto ir = noise (4000, 51);
    const auto x = noise (6000, 52);
    TwoStageFFTConvolver original;
    ASSERT_TRUE (original.init (64, 512, ir.data(), ir.size()));
    const auto spectra = original.exportSpectra();
    EXPECT_TRUE (TwoStageFFTConvolver::validateTwoStageSpectra (spectra));
    // Both head and first tail have 65 bins because they share the block size of 64; the long tail
    // has 513. With 4000 taps the partitions are 8, 8 and 6, which makes 32944 bytes.
    EXPECT_EQ (spectra.byteCount(), 8u * (spectra.head.segmentCount * 65 + spectra.tail0.segmentCount * 65 + spectra.tail.segmentCount * 513));

    TwoStageFFTConvolver rebuilt;
    ASSERT_TRUE (rebuilt.initFromSpectra (spectra));
    EXPECT_EQ (convolveInPieces (rebuilt, x, { 100 }), convolveInPieces (original, x, { 100 }));
}

TEST (TwoStageFFTConvolver, LayoutPlacesStagesOnSixtyFourByteBoundaries)
{
    const auto plan = TwoStageFFTConvolver::planTwoStageLayout (100, 1000, 5000);
    EXPECT_EQ (plan.headBlockSize, 128u);
    EXPECT_EQ (plan.tailBlockSize, 1024u);
    EXPECT_EQ (plan.head.irOffset, 0u);
    // The response is cut at T and 2T without gaps: 1024 taps, 1024 taps and the remaining 2952.
    // The first two use blocks of 128, so 8 partitions each, and the last needs 3 of 1024.
    EXPECT_EQ (plan.head.irLength, 1024u);
    EXPECT_EQ (plan.head.segmentCount, 8u);
    EXPECT_EQ (plan.head.complexSize, 129u);
    EXPECT_EQ (plan.tail0.irOffset, 1024u);
    EXPECT_EQ (plan.tail0.irLength, 1024u);
    EXPECT_EQ (plan.tail0.blockSize, 128u);
    EXPECT_EQ (plan.tail.irOffset, 2048u);
    EXPECT_EQ (plan.tail.irLength, 2952u);
    EXPECT_EQ (plan.tail.blockSize, 1024u);
    EXPECT_EQ (plan.tail.segmentCount, 3u);
    EXPECT_EQ (plan.head.byteOffset, 0u);
    const auto headEnd = 8u * 129u * 8u; // 8256: a multiple of 64 already
    EXPECT_EQ (plan.tail0.byteOffset, (headEnd + 63) / 64 * 64);
    const auto tail0End = plan.tail0.byteOffset + 8u * 129u * 8u;
    EXPECT_EQ (plan.tail.byteOffset, (tail0End + 63) / 64 * 64);
    EXPECT_EQ (plan.totalBytes, plan.tail.byteOffset + 3u * 1025u * 8u);
    for (const auto* stage : { &plan.head, &plan.tail0, &plan.tail })
        EXPECT_EQ (stage->byteOffset % TwoStageLayout::kStageAlignment, 0u);

    // The tiny plan needs real padding: two partitions of 2 bins take 32 bytes, so the first tail
    // moves up to 64. In the larger plan above the stages end on multiples of 64 by themselves.
    const auto odd = TwoStageFFTConvolver::planTwoStageLayout (1, 2, 3);
    EXPECT_EQ (odd.tail0.byteOffset % 64, 0u);
    EXPECT_EQ (TwoStageFFTConvolver::planTwoStageLayout (64, 512, 0).totalBytes, 0u);
    EXPECT_EQ (TwoStageFFTConvolver::planTwoStageLayout (0, 512, 10).totalBytes, 0u);
    const auto short_ = TwoStageFFTConvolver::planTwoStageLayout (64, 512, 300);
    EXPECT_EQ (short_.tail0.segmentCount, 0u);
    EXPECT_EQ (short_.tail.segmentCount, 0u);
    // 300 taps fit in the head alone, 5 partitions and 2600 bytes; no padding is added behind it
    // for the absent tails.
    EXPECT_EQ (short_.totalBytes, 5u * 65u * 8u);
}

TEST (TwoStageFFTConvolver, ValidationRefusesSpectraThatCannotBeProcessed)
{
    const auto ir = noise (3000, 53);
    TwoStageFFTConvolver source;
    ASSERT_TRUE (source.init (64, 512, ir.data(), ir.size()));
    const auto good = source.exportSpectra();
    ASSERT_TRUE (TwoStageFFTConvolver::validateTwoStageSpectra (good));
    EXPECT_TRUE (TwoStageFFTConvolver::validateTwoStageSpectra (TwoStageSpectra {}));

    struct Case
    {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one gets a
        // fresh copy of valid spectra and breaks them in a single respect.
        void (*spoil) (TwoStageSpectra&);
    };
    const Case cases[] = {
        { "plane shorter than its count", [] (TwoStageSpectra& s) { s.tail.re.pop_back(); } },
        { "tail without first tail", [] (TwoStageSpectra& s) { s.tail0 = {}; } },
        { "tails without head", [] (TwoStageSpectra& s) { s.head = {}; } },
        { "no head block size", [] (TwoStageSpectra& s) { s.headBlockSize = 0; } },
        { "tail block smaller than head", [] (TwoStageSpectra& s) { s.tailBlockSize = 32; } },
        { "stage block size zero", [] (TwoStageSpectra& s) { s.tail0.blockSize = 0; } },
        { "head block differs from H", [] (TwoStageSpectra& s) { s.headBlockSize = 128; } },
        { "tail block differs from T", [] (TwoStageSpectra& s) { s.tailBlockSize = 1024; } },
        { "first tail after a head short of T",
          [] (TwoStageSpectra& s) {
              // The planes shrink along with the count, so they still agree. What fails is
              // coverage: 7 partitions of 64 reach tap 448, while the first tail begins at 512.
              s.head.segmentCount -= 1;
              s.head.re.resize (s.head.segmentCount * s.head.complexSize);
              s.head.im.resize (s.head.segmentCount * s.head.complexSize);
          } },
        { "bins other than B + 1",
          [] (TwoStageSpectra& s) {
              // 13 divides the plane of 520 floats exactly, giving 40 partitions, so nothing is
              // lost and the lengths still match. The bin count itself is then the sole fault.
              s.head.complexSize = 13;
              s.head.segmentCount = s.head.re.size() / 13;
              s.head.re.resize (s.head.segmentCount * 13);
              s.head.im.resize (s.head.segmentCount * 13);
          } },
    };
    for (const auto& c : cases)
    {
        auto spoiled = good;
        c.spoil (spoiled);
        EXPECT_FALSE (TwoStageFFTConvolver::validateTwoStageSpectra (spoiled)) << c.name;
        TwoStageFFTConvolver convolver;
        // Initialising applies the same rules as the separate validation, so a caller that skips
        // the check still gets a refusal and an empty convolver.
        EXPECT_FALSE (convolver.initFromSpectra (spoiled)) << c.name;
        EXPECT_TRUE (convolver.isEmpty()) << c.name;
    }
}

TEST (TwoStageFFTConvolver, RefusesViewsOfTheWrongShape)
{
    const auto ir = noise (3000, 55);
    const auto plan = TwoStageFFTConvolver::planTwoStageLayout (64, 512, ir.size());
    ReadOnlyBlock block (plan.totalBytes, [&] (void* memory, std::size_t length) {
        return TwoStageFFTConvolver::computeTwoStageSpectra (plan, ir.data(), ir.size(), memory, length);
    });
    ASSERT_TRUE (block.wasFilled());
    const auto good = TwoStageFFTConvolver::viewOfLayout (plan, block.data());
    TwoStageFFTConvolver convolver;
    // Starting from an accepted view makes the first refusal below show that old spectra are
    // dropped as well.
    ASSERT_TRUE (convolver.initFromSpectraView (good));

    auto nullPlane = good;
    nullPlane.tail.re = nullptr;
    auto badBins = good;
    badBins.tail0.complexSize = 64;
    auto noFirstTail = good;
    noFirstTail.tail0 = {};
    auto headMismatch = good;
    headMismatch.headBlockSize = 32;
    auto tailMismatch = good;
    tailMismatch.tailBlockSize = 1024;
    auto shortHead = good; // a first tail after a head that does not reach T
    // Lowering the count is enough here: a view owns no planes, so there is nothing to resize as
    // there was with the exported spectra.
    shortHead.head.segmentCount -= 1;
    for (const auto* view : { &nullPlane, &badBins, &noFirstTail, &headMismatch, &tailMismatch, &shortHead })
    {
        EXPECT_FALSE (convolver.initFromSpectraView (*view));
        EXPECT_TRUE (convolver.isEmpty());
    }
}

TEST (TwoStageFFTConvolver, ComputeTwoStageSpectraRefusesShortOrMissingMemory)
{
    const auto ir = noise (3000, 57);
    const auto plan = TwoStageFFTConvolver::planTwoStageLayout (64, 512, ir.size());
    std::vector<char> memory (plan.totalBytes);
    // The length is checked against the plan exactly, so one byte too few is refused.
    EXPECT_FALSE (TwoStageFFTConvolver::computeTwoStageSpectra (plan, ir.data(), ir.size(), memory.data(), plan.totalBytes - 1));
    EXPECT_FALSE (TwoStageFFTConvolver::computeTwoStageSpectra (plan, nullptr, ir.size(), memory.data(), plan.totalBytes));
    EXPECT_FALSE (TwoStageFFTConvolver::computeTwoStageSpectra (plan, ir.data(), ir.size(), nullptr, plan.totalBytes));
    // The response must be the one the plan was made for: 100 taps do not match a plan for 3000,
    // even though the memory is large enough.
    EXPECT_FALSE (TwoStageFFTConvolver::computeTwoStageSpectra (plan, ir.data(), 100, memory.data(), plan.totalBytes));
    EXPECT_FALSE (TwoStageFFTConvolver::computeTwoStageSpectra (TwoStageLayout {}, ir.data(), ir.size(), memory.data(), plan.totalBytes));
    // The same arguments without any change succeed, which ties each refusal above to the one
    // argument altered in it.
    EXPECT_TRUE (TwoStageFFTConvolver::computeTwoStageSpectra (plan, ir.data(), ir.size(), memory.data(), plan.totalBytes));
}
} // namespace
