#pragma once

#include "plugin/engine/fft_convolver.h"

namespace fftconvolver
{
/** Two-stage partitioned convolver: a head of short blocks (H samples) over the first T
    samples of the impulse response, a first tail of short blocks over samples [T, 2T), and
    a tail of long blocks (T samples) over the rest. The first tail's result for tail block j
    is heard during block j + 1; the long tail's result for block j is computed during block
    j + 1 (by startBackgroundProcessing, which a subclass may move to another thread) and
    heard during block j + 2, so that background job has one whole tail block of time.

    The head and the first tail both work in blocks of H over the same input, and the head
    covers exactly [0, T) whenever a first tail exists: the head convolver continues its
    partitions with the first tail's (see FFTConvolver), so each input block is transformed
    once, its products over both stages are summed in one spectrum and transformed back
    once, and the first tail's result needs no buffer of its own. That is the same
    convolution as a first tail whose block-j result is heard T later; only the rounding
    of the sums differs.
    The stages' spectra lie in one block laid out as planTwoStageLayout places them: the
    convolver's own (from samples or copied spectra) or read-only shared memory (a view).

    The real-time path (process, reset) allocates nothing, locks nothing and makes no system
    call here; a subclass's background hand-over may sleep for a late job.

    Threads: an init runs off the audio thread (and first releases what the convolver held);
    process and reset are called from one thread at a time. */
class TwoStageFFTConvolver
{
public:
    TwoStageFFTConvolver() = default;
    virtual ~TwoStageFFTConvolver();

    TwoStageFFTConvolver (const TwoStageFFTConvolver&) = delete;
    TwoStageFFTConvolver& operator= (const TwoStageFFTConvolver&) = delete;

    /** H = power of two >= min (headBlockSize, tailBlockSize), T = power of two >= the
        larger. irLength 0 leaves it empty and succeeds; a block size of 0 fails. */
    bool init (std::size_t headBlockSize, std::size_t tailBlockSize, const float* ir, std::size_t irLength);
    bool initFromSpectra (const TwoStageSpectra& spectra);
    bool initFromSpectraView (const TwoStageSpectraView& view);

    /** Convolves the next count samples; input and output may be the same array. */
    void process (const float* input, float* output, std::size_t count) noexcept;

    /** Waits for a running background job, then clears the whole signal history. */
    void reset();

    /** Waits for a running background job, then frees everything; the convolver is empty. */
    void release();

    /** Where each stage's spectra go in one memory block (see TwoStageLayout). */
    static TwoStageLayout planTwoStageLayout (std::size_t headBlockSize, std::size_t tailBlockSize, std::size_t irLength);

    /** Computes every stage of a plan into block (at least layout.totalBytes). Fails when a
        block size is 0, the head has no segments, the taps or the memory are missing, or the
        block is too short; succeeds when the head's spectra were written. */
    static bool computeTwoStageSpectra (const TwoStageLayout& layout, const float* ir, std::size_t irLength,
                                        void* block, std::size_t blockBytes);

    /** The view that a plan's offsets describe over a filled block. */
    static TwoStageSpectraView viewOfLayout (const TwoStageLayout& layout, const void* block) noexcept;

    /** Checks that spectra can initialise a convolver: plane sizes match their counts,
        non-empty stages have power-of-two block sizes (H for the head and the first tail, T
        for the tail) and B + 1 bins, a tail comes with a head and a first tail, a first
        tail follows a head of T / H partitions, and T >= H. Empty spectra (no head, no
        tails) are valid. */
    static bool validateTwoStageSpectra (const TwoStageSpectra& spectra);

    /** The same checks of a view into shared spectra, before a convolver references it;
        an empty view is valid. */
    static bool validateTwoStageSpectraView (const TwoStageSpectraView& view) noexcept;

    /** Copies of the three stages' partition spectra. */
    TwoStageSpectra exportSpectra() const;

    /** The three stages' spectra where the convolver reads them; valid until the next init
        or release. */
    TwoStageSpectraView spectraView() const noexcept
    {
        if (spectraOnly)
            return heldSpectra;
        return { headBlockSize, tailBlockSize, head.spectraView(), firstTail, tail.spectraView() };
    }

    /** With only set (before an init), the inits make and hold the spectra but none of the
        convolution's state (input rings, tail buffers): for an owner that convolves with
        spectraView itself. process then outputs silence. */
    void holdSpectraOnly (bool only) noexcept { spectraOnly = only; }
    bool holdsSpectraOnly() const noexcept { return spectraOnly; }

    /** Builds the convolution's state over the spectra held by a spectra-only init, so that
        process convolves; false (the convolver empty) when that fails. Off the audio thread. */
    bool convolveHeldSpectra();

    /** Bytes of the convolution's own state (input rings, partial sums, tail buffers), not
        counting spectra; 0 for a spectra-only convolver. */
    std::size_t workingBytes() const noexcept;

    /** Complex multiply-adds the long tail's background jobs do per input sample (its
        partitions times their bins, once per tail block); 0 without a tail. */
    double tailMultiplyAddsPerSample() const noexcept
    {
        const auto longTail = spectraView().tail;
        return longTail.segmentCount == 0 ? 0.0 : double (longTail.segmentCount * longTail.complexSize) / double (tailBlockSize);
    }

    std::size_t getHeadBlockSize() const noexcept { return headBlockSize; }
    std::size_t getTailBlockSize() const noexcept { return tailBlockSize; }
    bool hasFirstTail() const noexcept { return firstTail.segmentCount != 0; }
    bool hasTail() const noexcept { return ! tail.isEmpty(); }
    bool isEmpty() const noexcept { return head.isEmpty(); }

protected:
    /** Computes the long tail of backgroundInput into tailOutput. The base runs it at once on
        the calling thread. */
    virtual void startBackgroundProcessing();

    /** Returns once the job started last has finished. The base has nothing to wait for. */
    virtual void waitForBackgroundProcessing();

    /** The background job itself: tail.process (backgroundInput -> tailOutput, T samples). */
    void processBackgroundTail() noexcept;

    /** Called by process when a head block is about to start (before its first sample is
        taken), and when a call to process ends. The base does nothing: every block sums its
        older partitions itself. */
    virtual void headBlockStarts() noexcept {}
    virtual void callEnded() noexcept {}

    /** Older partitions summed ahead. A subclass that reserves a ring margin (before init)
        may sum, on another thread, the older partitions of the head and of the first tail
        for the next head block (their inputs are complete blocks already), and hand them
        to that block instead of letting the audio thread sum them. The sums are exactly the
        ones the block would form, so the output does not change. Only with a long tail:
        its hand-over at the end of every tail block (at most K = T / H head blocks apart)
        is where an outstanding sum job is waited for, and the ring margin of K slots keeps
        the slots such a job reads untouched until then. */
    void reserveRingMargin() noexcept { head.reserveRingMargin (true); }

    /** True when the next head block can take sums made ahead now: a long tail, the ring
        margin, and the head between blocks. Audio thread. */
    bool canSumAhead() const noexcept { return aheadSums.size() > 0 && head.isAtBlockStart(); }

    /** The ring slot the next head block goes to; taken on the audio thread at posting. */
    std::size_t nextHeadSlot() const noexcept { return head.nextBlockSlot(); }

    /** Sums the next head block's older partitions of the head and the first tail (which the
        head continues) into the sum buffer (any thread; see sumOlderAhead of FFTConvolver). */
    void sumOlderAhead (std::size_t newest) noexcept;

    /** The next head block takes the sums that sumOlderAhead left. Audio thread. */
    void useOlderAhead() noexcept;

private:
    void allocateTailBuffers();
    bool initStagesFromView (const TwoStageSpectraView& view);
    static void placeStages (TwoStageLayout& plan) noexcept;
    static TwoStageLayout layoutOf (const TwoStageSpectra& spectra) noexcept;

    std::size_t headBlockSize = 0;    // H, a power of two; 0 while empty
    std::size_t tailBlockSize = 0;    // T, a power of two >= H; 0 while empty
    Buffer<float> ownSpectra;         // the three stages' spectra, laid out as a shared block; empty while they are viewed elsewhere
    bool spectraOnly = false;         // inits hold the spectra without the convolution's state (holdSpectraOnly)
    TwoStageSpectraView heldSpectra;  // spectra-only: the spectra the last init made or was given
    FFTConvolver head;                // block H over samples [0, min (L, T)), continued by the first tail's partitions
    PartitionSpectraView firstTail;   // block H over samples [T, min (L, 2T)); only when L > T; convolved by the head
    FFTConvolver tail;                // block T over samples [2T, L); only when L > 2T
    Buffer<float> tailOutput;         // T samples: written by the background job
    Buffer<float> tailPrecalculated;  // T samples: background result being heard
    Buffer<float> tailInput;          // T samples: input of the current tail block
    std::size_t tailInputFill = 0;    // samples in tailInput
    std::size_t precalculatedPos = 0; // read position in the precalculated buffers
    Buffer<float> backgroundInput;    // T samples: input of the background job (exchanged with tailInput)
    Buffer<float> aheadSums;          // 2 C_H floats: the head's older sums (its first tail's with them) made ahead (re, im); only with a ring margin and a long tail
};
} // namespace fftconvolver
