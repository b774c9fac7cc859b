#pragma once

#include "platform/real_fft.h"
#include "plugin/engine/convolver_buffer.h"
#include "plugin/engine/partition_spectra.h"
#include "plugin/engine/spectrum_kernels.h"
#include "plugin/engine/tail_worker_pool.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo
{
/** The convolution of many routes at once, with every transform shared: each feed (an input
    signal several routes read) is transformed once per partition size and block, and every
    tap (an output several routes sum into) sums its routes' products in the frequency domain
    and is transformed back once per partition size and block.

    A route brings the spectra of a two-stage convolver (head and first tail in blocks of H,
    the long tail in blocks of T, every route of one engine with the same H and T). Here the
    head and the first tail form one uniform partitioning in blocks of H over the first 2T
    samples, with no added latency; the long tail covers the rest in blocks of T and is
    heard 2T after its input block, as in the two-stage convolver:
    - short partitions: per feed a ring of the spectra of its last input blocks of H (as
      many as its longest route needs); per tap, per block, the products of every route's
      older partitions are summed once (on a worker, ahead of the block, when one is free;
      otherwise on the audio thread), and per call the newest partition's products are added
      and the sum is transformed back once;
    - long tail: at the end of each tail block the audio thread transforms each feed's block
      of T (one transform per feed) and posts one job per tap, which sums its routes'
      products and transforms back once; that result is waited for at the end of the next
      tail block (without a timeout: a late job holds the audio thread, no sample is dropped)
      and is heard during the tail block after it.

    The spectra are read where the routes' stages keep them; nothing is copied.

    Real-time path (process, reset): no allocation, no lock; posting is the pool's lock-free
    queue, a late job is slept for on its semaphore. Without a pool (or when a post finds no
    room) the jobs run inline on the audio thread, with the same output.

    Threads: prepare and the destructor on a build or reclaim thread (never while process
    runs); process, reset and getTapOutput on the audio thread; the jobs on the pool's
    workers, each touching only its own feed's or tap's buffers between its post and the
    matching wait. */
class FeedTapConvolver final
{
public:
    struct Route
    {
        int feed = -1;                             // the feed the route reads
        int tap = -1;                              // the tap the route sums into
        fftconvolver::TwoStageSpectraView spectra; // must outlive the convolver
    };

    FeedTapConvolver();
    ~FeedTapConvolver();

    FeedTapConvolver (const FeedTapConvolver&) = delete;
    FeedTapConvolver& operator= (const FeedTapConvolver&) = delete;

    /** Jobs this convolver attaches to a pool for that many taps. */
    static int jobsFor (int taps) noexcept { return 2 * taps; }

    /** Builds every buffer. Routes with out-of-range feeds or taps, or with spectra of
        another H or T than the first route's, are refused: false, and the convolver stays
        silent. pool may be null (every job runs inline). Build thread. */
    bool prepare (int feedCount, int tapCount, const std::vector<Route>& routes, int maxBlockSize,
                  std::shared_ptr<TailWorkerPool> pool);

    /** Complex multiply-adds per input sample of the long tail's jobs, for sizing the pool
        (TailWorkerPool::provideFor). */
    double tailMultiplyAddsPerSample() const noexcept { return workerLoad; }

    /** Convolves the next count samples (at most maxBlockSize) of every feed; feeds holds
        feedCount pointers. The taps' outputs are then at getTapOutput. Audio thread. */
    void process (const float* const* feeds, std::size_t count) noexcept;

    /** The last process's count samples of a tap; null out of range. */
    const float* getTapOutput (int tap) const noexcept;

    /** Waits for every job, then clears the whole signal history. */
    void reset() noexcept;

    /** Bytes of every buffer prepare allocated (feed rings and blocks, tap sums, inverses
        and outputs), for the engine's memory accounting; the spectra are not counted. */
    std::size_t getWorkingBytes() const noexcept;

    /** Blocks whose older sums made ahead were not ready (the audio thread summed them). */
    std::uint64_t getLateAheadBlocks() const noexcept { return lateAhead; }

private:
    struct Link // one route, as the taps walk them
    {
        std::size_t feed = 0;
        const float* headRe = nullptr; // short partitions 0 ... headCount - 1
        const float* headIm = nullptr;
        std::size_t headCount = 0;
        const float* firstRe = nullptr; // short partitions headCount ... shortCount - 1 (the first tail)
        const float* firstIm = nullptr;
        std::size_t shortCount = 0;
        const float* tailRe = nullptr; // long partitions
        const float* tailIm = nullptr;
        std::size_t tailCount = 0;
    };

    struct Feed;
    struct Tap;
    class TailJob;
    class AheadJob;

    void sumOlder (const Tap& tap, float* re, float* im) const noexcept;
    void sumTail (Tap& tap, Platform::RealFft& fft) noexcept;
    void startBlock() noexcept;
    void endTailBlock() noexcept;
    void postTailJobs() noexcept;
    void waitForAllJobs() noexcept;

    std::size_t headBlock = 0; // H
    std::size_t tailBlock = 0; // T; 0 without any long tail
    std::size_t shortBins = 0; // H + 1
    std::size_t tailBins = 0;  // T + 1
    std::size_t maxBlock = 0;
    std::vector<Link> links; // grouped by tap, in tap order
    std::vector<std::unique_ptr<Feed>> feeds;
    std::vector<std::unique_ptr<Tap>> taps;
    std::shared_ptr<TailWorkerPool> pool;
    Platform::RealFft shortFft; // 2H, audio thread
    Platform::RealFft tailFft;  // 2T, audio thread
    const fftconvolver::SpectrumKernels* kernels = nullptr;
    float shortScale = 0.0f;        // 1 / 2H
    std::size_t fill = 0;           // samples of the current short block
    std::size_t currentInverse = 0; // which of each tap's two short inverses is the current block's
    std::size_t tailFill = 0;       // samples of the current tail block
    bool ready = false;
    double workerLoad = 0.0;
    std::uint64_t lateAhead = 0;
};
} // namespace RezovErizo
