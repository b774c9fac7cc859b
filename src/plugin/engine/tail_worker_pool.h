#pragma once

#include "platform/thread_priority.h"
#include "platform/wake_semaphore.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace RezovErizo
{
/** A bounded set of threads that runs the long-tail jobs of many two-stage convolvers, so
    that an engine of thousands of routes does not make a thread per route.

    A job is posted by the audio thread at the end of a tail block and waited for at the end
    of the next one; each job has at most one run outstanding. The pool is cut into lanes,
    one per deadline: the ahead jobs (due at the next block), then the jobs of each block
    size a convolver posts, the smallest (due soonest) first. Each lane has its own lock-free
    queue, counting semaphore and workers, and its workers run at a real-time priority that
    falls with the lane's deadline growing, all below the audio thread that posts (read from
    that thread at its first post, with calls that take no lock): a burst of long jobs can
    then no longer hold the cores while a short job's deadline passes, since the short
    job's worker takes a core from them. Within a lane, jobs run in the order posted.

    Posting puts the job into its lane's queue; the first job of a burst signals the lane's
    semaphore (a futex wake only when a worker sleeps), and a worker that takes a job while
    more are queued in its lane wakes the next, so a block that posts many jobs makes one
    wake-up call per lane at most. The wait returns at once when the job is done, and
    otherwise sleeps on the job's own semaphore, which the worker signals only when someone
    waits. Nothing on the audio side locks or allocates.

    A caller that posts the jobs of many convolvers in one block can hold the wake-ups
    (holdWakeUps ... endHold): the jobs are queued as they come and one wake-up per lane at
    the end starts the workers, who wake each other for the rest. Without the hold a burst
    whose jobs come a route's work apart (at 512-sample blocks about as fast as the workers
    take them) finds the workers asleep again and again, and every post is a futex wake on
    the audio thread and a sleep of a worker. A job's own wait (waitFor) releases the held
    wake-ups first when that job is still queued, so a block that waits for a job it
    posted itself cannot wait for a sleeping pool.

    The pool starts with one worker for the ahead jobs and one in the first job lane; its
    owner, once every job has attached, gives each lane as many more as its jobs' work needs
    (provideFor), bounded by the processors the process may run on: few workers taking a
    block's jobs one after the other cost less CPU than many taking them side by side, as
    long as each finishes its share well within its block. A job posted to a lane that has
    no worker goes to the first job lane.

    Ahead jobs (AheadJob) are a convolver's older sums for its next head block, posted after
    one audio block and due at the next. Their owner never waits for one at its deadline.

    Threads: construct, attach, provideFor and destroy off the audio thread (the destructor stops and
    joins the workers, which must have no job left: every attached job waits for its own
    run before it goes); post and wait on the audio thread, or on whichever thread owns the
    job at that moment (a reset or a release waits from a build or reclaim thread). Each
    worker sets its own scheduling, from the posting thread's as the last post found it. */
class TailWorkerPool
{
public:
    static constexpr const char* kThreadName = "velko-tail";
    /** Most workers one lane of a pool starts, however many jobs it serves. */
    static constexpr int kMaxThreads = 8;

    /** Lanes, by how soon their jobs are due: the ahead jobs (due at the next block), then
        the jobs' lanes from the shortest deadline to the longest (a convolver of several
        block sizes puts each size's jobs in a lane of its own, the smallest first). */
    static constexpr int kAheadLane = 0;
    static constexpr int kFirstJobLane = 1;
    static constexpr int kLanes = 4;

    /** One job: the work of one convolver's long tail. */
    class Job
    {
    public:
        virtual ~Job() = default;

        /** The lane the job is posted to (kFirstJobLane unless its owner chose another). */
        int getLane() const noexcept { return lane; }

    protected:
        /** Runs on a worker, between post and the end of the matching wait. */
        virtual void runTailJob() noexcept = 0;

        /** Sets the job's lane, kFirstJobLane ... kLanes - 1 (others are clamped into that
            range). Owner, before the job is first posted. */
        void setLane (int newLane) noexcept { lane = newLane < kFirstJobLane ? kFirstJobLane : newLane >= kLanes ? kLanes - 1 : newLane; }

    private:
        friend class TailWorkerPool;
        int lane = kFirstJobLane;
        std::atomic<bool> done { true };       // no run is outstanding
        std::atomic<bool> waiting { false };   // the owner sleeps in wait
        std::atomic<int> inWorkers { 0 };      // workers that still touch the job (each lowers it last)
        std::atomic<TailWorkerPool*> postedTo { nullptr }; // the pool of its last post
        Platform::WakeSemaphore finished;      // signalled by the worker when the owner waits
    };

    /** A short job that must be done by a deadline, such as a head block's older sums,
        summed between two audio blocks for the next. Workers take these before any long-
        tail job. Unlike a Job it is never waited for at its deadline: its owner takes it
        back (take), and when it is not done by then the owner does the work itself and
        the worker's run, if one has begun, is left to finish unread. */
    class AheadJob
    {
    public:
        virtual ~AheadJob() = default;

    protected:
        /** Runs on a worker, between postAhead and the take or settle that follows. */
        virtual void runAheadJob() noexcept = 0;

    private:
        friend class TailWorkerPool;
        std::atomic<int> state { 0 };        // kIdle, kQueued, kRunning, kDone or kCancelled
        std::atomic<bool> waiting { false }; // the owner sleeps in settle
        std::atomic<int> inPool { 0 };       // queue entries and runs that still refer to the job
        std::atomic<TailWorkerPool*> postedTo { nullptr }; // the pool of its last post
        Platform::WakeSemaphore finished;    // signalled by the worker when the owner waits
    };

    /** Queues an ahead job; false (nothing posted) when its last run has not finished yet
        or the queue is full. Audio thread (the job's owner). */
    bool postAhead (AheadJob& job) noexcept;

    /** At the job's deadline: true when its posted run is done (its results may be read);
        false when it was not, and then no run of it will write anything the owner reads
        before the next post: a run not yet begun is cancelled, a running one is left to
        finish. Never waits. Audio thread. */
    static bool take (AheadJob& job) noexcept;

    /** True while a posted run of the job is queued or running (postAhead refuses then, and a
        running one may still read what its owner wrote for it). The job's owner. */
    static bool isOutstanding (const AheadJob& job) noexcept
    {
        const int state = job.state.load();
        return state == kQueued || state == kRunning;
    }

    /** True when the job's last posted run has finished. Any thread. */
    static bool isDone (const AheadJob& job) noexcept { return job.state.load() == kDone; }

    /** Cancels a queued run and waits for a running one to finish: at the owner's existing
        hand-over (a long-tail wait), a reset or a release. */
    static void settle (AheadJob& job) noexcept;

    /** As settle, at the job's deadline on the audio thread: a wait for a running run is
        counted, with the time it slept, in the ahead lane (getLateWaits (kAheadLane)). */
    void settleAtDeadline (AheadJob& job) noexcept;

    /** Before job is destroyed: settles it and waits until no queue entry refers to it
        (wake-ups held back for it are given first, see finishWith (Job&)). */
    static void finishWith (AheadJob& job) noexcept;

    /** Ahead jobs that were not done at their deadline (or could not be posted because the
        last run was still running), counted by their owners. Any thread. */
    std::uint64_t getLateAheadJobs() const noexcept { return lateAhead.load (std::memory_order_relaxed); }
    void countLateAheadJob() noexcept { lateAhead.fetch_add (1, std::memory_order_relaxed); }

    /** Starts threads workers in the first job lane and one for the ahead jobs (fewer when
        the system refuses some) for at most jobs attached jobs. */
    TailWorkerPool (int threads, int jobs);
    ~TailWorkerPool();

    TailWorkerPool (const TailWorkerPool&) = delete;
    TailWorkerPool& operator= (const TailWorkerPool&) = delete;

    /** Long-tail work one worker is given per second, in complex multiply-adds, before
        another starts. A tail job streams its spectra and ring from memory at about one to
        two nanoseconds per multiply-add on a loaded machine, so a worker at this load is
        busy about a tenth of the time and finishes every burst well within its tail block
        even at several times that cost. Waking more workers than that for the same jobs
        made them run side by side and contend for memory: at 16 and 64 routes of 65536
        taps eight workers took 1.2 to 1.5 times the CPU of one or two. */
    static constexpr double kMultiplyAddsPerWorkerSecond = 50.0e6;

    /** Workers for that much long-tail work per second: one per
        kMultiplyAddsPerWorkerSecond begun, at least one, at most kMaxThreads and the
        processors the calling thread may run on (the process's affinity, not the
        machine's count: a host pinned to four cores gets at most four a lane). */
    static int threadsForLoad (double multiplyAddsPerSecond) noexcept;

    /** A pool for that many jobs with one worker a lane for the ahead jobs and the first job
        lane (provideFor adds more); null when no thread starts. */
    static std::shared_ptr<TailWorkerPool> forJobs (int jobs);

    /** Starts workers in the first job lane until there are threadsForLoad
        (multiplyAddsPerSecond) (never fewer than now; fewer when the system refuses threads).
        Build thread, after the jobs attached and before any is posted. */
    void provideFor (double multiplyAddsPerSecond) { provideFor (kFirstJobLane, multiplyAddsPerSecond); }

    /** As provideFor, for the jobs of one lane (kFirstJobLane ... kLanes - 1); a lane with
        no work gets no worker. */
    void provideFor (int lane, double multiplyAddsPerSecond);

    /** Reserves room for one more job; false when the pool is full or has no worker. */
    bool attach() noexcept;

    /** Hands job to a worker; false (nothing posted) when the pool cannot take it. */
    bool post (Job& job) noexcept;

    /** Returns once job's last posted run has finished. A run still queued behind held
        wake-ups is handed to the workers first (see finishWith). */
    static void wait (Job& job) noexcept;

    /** As wait, for a job of this pool: when the job is still outstanding, a held wake-up
        is given first. A wait that finds the job not done is counted, with the time it
        slept, in the job's lane (getLateWaits). The job's owner (the audio thread). */
    void waitFor (Job& job) noexcept;

    /** Waits at a deadline that found a job of that lane not done (waitFor, and for the
        ahead jobs settleAtDeadline), and the nanoseconds they slept in all. Any thread. */
    std::uint64_t getLateWaits (int lane) const noexcept;
    std::uint64_t getLateWaitNanoseconds (int lane) const noexcept;

    /** From here on post queues jobs without waking a worker, until endHold. Called by the
        thread that posts (the audio thread). */
    void holdWakeUps() noexcept { holding.store (true, std::memory_order_relaxed); }

    /** Ends holdWakeUps and wakes a worker when jobs were posted meanwhile. */
    void endHold() noexcept;

    /** Before job is destroyed: waits for its run and until no worker touches it any more.
        The run it waits for needs no more of its poster: a poster that stopped between its
        holdWakeUps and its endHold or wait (an audio thread cancelled in the middle of a
        block, which never comes back for its jobs) left the job queued without a wake-up,
        and the wait gives that wake-up itself. Teardown thus ends once the workers have run
        what is queued, whatever became of the thread that queued it. */
    static void finishWith (Job& job) noexcept;

    /** Workers of every lane, or of one. Build thread. */
    int getThreadCount() const noexcept;
    int getThreadCount (int lane) const noexcept;

    /** The scheduling a lane's workers take under a posting thread of that scheduling (null:
        unknown), as Platform::helperSchedulingBelow ranks them. Any thread. */
    static Platform::ThreadScheduling laneScheduling (const Platform::ThreadScheduling* poster, int lane) noexcept;

private:
    template <typename Item>
    struct Queue
    {
        struct Cell
        {
            std::atomic<std::size_t> sequence { 0 };
            Item* item = nullptr;
        };
        explicit Queue (std::size_t capacity);
        bool push (Item* item) noexcept;
        Item* pop() noexcept;

        std::vector<Cell> cells;  // a power of two
        std::size_t mask = 0;     // cells.size() - 1
        alignas (64) std::atomic<std::size_t> enqueuePosition { 0 };
        alignas (64) std::atomic<std::size_t> dequeuePosition { 0 };
    };

    static constexpr int kIdle = 0, kQueued = 1, kRunning = 2, kDone = 3, kCancelled = 4;
    /** Priorities between the lanes' workers at the bottom of the range, when the posting
        thread is not real-time. */
    static constexpr int kLaneSpacing = 2;
    /** posterScheduling before any post. */
    static constexpr std::uint64_t kUnknownScheduling = ~std::uint64_t { 0 };

    struct Lane
    {
        alignas (64) Platform::WakeSemaphore work; // wakes a worker: for the first job of a burst, by a worker for the next, and each at the stop
        alignas (64) std::atomic<std::ptrdiff_t> queued { 0 }; // jobs posted and not yet taken (may dip below 0 for a moment)
        std::atomic<bool> heldPosts { false };     // jobs were queued under the hold and no worker woken for them
        std::atomic<int> workerCount { 0 };        // workers.size(), for the posting thread
        std::unique_ptr<Queue<Job>> jobs;          // posted jobs; none in the ahead lane
        std::vector<std::thread> workers;          // build thread
    };

    bool startWorker (int lane);
    void notePoster() noexcept;
    void wakeForPost (Lane& lane) noexcept;
    void runAhead (AheadJob& job) noexcept;
    void releaseHeld() noexcept;
    void workerLoop (int lane) noexcept;
    void countLateWait (int lane, std::chrono::steady_clock::time_point start) noexcept;

    Lane lanes[kLanes];
    Queue<AheadJob> aheadQueue;                 // posted ahead jobs; room for two entries per job (a cancelled one stays until a worker drops it)
    std::atomic<std::uint64_t> lateAhead { 0 }; // see getLateAheadJobs
    std::atomic<std::uint64_t> lateWaits[kLanes] {};           // see getLateWaits; the jobs' owners add
    std::atomic<std::uint64_t> lateWaitNanoseconds[kLanes] {}; // likewise
    std::atomic<std::uintptr_t> poster { 0 };   // the thread whose scheduling posterScheduling holds (posting thread)
    std::atomic<std::uint64_t> posterScheduling { kUnknownScheduling }; // its policy (high half) and priority, packed so that a worker reads both at once
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> holding { false };        // posts do not wake (the posting thread's own flag)
    std::atomic<int> attached { 0 };            // jobs that reserved room
    int capacity = 0;                           // most jobs that may attach
};
} // namespace RezovErizo
