#include "plugin/engine/threaded_two_stage_fft_convolver.h"

#include "platform/thread_priority.h"

#include <system_error>

namespace RezovErizo
{
ThreadedTwoStageFFTConvolver::ThreadedTwoStageFFTConvolver (std::function<void()> beforeEachTailJob)
    : beforeTailJob (std::move (beforeEachTailJob))
{
}

ThreadedTwoStageFFTConvolver::~ThreadedTwoStageFFTConvolver()
{
    if (threaded)
    {
        std::unique_lock<std::mutex> lock (mutex);
        workDone.wait (lock, [this] { return done; });
    }
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopRequested = true;
    }
    workAvailable.notify_one();
    if (worker.joinable())
        worker.join();
    threaded = false;
    // The base's release runs after this, with nothing left to wait for.
}

bool ThreadedTwoStageFFTConvolver::startWorker()
{
    if (threaded)
        return true;
    try
    {
        worker = std::thread ([this] { workerLoop(); });
        threaded = true;
    }
    catch (const std::system_error&)
    {
        threaded = false;
    }
    return threaded;
}

void ThreadedTwoStageFFTConvolver::startBackgroundProcessing()
{
    if (! threaded)
    {
        processBackgroundTail();
        return;
    }
    {
        const std::lock_guard<std::mutex> lock (mutex);
        done = false;
        pending = true;
    }
    workAvailable.notify_one();
}

void ThreadedTwoStageFFTConvolver::waitForBackgroundProcessing()
{
    if (! threaded)
        return;
    std::unique_lock<std::mutex> lock (mutex);
    workDone.wait (lock, [this] { return done; });
}

void ThreadedTwoStageFFTConvolver::workerLoop()
{
    bool firstJob = true;
    bool restoreScheduling = false;
    Platform::ThreadScheduling previous;

    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        workAvailable.wait (lock, [this] { return stopRequested || pending; });
        if (stopRequested)
            break;
        pending = false;
        lock.unlock();

        if (firstJob)
        {
            firstJob = false;
            Platform::setCurrentThreadName (kWorkerThreadName);
            const bool known = Platform::currentThreadScheduling (previous);
            restoreScheduling = Platform::raiseCurrentThreadAboveTimeSharing() && known;
        }
        if (beforeTailJob)
            beforeTailJob();
        processBackgroundTail();

        lock.lock();
        done = true;
        workDone.notify_all();
    }
    lock.unlock();

    if (restoreScheduling)
        Platform::setCurrentThreadScheduling (previous);
}
} // namespace RezovErizo
