#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo
{
/** Keeps retired objects that the audio thread may still be reading alive until it can
    no longer reach them, then frees them off the audio thread.

    The audio thread brackets every use of the published pointer with a ReadScope: it bumps
    the read epoch and the count of reads in progress before it loads the pointer, and
    drops the count after its last use. A retired object (one that has already left the
    published pointer) may be freed when either

    - no read is in progress: a read that loaded the old pointer had raised the count
      before the load, so a count of 0 read after the retirement proves it has ended; or
    - the epoch has moved past the value read at retirement: a read began after the
      object left the pointer, and since reads never overlap (one audio thread at a time)
      every earlier read has ended.

    The second test keeps reclamation going while the audio thread is busy most of the
    time; the first frees everything once the host stops calling.

    Threads: ReadScope is for the audio thread only, allocates nothing, locks nothing and
    makes no system call. retire, reclaim, postReclaim, pendingCount and the destructor run
    on any other thread; they take a mutex the audio thread never touches. Objects are
    destroyed by the thread that calls reclaim (or the destructor), outside the mutex. */
class SnapshotReclaimer
{
public:
    /** Audio thread: marks one read of the published pointer. Create it before loading the
        pointer and keep it until the object is no longer used. */
    class ReadScope
    {
    public:
        explicit ReadScope (SnapshotReclaimer& owner) noexcept;
        ~ReadScope();

        ReadScope (const ReadScope&) = delete;
        ReadScope& operator= (const ReadScope&) = delete;

    private:
        SnapshotReclaimer& reclaimer;
    };

    SnapshotReclaimer() = default;
    /** Frees whatever is still held. The audio thread must no longer read (the owner
        has been detached from it). */
    ~SnapshotReclaimer();

    SnapshotReclaimer (const SnapshotReclaimer&) = delete;
    SnapshotReclaimer& operator= (const SnapshotReclaimer&) = delete;

    /** Takes over one reference to an object that has just been removed from the pointer
        the audio thread loads. Must be called after that removal. A null pointer is
        ignored. */
    void retire (std::shared_ptr<const void> object);

    /** Frees every retired object the audio thread can no longer reach; returns how many
        were released. */
    int reclaim();

    /** Posts a reclaim to the message thread. When something is still in use there, the
        message thread checks again every kRetryIntervalMs until nothing is left (one chain
        of checks at a time). Posted work holds only a weak reference, so it does nothing
        once the reclaimer is gone; without a message loop nothing is posted. */
    static void postReclaim (const std::weak_ptr<SnapshotReclaimer>& reclaimer);

    /** Retired objects not yet released. */
    int pendingCount() const;

    static constexpr int kRetryIntervalMs = 50;

private:
    struct Retired
    {
        std::shared_ptr<const void> object; // the retired object's reference
        std::uint64_t retireEpoch = 0;      // read epoch seen right after the retirement
    };

    static void reclaimOnMessageThread (const std::weak_ptr<SnapshotReclaimer>& reclaimer);

    std::atomic<std::uint64_t> readEpoch { 0 }; // reads begun so far (audio thread)
    std::atomic<int> activeReads { 0 };         // reads in progress (audio thread)
    mutable std::mutex retiredMutex;            // guards retired
    std::vector<Retired> retired;               // objects waiting to be freed
    std::atomic<bool> retryScheduled { false }; // a timed check on the message thread is pending
};
} // namespace RezovErizo
