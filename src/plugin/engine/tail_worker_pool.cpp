#include "plugin/engine/tail_worker_pool.h"

#include "platform/thread_priority.h"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace RezovErizo
{
template <typename Item>
TailWorkerPool::Queue<Item>::Queue (std::size_t capacity)
{
    std::size_t size = 1;
    while (size < capacity)
        size <<= 1;
    cells = std::vector<Cell> (size);
    for (std::size_t i = 0; i < size; ++i)
        cells[i].sequence.store (i, std::memory_order_relaxed);
    mask = size - 1;
}

// The bounded multi-producer, multi-consumer queue of Dmitry Vyukov: each cell's sequence
// says whether it is free for the position being written or full for the one being read.
template <typename Item>
bool TailWorkerPool::Queue<Item>::push (Item* item) noexcept
{
    std::size_t position = enqueuePosition.load (std::memory_order_relaxed);
    for (;;)
    {
        Cell& cell = cells[position & mask];
        const auto sequence = cell.sequence.load (std::memory_order_acquire);
        const auto difference = static_cast<std::intptr_t> (sequence) - static_cast<std::intptr_t> (position);
        if (difference == 0)
        {
            if (enqueuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
            {
                cell.item = item;
                cell.sequence.store (position + 1, std::memory_order_release);
                return true;
            }
        }
        else if (difference < 0)
            return false;
        else
            position = enqueuePosition.load (std::memory_order_relaxed);
    }
}

template <typename Item>
Item* TailWorkerPool::Queue<Item>::pop() noexcept
{
    std::size_t position = dequeuePosition.load (std::memory_order_relaxed);
    for (;;)
    {
        Cell& cell = cells[position & mask];
        const auto sequence = cell.sequence.load (std::memory_order_acquire);
        const auto difference = static_cast<std::intptr_t> (sequence) - static_cast<std::intptr_t> (position + 1);
        if (difference == 0)
        {
            if (dequeuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
            {
                Item* item = cell.item;
                cell.sequence.store (position + mask + 1, std::memory_order_release);
                return item;
            }
        }
        else if (difference < 0)
            return nullptr;
        else
            position = dequeuePosition.load (std::memory_order_relaxed);
    }
}

TailWorkerPool::TailWorkerPool (int threads, int jobs)
    : jobQueue (static_cast<std::size_t> (std::max (1, jobs))),
      aheadQueue (2 * static_cast<std::size_t> (std::max (1, jobs))),
      capacity (std::max (1, jobs))
{
    workers.reserve (static_cast<std::size_t> (std::max (0, threads)));
    for (int t = 0; t < threads; ++t)
    {
        try
        {
            workers.emplace_back ([this] { workerLoop(); });
        }
        catch (const std::system_error&)
        {
            break; // the system refuses more threads: the ones that started serve
        }
    }
}

TailWorkerPool::~TailWorkerPool()
{
    stopRequested.store (true);
    for (std::size_t i = 0; i < workers.size(); ++i)
        work.signal();
    for (auto& worker : workers)
        worker.join();
}

int TailWorkerPool::threadsForLoad (double multiplyAddsPerSecond) noexcept
{
    const int processors = static_cast<int> (std::max (1u, std::thread::hardware_concurrency()));
    const int bound = std::min (kMaxThreads, processors);
    if (! (multiplyAddsPerSecond > 0.0))
        return 1;
    const double wanted = std::ceil (multiplyAddsPerSecond / kMultiplyAddsPerWorkerSecond);
    return wanted >= double (bound) ? bound : std::max (1, static_cast<int> (wanted));
}

std::shared_ptr<TailWorkerPool> TailWorkerPool::forJobs (int jobs)
{
    auto pool = std::make_shared<TailWorkerPool> (1, jobs);
    return pool->getThreadCount() > 0 ? pool : nullptr;
}

void TailWorkerPool::provideFor (double multiplyAddsPerSecond)
{
    const auto wanted = static_cast<std::size_t> (threadsForLoad (multiplyAddsPerSecond));
    while (workers.size() < wanted)
    {
        try
        {
            workers.emplace_back ([this] { workerLoop(); });
        }
        catch (const std::system_error&)
        {
            return; // the system refuses more threads: the ones that started serve
        }
    }
}

bool TailWorkerPool::attach() noexcept
{
    if (workers.empty())
        return false;
    int count = attached.load();
    while (count < capacity)
        if (attached.compare_exchange_weak (count, count + 1))
            return true;
    return false;
}

bool TailWorkerPool::post (Job& job) noexcept
{
    job.done.store (false);
    if (! jobQueue.push (&job))
    {
        job.done.store (true);
        return false;
    }
    // Only the first job of a burst wakes a worker; each worker that takes a job while
    // more are queued wakes the next, so the audio thread makes at most one wake-up call
    // however many jobs it posts in a block.
    wakeForPost();
    return true;
}

void TailWorkerPool::wakeForPost() noexcept
{
    if (holding.load (std::memory_order_relaxed))
    {
        queued.fetch_add (1);
        heldPosts.store (true, std::memory_order_relaxed);
        return;
    }
    if (queued.fetch_add (1) == 0)
        work.signal();
}

bool TailWorkerPool::postAhead (AheadJob& job) noexcept
{
    if (workers.empty())
        return false;
    int state = job.state.load();
    if (state == kQueued || state == kRunning)
        return false;
    job.state.store (kQueued);
    job.inPool.fetch_add (1);
    if (! aheadQueue.push (&job))
    {
        job.inPool.fetch_sub (1);
        int queuedState = kQueued;
        if (job.state.compare_exchange_strong (queuedState, kIdle))
            return false;
        // A worker took this post through an entry of a cancelled one still queued: it runs.
        return true;
    }
    aheadQueued.fetch_add (1);
    wakeForPost();
    return true;
}

bool TailWorkerPool::take (AheadJob& job) noexcept
{
    int state = job.state.load();
    if (state == kDone)
    {
        job.state.store (kIdle);
        return true;
    }
    // Not begun: cancelled, so no worker runs it. Running: the worker finishes into the
    // job's own results, which nobody reads before the next post.
    if (state == kQueued && job.state.compare_exchange_strong (state, kCancelled))
        return false;
    return false;
}

void TailWorkerPool::settle (AheadJob& job) noexcept
{
    int state = kQueued;
    job.state.compare_exchange_strong (state, kCancelled);
    if (job.state.load() != kRunning)
        return;
    job.waiting.store (true);
    while (job.state.load() == kRunning)
        job.finished.wait (-1.0);
    job.waiting.store (false);
}

void TailWorkerPool::finishWith (AheadJob& job) noexcept
{
    settle (job);
    while (job.inPool.load() != 0)
        std::this_thread::yield(); // a cancelled entry still queued, or a worker's last steps
}

void TailWorkerPool::runAhead (AheadJob& job) noexcept
{
    int state = kQueued;
    if (job.state.compare_exchange_strong (state, kRunning))
    {
        job.runAheadJob();
        job.state.store (kDone);
        if (job.waiting.load())
            job.finished.signal();
    }
    job.inPool.fetch_sub (1); // the job may be destroyed from here on
}

void TailWorkerPool::releaseHeld() noexcept
{
    if (heldPosts.load (std::memory_order_relaxed))
    {
        heldPosts.store (false, std::memory_order_relaxed);
        work.signal();
    }
}

void TailWorkerPool::endHold() noexcept
{
    holding.store (false, std::memory_order_relaxed);
    releaseHeld();
}

void TailWorkerPool::waitFor (Job& job) noexcept
{
    if (job.done.load())
        return;
    const auto start = std::chrono::steady_clock::now();
    releaseHeld();
    wait (job);
    countLateWait (job.lane, start);
}

void TailWorkerPool::settleAtDeadline (AheadJob& job) noexcept
{
    int state = kQueued;
    job.state.compare_exchange_strong (state, kCancelled);
    if (job.state.load() != kRunning)
        return;
    const auto start = std::chrono::steady_clock::now();
    settle (job);
    countLateWait (kAheadLane, start);
}

void TailWorkerPool::countLateWait (int lane, std::chrono::steady_clock::time_point start) noexcept
{
    const auto slept = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count();
    lateWaits[lane].fetch_add (1, std::memory_order_relaxed);
    lateWaitNanoseconds[lane].fetch_add (static_cast<std::uint64_t> (std::max<std::int64_t> (0, slept)), std::memory_order_relaxed);
}

std::uint64_t TailWorkerPool::getLateWaits (int lane) const noexcept
{
    return lane >= 0 && lane < kLanes ? lateWaits[lane].load (std::memory_order_relaxed) : 0;
}

std::uint64_t TailWorkerPool::getLateWaitNanoseconds (int lane) const noexcept
{
    return lane >= 0 && lane < kLanes ? lateWaitNanoseconds[lane].load (std::memory_order_relaxed) : 0;
}

void TailWorkerPool::wait (Job& job) noexcept
{
    if (job.done.load())
        return;
    job.waiting.store (true);
    while (! job.done.load())
        job.finished.wait (-1.0);
    job.waiting.store (false);
}

void TailWorkerPool::finishWith (Job& job) noexcept
{
    wait (job);
    while (job.inWorkers.load() != 0)
        std::this_thread::yield(); // the worker's last steps after marking the run done
}

void TailWorkerPool::workerLoop() noexcept
{
    bool firstJob = true;
    bool restoreScheduling = false;
    Platform::ThreadScheduling previous;

    while (! stopRequested.load())
    {
        work.wait (-1.0);
        for (;;)
        {
            // Ahead jobs first: each is due at the next audio block.
            AheadJob* ahead = aheadQueue.pop();
            Job* job = ahead == nullptr ? jobQueue.pop() : nullptr;
            if (ahead == nullptr && job == nullptr)
                break;
            // A worker that leaves long-tail jobs behind wakes the next. Ahead jobs alone
            // are short (a block's older sums, all of them well within the block for one
            // worker): waking a second worker for them every block would cost more than it
            // saves.
            const auto left = queued.fetch_sub (1) - 1;
            const auto aheadLeft = ahead != nullptr ? aheadQueued.fetch_sub (1) - 1 : aheadQueued.load();
            if (left > aheadLeft)
                work.signal();
            if (firstJob)
            {
                firstJob = false;
                Platform::setCurrentThreadName (kThreadName);
                const bool known = Platform::currentThreadScheduling (previous);
                restoreScheduling = Platform::raiseCurrentThreadAboveTimeSharing() && known;
            }
            if (ahead != nullptr)
            {
                runAhead (*ahead);
                continue;
            }
            job->inWorkers.fetch_add (1);
            job->runTailJob();
            job->done.store (true);
            if (job->waiting.load())
                job->finished.signal();
            job->inWorkers.fetch_sub (1); // the job may be destroyed from here on
        }
    }

    if (restoreScheduling)
        Platform::setCurrentThreadScheduling (previous);
}
} // namespace RezovErizo
