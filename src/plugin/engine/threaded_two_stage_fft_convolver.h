#pragma once

#include "plugin/engine/tail_worker_pool.h"
#include "plugin/engine/two_stage_fft_convolver.h"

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

    Threads: construct, startWorker or useWorkers on a build thread; init off the audio
    thread; process and reset on one (audio) thread at a time; destroy off the audio thread.
    The destructor waits for the outstanding job (at most one tail block's work). When no
    worker can be had the tail runs inline like the base class. */
class ThreadedTwoStageFFTConvolver final : public fftconvolver::TwoStageFFTConvolver, private TailWorkerPool::Job
{
public:
    static constexpr const char* kWorkerThreadName = TailWorkerPool::kThreadName;

    /** beforeEachTailJob: a seam for tests, run on the worker before every tail job. */
    explicit ThreadedTwoStageFFTConvolver (std::function<void()> beforeEachTailJob = {});
    ~ThreadedTwoStageFFTConvolver() override;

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

private:
    void runTailJob() noexcept override;

    std::function<void()> beforeTailJob;     // test seam, worker thread only
    std::shared_ptr<TailWorkerPool> workers; // the pool whose workers run the tail; null when inline
};
} // namespace RezovErizo
