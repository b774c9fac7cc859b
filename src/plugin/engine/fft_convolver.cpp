/*
 * Convolves a stream with a partitioned impulse response in the frequency domain. Each init
 * empties the object, checks its input and has setUp lay the arrays out in one storage block, then
 * transforms or copies the spectra into it or points at spectra held elsewhere. In process, input
 * is transformed into a ring that fills downwards, convolveNewest multiplies and transforms back,
 * and finishBlock moves on to the next slot. A follower skips the input half and reads its
 * leader's ring in processLeaderBlock, so the leader must have finished its block first. A
 * segmentCount of 0 marks an empty convolver, which the processing methods test for.
 */
#include "plugin/engine/fft_convolver.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace fftconvolver
{
namespace
{
    std::atomic<std::uint64_t> irTransforms { 0 }; // see impulseResponseTransformCount

    /** Floats per 64-byte line: every region of a convolver's block starts on one. */
    constexpr std::size_t kLineFloats = Buffer<float>::kAlignment / sizeof (float);

    // Integer arithmetic with 16 floats to a 64-byte line: 65 floats become (65 + 15) / 16 * 16 =
    // 80, and 0 stays 0, so a region that is not wanted takes no room.
    std::size_t roundUpToLine (std::size_t floats) noexcept
    {
        return (floats + kLineFloats - 1) / kLineFloats * kLineFloats;
    }
} // namespace

std::uint64_t FFTConvolver::impulseResponseTransformCount() noexcept
{
    // Relaxed order is enough, since the count is a plain tally that publishes no other memory.
    return irTransforms.load (std::memory_order_relaxed);
}

FFTConvolver::FFTConvolver()
    : kernels (&selectSpectrumKernels())
{
}

FFTConvolver::~FFTConvolver()
{
    release();
}

// Doubles from 1, so 48 gives 64 and 64 stays 64. A value above the largest power that fits would
// shift to 0 and loop forever, which is why the inits test against kMaxBlockSize before they call
// this.
std::size_t FFTConvolver::nextPowerOfTwo (std::size_t value) noexcept
{
    std::size_t power = 1;
    while (power < value)
        power <<= 1;
    return power;
}

std::size_t FFTConvolver::segmentCountFor (std::size_t partition, std::size_t irLength) noexcept
{
    // Whole-number division: a single-precision quotient loses the last partition once
    // irLength no longer fits a float's mantissa.
    if (partition == 0)
        return 0;
    // The remainder adds one partly filled partition: 100 samples in blocks of 64 give 1 + 1 = 2,
    // while 128 give exactly 2.
    return irLength / partition + (irLength % partition != 0 ? 1 : 0);
}

// A leader must own a ring, so neither an empty convolver nor another follower qualifies. Its
// partitions must be of the same length, for the bins to match, and at least as many, for its ring
// to reach back to the follower's oldest partition.
bool FFTConvolver::canFollow (const FFTConvolver* candidate, std::size_t partitionSize, std::size_t partitions) const noexcept
{
    return candidate != this && candidate->leader == nullptr && candidate->ringRe != nullptr && candidate->blockSize == partitionSize
           && candidate->segmentCount >= partitions;
}

// Sizes the storage, sets every length and hands out the working regions; the spectra are filled
// in or pointed at by the caller afterwards. It can fail after the storage has been resized, or
// throw while resizing, so each caller answers both with release.
bool FFTConvolver::setUp (std::size_t partitionSize, std::size_t partitions, Spectra spectra, const FFTConvolver* leaderToFollow,
                          std::size_t continuedPartitions)
{
    if (leaderToFollow != nullptr && ! canFollow (leaderToFollow, partitionSize, partitions))
        return false;

    const std::size_t bins = partitionSize + 1;
    const std::size_t planeFloats = partitions * bins;
    const std::size_t spectraFloats = spectra == Spectra::own ? roundUpToLine (2 * planeFloats) : 0;
    // The margin is K slots however many partitions continue: the block whose sums are made
    // ahead is handed over at most K blocks later (see sumOlderAhead).
    const std::size_t slots = leaderToFollow == nullptr ? (ringMarginWanted ? 2 * partitions : partitions) + continuedPartitions : 0;
    const std::size_t ringPlaneFloats = roundUpToLine (slots * bins);
    const std::size_t binFloats = roundUpToLine (bins);
    const std::size_t segmentFloats = roundUpToLine (2 * partitionSize);
    // Four bin regions (pre and conv, real and imaginary) and three segments (the input and two
    // inverses) follow the spectra and the ring. With B = 64, K = 2, own spectra and no margin
    // that is 272 + 2 * 144 + 4 * 80 + 3 * 128 = 1264 floats.
    storage.resize (spectraFloats + 2 * ringPlaneFloats + 4 * binFloats + 3 * segmentFloats);
    ownSpectraFloats = spectraFloats;

    if (! fft.init (2 * partitionSize))
        return false;

    blockSize = partitionSize;
    segmentSize = 2 * partitionSize;
    segmentCount = partitions;
    complexSize = bins;
    ringSlots = slots;
    outputScale = fft.inverseScale();
    leader = leaderToFollow;
    continuedCount = continuedPartitions;

    float* next = storage.data() + spectraFloats;
    const auto take = [&next] (std::size_t floats) {
        float* region = next;
        next += floats;
        return region;
    };
    // The regions are taken in the order and sizes summed above. The ring has to come straight
    // after the own spectra, or for a follower preRe, because reset clears from there to the end
    // of the storage.
    if (leader == nullptr)
    {
        ringRe = take (ringPlaneFloats);
        ringIm = take (ringPlaneFloats);
    }
    preRe = take (binFloats);
    preIm = take (binFloats);
    blockPreRe = preRe;
    blockPreIm = preIm;
    aheadRe = aheadIm = nullptr;
    convRe = take (binFloats);
    convIm = take (binFloats);
    inputBuffer = take (segmentFloats);
    inverse[0] = take (segmentFloats);
    inverse[1] = take (segmentFloats);
    if (spectra == Spectra::own)
    {
        // ownSpectraIm finds its plane at segmentCount * complexSize, so both must be set before
        // this point. For viewed spectra irRe and irIm stay null until the caller sets them.
        irRe = ownSpectraRe();
        irIm = ownSpectraIm();
    }
    current = 0;
    inputFill = 0;
    currentInverse = 0;
    blocksHeard = 0;
    return true;
}

bool FFTConvolver::init (std::size_t requestedBlockSize, const float* ir, std::size_t irLength, const FFTConvolver* leaderToFollow)
{
    kernels = &selectSpectrumKernels();
    // Releasing before the checks means a refused init leaves an empty, silent convolver and not
    // the previous impulse response.
    release();
    if (requestedBlockSize == 0 || requestedBlockSize > kMaxBlockSize)
        return false;
    if (irLength == 0)
        return true;
    if (ir == nullptr)
        return false;

    const auto partition = nextPowerOfTwo (requestedBlockSize);
    try
    {
        if (! setUp (partition, segmentCountFor (partition, irLength), Spectra::own, leaderToFollow))
        {
            release();
            return false;
        }
        // The input buffer serves as the zero-padded partition while the spectra are made.
        for (std::size_t i = 0; i < segmentCount; ++i)
        {
            const auto start = i * blockSize;
            // The last partition may be short: 100 samples with B = 64 copy 64, then 36. Clearing
            // the whole segment each time keeps the previous partition's samples out of the
            // remaining 28 and out of the padding.
            const auto count = std::min (irLength - start, blockSize);
            std::memset (inputBuffer, 0, sizeof (float) * segmentSize);
            std::memcpy (inputBuffer, ir + start, sizeof (float) * count);
            fft.forward (inputBuffer, ownSpectraRe() + i * complexSize, ownSpectraIm() + i * complexSize);
        }
        irTransforms.fetch_add (segmentCount, std::memory_order_relaxed);
        // process expects zeros behind the samples it has received so far, so no impulse-response
        // samples may remain in the buffer.
        std::memset (inputBuffer, 0, sizeof (float) * segmentSize);
    }
    catch (...)
    {
        // An exception may leave the members half set; going back to empty first keeps the object
        // usable for a caller that catches it.
        release();
        throw;
    }
    return true;
}

bool FFTConvolver::initFromSpectra (const PartitionSpectra& spectra, const FFTConvolver* leaderToFollow)
{
    kernels = &selectSpectrumKernels();
    release();
    const auto values = spectra.segmentCount * spectra.complexSize;
    // Dividing back detects a product that wrapped around, which could otherwise match the sizes
    // of much smaller vectors.
    if (spectra.complexSize != 0 && values / spectra.complexSize != spectra.segmentCount)
        return false;
    if (spectra.re.size() != values || spectra.im.size() != values)
        return false;
    if (spectra.segmentCount == 0)
        return true;
    if (spectra.complexSize == 0 || spectra.blockSize == 0)
        return false;
    // Processing transforms B + 1 bins of length-2B blocks: other shapes would be read out
    // of bounds.
    if (spectra.blockSize > kMaxBlockSize || nextPowerOfTwo (spectra.blockSize) != spectra.blockSize
        || spectra.complexSize != spectra.blockSize + 1)
        return false;

    try
    {
        if (! setUp (spectra.blockSize, spectra.segmentCount, Spectra::own, leaderToFollow))
        {
            release();
            return false;
        }
        std::memcpy (ownSpectraRe(), spectra.re.data(), sizeof (float) * values);
        std::memcpy (ownSpectraIm(), spectra.im.data(), sizeof (float) * values);
    }
    catch (...)
    {
        release();
        throw;
    }
    return true;
}

bool FFTConvolver::initFromSpectraView (const PartitionSpectraView& view, const FFTConvolver* leaderToFollow)
{
    kernels = &selectSpectrumKernels();
    release();
    if (view.segmentCount == 0)
        return true;
    if (view.re == nullptr || view.im == nullptr)
        return false;
    // The order matters: the upper bound is tested before nextPowerOfTwo runs, and a length that
    // function would raise is not a power of two and is refused.
    if (view.blockSize == 0 || view.blockSize > kMaxBlockSize || nextPowerOfTwo (view.blockSize) != view.blockSize)
        return false;
    if (view.complexSize != view.blockSize + 1)
        return false;

    try
    {
        if (! setUp (view.blockSize, view.segmentCount, Spectra::viewed, leaderToFollow))
        {
            release();
            return false;
        }
        // Only the pointers are kept. Processing reads the spectra through irRe and irIm in either
        // mode, so nothing after this has to know who owns them.
        irRe = view.re;
        irIm = view.im;
    }
    catch (...)
    {
        release();
        throw;
    }
    return true;
}

bool FFTConvolver::initFromSpectraView (const PartitionSpectraView& view, const PartitionSpectraView& continued)
{
    if (continued.segmentCount == 0)
        return initFromSpectraView (view);
    kernels = &selectSpectrumKernels();
    release();
    // An empty first view is refused here, unlike in the other overload: convolveNewest takes
    // partition 0 from irRe, so the continued partitions cannot stand alone.
    if (view.segmentCount == 0 || view.re == nullptr || view.im == nullptr || continued.re == nullptr || continued.im == nullptr)
        return false;
    if (view.blockSize == 0 || view.blockSize > kMaxBlockSize || nextPowerOfTwo (view.blockSize) != view.blockSize)
        return false;
    if (view.complexSize != view.blockSize + 1 || continued.blockSize != view.blockSize || continued.complexSize != view.complexSize)
        return false;

    try
    {
        if (! setUp (view.blockSize, view.segmentCount, Spectra::viewed, nullptr, continued.segmentCount))
        {
            release();
            return false;
        }
        irRe = view.re;
        irIm = view.im;
        continuedRe = continued.re;
        continuedIm = continued.im;
    }
    catch (...)
    {
        release();
        throw;
    }
    return true;
}

bool FFTConvolver::computePartitionSpectra (std::size_t requestedBlockSize, const float* ir, std::size_t irLength,
                                            void* out, std::size_t outBytes, PartitionSpectraView& view)
{
    // Emptied first and filled in only after the last transform, so a false return never leaves a
    // view of partly written planes.
    view = {};
    if (requestedBlockSize == 0 || requestedBlockSize > kMaxBlockSize)
        return false;
    if (irLength == 0)
        return true;
    const auto partition = nextPowerOfTwo (requestedBlockSize);
    const auto partitions = segmentCountFor (partition, irLength);
    if (partitions == 0)
        return true;
    if (ir == nullptr || out == nullptr)
        return false;
    const auto bins = partition + 1;
    // Dividing the area avoids a product that could overflow. Two partitions of 65 bins need 2 *
    // 65 * 8 = 1040 bytes; 1039 gives 129 / 65 = 1 and is refused.
    if (outBytes / (2 * sizeof (float)) / bins < partitions)
        return false;

    selectSpectrumKernels();
    RezovErizo::Platform::RealFft transform;
    if (! transform.init (2 * partition))
        return false;
    Buffer<float> scratch (2 * partition);

    auto* realPlane = static_cast<float*> (out);
    auto* imagPlane = realPlane + partitions * bins;
    for (std::size_t i = 0; i < partitions; ++i)
    {
        const auto start = i * partition;
        const auto count = std::min (irLength - start, partition);
        scratch.clear();
        std::memcpy (scratch.data(), ir + start, sizeof (float) * count);
        transform.forward (scratch.data(), realPlane + i * bins, imagPlane + i * bins);
    }
    irTransforms.fetch_add (partitions, std::memory_order_relaxed);

    view.blockSize = partition;
    view.segmentCount = partitions;
    view.complexSize = bins;
    view.re = realPlane;
    view.im = imagPlane;
    return true;
}

PartitionSpectra FFTConvolver::exportSpectra() const
{
    PartitionSpectra spectra;
    if (segmentCount == 0)
        return spectra;
    const auto values = segmentCount * complexSize;
    spectra.blockSize = blockSize;
    spectra.segmentCount = segmentCount;
    spectra.complexSize = complexSize;
    // Copies from wherever the spectra are read, so a convolver on a view exports real copies too.
    // Continued partitions are not included.
    spectra.re.assign (irRe, irRe + values);
    spectra.im.assign (irIm, irIm + values);
    return spectra;
}

void FFTConvolver::sumOlderAhead (std::size_t newest, float* re, float* im) const noexcept
{
    if (segmentCount == 0 || re == nullptr || im == nullptr)
        return;
    // A follower has no ring, so its slots and their number come from the leader, while the
    // partitions stay its own.
    const FFTConvolver& owner = leader != nullptr ? *leader : *this;
    sumOlder (re, im, owner.ringRe, owner.ringIm, owner.ringSlots, newest);
}

void FFTConvolver::sumOlder (float* re, float* im, const float* spectraRe, const float* spectraIm, std::size_t slots,
                             std::size_t newest) const noexcept
{
    const auto& k = *kernels;
    const auto c = complexSize;
    // Partition p meets the input of p blocks ago: the ring's slots older than the blocks
    // heard since the last reset hold silence, and their products are left out (a fresh
    // engine's first block, summed on the audio thread before any ahead sum, then costs
    // its newest partition alone instead of its whole head; each bin still rounds as the
    // full sum does, a product with silence adding an exact zero).
    const auto heard = (leader != nullptr ? *leader : *this).heardBlocks();
    // With K = 8 and two blocks heard this is 3: partitions 1 and 2 meet the blocks one and two
    // back. If the count rises while a worker sums ahead, the extra slots it takes in still hold
    // silence.
    const auto partitions = std::min (segmentCount, heard + 1);
    k.ringProductSum (re, im, irRe, irIm, spectraRe, spectraIm, c, partitions, newest, slots);
    // The continued partitions go on in the same ascending order, so each bin rounds as one
    // sum over all K + Kc partitions would.
    auto slot = (newest + segmentCount) % slots;
    // Continued partitions join once the history reaches past K. With K = 4, Kc = 2, 6 slots and
    // newest at 3, they start at slot (3 + 4) % 6 = 1 and go on to 2; four blocks heard bring in
    // the first, five bring in both.
    const auto continued = heard + 1 > segmentCount ? std::min (continuedCount, heard + 1 - segmentCount) : std::size_t { 0 };
    for (std::size_t q = 0; q < continued; ++q)
    {
        k.complexMultiplyAccumulate (re, im, continuedRe + q * c, continuedIm + q * c, spectraRe + slot * c, spectraIm + slot * c, c);
        slot = slot + 1 < slots ? slot + 1 : 0;
    }
}

void FFTConvolver::convolveNewest (const float* spectraRe, const float* spectraIm, std::size_t slots, std::size_t newest,
                                   bool withOlder) noexcept
{
    const auto& k = *kernels;
    const auto c = complexSize;
    if (withOlder)
    {
        // The same sum either way: summed here, or ahead by sumOlderAhead for this block.
        if (aheadRe != nullptr)
        {
            // The sum is taken over for the whole block, as later calls in it read blockPreRe
            // again, and the ahead pointers are cleared so that the next block cannot reuse a sum
            // made for this one.
            blockPreRe = aheadRe;
            blockPreIm = aheadIm;
            aheadRe = aheadIm = nullptr;
        }
        else
        {
            sumOlder (preRe, preIm, spectraRe, spectraIm, slots, newest);
            blockPreRe = preRe;
            blockPreIm = preIm;
        }
    }
    // The result goes to conv and leaves the older sum untouched, because a block fed in several
    // calls adds its newest product afresh to the same sum each time.
    k.complexMultiplyAdd (convRe, convIm, blockPreRe, blockPreIm, spectraRe + newest * c, spectraIm + newest * c, irRe, irIm, c);
    fft.inverseUnscaled (convRe, convIm, inverse[currentInverse]);
}

void FFTConvolver::finishBlock() noexcept
{
    // The completed block's inverse now holds the overlap; the other one is free for the next.
    currentInverse ^= 1;
    // The input, the ring position and the count of blocks belong to the leader, which has already
    // advanced them.
    if (leader != nullptr)
        return;
    std::memset (inputBuffer, 0, sizeof (float) * blockSize);
    inputFill = 0;
    // Stepping down puts the block of p blocks ago p slots above the newest, so partitions and
    // slots are walked in the same direction. From slot 0 it wraps to the last one.
    current = current > 0 ? current - 1 : ringSlots - 1;
    if (const auto heard = heardBlocks(); heard < segmentCount + continuedCount)
        std::atomic_ref<std::size_t> (blocksHeard).store (heard + 1, std::memory_order_relaxed);
}

std::size_t FFTConvolver::heardBlocks() const noexcept
{
    // atomic_ref needs a non-const object, hence the cast; the value is only loaded here.
    return std::atomic_ref<std::size_t> (const_cast<std::size_t&> (blocksHeard)).load (std::memory_order_relaxed);
}

void FFTConvolver::process (const float* input, float* output, std::size_t count) noexcept
{
    if (output == nullptr || count == 0)
        return;
    if (segmentCount == 0 || input == nullptr || leader != nullptr)
    {
        std::memset (output, 0, sizeof (float) * count);
        return;
    }

    const auto& k = *kernels;
    const auto c = complexSize;
    std::size_t done = 0;
    while (done < count)
    {
        // Noted before inputFill grows: the older partitions are summed only by the call that
        // opens a block. With B = 64, 100 samples from a block start run as pieces of 64 and 36,
        // and the second piece opens a new block.
        const bool wasEmpty = inputFill == 0;
        const auto piece = std::min (blockSize - inputFill, count - done);
        const auto position = inputFill;

        std::memcpy (inputBuffer + position, input + done, sizeof (float) * piece);

        // inputBuffer's second half stays zero: it is the partition's padding.
        fft.forward (inputBuffer, ringRe + current * c, ringIm + current * c);
        convolveNewest (ringRe, ringIm, ringSlots, current, wasEmpty);

        // The inverse not in use belongs to the block before, and its second half is what rings on
        // into this one. The slot being filled is transformed again with each piece, and only the
        // output samples of that piece are taken.
        const float* overlap = inverse[currentInverse ^ 1] + blockSize;
        k.addScaledVectors (output + done, inverse[currentInverse] + position, overlap + position, outputScale, piece);

        inputFill += piece;
        if (inputFill == blockSize)
            finishBlock();
        done += piece;
    }
}

void FFTConvolver::processLeaderBlock (float* output) noexcept
{
    // With no block size there is no known length to clear, so the output is left as it is.
    if (output == nullptr || blockSize == 0)
        return;
    if (segmentCount == 0 || leader == nullptr)
    {
        std::memset (output, 0, sizeof (float) * blockSize);
        return;
    }

    // The leader has moved on from the block it completed: that block is one slot up.
    const auto slots = leader->ringSlots;
    // finishBlock stepped the leader's current down by one, so the completed block lies one above,
    // wrapping at the end of the ring. This holds only until the leader completes another block,
    // so each one needs its own call here.
    const auto newest = leader->current + 1 < slots ? leader->current + 1 : 0;
    convolveNewest (leader->ringRe, leader->ringIm, slots, newest, true);
    const float* overlap = inverse[currentInverse ^ 1] + blockSize;
    kernels->addScaledVectors (output, inverse[currentInverse], overlap, outputScale, blockSize);
    finishBlock();
}

void FFTConvolver::prefetchBlockStart() const noexcept
{
    if (segmentCount == 0 || leader != nullptr)
        return;
    const auto c = complexSize;
    prefetchRead (irRe, c);
    prefetchRead (irIm, c);
    if (aheadRe != nullptr)
    {
        prefetchRead (aheadRe, c);
        prefetchRead (aheadIm, c);
    }
    prefetchWrite (ringRe + current * c, c);
    prefetchWrite (ringIm + current * c, c);
    prefetchRead (inverse[currentInverse ^ 1] + blockSize, blockSize);
}

void FFTConvolver::reset() noexcept
{
    if (storage.size() == 0)
        return;
    // Everything after the own spectra is signal history or working memory.
    float* history = ringRe != nullptr ? ringRe : preRe;
    // Starting at the ring, or at preRe for a follower, spares the own spectra in front of it.
    std::memset (history, 0, sizeof (float) * static_cast<std::size_t> (storage.data() + storage.size() - history));
    current = 0;
    inputFill = 0;
    currentInverse = 0;
    std::atomic_ref<std::size_t> (blocksHeard).store (0, std::memory_order_relaxed);
    // A sum made ahead from the old history would bring it back into the next block, so it is
    // dropped.
    aheadRe = aheadIm = nullptr;
    blockPreRe = preRe;
    blockPreIm = preIm;
}

void FFTConvolver::release()
{
    // ringMarginWanted is deliberately not cleared below: every init releases first, and the
    // request has to survive until setUp reads it.
    storage.resize (0);
    ownSpectraFloats = 0;
    irRe = irIm = nullptr;
    continuedRe = continuedIm = nullptr;
    continuedCount = 0;
    ringRe = ringIm = nullptr;
    preRe = preIm = convRe = convIm = nullptr;
    blockPreRe = blockPreIm = aheadRe = aheadIm = nullptr;
    ringSlots = 0;
    inputBuffer = nullptr;
    inverse[0] = inverse[1] = nullptr;
    leader = nullptr;
    blockSize = segmentSize = segmentCount = complexSize = 0;
    outputScale = 0.0f;
    fft.release();
    current = 0;
    inputFill = 0;
    currentInverse = 0;
    blocksHeard = 0;
}
} // namespace fftconvolver
