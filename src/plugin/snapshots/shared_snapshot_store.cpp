/*
 * Keeps the snapshots document and the linked state in step with files in a folder that several
 * processes may write. Local changes alter the copy in memory at once and join a queue; a writer
 * thread later replays them on the file's current content, and folder notices schedule reloads on
 * the same thread. File work takes fileIoMutex, then the named lock between processes, then mutex,
 * which guards the memory and is not held during file access. Listeners are told through posted
 * deliveries that reach the store through a gate, which the destructor empties.
 */
#include "plugin/snapshots/shared_snapshot_store.h"

#include "common/diagnostics/diagnostic_line.h"
#include "common/text/strict_json.h"
#include "platform/host_clock.h"
#include "plugin/snapshots/detail/json_values.h"
#include "plugin/snapshots/linked_state_file.h"
#include "plugin/snapshots/linked_state_rules.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <map>

#include <unistd.h>

namespace RezovErizo
{
namespace
{
// One mutex for all stores of the process, whatever their folder: its threads queue here before
// one of them asks for the named lock.
std::mutex& processFileIoMutex()
{
    static std::mutex m;
    return m;
}

juce::String makeWriterNonce()
{
    return juce::Uuid().toString().toLowerCase(); // 32 hexadecimal digits, no separators
}

// Callers pass the older changes first, because the result is replayed in order and a later change
// must win.
template <typename T>
std::vector<T> joined (const std::vector<T>& first, const std::vector<T>& second)
{
    auto all = first;
    all.insert (all.end(), second.begin(), second.end());
    return all;
}

// Puts records that were not written back at the front of their queue.
template <typename T>
void requeueAtFront (std::vector<T>& queue, const std::vector<T>& unwritten)
{
    // With A and B unwritten and C queued since, the queue becomes A, B, C, so a replay keeps the
    // order in which the changes were made.
    queue.insert (queue.begin(), unwritten.begin(), unwritten.end());
}
} // namespace

SharedSnapshotStore::LoadReport SharedSnapshotStore::LoadReport::of (const SnapshotsLoadResult& result)
{
    return { result.existed, result.error, result.futureVersion, result.loadedSlots, result.rejectedSlots };
}

std::int64_t SharedSnapshotStore::nowMs() noexcept
{
    // Whole milliseconds, rounded down: 1,999,999 ns gives 1. The due times and delays of the
    // writer thread are all on this clock.
    return (std::int64_t) (Platform::hostClockNanos() / 1000000u);
}

//==============================================================================
std::shared_ptr<SharedSnapshotStore> SharedSnapshotStore::getShared (const juce::File& folder)
{
    // The map holds weak pointers, so it does not keep a store alive; an entry whose store has
    // gone is filled again on the next request.
    static std::mutex mapMutex;
    static std::map<juce::String, std::weak_ptr<SharedSnapshotStore>> stores;

    const std::lock_guard<std::mutex> guard (mapMutex);
    auto& entry = stores[folder.getFullPathName()];
    if (auto live = entry.lock())
        return live;

    // Built while mapMutex is held, so two callers cannot create two stores for one path. A second
    // caller waits for the whole first load, including its wait for the named lock.
    auto created = std::make_shared<SharedSnapshotStore> (folder, Poster {}, true);
    entry = created;
    return created;
}

SharedSnapshotStore::SharedSnapshotStore (const juce::File& folderToUse, Poster posterToUse, bool watchFolder, Timings timingsToUse)
    : folder (folderToUse),
      snapshotsFile (folderToUse.getChildFile (StoreFileNames::snapshots)),
      linkedStateFile (folderToUse.getChildFile (StoreFileNames::linkedState)),
      poster (std::move (posterToUse)),
      timings (timingsToUse),
      writerNonce (makeWriterNonce()),
      fileIoMutex (processFileIoMutex()),
      gate (std::make_shared<DeliveryGate>())
{
    document.reset();
    // Set before the watcher starts, because a watcher that stops posts a delivery, and that
    // delivery reaches the store through the gate.
    gate->store = this;

    folder.createDirectory();

    if (watchFolder)
    {
        watcher = std::make_unique<Platform::FolderWatcher> (
            folder,
            [this] (const juce::String& name) { onChange (name); },
            [this] { onWatcherStopped(); });
        if (! watcher->start())
            onWatcherStopped();
    }
    else
    {
        // Without a watcher, changes made by other processes raise no reload, so sync is reported
        // as unavailable.
        syncAvailable = false;
    }

    loadInitialFiles();

    // Started last, so the first cycle finds the members built and the initial load finished.
    writerThread = std::thread ([this] { runWriterThread(); });
}

// Loads both files without telling listeners. The named lock is taken separately for each file and
// given up before parsing, so other processes wait only for the reads.
void SharedSnapshotStore::loadInitialFiles()
{
    {
        const std::lock_guard<std::mutex> io (fileIoMutex);
        auto lock = std::make_unique<NamedFileLock> (NamedFileLock::snapshotsLockName, timings.lockWaitMs, false);
        // Under the lock every writer of these files takes, so no write is in flight.
        if (lock->isHeld())
            removeStrayStoreTemporaries (folder);
        // The check also stores the current revision marker in fileState.latestMarker, which
        // adoptSnapshots then records as seen, so it has to run before adopting.
        if (lock->isHeld() && ! snapshotsFileUnchanged())
        {
            // The stamp is taken before the content. If the file changed between the two, the
            // older stamp would make the next check read it again.
            const auto stamp = fileStampOf (snapshotsFile);
            const auto read = readStoreFile (snapshotsFile);
            lock.reset();
            adoptSnapshots (loadSnapshotsFile (read), stamp, false);
        }
    }

    if (! folder.isDirectory() || ! folder.hasWriteAccess())
        syncAvailable = false;

    {
        const std::lock_guard<std::mutex> io (fileIoMutex);
        auto lock = std::make_unique<NamedFileLock> (NamedFileLock::snapshotsLockName, timings.lockWaitMs, false);
        if (! lock->isHeld())
        {
            // Giving up here leaves the linked state as constructed; a later change in the folder
            // can still bring it in through a reload.
            syncAvailable = false;
            return;
        }

        juce::String text;
        FileStamp stamp;
        if (readLinkedStateIfChanged (text, stamp))
        {
            lock.reset();
            adoptLinkedState (text, stamp, false);
        }
    }
}

// The order matters: first the source of new reloads stops, then the writer thread, then the
// remaining changes are written on this thread, and last the gate closes.
SharedSnapshotStore::~SharedSnapshotStore()
{
    if (watcher != nullptr)
        watcher->stop();

    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Set under mutex, so the writer thread cannot test the flag and then go to sleep past the
        // notification.
        stopping = true;
    }
    wakeup.notify_all();

    const auto joinStart = nowMs();
    // The join has no time limit. The budget below only decides whether a long wait is logged.
    if (writerThread.joinable())
        writerThread.join();
    const auto joinMs = nowMs() - joinStart;
    if (joinMs > lastReleaseJoinBudgetMs)
        writeDiagnosticLine ("SharedSnapshotStore: last-release join took " + juce::String (joinMs) + " ms (budget "
                         + juce::String (lastReleaseJoinBudgetMs) + " ms): a peer holds the lock");

    bool editsWritten = true, linkedWritten = true;
    // Writes what is still queued, whatever its due time. If this fails the queued changes are
    // lost with the store, as no thread is left to try again.
    flush (editsWritten, linkedWritten);

    {
        // Waits for a delivery that is running now. Those still in the message queue hold the gate
        // alive, find a null store and do nothing.
        const std::lock_guard<std::mutex> gateLock (gate->mutex);
        gate->store = nullptr;
    }

    masterReference.clear();
}

//==============================================================================
void SharedSnapshotStore::addListener (Listener* listener)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Null and an already registered listener are ignored, so one removal is enough.
    if (listener != nullptr && std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back (listener);
}

void SharedSnapshotStore::removeListener (Listener* listener)
{
    // Deliveries run under the gate's mutex: once this returns none can reach the listener.
    const std::lock_guard<std::mutex> gateLock (gate->mutex);
    // The gate's mutex comes before mutex, in the same order as in the deliveries. As a delivery
    // holds the gate while it calls listeners, removeListener must not be called from inside a
    // callback.
    const std::lock_guard<std::mutex> lock (mutex);
    listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
}

// Returns a copy, as do the getters below, because the writer thread may replace the state once
// mutex is released.
SnapshotsDocument SharedSnapshotStore::getDocument() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return document;
}

SnapshotSlot SharedSnapshotStore::getSlot (int index) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    // An index outside the table gives a default slot rather than an error.
    return SnapshotSlotTable::isSlotIndex (index) ? document.slots[index] : SnapshotSlot {};
}

SnapshotSlotTable SharedSnapshotStore::getSlots() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return document.slots;
}

SnapshotSettings SharedSnapshotStore::getSettings() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return document.settings;
}

LinkedState SharedSnapshotStore::getLinkedState() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return linkedState;
}

bool SharedSnapshotStore::isSyncOn() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return linkedState.syncOn;
}

SharedSnapshotStore::LoadReport SharedSnapshotStore::getLastLoad() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return lastLoad;
}

//==============================================================================
juce::String SharedSnapshotStore::writeProblem() const
{
    {
        // In a scope of its own, so that mutex is not held during the file system calls below.
        const std::lock_guard<std::mutex> lock (mutex);
        if (lastLoad.error)
            return lastLoad.futureVersion ? "The snapshots file was written by a newer version and is left as it is"
                                          : "The snapshots file cannot be read, so it is not written over";
    }
    // Set by a failed write of the edits and cleared by the next one that succeeds.
    if (lastWriteFailed.load())
        return "The snapshots file could not be written";

    // The file is replaced through a temporary file beside it: the folder (or the first
    // one of its parents that exists) must be writable, and an existing file too.
    if (folder.exists() && ! folder.isDirectory())
        return "The snapshots folder is not a folder: " + folder.getFullPathName();
    auto place = folder;
    // For /a/b/c with only /a present, the walk ends at /a, where the missing folders would be
    // created. The root is its own parent, which ends the loop.
    while (! place.isDirectory() && place.getParentDirectory() != place)
        place = place.getParentDirectory();
    if (::access (place.getFullPathName().toRawUTF8(), W_OK) != 0
        || (snapshotsFile.existsAsFile() && ::access (snapshotsFile.getFullPathName().toRawUTF8(), W_OK) != 0))
        return "The snapshots folder is not writable: " + folder.getFullPathName();
    return {};
}

// Returns false, with nothing queued, for a bad index, a settings edit or an edit that would not
// change its slot.
bool SharedSnapshotStore::applySlotEdit (const SnapshotEdit& edit)
{
    if (! SnapshotSlotTable::isSlotIndex (edit.slot) || edit.kind == SnapshotEdit::setSetting)
        return false;

    // The edit is tried on a copy first, so a refused one leaves neither the document nor the
    // queue touched.
    auto trial = getDocument();
    // Slot 3 is bit 3 of the mask, value 8.
    if ((applyEdits (trial, { edit }).slotMask & (1u << edit.slot)) == 0)
        return false;

    enqueueEdit (edit);
    return true;
}

// Applies the edit in memory and queues it in one locked step, so a reload cannot slip in between
// and drop it from view. An edit that changes nothing is still queued, but not announced.
void SharedSnapshotStore::enqueueEdit (const SnapshotEdit& edit)
{
    std::uint32_t slotMask = 0;
    bool settingsChanged = false;

    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto before = document;
        applyEdits (document, { edit });
        slotMask = changedSlots (before, document);
        settingsChanged = before.settings != document.settings;

        pendingEdits.push_back (edit);
        // The first edit sets the due time and later ones do not move it: with a delay of 200 ms,
        // edits at 0 and 150 ms are both written at 200.
        if (! editsPending)
        {
            editsPending = true;
            editsDue = nowMs() + timings.editsDelayMs;
            wakeup.notify_all();
        }
    }

    // The other instances of this process share this store and never reload
    // its own writes, so they hear of the change here.
    if (slotMask != 0 || settingsChanged)
        post (slotMask, settingsChanged);
}

// Queues one edit for each setting that differs. Replayed on the file, these leave a setting that
// another process has changed meanwhile alone, which writing the whole set would not.
void SharedSnapshotStore::setSettings (const SnapshotSettings& wanted)
{
    namespace Keys = SnapshotsJsonKeys;
    const auto current = getSettings();

    if (current.keepInMemory != wanted.keepInMemory)
        enqueueEdit (SnapshotEdit::makeSetting (Keys::keepInMemory, wanted.keepInMemory));
    if (current.constantLatency != wanted.constantLatency)
        enqueueEdit (SnapshotEdit::makeSetting (Keys::constantLatency, wanted.constantLatency));
    if (current.slimParsedConfigs != wanted.slimParsedConfigs)
        enqueueEdit (SnapshotEdit::makeSetting (Keys::slimParsedConfigs, wanted.slimParsedConfigs));
    if (current.shareMemory != wanted.shareMemory)
        enqueueEdit (SnapshotEdit::makeSetting (Keys::shareMemory, wanted.shareMemory));
    if (current.hostParamMode != wanted.hostParamMode)
        enqueueEdit (SnapshotEdit::makeSetting (Keys::hostParamMode, SnapshotSettings::textOf (wanted.hostParamMode)));
}

// Runs a cycle on the calling thread and may wait there for the file mutex and the named lock. The
// results are combined with what the caller passes in, so both flags must start as true.
void SharedSnapshotStore::flush (bool& editsWritten, bool& linkedWritten)
{
    runCycle (true, editsWritten, linkedWritten);
}

// Takes effect in memory at once and is written later. The sender is left out of the delivery, as
// it made the change itself.
void SharedSnapshotStore::publishLinked (const LinkedPublish& publish, const Listener* sender)
{
    std::uint32_t changeMask = 0;

    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto before = linkedState;
        applyLinkedPublishes (linkedState, { publish });
        changeMask = LinkedStateRules::diff (before, linkedState);

        // Folded into the waiting publishes, while the due time stays that of the first one.
        coalesceLinkedPublish (pendingLinked, publish);

        if (! linkedPending)
        {
            linkedPending = true;
            linkedDue = nowMs() + timings.linkedDelayMs;
            wakeup.notify_all();
        }
    }

    if (changeMask != 0)
        postLinked (changeMask, sender);
}

//==============================================================================
void SharedSnapshotStore::dispatch (std::function<void()> delivery)
{
    // Without a poster the delivery goes to the JUCE message thread, so listeners are not called
    // from inside the method that made the change.
    if (poster)
        poster (std::move (delivery));
    else
        juce::MessageManager::callAsync (std::move (delivery));
}

void SharedSnapshotStore::post (std::uint32_t slotMask, bool settingsChanged)
{
    // The delivery captures the gate and not the store, so it may safely run after the store has
    // been destroyed.
    dispatch ([gateCopy = gate, slotMask, settingsChanged] {
        const std::lock_guard<std::mutex> gateLock (gateCopy->mutex);
        auto* store = gateCopy->store;
        if (store == nullptr)
            return;

        std::vector<Listener*> targets;
        {
            // The list is copied and mutex released before the calls, because a listener that
            // reads the store through its getters would otherwise lock mutex twice.
            const std::lock_guard<std::mutex> lock (store->mutex);
            targets = store->listeners;
        }

        for (auto* listener : targets)
        {
            if (slotMask != 0)
                listener->slotsChanged (slotMask);
            if (settingsChanged)
                listener->settingsChanged();
        }
    });
}

// The sender is only compared with the registered listeners and never followed, so it may have
// gone by the time the delivery runs.
void SharedSnapshotStore::postLinked (std::uint32_t fieldMask, const Listener* sender)
{
    dispatch ([gateCopy = gate, fieldMask, sender] {
        const std::lock_guard<std::mutex> gateLock (gateCopy->mutex);
        auto* store = gateCopy->store;
        if (store == nullptr)
            return;

        std::vector<Listener*> targets;
        LinkedState state;
        {
            const std::lock_guard<std::mutex> lock (store->mutex);
            targets = store->listeners;
            // Read when the delivery runs, so listeners get the latest state, which may be newer
            // than the change that set fieldMask.
            state = store->linkedState;
        }

        for (auto* listener : targets)
            if (listener != sender)
                listener->linkedStateChanged (fieldMask, state);
    });
}

//==============================================================================
void SharedSnapshotStore::onChange (const juce::String& fileName)
{
    // An empty name stands for a change of unknown extent and schedules both reloads.
    const bool any = fileName.isEmpty();
    const bool linked = any || fileName == StoreFileNames::linkedState;
    const bool snapshots = any || fileName.equalsIgnoreCase (StoreFileNames::snapshots)
                           || fileName.equalsIgnoreCase (StoreFileNames::revisionMarker);
    if (! linked && ! snapshots)
        return;

    // This only marks the reloads as pending; the writer thread does the reading, so the watcher's
    // callback does not wait for files.
    const std::lock_guard<std::mutex> lock (mutex);
    const auto due = nowMs() + timings.reloadDelayMs;

    // Further notices while a reload is pending are absorbed by it, so a burst of changes leads to
    // one read.
    if (linked && ! linkedReloadPending)
    {
        linkedReloadPending = true;
        linkedReloadDue = due;
        wakeup.notify_all();
    }
    if (snapshots && ! snapshotsReloadPending)
    {
        snapshotsReloadPending = true;
        snapshotsReloadDue = due;
        wakeup.notify_all();
    }
}

// The delivery has a field mask of 0: no field changed, but listeners are called and can look at
// the sync status again.
void SharedSnapshotStore::onWatcherStopped()
{
    writeDiagnosticLine ("SharedSnapshotStore: folder watcher stopped; sync unavailable until reload");
    syncAvailable = false;
    postLinked (0, nullptr);
}

// Holds mutex except while it waits or runs a cycle. Each round computes the earliest due time
// afresh, so spurious and early wake-ups do no harm.
void SharedSnapshotStore::runWriterThread()
{
    std::unique_lock<std::mutex> lock (mutex);

    while (! stopping)
    {
        std::int64_t next = 0;
        bool anything = false;
        // Keeps the smallest due time among the pending jobs. The flag anything is needed because
        // next starts at 0, which would look earlier than any real time.
        const auto consider = [&] (bool pending, std::int64_t due) {
            if (pending && (! anything || due < next))
            {
                next = due;
                anything = true;
            }
        };
        consider (editsPending, editsDue);
        consider (snapshotsReloadPending, snapshotsReloadDue);
        consider (linkedPending, linkedDue);
        consider (linkedReloadPending, linkedReloadDue);

        if (! anything)
        {
            wakeup.wait (lock);
            continue;
        }

        const auto now = nowMs();
        if (next > now)
        {
            // The wait ends early when a new job is announced, whose due time may be nearer than
            // the one being waited for.
            wakeup.wait_for (lock, std::chrono::milliseconds (next - now));
            continue;
        }

        // runCycle locks mutex itself and does slow file work, so the lock must be given up around
        // it.
        lock.unlock();
        bool editsWritten = true, linkedWritten = true;
        runCycle (false, editsWritten, linkedWritten);
        lock.lock();
    }
}

// One round of file work: takes the due changes out of the queues, syncs the files and puts back
// what was not written. With takeEverything set, due times are ignored and pending reloads are
// left for the writer thread.
void SharedSnapshotStore::runCycle (bool takeEverything, bool& editsWritten, bool& linkedWritten)
{
    // Held for the whole cycle, so a flush and the writer thread cannot take and write changes in
    // the wrong order.
    const std::lock_guard<std::mutex> io (fileIoMutex);

    std::vector<SnapshotEdit> edits;
    std::vector<LinkedPublish> publishes;
    bool reloadSnapshots = false, reloadLinked = false;

    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto now = nowMs();
        // Flag and queue are emptied under one lock, so a change that arrives during the cycle
        // sets the flag again and gets a due time of its own.
        const auto isDue = [&] (bool& pending, std::int64_t due) {
            const bool takeIt = pending && (takeEverything || due <= now);
            if (takeIt)
                pending = false;
            return takeIt;
        };

        if (isDue (editsPending, editsDue))
            edits.swap (pendingEdits);
        if (isDue (linkedPending, linkedDue))
            publishes.swap (pendingLinked);
        if (! takeEverything)
        {
            reloadSnapshots = isDue (snapshotsReloadPending, snapshotsReloadDue);
            reloadLinked = isDue (linkedReloadPending, linkedReloadDue);
        }
    }

    bool cycleEditsWritten = true, cycleLinkedWritten = true;
    try
    {
        syncFilesLocked (reloadSnapshots, reloadLinked, edits, cycleEditsWritten, publishes, cycleLinkedWritten);
    }
    catch (...)
    {
        // Nothing is lost: what the cycle was given goes back to the queues.
        cycleEditsWritten = edits.empty();
        // An empty list counts as written, so nothing is put back for it and no retry is
        // scheduled.
        cycleLinkedWritten = publishes.empty();
    }

    const std::lock_guard<std::mutex> lock (mutex);
    // The changes are either in the file or about to return to the queues under this same lock.
    // Keeping them here too would replay them twice.
    unwrittenEdits.clear();
    unwrittenLinked.clear();
    const auto now = nowMs();

    if (! cycleLinkedWritten)
    {
        requeueAtFront (pendingLinked, publishes);
        // If a newer change has already set the flag, its due time stands; otherwise the retry
        // comes after a full delay, so a lasting failure does not make the thread spin.
        if (! linkedPending)
        {
            linkedPending = true;
            linkedDue = now + timings.linkedDelayMs;
        }
    }
    if (! cycleEditsWritten)
    {
        requeueAtFront (pendingEdits, edits);
        if (! editsPending)
        {
            editsPending = true;
            editsDue = now + timings.editsDelayMs;
        }
    }
    // Needed when flush ran on another thread: the writer thread may be waiting without a time
    // limit and must learn of the retry.
    wakeup.notify_all();

    editsWritten = editsWritten && cycleEditsWritten;
    linkedWritten = linkedWritten && cycleLinkedWritten;
}

//==============================================================================
bool SharedSnapshotStore::snapshotsFileUnchanged()
{
    // Tells whether the file is still the one last read or written, without reading its content.
    // Must be called without mutex held, as it locks it.
    const auto marker = readRevisionMarker (getRevisionFile());
    const auto stamp = fileStampOf (snapshotsFile);

    const std::lock_guard<std::mutex> lock (mutex);
    // Kept even when the answer is false, since adoptSnapshots takes it over as the seen marker
    // for the content read next.
    fileState.latestMarker = marker;

    const auto& seen = fileState.seenMarker;
    // Marker and stamp must both agree. Two invalid markers count as equal and leave the decision
    // to the stamp; a write whose marker failed is still noticed by its stamp.
    return fileState.baselineKnown
        && marker.valid == seen.valid
        && (! marker.valid || (marker.revision == seen.revision && marker.writerNonce == seen.writerNonce))
        && stamp == fileState.snapshotsStamp;
}

// A missing file counts as unchanged, so the linked state in memory outlives its deletion.
bool SharedSnapshotStore::readLinkedStateIfChanged (juce::String& text, FileStamp& stamp)
{
    if (! linkedStateFile.existsAsFile())
    {
        stamp = {};
        return false;
    }

    stamp = fileStampOf (linkedStateFile);
    text = readStoreText (linkedStateFile);

    const std::lock_guard<std::mutex> lock (mutex);
    // Text or stamp alone is enough to count as changed: a rewrite with the same text is adopted
    // again, and a different text under an equal stamp is not missed.
    return ! (stamp == fileState.linkedStamp && text == fileState.linkedText);
}

void SharedSnapshotStore::adoptSnapshots (const SnapshotsLoadResult& result, const FileStamp& stamp, bool notify)
{
    std::uint32_t slotMask = 0;
    bool settingsChanged = false;

    {
        const std::lock_guard<std::mutex> lock (mutex);
        lastLoad = LoadReport::of (result);
        // The report is already stored, so writeProblem can explain the error, while the document
        // and the baseline stay those of the last good read.
        if (result.error)
            return;

        SnapshotsDocument loaded;
        loaded.slots = result.slots;
        loaded.settings = result.settings;
        readRevisionAndNonce (result.rawRoot, loaded);

        // The copy of the file's content, without the local changes laid over it below.
        // writeEditsLocked uses it as its base when the file has not changed.
        fileState.disk = loaded;
        fileState.diskReport = lastLoad;
        fileState.diskRoot = result.rawRoot;
        fileState.snapshotsStamp = stamp;
        fileState.seenMarker = fileState.latestMarker;
        fileState.baselineKnown = true;

        // Local changes not yet written stay visible on top of what was read.
        auto current = loaded;
        // The edits taken by the running cycle but not written come before those queued since,
        // which is the order in which they were made.
        applyEdits (current, joined (unwrittenEdits, pendingEdits));
        // Compared with what listeners have seen so far, so a local edit that is already visible
        // raises no second notice.
        slotMask = changedSlots (document, current);
        settingsChanged = document.settings != current.settings;
        document = std::move (current);
    }

    if (notify && (slotMask != 0 || settingsChanged))
        post (slotMask, settingsChanged);
}

void SharedSnapshotStore::adoptLinkedState (const juce::String& text, const FileStamp& stamp, bool notify)
{
    const auto root = parseStrictJsonOrVoid (text, (std::size_t) maxStoreFileBytes);
    // Damaged text leaves the state and the recorded stamp as they were, so the next check finds
    // the file changed and tries it again.
    if (root.getDynamicObject() == nullptr)
        return;

    LinkedState record;
    parseLinkedStateJson (root, record);

    std::uint32_t fieldMask = 0;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Local publishes not yet in the file are laid over the record, so a reload does not undo
        // them in memory.
        applyLinkedPublishes (record, joined (unwrittenLinked, pendingLinked));
        fieldMask = LinkedStateRules::diff (linkedState, record);
        linkedState = record;
        fileState.linkedStamp = stamp;
        // The raw text is kept both for the next comparison and as the content
        // writePublishesLocked falls back on when the file is damaged.
        fileState.linkedText = text;
    }

    if (notify && fieldMask != 0)
        postLinked (fieldMask, nullptr);
}

// The entry for callers that do not hold fileIoMutex; runCycle already holds it and calls
// syncFilesLocked directly, as locking it twice would deadlock. Unwritten changes are not put back
// in the queues here, so the caller must act on the two flags.
void SharedSnapshotStore::syncFiles (bool reloadSnapshots, bool reloadLinked,
                                     const std::vector<SnapshotEdit>& edits, bool& editsWritten,
                                     const std::vector<LinkedPublish>& publishes, bool& linkedWritten)
{
    if (edits.empty() && publishes.empty() && ! reloadSnapshots && ! reloadLinked)
        return;

    const std::lock_guard<std::mutex> io (fileIoMutex);
    syncFilesLocked (reloadSnapshots, reloadLinked, edits, editsWritten, publishes, linkedWritten);

    const std::lock_guard<std::mutex> lock (mutex);
    unwrittenEdits.clear();
    unwrittenLinked.clear();
}

// The caller holds fileIoMutex but not mutex. Writes come before the reload of the same file, and
// the named lock covers the file work but not the parsing for reloads.
void SharedSnapshotStore::syncFilesLocked (bool reloadSnapshots, bool reloadLinked,
                                           const std::vector<SnapshotEdit>& edits, bool& editsWritten,
                                           const std::vector<LinkedPublish>& publishes, bool& linkedWritten)
{
    if (edits.empty() && publishes.empty() && ! reloadSnapshots && ! reloadLinked)
        return;

    bool snapshotsChanged = false, linkedChanged = false;
    StoreFileRead snapshotsRead;
    FileStamp snapshotsStamp, linkedStamp;
    juce::String linkedText;

    {
        NamedFileLock lock (NamedFileLock::snapshotsLockName, timings.lockWaitMs, false);
        if (! lock.isHeld())
        {
            // Nothing read or written; reloads asked for now are dropped (the
            // next change in the folder asks again), changes stay queued.
            editsWritten = edits.empty();
            linkedWritten = publishes.empty();
            return;
        }

        if (! edits.empty())
            editsWritten = writeEditsLocked (edits);

        // A write just above, or one from an earlier cycle, has recorded its own marker and stamp,
        // so the notice raised by this store's own write ends here without a read.
        if (reloadSnapshots && ! snapshotsFileUnchanged())
        {
            snapshotsStamp = fileStampOf (snapshotsFile);
            snapshotsRead = readStoreFile (snapshotsFile);
            snapshotsChanged = true;
        }

        if (! publishes.empty())
            linkedWritten = writePublishesLocked (publishes);

        // After a successful publish the stored text and stamp match the file, so this finds no
        // change unless something else has written it.
        if (reloadLinked)
            linkedChanged = readLinkedStateIfChanged (linkedText, linkedStamp);
    }

    {
        const std::lock_guard<std::mutex> lock (mutex);
        // The changes have left the queues but not reached the file; adoptSnapshots and
        // adoptLinkedState read them from here, or the reload would make them vanish from memory
        // for a while.
        unwrittenEdits = editsWritten ? std::vector<SnapshotEdit> {} : edits;
        unwrittenLinked = linkedWritten ? std::vector<LinkedPublish> {} : publishes;
    }

    // Parsing and adopting happen after the named lock is released, so other
    // processes wait only for the file reads.
    if (snapshotsChanged)
        adoptSnapshots (loadSnapshotsFile (snapshotsRead), snapshotsStamp, true);
    if (linkedChanged)
        adoptLinkedState (linkedText, linkedStamp, true);
}

// Replays the edits on the file's present content and replaces the file. The caller holds
// fileIoMutex and the named lock, so no other store can write between the read and the
// replacement.
bool SharedSnapshotStore::writeEditsLocked (const std::vector<SnapshotEdit>& edits)
{
    SnapshotsDocument base;
    LoadReport baseReport;
    juce::var baseRoot;

    if (snapshotsFileUnchanged())
    {
        // The file is as last seen, so the kept copy serves as the base and saves reading and
        // parsing. The document would not do, as it also contains edits queued since.
        const std::lock_guard<std::mutex> lock (mutex);
        base = fileState.disk;
        baseReport = fileState.diskReport;
        baseRoot = fileState.diskRoot;
    }
    else
    {
        const auto loaded = loadSnapshotsFile (readStoreFile (snapshotsFile));
        if (loaded.error)
        {
            // An unusable file (too large, damaged, newer version) is never
            // overwritten: the edits wait until it can be read again.
            const std::lock_guard<std::mutex> lock (mutex);
            lastLoad = LoadReport::of (loaded);
            lastWriteFailed.store (true);
            return false;
        }
        base.slots = loaded.slots;
        base.settings = loaded.settings;
        readRevisionAndNonce (loaded.rawRoot, base);
        baseReport = LoadReport::of (loaded);
        baseRoot = loaded.rawRoot;
    }

    applyEdits (base, edits);
    // With revision 41 on disk, this write becomes 42. The nonce tells it from a 42 written by
    // another store.
    base.revision += 1;
    base.writerNonce = writerNonce;

    // A new object is filled, because a juce::var shares its object: changing the old root would
    // also change the one in fileState.diskRoot. Copying its members carries along those this code
    // does not know.
    juce::DynamicObject::Ptr baseObject = new juce::DynamicObject();
    if (auto* rootObject = baseRoot.getDynamicObject())
        for (const auto& member : rootObject->getProperties())
            baseObject->setProperty (member.name, member.value);
    baseObject->setProperty (SnapshotsJsonKeys::revision, (juce::int64) base.revision);
    baseObject->setProperty (SnapshotsJsonKeys::writerNonce, writerNonce);
    const juce::var baseVar (baseObject.get());

    folder.createDirectory();
    const auto text = writeSnapshotsJson (baseVar, base.slots, base.settings, allSlotsMask(), true);
    if (! replaceStoreFile (snapshotsFile, text))
    {
        lastWriteFailed.store (true);
        return false;
    }
    lastWriteFailed.store (false);

    // A marker that cannot be written only makes the next check read the file again.
    replaceStoreFile (getRevisionFile(), formatRevisionMarker (base.revision, writerNonce));

    // Read back after both writes, so the baseline describes this store's own files and the next
    // check does not take them for foreign ones.
    const auto stamp = fileStampOf (snapshotsFile);
    const auto marker = readRevisionMarker (getRevisionFile());

    std::uint32_t slotMask = 0;
    bool settingsChanged = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        fileState.disk = base;
        fileState.diskReport = baseReport;
        lastLoad = baseReport;
        fileState.diskRoot = baseVar;
        fileState.snapshotsStamp = stamp;
        fileState.seenMarker = marker;
        fileState.baselineKnown = true;

        // Edits queued during the write are laid over the new content. The written ones are
        // already in it, so the comparison mostly brings out what other processes had changed.
        auto current = base;
        applyEdits (current, pendingEdits);
        slotMask = changedSlots (document, current);
        settingsChanged = document.settings != current.settings;
        document = std::move (current);
    }

    if (slotMask != 0 || settingsChanged)
        post (slotMask, settingsChanged);

    return true;
}

bool SharedSnapshotStore::writePublishesLocked (const std::vector<LinkedPublish>& publishes)
{
    // Stays void when there is no file yet, and the record is then built from an empty root.
    juce::var root;
    if (linkedStateFile.existsAsFile())
    {
        root = parseStrictJsonOrVoid (readStoreText (linkedStateFile), (std::size_t) maxStoreFileBytes);

        // A torn or damaged file: build on the last content this store read or
        // wrote rather than on nothing, so the shared linked state survives.
        if (root.getDynamicObject() == nullptr)
        {
            juce::String lastGood;
            {
                const std::lock_guard<std::mutex> lock (mutex);
                lastGood = fileState.linkedText;
            }
            root = parseStrictJsonOrVoid (lastGood, (std::size_t) maxStoreFileBytes);
        }
    }

    LinkedState record;
    parseLinkedStateJson (root, record);

    // Applied to the record just read, so fields that another process published and these
    // publishes do not touch are kept.
    applyLinkedPublishes (record, publishes);
    record.revision += 1;
    record.writerNonce = writerNonce;

    folder.createDirectory();
    // On failure neither the state nor the stored text changes; the caller keeps the publishes for
    // another try.
    if (! replaceStoreFile (linkedStateFile, writeLinkedStateJson (record)))
        return false;

    const auto stamp = fileStampOf (linkedStateFile);
    const auto text = readStoreText (linkedStateFile);

    std::uint32_t fieldMask = 0;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        auto current = record;
        // Publishes that arrived during the write must stay visible, though they go to the file in
        // a later cycle.
        applyLinkedPublishes (current, pendingLinked);
        fieldMask = LinkedStateRules::diff (linkedState, current);
        linkedState = std::move (current);
        fileState.linkedStamp = stamp;
        fileState.linkedText = text;
    }

    // No sender is left out here: this store's publishes were announced when they were made, so
    // what differs now came from the file.
    if (fieldMask != 0)
        postLinked (fieldMask, nullptr);

    return true;
}
} // namespace RezovErizo
