#pragma once

#include "platform/real_fft.h"
#include "plugin/engine/convolver_buffer.h"
#include "plugin/engine/partition_spectra.h"
#include "plugin/engine/spectrum_kernels.h"
#include "plugin/engine/tail_worker_pool.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace RezovErizo
{
/** The convolution of many routes at once, with every transform shared: each feed (an input
    signal several routes read) is transformed once per partition size and block, and every
    tap (an output several routes sum into) sums its routes' products in the frequency domain
    and is transformed back once per partition size and block.

    A route brings the spectra of a two-stage convolver (head and first tail in blocks of H,
    the long tail in blocks of T, every route of one engine with the same H and T). Here
    they are cut into levels whose partitions grow with their distance from the start, so
    that fewer bytes of spectra are read per sample (each spectrum is read once per block
    of its level, and a level of block P covers its stretch with 1 / P as many reads):
    - short partitions, blocks of H over [0, 2M) (M the middle level's block below; the
      whole first 2T without one), with no added latency: per feed a ring of the spectra of
      its last input blocks of H (as many as its longest route needs); per tap, per block,
      the products of every route's older partitions are summed once (on a worker, ahead of
      the block, when one is free; otherwise on the audio thread), and per call the newest
      partition's products are added and the sum is transformed back once;
    - delayed levels, each of block P heard 2P after its input block. For the routes of taps
      that several routes sum into: the middle level in blocks of M over [2M, 2T), when
      H < M < T (M the power of two nearest below sqrt (H T), which reads the fewest bytes
      over [0, 2T)), the long tail in blocks of T over [2T, 2F), and the far level in blocks
      of F = 4T over the rest; the middle and far spectra are made here, once, from the
      routes' short partitions and long tail. The routes of a tap of their own keep the
      stage's partitions (short ones over [0, 2T), the long tail over the rest): for them
      the levels' extra transforms and jobs cost more than the reads they save. At the end
      of each block of a level the audio thread hands each feed's block over and posts one
      job per tap, which transforms the blocks of its feeds not yet transformed (the first
      job to need a feed's block transforms it, another one that needs it meanwhile waits
      for it), sums its routes' products and transforms back once; that result is waited
      for at the end of the level's next block (without a timeout: a late job holds the
      audio thread, no sample is dropped) and is heard during the block after it. Each
      level's jobs go to a pool lane of their own, the smallest block's (due soonest) first,
      so that a burst of the far level's long jobs does not delay the middle level's.

    The short partitions and the long tail are read where the routes' stages keep them; the
    middle and far spectra are held here (about 4 / 5 of a 64k-tap route's spectra again,
    for the routes that take them), and counted in getWorkingBytes.

    Real-time path (process, reset): no allocation, no lock; posting is the pool's lock-free
    queue, a late job is slept for on its semaphore. Without a pool (or when a post finds no
    room) the jobs run inline on the audio thread, with the same output.

    Threads: prepare and the destructor on a build or reclaim thread (never while process
    runs); process, reset and getTapOutput on the audio thread; the jobs on the pool's
    workers, each touching only its own tap's buffers, and the feeds' blocks it transforms
    (under each block's claim), between its post and the matching wait. */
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
    static int jobsFor (int taps) noexcept { return (1 + kMaxLevels) * taps; }

    /** Builds every buffer. Routes with out-of-range feeds or taps, or with spectra of
        another H or T than the first route's, are refused: false, and the convolver stays
        silent. pool may be null (every job runs inline). Build thread. */
    bool prepare (int feedCount, int tapCount, const std::vector<Route>& routes, int maxBlockSize,
                  std::shared_ptr<TailWorkerPool> pool);

    /** Complex multiply-adds per input sample of the jobs of one pool lane (a delayed
        level's), for sizing the lane (TailWorkerPool::provideFor). */
    double laneMultiplyAddsPerSample (int lane) const noexcept;

    /** Convolves the next count samples (at most maxBlockSize) of every feed; feeds holds
        feedCount pointers. The taps' outputs are then at getTapOutput. Audio thread. */
    void process (const float* const* feeds, std::size_t count) noexcept;

    /** The last process's count samples of a tap; null out of range. */
    const float* getTapOutput (int tap) const noexcept;

    /** Waits for every job, then clears the whole signal history. */
    void reset() noexcept;

    /** Bytes of every buffer prepare allocated (feed rings and blocks, tap sums, inverses
        and outputs, the middle level's spectra), for the engine's memory accounting; the
        stages' spectra are not counted. */
    std::size_t getWorkingBytes() const noexcept;

    /** Blocks whose older sums made ahead were not ready (the audio thread summed them). */
    std::uint64_t getLateAheadBlocks() const noexcept { return lateAhead; }

private:
    static constexpr std::size_t kMaxLevels = 3; // the middle level, the long tail, the far level
    static constexpr std::size_t kFarFactor = 4; // F = 4 T

    struct LevelLink // one route's partitions of one delayed level
    {
        const float* re = nullptr;
        const float* im = nullptr;
        std::size_t count = 0;
    };

    struct Link // one route, as the taps walk them
    {
        std::size_t feed = 0;
        const float* headRe = nullptr; // short partitions 0 ... headCount - 1
        const float* headIm = nullptr;
        std::size_t headCount = 0;
        const float* firstRe = nullptr; // short partitions headCount ... shortCount - 1 (the first tail)
        const float* firstIm = nullptr;
        std::size_t shortCount = 0;
        LevelLink level[kMaxLevels];
    };

    struct Level // a delayed level: blocks of P, heard 2P after their input
    {
        std::size_t block = 0; // P
        std::size_t bins = 0;  // P + 1
        std::size_t fill = 0;  // samples of the current block
    };

    struct Feed;
    struct Tap;
    class TailJob;
    class AheadJob;

    void sumOlder (const Tap& tap, float* re, float* im) const noexcept;
    void sumLevel (Tap& tap, std::size_t level, Platform::RealFft& fft) noexcept;
    void transformFeedBlock (Feed& feed, std::size_t level, Platform::RealFft& fft) noexcept;
    void startBlock() noexcept;
    void endLevelBlock (std::size_t level) noexcept;
    void waitForAllJobs() noexcept;
    struct PartitionSource // partitions of B samples whose spectra a level's are made from
    {
        std::size_t block = 0; // B
        std::function<const float* (std::size_t)> re, im;
    };
    bool makeLevelSpectra (std::size_t level, const PartitionSource& source, std::size_t first, std::size_t count, LevelLink& made);

    std::size_t headBlock = 0; // H
    std::size_t tailBlock = 0; // T; 0 without any long tail
    std::size_t shortBins = 0; // H + 1
    std::size_t maxBlock = 0;
    std::vector<Link> links; // grouped by tap, in tap order
    std::vector<std::unique_ptr<Feed>> feeds;
    std::vector<std::unique_ptr<Tap>> taps;
    std::shared_ptr<TailWorkerPool> pool;
    Platform::RealFft shortFft; // 2H, audio thread
    Level levels[kMaxLevels];
    std::size_t levelCount = 0;
    std::vector<std::unique_ptr<fftconvolver::Buffer<float>>> madeSpectra; // the spectra made here, one per route and level: re plane, then im plane
    const fftconvolver::SpectrumKernels* kernels = nullptr;
    float shortScale = 0.0f;        // 1 / 2H
    std::size_t fill = 0;           // samples of the current short block
    std::size_t currentInverse = 0; // which of each tap's two short inverses is the current block's
    bool ready = false;
    double levelLoad[kMaxLevels] {}; // complex multiply-adds per sample of each level's jobs
    std::uint64_t lateAhead = 0;
};
} // namespace RezovErizo
