#include "plugin/engine/threaded_two_stage_fft_convolver.h"

namespace RezovErizo
{
ThreadedTwoStageFFTConvolver::ThreadedTwoStageFFTConvolver (std::function<void()> beforeEachTailJob)
    : beforeTailJob (std::move (beforeEachTailJob))
{
}

ThreadedTwoStageFFTConvolver::~ThreadedTwoStageFFTConvolver()
{
    if (workers != nullptr)
        TailWorkerPool::finishWith (*this);
    // A pool of the convolver's own stops its worker here; the base's release runs after
    // this, with nothing left to wait for.
    workers.reset();
}

bool ThreadedTwoStageFFTConvolver::startWorker()
{
    if (workers != nullptr)
        return true;
    auto own = std::make_shared<TailWorkerPool> (1, 1);
    return useWorkers (std::move (own));
}

bool ThreadedTwoStageFFTConvolver::useWorkers (std::shared_ptr<TailWorkerPool> pool)
{
    if (workers != nullptr || pool == nullptr || ! pool->attach())
        return workers != nullptr;
    workers = std::move (pool);
    return true;
}

void ThreadedTwoStageFFTConvolver::startBackgroundProcessing()
{
    if (workers == nullptr || ! workers->post (*this))
        processBackgroundTail();
}

void ThreadedTwoStageFFTConvolver::waitForBackgroundProcessing()
{
    if (workers != nullptr)
        workers->waitFor (*this);
}

void ThreadedTwoStageFFTConvolver::runTailJob() noexcept
{
    if (beforeTailJob)
        beforeTailJob();
    processBackgroundTail();
}
} // namespace RezovErizo
