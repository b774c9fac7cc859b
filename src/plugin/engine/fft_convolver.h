#pragma once

#include "plugin/engine/convolver_buffer.h"
#include "plugin/engine/partition_spectra.h"
#include "plugin/engine/spectrum_kernels.h"
#include "platform/real_fft.h"

#include <cstdint>

namespace fftconvolver
{
/** Uniformly partitioned overlap-add convolver with no added latency.

    The impulse response is cut into K partitions of B samples (B a power of two); each is
    zero-padded to 2B and transformed. Per input block the products of the older partitions
    are summed once, when the block's first sample arrives; every call then costs one forward
    and one inverse FFT of length 2B plus one complex multiply-add. The inverse is left
    unscaled and its 1/2B is applied in the copy to the output (exact: 2B is a power of two).

    Memory: one aligned block per convolver holds, in this order, its own copy of the
    partition spectra (none when it views spectra owned elsewhere), the ring of the last K
    input blocks' spectra (none for a follower, below), and the working arrays. Spectra are
    planes: all real parts of the partitions, then all imaginary parts, partition i at
    i * (B + 1); the multiply-add walks partitions and ring slots upwards.

    A follower (initialised with a leader) keeps no input ring: it convolves, block by
    block, the spectra its leader has just transformed (same B, and the leader's ring at
    least K slots long), so an input that two partitioned stages share is transformed once.
    Its output is bit for bit what it would compute from the same blocks itself.

    The real-time path (process, processLeaderBlock, reset) allocates nothing, locks
    nothing and makes no system call.

    Threads: an init (samples, copied spectra or a read-only view) runs off the audio thread;
    then process and reset are called from one thread at a time (a follower's on the
    leader's thread, right after the leader's process). Spectra behind a view are only
    read, by any number of convolvers on any threads. */
class FFTConvolver
{
public:
    /** Largest partition length accepted. */
    static constexpr std::size_t kMaxBlockSize = RezovErizo::Platform::RealFft::kMaxSize / 2;

    FFTConvolver();
    virtual ~FFTConvolver();

    FFTConvolver (const FFTConvolver&) = delete;
    FFTConvolver& operator= (const FFTConvolver&) = delete;

    /** From samples. blockSize is raised to a power of two; 0 (or more than kMaxBlockSize)
        fails. irLength 0 leaves the convolver empty (silence) and succeeds. With a leader
        it is initialised as the leader's follower, and fails when it cannot be one. */
    bool init (std::size_t blockSize, const float* ir, std::size_t irLength, const FFTConvolver* leader = nullptr);

    /** Copies precomputed spectra; inconsistent spectra fail and leave it empty. */
    bool initFromSpectra (const PartitionSpectra& spectra, const FFTConvolver* leader = nullptr);

    /** References spectra owned elsewhere, which must outlive the convolver. */
    bool initFromSpectraView (const PartitionSpectraView& view, const FFTConvolver* leader = nullptr);

    /** References spectra owned elsewhere and continues them with the partitions of
        continued (the same block size, also owned elsewhere): the convolver then convolves
        with the K partitions of view followed by the Kc of continued, as one uniform
        convolver of K + Kc partitions would, and its ring holds K + Kc input blocks (plus
        the margin). Used where a later stretch of the impulse response in blocks of the
        same size is kept as spectra of its own. Not for a follower. spectraView still
        describes view's K partitions alone. */
    bool initFromSpectraView (const PartitionSpectraView& view, const PartitionSpectraView& continued);

    /** Convolves the next count samples. input and output may be the same array: each
        piece of input is taken before the same piece of output is written. A follower
        writes silence here: it is driven by processLeaderBlock. */
    void process (const float* input, float* output, std::size_t count) noexcept;

    /** A follower, after its leader's process completed a block: the B output samples of
        that block (silence when not a follower; nothing at all when empty). */
    void processLeaderBlock (float* output) noexcept;

    /** Asks the next inits for an input ring of 2K slots instead of K (not for a follower).
        The slots beyond K are a margin: a block's older partitions, summed ahead on another
        thread (sumOlderAhead), read only slots that the next K blocks do not overwrite. The
        output is the same. Build thread, before init. */
    void reserveRingMargin (bool wanted) noexcept { ringMarginWanted = wanted; }

    /** Slot of the input ring that the next input block will be transformed into (for a
        follower: its leader's). Read on the thread that drives process. */
    std::size_t nextBlockSlot() const noexcept { return leader != nullptr ? leader->current : current; }

    /** The sum of the products of partitions 1 ... K-1 (and of the continued partitions) for the input block that starts at
        ring slot newest (nextBlockSlot() when the last block was completed), written to C
        bins of re and im: exactly what process would compute when that block's first sample
        arrives. It reads only the K - 1 ring slots above newest, which hold completed blocks,
        so any thread may run it while the convolver's own thread is between blocks or
        transforms the next K blocks (with a ring margin). */
    void sumOlderAhead (std::size_t newest, float* re, float* im) const noexcept;

    /** The next input block (for a follower: the next leader block) takes its older
        partitions' sum from re and im (C bins, summed by sumOlderAhead for that block)
        instead of summing them; they must stay unchanged until that block is complete. */
    void useOlderSum (const float* re, const float* im) noexcept
    {
        aheadRe = re;
        aheadIm = im;
    }

    /** Asks the processor to start bringing in what the next input block's first piece
        reads and writes besides the input (the first partition's spectrum, the older
        partitions' sum that block will take, the ring slot it is transformed into and the
        overlap it adds), so that those lines arrive while the caller copies the input and
        the forward transform runs: at many routes a route's memory is cold at each block,
        since the other routes and the tail workers have gone through the caches since.
        Changes nothing. The thread that drives process, at a block start. */
    void prefetchBlockStart() const noexcept;

    /** Clears the signal history; the impulse response stays. A follower's history is
        also its leader's ring: reset both. */
    void reset() noexcept;

    /** Back to empty; frees all memory. */
    void release();

    /** Writes the partition spectra of an impulse response into caller memory: the real
        plane (K * (B + 1) floats) followed by the imaginary plane, and describes them in
        view. Fails for blockSize 0, missing pointers or an area smaller than
        K * (B + 1) * 8 bytes; irLength 0 gives an empty view and succeeds. */
    static bool computePartitionSpectra (std::size_t blockSize, const float* ir, std::size_t irLength,
                                         void* out, std::size_t outBytes, PartitionSpectraView& view);

    /** Number of partitions of B samples that hold irLength samples. */
    static std::size_t segmentCountFor (std::size_t blockSize, std::size_t irLength) noexcept;

    /** Smallest power of two >= value (1 for 0); value at most kMaxBlockSize. */
    static std::size_t nextPowerOfTwo (std::size_t value) noexcept;

    /** Impulse-response partitions transformed in this process so far, by init from
        samples and by computePartitionSpectra (never by processing). Lets tests see that
        reused spectra cost no FFT work. Any thread. */
    static std::uint64_t impulseResponseTransformCount() noexcept;

    /** A copy of the impulse response's partition spectra (empty when empty). */
    PartitionSpectra exportSpectra() const;

    /** The impulse response's partition spectra where the convolver reads them (its own
        block or the viewed memory); valid until the next init or release. Empty when empty. */
    PartitionSpectraView spectraView() const noexcept
    {
        return segmentCount == 0 ? PartitionSpectraView {} : PartitionSpectraView { blockSize, segmentCount, complexSize, irRe, irIm };
    }

    std::size_t getBlockSize() const noexcept { return blockSize; }
    std::size_t getSegmentCount() const noexcept { return segmentCount; }
    std::size_t getComplexSize() const noexcept { return complexSize; }
    bool isAtBlockStart() const noexcept { return inputFill == 0; }
    std::size_t getRingSlots() const noexcept { return ringSlots; }
    bool isEmpty() const noexcept { return segmentCount == 0; }
    bool isFollower() const noexcept { return leader != nullptr; }
    /** Bytes of the convolver's block beyond its own spectra: the input ring and the working arrays. */
    std::size_t workingBytes() const noexcept { return sizeof (float) * (storage.size() - ownSpectraFloats); }

private:
    enum class Spectra
    {
        own,    // copied into this convolver's block
        viewed, // read where they are
    };

    bool setUp (std::size_t partitionSize, std::size_t partitions, Spectra spectra, const FFTConvolver* leaderToFollow,
                std::size_t continuedPartitions = 0);
    void sumOlder (float* re, float* im, const float* ringRe, const float* ringIm, std::size_t slots, std::size_t newest) const noexcept;
    std::size_t heardBlocks() const noexcept;
    bool canFollow (const FFTConvolver* candidate, std::size_t partitionSize, std::size_t partitions) const noexcept;
    float* ownSpectraRe() noexcept { return storage.data(); }
    float* ownSpectraIm() noexcept { return storage.data() + segmentCount * complexSize; }
    void convolveNewest (const float* ringRe, const float* ringIm, std::size_t slots, std::size_t newest, bool withOlder) noexcept;
    void finishBlock() noexcept;

    std::size_t blockSize = 0;    // partition length B, a power of two; 0 while empty
    std::size_t segmentSize = 0;  // FFT length 2B
    std::size_t segmentCount = 0; // partitions K; 0 means empty (silence)
    std::size_t complexSize = 0;  // bins C = B + 1
    std::size_t ringSlots = 0;    // slots of the input ring: K + Kc, or 2K + Kc with a margin; 0 for a follower
    bool ringMarginWanted = false; // see reserveRingMargin
    Buffer<float> storage;        // the block: own spectra, ring, working arrays
    std::size_t ownSpectraFloats = 0; // floats of storage that hold own spectra
    const float* irRe = nullptr;  // real plane of the partition spectra (own copy or view)
    const float* irIm = nullptr;  // imaginary plane
    const float* continuedRe = nullptr; // partitions K ... K + Kc - 1, viewed (see initFromSpectraView with continued); null without
    const float* continuedIm = nullptr;
    std::size_t continuedCount = 0;     // Kc
    float* ringRe = nullptr;      // real plane of the input ring: ringSlots slots; null for a follower
    float* ringIm = nullptr;      // imaginary plane
    const FFTConvolver* leader = nullptr; // whose ring a follower reads; null otherwise
    float* preRe = nullptr;       // C bins: sum of the products of partitions 1 ... K-1
    float* preIm = nullptr;
    const float* blockPreRe = nullptr; // the current block's older partitions' sum: pre, or a sum from useOlderSum
    const float* blockPreIm = nullptr;
    const float* aheadRe = nullptr;    // set by useOlderSum for the next block
    const float* aheadIm = nullptr;
    float* convRe = nullptr;      // C bins: the spectrum of the current output
    float* convIm = nullptr;
    float* inputBuffer = nullptr; // 2B samples: the current input block, then B zeros (the padding)
    float* inverse[2] {};         // 2B samples each: the current block's unscaled inverse, and the last
                                  // completed block's, whose second half is the overlap
    std::size_t currentInverse = 0; // which of the two is the current block's
    std::size_t current = 0;      // ring slot of the newest input block's spectrum
    // Input blocks the ring took since it was made or reset, up to K + Kc (older slots hold
    // silence). Written by the thread that processes at a block's end, read there and by
    // sumOlderAhead on a worker (through std::atomic_ref; the convolver stays movable).
    std::size_t blocksHeard = 0;
    std::size_t inputFill = 0;    // samples held in inputBuffer
    float outputScale = 0.0f;     // 1 / 2B
    RezovErizo::Platform::RealFft fft; // length 2B
    const SpectrumKernels* kernels = nullptr; // the process's kernels
};
} // namespace fftconvolver
