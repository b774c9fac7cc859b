#pragma once

#include "plugin/engine/tail_worker_pool.h"
#include "plugin/engine/two_stage_fft_convolver.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace RezovErizo
{
/** The two-stage convolver with its long tail computed on a worker thread.

    At the end of each tail block the audio thread posts the block as a job; at the end of
    the next tail block it waits for that job (without a timeout: a late job holds the
    audio thread until it is done, so no sample is ever dropped) and swaps the result in.
    Output is therefore identical to the unthreaded convolver's.

    The worker is either one of its own (startWorker) or one of a bounded pool that serves
    every convolver of an engine (useWorkers), so that an engine of thousands of routes does
    not start a thread per route.

    Real-time path: posting a job is a lock-free queue push and a semaphore signal; a job
    that is done is taken without any system call, a late one is slept for on a semaphore;
    nothing allocates or locks. The buffers are handed over by protocol: the audio thread
    touches the background input and tail output only while no job is outstanding, the
    worker only between taking a job and marking it done.

    Older partitions summed ahead (with a long tail): at the end of each call that leaves
    the head between blocks, the audio thread posts an ahead job that sums the older
    partitions of the head and of the first tail for the next head block (their inputs are
    blocks already complete), and the next head block takes those sums instead of forming
    them itself, so per block the audio thread multiplies only the newest partition of each.
    The sums are the very ones the block would form, so the output stays bit for bit the
    same. A job that is not done when its block starts is not waited for: the audio thread
    sums that block itself (the same result) and counts the block as late (getLateAheadBlocks,
    and the pool's count); a run not begun is cancelled, a running one finishes into the
    job's own sums, which nobody reads, and no job is posted again until it has finished.
    Such a run reads only ring slots that the next K head blocks leave alone (the head's
    ring margin), and the hand-over at the end of each tail block (at most K head blocks
    later) waits for it along with the long-tail job, so it never reads a slot being
    written. Within one call only its first head block can take ahead sums: a call is
    posted once, at its end (processCall for a call cut into pieces).

    Threads: construct, startWorker or useWorkers on a build thread; init off the audio
    thread; process, processCall and reset on one (audio) thread at a time; destroy off the
    audio thread. The destructor waits for the outstanding job (at most one tail block's
    work). When no worker can be had the tail runs inline like the base class, and every
    block sums its own older partitions. */
class ThreadedTwoStageFFTConvolver final : public fftconvolver::TwoStageFFTConvolver,
                                           private TailWorkerPool::Job,
                                           private TailWorkerPool::AheadJob
{
public:
    static constexpr const char* kWorkerThreadName = TailWorkerPool::kThreadName;

    /** beforeEachTailJob and beforeEachAheadJob: seams for tests, run on the worker before
        every long-tail job and before every ahead job. */
    explicit ThreadedTwoStageFFTConvolver (std::function<void()> beforeEachTailJob = {},
                                           std::function<void()> beforeEachAheadJob = {});
    ~ThreadedTwoStageFFTConvolver() override;

    /** process for a call that the caller hands over in pieces of at most pieceLimit
        samples: the ahead job is posted once, at the end of the whole call. */
    void processCall (const float* input, float* output, std::size_t count, std::size_t pieceLimit) noexcept;

    /** Head blocks whose ahead sums were not done in time (summed on the audio thread
        instead). Any thread. */
    std::uint64_t getLateAheadBlocks() const noexcept { return lateAheadBlocks.load (std::memory_order_relaxed); }

    /** True when an ahead job was posted for the next head block and has finished, so that
        block will take its sums. The thread that drives process. */
    bool isAheadSumReady() const noexcept
    {
        return aheadPosted && TailWorkerPool::isDone (static_cast<const TailWorkerPool::AheadJob&> (*this));
    }

    /** Head blocks that took sums made ahead. Any thread. */
    std::uint64_t getAheadBlocks() const noexcept { return aheadBlocks.load (std::memory_order_relaxed); }

    /** Starts a worker of its own; false (and the instance stays unthreaded) when refused. */
    bool startWorker();

    /** Runs the tail jobs on pool's workers. Returns whether workers serve the convolver
        afterwards: false, changing nothing, when there is no pool or it has no room (the
        caller then starts a worker of the convolver's own); a convolver already served
        keeps its workers. */
    bool useWorkers (std::shared_ptr<TailWorkerPool> pool);

    /** True while a worker serves this convolver. */
    bool isThreaded() const noexcept { return workers != nullptr; }

protected:
    void startBackgroundProcessing() override;
    void waitForBackgroundProcessing() override;
    void headBlockStarts() noexcept override;
    void callEnded() noexcept override;

private:
    void runTailJob() noexcept override;
    void runAheadJob() noexcept override;

    std::function<void()> beforeTailJob;     // test seam, worker thread only
    std::function<void()> beforeAheadJob;    // test seam, worker thread only
    std::shared_ptr<TailWorkerPool> workers; // the pool whose workers run the tail; null when inline
    std::size_t aheadSlot = 0;               // ring slot of the head block the posted ahead job sums for; written before the post
    bool aheadPosted = false;                // an ahead job was posted for the next head block (audio thread)
    bool inCall = false;                     // processCall is cutting a call into pieces (audio thread)
    std::atomic<std::uint64_t> lateAheadBlocks { 0 };
    std::atomic<std::uint64_t> aheadBlocks { 0 };
};
} // namespace RezovErizo
