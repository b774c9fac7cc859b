#include "plugin/engine/threaded_two_stage_fft_convolver.h"

#include <algorithm>

namespace RezovErizo
{
ThreadedTwoStageFFTConvolver::ThreadedTwoStageFFTConvolver (std::function<void()> beforeEachTailJob,
                                                            std::function<void()> beforeEachAheadJob)
    : beforeTailJob (std::move (beforeEachTailJob)),
      beforeAheadJob (std::move (beforeEachAheadJob))
{
    reserveRingMargin();
}

ThreadedTwoStageFFTConvolver::~ThreadedTwoStageFFTConvolver()
{
    if (workers != nullptr)
    {
        TailWorkerPool::finishWith (static_cast<TailWorkerPool::Job&> (*this));
        TailWorkerPool::finishWith (static_cast<TailWorkerPool::AheadJob&> (*this));
    }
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
    if (workers == nullptr)
        return;
    workers->waitFor (static_cast<TailWorkerPool::Job&> (*this));
    // A late ahead job's run may still read the ring: this hand-over comes at most K head
    // blocks after it was posted, before the ring margin runs out.
    TailWorkerPool::settle (static_cast<TailWorkerPool::AheadJob&> (*this));
    aheadPosted = false;
}

void ThreadedTwoStageFFTConvolver::processCall (const float* input, float* output, std::size_t count,
                                                std::size_t pieceLimit) noexcept
{
    const auto limit = pieceLimit == 0 ? count : pieceLimit;
    inCall = true;
    for (std::size_t done = 0; done < count;)
    {
        const auto piece = std::min (limit, count - done);
        process (input + done, output + done, piece);
        done += piece;
    }
    inCall = false;
    callEnded();
}

void ThreadedTwoStageFFTConvolver::headBlockStarts() noexcept
{
    if (! aheadPosted)
        return;
    aheadPosted = false;
    if (TailWorkerPool::take (*this))
    {
        useOlderAhead();
        aheadBlocks.fetch_add (1, std::memory_order_relaxed);
        return;
    }
    lateAheadBlocks.fetch_add (1, std::memory_order_relaxed);
    workers->countLateAheadJob();
}

void ThreadedTwoStageFFTConvolver::callEnded() noexcept
{
    if (inCall || aheadPosted || workers == nullptr || ! canSumAhead())
        return;
    // A late run still running reads aheadSlot: it is written only for a post that can go.
    if (TailWorkerPool::isOutstanding (static_cast<const TailWorkerPool::AheadJob&> (*this)))
    {
        lateAheadBlocks.fetch_add (1, std::memory_order_relaxed);
        workers->countLateAheadJob();
        return;
    }
    aheadSlot = nextHeadSlot();
    if (workers->postAhead (*this))
        aheadPosted = true;
    else
    {
        // The last run is still running (or the queue is full): the next block sums itself.
        lateAheadBlocks.fetch_add (1, std::memory_order_relaxed);
        workers->countLateAheadJob();
    }
}

void ThreadedTwoStageFFTConvolver::runAheadJob() noexcept
{
    if (beforeAheadJob)
        beforeAheadJob();
    sumOlderAhead (aheadSlot);
}

void ThreadedTwoStageFFTConvolver::runTailJob() noexcept
{
    if (beforeTailJob)
        beforeTailJob();
    processBackgroundTail();
}
} // namespace RezovErizo
