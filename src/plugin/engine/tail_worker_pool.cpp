#include "plugin/engine/tail_worker_pool.h"

#include "platform/thread_priority.h"

#include <algorithm>
#include <chrono>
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
    : aheadQueue (2 * static_cast<std::size_t> (std::max (1, jobs))),
      capacity (std::max (1, jobs))
{
    for (int l = kFirstJobLane; l < kLanes; ++l)
        lanes[l].jobs = std::make_unique<Queue<Job>> (static_cast<std::size_t> (capacity));
    if (threads > 0)
        startWorker (kAheadLane);
    for (int t = 0; t < threads; ++t)
        if (! startWorker (kFirstJobLane))
            break; // the system refuses more threads: the ones that started serve
}

TailWorkerPool::~TailWorkerPool()
{
    stopRequested.store (true);
    for (auto& lane : lanes)
        for (std::size_t i = 0; i < lane.workers.size(); ++i)
            lane.work.signal();
    for (auto& lane : lanes)
        for (auto& worker : lane.workers)
            worker.join();
}

bool TailWorkerPool::startWorker (int l)
{
    auto& lane = lanes[l];
    try
    {
        lane.workers.emplace_back ([this, l] { workerLoop (l); });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    lane.workerCount.store (static_cast<int> (lane.workers.size()));
    return true;
}

int TailWorkerPool::getThreadCount() const noexcept
{
    int count = 0;
    for (const auto& lane : lanes)
        count += static_cast<int> (lane.workers.size());
    return count;
}

int TailWorkerPool::getThreadCount (int lane) const noexcept
{
    return lane >= 0 && lane < kLanes ? static_cast<int> (lanes[lane].workers.size()) : 0;
}

int TailWorkerPool::threadsForLoad (double multiplyAddsPerSecond) noexcept
{
    const int bound = std::min (kMaxThreads, Platform::usableProcessorCount());
    if (! (multiplyAddsPerSecond > 0.0))
        return 1;
    const double wanted = std::ceil (multiplyAddsPerSecond / kMultiplyAddsPerWorkerSecond);
    return wanted >= double (bound) ? bound : std::max (1, static_cast<int> (wanted));
}

std::shared_ptr<TailWorkerPool> TailWorkerPool::forJobs (int jobs)
{
    auto pool = std::make_shared<TailWorkerPool> (1, jobs);
    return pool->getThreadCount (kFirstJobLane) > 0 ? pool : nullptr;
}

void TailWorkerPool::provideFor (int lane, double multiplyAddsPerSecond)
{
    if (lane < kFirstJobLane || lane >= kLanes || ! (multiplyAddsPerSecond > 0.0))
        return;
    const auto wanted = static_cast<std::size_t> (threadsForLoad (multiplyAddsPerSecond));
    while (lanes[lane].workers.size() < wanted)
        if (! startWorker (lane))
            return; // the system refuses more threads: the ones that started serve
}

Platform::ThreadScheduling TailWorkerPool::laneScheduling (const Platform::ThreadScheduling* posterThread, int lane) noexcept
{
    return Platform::helperSchedulingBelow (posterThread, lane, kLanes, kLaneSpacing);
}

bool TailWorkerPool::attach() noexcept
{
    if (lanes[kFirstJobLane].workers.empty())
        return false;
    int count = attached.load();
    while (count < capacity)
        if (attached.compare_exchange_weak (count, count + 1))
            return true;
    return false;
}

void TailWorkerPool::notePoster() noexcept
{
    // The workers rank themselves below the thread that posts (the host's audio thread),
    // read once per posting thread: a comparison per post, two system calls at a change.
    const auto self = Platform::callingThreadKey();
    if (poster.load (std::memory_order_relaxed) == self)
        return;
    poster.store (self, std::memory_order_relaxed);
    Platform::ThreadScheduling scheduling;
    if (! Platform::readCallingThreadSchedulingWithoutLock (scheduling))
        return;
    const auto packed = (static_cast<std::uint64_t> (static_cast<std::uint32_t> (scheduling.policy)) << 32)
                        | static_cast<std::uint32_t> (scheduling.priority);
    posterScheduling.store (packed, std::memory_order_relaxed);
}

bool TailWorkerPool::post (Job& job) noexcept
{
    const int l = lanes[job.lane].workerCount.load (std::memory_order_relaxed) > 0 ? job.lane : kFirstJobLane;
    auto& lane = lanes[l];
    notePoster();
    job.postedTo.store (this, std::memory_order_relaxed);
    job.done.store (false);
    if (! lane.jobs->push (&job))
    {
        job.done.store (true);
        return false;
    }
    // Only the first job of a burst wakes a worker; each worker that takes a job while
    // more are queued in its lane wakes the next, so the audio thread makes at most one
    // wake-up call a lane however many jobs it posts in a block.
    wakeForPost (lane);
    return true;
}

void TailWorkerPool::wakeForPost (Lane& lane) noexcept
{
    if (holding.load (std::memory_order_relaxed))
    {
        lane.queued.fetch_add (1);
        lane.heldPosts.store (true, std::memory_order_relaxed);
        return;
    }
    if (lane.queued.fetch_add (1) == 0)
        lane.work.signal();
}

bool TailWorkerPool::postAhead (AheadJob& job) noexcept
{
    auto& lane = lanes[kAheadLane];
    if (lane.workerCount.load (std::memory_order_relaxed) == 0)
        return false;
    notePoster();
    int state = job.state.load();
    if (state == kQueued || state == kRunning)
        return false;
    job.state.store (kQueued);
    job.postedTo.store (this, std::memory_order_relaxed);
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
    wakeForPost (lane);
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
    // A cancelled entry may still be queued behind wake-ups its poster held and never gave.
    if (auto* pool = job.postedTo.load (std::memory_order_relaxed); pool != nullptr && job.inPool.load() != 0)
        pool->releaseHeld();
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
    for (auto& lane : lanes)
    {
        if (lane.heldPosts.load (std::memory_order_relaxed))
        {
            lane.heldPosts.store (false, std::memory_order_relaxed);
            lane.work.signal();
        }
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
    wait (job); // gives the held wake-ups first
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
    // The run may still be queued behind wake-ups its poster held: this thread's own block
    // (waitFor), or a poster that will never come back for it (a reset or teardown after its
    // thread was cancelled).
    if (auto* pool = job.postedTo.load (std::memory_order_relaxed))
        pool->releaseHeld();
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

void TailWorkerPool::workerLoop (int l) noexcept
{
    auto& lane = lanes[l];
    bool named = false;
    bool restoreScheduling = false;
    bool known = false;
    Platform::ThreadScheduling previous;
    std::uint64_t applied = 0;
    bool appliedAny = false;

    while (! stopRequested.load())
    {
        lane.work.wait (-1.0);
        for (;;)
        {
            AheadJob* ahead = l == kAheadLane ? aheadQueue.pop() : nullptr;
            Job* job = l != kAheadLane ? lane.jobs->pop() : nullptr;
            if (ahead == nullptr && job == nullptr)
                break;
            // A worker that leaves jobs behind in its lane wakes the next. Ahead jobs are
            // short (a block's older sums, all of them well within the block for one
            // worker): their lane's one worker takes them one after the other.
            const auto left = lane.queued.fetch_sub (1) - 1;
            if (left > 0 && l != kAheadLane)
                lane.work.signal();
            if (! named)
            {
                named = true;
                Platform::setCurrentThreadName (kThreadName);
                known = Platform::currentThreadScheduling (previous);
            }
            const auto wanted = posterScheduling.load (std::memory_order_relaxed);
            if (! appliedAny || wanted != applied)
            {
                appliedAny = true;
                applied = wanted;
                Platform::ThreadScheduling posterThread { static_cast<int> (static_cast<std::uint32_t> (wanted >> 32)),
                                                          static_cast<int> (static_cast<std::uint32_t> (wanted)) };
                const auto mine = laneScheduling (wanted == kUnknownScheduling ? nullptr : &posterThread, l);
                // Refused (no permission): the worker stays time-sharing, as it started.
                restoreScheduling = Platform::setCurrentThreadScheduling (mine) ? known : restoreScheduling;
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
