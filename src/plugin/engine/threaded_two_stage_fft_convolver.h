#pragma once

#include "plugin/engine/two_stage_fft_convolver.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace RezovErizo
{
/** The two-stage convolver with its long tail computed on a worker thread of its own.

    At the end of each tail block the audio thread posts the block to the worker; at the end
    of the next tail block it waits for that job (without a timeout: a late job holds the
    audio thread until it is done, so no sample is ever dropped) and swaps the result in.
    Output is therefore identical to the unthreaded convolver's.

    Real-time path: posting a job is one lock of the job mutex, two flag writes and one
    notify; nothing allocates. The buffers are handed over by protocol: the audio thread
    touches the background input and tail output only while no job is outstanding, the
    worker only between taking a job and marking it done.

    Threads: construct and startWorker on a build thread; init off the audio thread; process
    and reset on one (audio) thread at a time; destroy off the audio thread. The destructor
    waits for the outstanding job (at most one tail block's work), then stops and joins the
    worker. When the system refuses a thread the tail runs inline like the base class. */
class ThreadedTwoStageFFTConvolver final : public fftconvolver::TwoStageFFTConvolver
{
public:
    static constexpr const char* kWorkerThreadName = "velko-tail";

    /** beforeEachTailJob: a seam for tests, run on the worker before every tail job. */
    explicit ThreadedTwoStageFFTConvolver (std::function<void()> beforeEachTailJob = {});
    ~ThreadedTwoStageFFTConvolver() override;

    /** Starts the worker; false (and the instance stays unthreaded) when refused. */
    bool startWorker();

    /** True while the worker thread runs. */
    bool isThreaded() const noexcept { return threaded; }

protected:
    void startBackgroundProcessing() override;
    void waitForBackgroundProcessing() override;

private:
    void workerLoop();

    std::mutex mutex;                       // guards pending, done and stopRequested
    std::condition_variable workAvailable;  // a job was posted or a stop requested
    std::condition_variable workDone;       // a job finished
    bool pending = false;                   // a job is posted and not yet taken
    bool done = true;                       // no job is outstanding
    bool stopRequested = false;             // the worker must exit
    bool threaded = false;                  // the worker thread runs
    std::function<void()> beforeTailJob;    // test seam, worker thread only
    std::thread worker;                     // joinable while it runs
};
} // namespace RezovErizo
