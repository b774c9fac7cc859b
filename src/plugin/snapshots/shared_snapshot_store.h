#pragma once

#include "common/named_lock/named_file_lock.h"
#include "platform/folder_watcher.h"
#include "plugin/snapshots/linked_publish.h"
#include "plugin/snapshots/linked_state.h"
#include "plugin/snapshots/snapshot_edit.h"
#include "plugin/snapshots/snapshots_document.h"
#include "plugin/snapshots/store_files.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace RezovErizo
{
/** Delays and waits of the shared snapshot store; tests shorten them. */
struct SnapshotStoreTimings
{
    int editsDelayMs = 300;  // slot and settings edits: written this long after the first of a burst
    int linkedDelayMs = 50;  // linked publishes
    int reloadDelayMs = 50;  // reload after a change in the folder
    int lockWaitMs = NamedFileLock::standardWaitMs;
};

/** Keeps the 16 snapshot slots, the shared settings and the linked state in
    step between every plug-in instance of the user, across processes, through
    the store files in one folder (snapshots.json, snapshots.rev,
    linked_state.json).

    One store per folder per process (getShared), held by std::shared_ptr.
    Reads and local changes work on memory at once; a writer thread writes
    queued changes later (bursts coalesce: 300 ms for slot and settings edits,
    50 ms for linked publishes), under the process-wide file mutex and the
    named lock "RezovErizo_snapshots_v1", on top of the newest file content.
    A folder watcher makes the writer thread reload the files 50 ms after a
    change in the folder; a file this store wrote last is recognised by its
    revision marker and stamps and not adopted again.

    Threads: every public call may be made from any thread. Listener calls run
    on the poster's thread (the JUCE message thread when no poster is given),
    never while the store's mutex is held, and never after removeListener()
    returned or the store was destroyed. A listener may read and change the
    store from a callback but must not call removeListener() there.

    Lock order: the map mutex (getShared), the file mutex, the named lock, the
    delivery gate's mutex, the store's mutex. */
class SharedSnapshotStore
{
public:
    /** Five values of a SnapshotsLoadResult: what the latest load found. */
    struct LoadReport
    {
        bool existed = false;
        bool error = false;
        bool futureVersion = false;
        std::int32_t loadedSlots = 0;
        std::int32_t rejectedSlots = 0;

        static LoadReport of (const SnapshotsLoadResult& result);
    };

    /** The store's bookkeeping of both files as it last read or wrote them. */
    struct FileState
    {
        FileState() { disk.reset(); }

        SnapshotsDocument disk;      // snapshots.json as last read or written
        LoadReport diskReport;
        juce::var diskRoot;          // the base of the next write
        FileStamp snapshotsStamp;
        RevisionMarker seenMarker;   // snapshots.rev at that moment
        RevisionMarker latestMarker; // snapshots.rev at the last change check
        bool baselineKnown = false;  // snapshots.json was adopted or written once
        FileStamp linkedStamp;
        juce::String linkedText;
    };

    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** Bit i (0 to 15) set: slot i changed. */
        virtual void slotsChanged (std::uint32_t slotMask) = 0;
        virtual void settingsChanged() = 0;
        /** The kinds that changed (0: refresh what you show) and the current linked state. */
        virtual void linkedStateChanged (std::uint32_t fieldMask, const LinkedState& state) = 0;
    };

    /** Shared between the store and every delivery not yet run; `store` is
        null once the store is gone. */
    struct DeliveryGate
    {
        std::mutex mutex;
        SharedSnapshotStore* store = nullptr;
    };

    /** Runs a delivery on the listeners' thread. */
    using Poster = std::function<void (std::function<void()>)>;

    using Timings = SnapshotStoreTimings;

    /** A destructor waiting longer than this for the writer thread says so on standard error. */
    static constexpr int lastReleaseJoinBudgetMs = 2000;

    /** The live store of the folder in this process, or a new one. */
    static std::shared_ptr<SharedSnapshotStore> getShared (const juce::File& folder);

    /** A store of the folder's files. With an empty poster deliveries go through
        juce::MessageManager::callAsync (and are dropped without a message loop).
        watchFolder false starts no folder watcher: the store then sees other
        processes' writes only in its own write cycles, and reports sync as not
        available. */
    SharedSnapshotStore (const juce::File& folder, Poster poster, bool watchFolder, Timings timings = {});
    ~SharedSnapshotStore();

    SharedSnapshotStore (const SharedSnapshotStore&) = delete;
    SharedSnapshotStore& operator= (const SharedSnapshotStore&) = delete;

    //==============================================================================
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    //==============================================================================
    SnapshotsDocument getDocument() const;
    SnapshotSlot getSlot (int index) const;
    SnapshotSlotTable getSlots() const;
    SnapshotSettings getSettings() const;
    LinkedState getLinkedState() const;
    bool isSyncOn() const;

    /** Why an edit given now could not reach snapshots.json, or an empty text when it
        can: the file could not be read at its last load (it is never overwritten
        then), the last write failed, or the folder or file is not writable. The store
        itself keeps edits given meanwhile until the file can be written; the page's
        functions ask first and refuse the user's edit with this reason. Any thread. */
    juce::String writeProblem() const;
    bool isSyncAvailable() const noexcept { return syncAvailable.load(); }
    LoadReport getLastLoad() const;
    const juce::String& getWriterNonce() const noexcept { return writerNonce; }
    const juce::File& getSnapshotsFile() const noexcept { return snapshotsFile; }
    const juce::File& getLinkedStateFile() const noexcept { return linkedStateFile; }
    juce::File getRevisionFile() const { return snapshotsFile.getSiblingFile (StoreFileNames::revisionMarker); }
    /** The process-wide mutex of the store files' read-modify-write cycles; taken
        before the named lock by whoever reads the files outside a write cycle. */
    std::mutex& getFileIoMutex() const noexcept { return fileIoMutex; }

    //==============================================================================
    /** Applies a slot edit and queues it when it changes its slot; false when
        the slot is out of range, the edit does not apply or would break the
        slot's bounds (nothing is then queued or changed). */
    bool applySlotEdit (const SnapshotEdit& edit);

    /** Applies an edit to memory at once and queues it for writing. */
    void enqueueEdit (const SnapshotEdit& edit);

    /** Queues one setting edit per setting that differs from the current ones. */
    void setSettings (const SnapshotSettings& wanted);

    /** Writes everything queued now on the calling thread. The caller presets
        both flags to true; on return each says whether its queue was written. */
    void flush (bool& editsWritten, bool& linkedWritten);

    /** Applies a linked change to memory at once, queues it (coalescing) and
        tells every listener of this process except `sender` what changed. */
    void publishLinked (const LinkedPublish& publish, const Listener* sender);

    //==============================================================================
    // File cycle steps; call only while holding the named lock, except adoption.

    /** True when snapshots.json is, by its marker and stamp, what this store last adopted or wrote. */
    bool snapshotsFileUnchanged();
    /** Reads linked_state.json; true when it differs from what this store last adopted or wrote. */
    bool readLinkedStateIfChanged (juce::String& text, FileStamp& stamp);
    /** Makes a successfully loaded snapshots.json the store's state (queued edits applied on top). */
    void adoptSnapshots (const SnapshotsLoadResult& result, const FileStamp& stamp, bool notify);
    /** Makes the text of linked_state.json the store's linked state (queued publishes applied on top). */
    void adoptLinkedState (const juce::String& text, const FileStamp& stamp, bool notify);
    /** One write cycle: writes the given edits and publishes on top of the
        newest files and reloads files other processes changed. The caller
        presets both flags to true. */
    void syncFiles (bool reloadSnapshots, bool reloadLinked,
                    const std::vector<SnapshotEdit>& edits, bool& editsWritten,
                    const std::vector<LinkedPublish>& publishes, bool& linkedWritten);

private:
    static std::int64_t nowMs() noexcept;

    void post (std::uint32_t slotMask, bool settingsChanged);
    void postLinked (std::uint32_t fieldMask, const Listener* sender);
    void dispatch (std::function<void()> delivery);

    void onChange (const juce::String& fileName);
    void onWatcherStopped();
    void runWriterThread();

    /** Takes the queues (all, or those due), runs a cycle and puts back what
        was not written, all inside the file mutex so that queued changes reach
        the files in the order they were made. */
    void runCycle (bool takeEverything, bool& editsWritten, bool& linkedWritten);
    void syncFilesLocked (bool reloadSnapshots, bool reloadLinked,
                          const std::vector<SnapshotEdit>& edits, bool& editsWritten,
                          const std::vector<LinkedPublish>& publishes, bool& linkedWritten);
    bool writeEditsLocked (const std::vector<SnapshotEdit>& edits);
    bool writePublishesLocked (const std::vector<LinkedPublish>& publishes);
    void loadInitialFiles();

    // Edits and publishes of the running cycle that did not reach the file;
    // adoption applies them like queued ones. Guarded by `mutex`.
    std::vector<SnapshotEdit> unwrittenEdits;
    std::vector<LinkedPublish> unwrittenLinked;

    const juce::File folder;
    const juce::File snapshotsFile;
    const juce::File linkedStateFile;
    const Poster poster;
    const Timings timings;
    const juce::String writerNonce;

    mutable std::mutex mutex;
    std::condition_variable wakeup;
    SnapshotsDocument document;
    std::vector<SnapshotEdit> pendingEdits;
    std::int64_t editsDue = 0;
    bool editsPending = false;
    std::int64_t snapshotsReloadDue = 0;
    bool snapshotsReloadPending = false;
    bool stopping = false;
    FileState fileState;
    LoadReport lastLoad;
    std::vector<Listener*> listeners;
    LinkedState linkedState;
    std::vector<LinkedPublish> pendingLinked;
    std::int64_t linkedDue = 0;
    bool linkedPending = false;
    std::int64_t linkedReloadDue = 0;
    bool linkedReloadPending = false;

    std::atomic<bool> syncAvailable { true };
    std::atomic<bool> lastWriteFailed { false }; // the writer thread's last write of snapshots.json
    std::mutex& fileIoMutex;
    std::shared_ptr<DeliveryGate> gate;
    std::unique_ptr<Platform::FolderWatcher> watcher;
    std::thread writerThread;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SharedSnapshotStore)
};
} // namespace RezovErizo
