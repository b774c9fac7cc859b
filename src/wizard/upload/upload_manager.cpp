/*
 * Capture files queued by the message thread are sent one at a time by the upload thread, and
 * their state is kept in one progress entry per position id. A task goes from queueUpload or
 * retryFailedUploads through uploadQueue to run, uploadOne and the uploader; the result is stored
 * in its entry and posted to the listeners. The pending-upload record has no lock, so the upload
 * thread posts its edits of it to the message thread. Pause, sign-in cancel and stop are atomic
 * flags that the thread polls, and notify cuts its waits short.
 */
#include "wizard/upload/upload_manager.h"
#include "common/text/strict_json.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/crypto.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/upload/pending_upload_manifest.h"
#include "wizard/upload/resumable_file_uploader.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <sys/stat.h>

namespace RezovErizo::Wizard
{
namespace
{
constexpr int infoLevel = WizardDebugLogger::info;
constexpr int errorLevel = WizardDebugLogger::error;

std::int64_t nowMs()
{
    return juce::Time::currentTimeMillis();
}

juce::String fileNameOf (const juce::String& path)
{
    // A path without a slash comes back whole. The log lines get the name only, not the folder.
    return path.fromLastOccurrenceOf ("/", false, false);
}

// Default zeros stand for "unknown", the same meaning they have in a manifest row.
struct FileStatus
{
    juce::int64 sizeBytes = 0;
    juce::int64 mtimeMs = 0; // seconds * 1000 + nanoseconds / 1000000
};

/** A file's size and modification time to the millisecond; zeros when stat fails. */
FileStatus fileStatusOf (const juce::String& path)
{
    struct stat info {};
    if (::stat (path.toRawUTF8(), &info) != 0)
        return {};
    // The seconds are widened to 64 bits before the multiplication. For example, 12 s and
    // 345678901 ns give 12000 + 345 = 12345 ms.
    return { static_cast<juce::int64> (info.st_size),
             static_cast<juce::int64> (info.st_mtim.tv_sec) * 1000 + static_cast<juce::int64> (info.st_mtim.tv_nsec) / 1000000 };
}
} // namespace

// Only the uploader is owned; the sign-in service and the logger are raw pointers that must
// outlive the manager, and the logger may be null. A null uploader selects the resumable one.
UploadManager::UploadManager (juce::String serviceBaseUrl, AuthenticationService* auth, WizardDebugLogger* log,
                              std::unique_ptr<FileUploader> fileUploader, Timing waits)
    : juce::Thread ("UploadManager"),
      baseUrl (std::move (serviceBaseUrl)),
      authService (auth),
      logger (log),
      uploader (fileUploader != nullptr ? std::move (fileUploader) : std::make_unique<ResumableFileUploader>()),
      timing (waits),
      deleteWorkers (std::make_shared<DeleteWorkers>())
{
    // No copy of the sink can have been handed out yet, so the pointer is set without the target's
    // lock.
    diagSinkTarget->manager = this;
    // Made here, once: worker threads take weak references later, and the first one
    // would otherwise create the shared pointer without a lock.
    juce::WeakReference<UploadManager> first (this);
}

// The order matters. The record sink goes first so that no other thread can route a capture into a
// manager being torn down. The upload thread is joined before the delete workers are drained,
// because uploadOne may still start a delete until then. Messages already posted hold weak
// references, which give null once the master reference is cleared.
UploadManager::~UploadManager()
{
    disableDiagRecordSink();
    shuttingDown = true;
    stopAndJoinThread();
    drainDeleteWorkers();
    drainSubmissions();
    log (infoLevel, "UploadManager destroyed");
    masterReference.clear();
}

juce::String UploadManager::fileKeyFor (const juce::String& serverBasename)
{
    if (serverBasename.endsWithIgnoreCase (".wav") || serverBasename.endsWithIgnoreCase (".json"))
        return serverBasename;
    // Any other extension is kept and extended: "a.flac" becomes "a.flac.wav", and an empty name
    // becomes ".wav". Applying the function to its own result changes nothing, so names can be
    // compared by key in either form.
    return serverBasename + ".wav";
}

void UploadManager::log (int level, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, level == errorLevel ? WizardDebugLogger::gen : WizardDebugLogger::ui, text);
}

// ---- Thread ----

void UploadManager::requestThreadStop()
{
    // The flags are set before notify, so a thread woken from its wait already finds
    // threadMustStop true. signalThreadShouldExit alone does not wake a waiting JUCE thread, hence
    // the explicit notify.
    stopRequested = true;
    cancelToken.cancel();
    signalThreadShouldExit();
    notify();
}

void UploadManager::stopAndJoinThread()
{
    // Must not be called on the upload thread, which would then wait for its own end. With no
    // thread running the join returns at once.
    requestThreadStop();
    // Joined, never killed: every wait of the thread ends on the stop above.
    waitForThreadToExit (-1);
}

// Takes at most two periods of deleteDrainMs, so 10 seconds with the default of 5000, and returns
// immediately when nothing is running.
void UploadManager::drainDeleteWorkers()
{
    // Deletes in flight get their time to finish; what is left then is cancelled. The
    // workers hold their own share of the count, so one that outlasts both waits is safe.
    const auto timeout = std::chrono::milliseconds (timing.deleteDrainMs);
    std::unique_lock<std::mutex> lock (deleteWorkers->mutex);
    const auto drained = [this] { return deleteWorkers->running == 0; };
    if (deleteWorkers->idle.wait_for (lock, timeout, drained))
        return;
    // The mutex is released over the cancel, so that a worker ending because of it can lower the
    // count.
    lock.unlock();
    deleteWorkers->cancelToken.cancel();
    lock.lock();
    // wait_for returns with the lock held again, so the count can be read for the message.
    if (! deleteWorkers->idle.wait_for (lock, timeout, drained))
        log (errorLevel, "Server deletes still running at shutdown: " + juce::String (deleteWorkers->running));
}

// Call only while no upload thread runs. A stopRequested left set would end the next run before
// its first task. The queue and the progress entries are not touched here.
void UploadManager::resetForNewThread()
{
    stopRequested = false;
    cancelToken.cancelled = false;
    {
        // Pointers to the old thread's request are cleared under the token's own lock, which a
        // concurrent cancel may also want.
        const std::lock_guard<std::mutex> lock (cancelToken.mutex);
        cancelToken.activeStream = nullptr;
        cancelToken.activeTransfer = nullptr;
    }
    paused = false;
    signInCancelled = false;
    uploadedCount = 0;
}

void UploadManager::run()
{
    log (infoLevel, "Upload thread started");
    while (! threadShouldExit() && ! stopRequested)
    {
        // No further task is taken while paused; the queue keeps its order until the pause is
        // released.
        if (paused)
        {
            wait (timing.pausedWaitMs);
            continue;
        }
        std::optional<UploadTask> task;
        {
            // The lock covers only the copy and the pop, so queueUpload never has to wait for a
            // transfer.
            const std::lock_guard<std::mutex> lock (queueMutex);
            if (! uploadQueue.empty())
            {
                task = uploadQueue.front();
                // Once popped, the task is never put back by this loop. After a failure,
                // retryFailedUploads rebuilds it from its progress entry.
                uploadQueue.pop_front();
            }
        }
        if (! task.has_value())
        {
            // Diagnostic captures go only while no measurement file waits.
            if (diagLaneEnabled && ! diagLaneStopped && ! threadMustStop() && runDiagLaneStep())
                continue;
            // A notify that comes between the queue check and this wait is not lost: the thread's
            // event stays signalled until the next wait, so a file queued in that gap starts
            // without the idle delay.
            wait (timing.idleWaitMs);
            continue;
        }
        uploadOne (*task);
    }
    log (infoLevel, "Upload thread stopped");
}

void UploadManager::uploadOne (const UploadTask& task)
{
    // Catches a task that was popped just before cancelUploadsForPosition cleared the queue.
    if (isCancelledPosition (task.positionId))
    {
        log (infoLevel, "Position cancelled, skipping upload: " + task.positionId);
        return;
    }
    // Starts from the stored entry, so that the retry count survives a new attempt.
    auto entry = getUploadProgress (task.positionId);
    entry.state = UploadProgress::uploadingState;
    entry.progress = 0.0f;
    updateUploadProgress (task.positionId, entry);

    // The null outcome marks a measurement file; diagnostic captures pass one to be filled.
    const auto result = uploader->uploadFile (*this, task, nullptr);

    // A stop leaves the entry as it is: the next session decides about it.
    if (threadMustStop() && result != UploadResult::Success)
        return;
    // Asked a second time because the position may have been cancelled during the transfer.
    // Writing an entry now would bring back the one the cancel removed.
    if (isCancelledPosition (task.positionId))
    {
        log (infoLevel, "Upload completed but position was deleted, ignoring: " + task.positionId);
        if (result == UploadResult::Success) // the file must not stay on the service
            removeServerFileForMeasurement (task.measurementId, fileKeyFor (task.serverBasename));
        return;
    }
    if (result != UploadResult::Success)
    {
        storeFailure (task, result);
        // The entry is already marked failed; the hold only delays the next queued file, and a
        // notify can end it early.
        if (result == UploadResult::ServerBusy)
            wait (timing.busyHoldMs);
        return;
    }
    ++uploadedCount;
    // Read again, since the copy taken before the transfer may be out of date by now.
    entry = getUploadProgress (task.positionId);
    entry.state = UploadProgress::completeState;
    entry.progress = 1.0f;
    entry.permanentFailure = false;
    entry.noAutoRetry = false;
    updateUploadProgress (task.positionId, entry);
    manifestOnMessageThread ([id = task.measurementId, key = fileKeyFor (task.serverBasename)] (UploadManager& self) {
        // The edit may run later than this upload, when the record already belongs to another
        // measurement; then it must not mark a row there.
        auto& record = self.pendingManifest;
        if (record.measurementId.isEmpty() || record.measurementId != id)
            return;
        // Rows keep the name they were queued with: "003002" is the row of "003002.wav".
        for (auto& row : record.files)
            if (! row.uploaded && fileKeyFor (row.serverBasename) == key)
            {
                row.uploaded = true;
                self.writePendingManifest();
                return;
            }
    });
    // Posted after the progress change, so a listener sees the complete state before it hears of
    // the completion.
    notifyListenersAsync ([positionId = task.positionId] (Listener& listener) { listener.uploadCompleted (positionId); });
    checkAllUploadsComplete();
}

// The two flags steer retryFailedUploads: permanentFailure limits the retries to three, and
// noAutoRetry lifts that limit. A busy refusal sets both and so can be retried every time, while a
// rejection sets only the first.
void UploadManager::storeFailure (const UploadTask& task, UploadResult result)
{
    auto entry = getUploadProgress (task.positionId);
    entry.state = UploadProgress::failedState;
    switch (result)
    {
        case UploadResult::ServerBusy:
            entry.errorMessage = busyMessage();
            entry.permanentFailure = true;
            entry.noAutoRetry = true;
            break;
        case UploadResult::SignInCancelled:
            entry.errorMessage = juce::String::fromUTF8 ("Sign-in cancelled \xe2\x80\x94 upload paused");
            entry.permanentFailure = false;
            entry.noAutoRetry = true;
            break;
        case UploadResult::Rejected:
            entry.errorMessage = "Upload rejected by server";
            entry.permanentFailure = true;
            entry.noAutoRetry = false;
            break;
        case UploadResult::Failed:
        // uploadOne does not pass Success here; the label shares this branch to complete the
        // switch.
        case UploadResult::Success:
            entry.errorMessage = "Upload failed after retries";
            entry.permanentFailure = false;
            entry.noAutoRetry = false;
            break;
    }
    updateUploadProgress (task.positionId, entry);
}

juce::String UploadManager::busyMessage()
{
    // The body is taken and cleared, so that a later busy result without a body does not show an
    // old reason.
    const auto body = lastErrorBody;
    lastErrorBody = {};
    juce::String detail;
    bool lockHeld = false;
    if (body.isNotEmpty())
    {
        // Only the body was kept, not its status, so the lock check is given a fixed 409.
        lockHeld = responseIsCalibLockHeld (409, body);
        // A body that is not an object with "detail" leaves detail empty, and the message is then
        // chosen from the 429 alone.
        const auto parsed = parseStrictJsonOrVoid (body);
        if (parsed.isObject() && parsed.hasProperty ("detail"))
            detail = parsed.getProperty ("detail", {}).toString().trim();
    }
    if (lockHeld)
        return "Calibration in progress for this measurement. Please wait for it to finish before making changes.";
    return userMessageForServerError (429, detail);
}

bool UploadManager::isCancelledPosition (const juce::String& positionId) const
{
    const juce::ScopedReadLock lock (progressLock);
    return cancelledPositions.contains (positionId);
}

void UploadManager::checkAllUploadsComplete()
{
    bool allComplete = false;
    {
        const juce::ScopedReadLock lock (progressLock);
        // An empty map does not count as all complete. With entries, a single queued, uploading or
        // failed one is enough to hold the news back.
        allComplete = progress.size() > 0;
        for (juce::HashMap<juce::String, UploadProgress>::Iterator it (progress); allComplete && it.next();)
            allComplete = it.getValue().state == UploadProgress::completeState;
    }
    if (allComplete)
        notifyListenersAsync ([] (Listener& listener) { listener.allUploadsCompleted(); });
}

// ---- Session ----

bool UploadManager::hasActiveMeasurement() const
{
    // Both are needed, because the id may stay in place after the session has stopped being
    // active.
    return sessionActive && getMeasurementId().isNotEmpty();
}

juce::String UploadManager::getMeasurementId() const
{
    const std::lock_guard<std::mutex> lock (sessionMutex);
    return measurementId;
}

UploadManager::SessionState UploadManager::sessionState() const
{
    SessionState state;
    {
        // The two ids are read under one lock and so belong together; the flags after them are
        // separate atomics and may be a moment newer.
        const std::lock_guard<std::mutex> lock (sessionMutex);
        state.measurementId = measurementId;
        state.jobId = jobId;
    }
    state.active = sessionActive;
    state.submitted = submitted;
    state.keepOnClose = keepOnClose;
    state.uploadedCount = uploadedCount;
    // pendingManifest has no lock and belongs to the message thread. On other threads the count
    // stays 0.
    if (juce::MessageManager::existsAndIsCurrentThread())
        state.manifestFileCount = static_cast<int> (pendingManifest.files.size());
    return state;
}

// ---- Queue control ----

void UploadManager::queueUpload (const juce::String& localPath, const juce::String& positionId,
                                 const juce::String& channelName, const juce::String& serverBasename)
{
    // Read once and stamped into the task, so the file goes to this measurement even if the
    // session changes while it waits.
    const auto id = getMeasurementId();
    if (! sessionActive || id.isEmpty())
    {
        log (errorLevel, juce::String::fromUTF8 ("Cannot queue upload \xe2\x80\x94 no active measurement"));
        return;
    }
    // The path is tested as text first, since constructing a juce::File from a relative path is an
    // assertion failure in debug builds.
    if (! juce::File::isAbsolutePath (localPath) || ! juce::File (localPath).existsAsFile())
    {
        log (errorLevel, juce::String::fromUTF8 ("Cannot queue upload \xe2\x80\x94 file missing: ") + fileNameOf (localPath));
        return;
    }
    UploadTask task;
    task.localPath = localPath;
    task.positionId = positionId;
    task.channelName = channelName;
    task.queuedAtMs = nowMs();
    task.serverBasename = serverBasename;
    task.measurementId = id;
    {
        const juce::ScopedWriteLock lock (progressLock);
        // Lifts an earlier cancel of the same position. It has to happen before the push, or the
        // upload thread could take the task and skip it as cancelled.
        cancelledPositions.removeString (positionId);
    }
    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        uploadQueue.push_back (task);
    }
    // Entries are keyed by position id, so queueing again under the same id replaces the entry and
    // starts its retry count at 0.
    UploadProgress entry;
    entry.positionId = positionId;
    entry.channelName = channelName;
    entry.localPath = localPath;
    entry.serverBasename = serverBasename;
    updateUploadProgress (positionId, entry);
    log (infoLevel, "Queued upload: position=" + positionId + " channel=" + channelName + " server=" + serverBasename);
    notify();

    // From here on only the record is concerned. Whatever makes it return early, the upload itself
    // is already queued.
    if (! juce::MessageManager::existsAndIsCurrentThread() || pendingManifest.measurementId.isEmpty()
        || serverBasename.isEmpty() || pendingManifest.files.size() >= static_cast<size_t> (maxManifestRows))
        return;
    if (const auto current = getMeasurementId(); pendingManifest.measurementId != current)
    {
        // A submitted session's record is finished; its files are not listed again.
        if (submitted)
            return;
        beginPendingManifest (current);
        // If the record did not move to the current measurement, the row must not be added to
        // another one's list.
        if (pendingManifest.measurementId != current)
            return;
    }
    PendingUploadManifest::FileRow row;
    row.localPath = localPath;
    row.serverBasename = serverBasename;
    row.positionId = positionId;
    row.channelName = channelName;
    const auto status = fileStatusOf (localPath);
    row.sizeBytes = status.sizeBytes;
    row.mtimeMs = status.mtimeMs;
    auto& rows = pendingManifest.files;
    // Compared by file key, so "003002" and "003002.wav" share one row. The match is replaced
    // whole, which also resets its uploaded mark to false.
    const auto same = std::find_if (rows.begin(), rows.end(), [&] (const auto& existing) {
        return fileKeyFor (existing.serverBasename) == fileKeyFor (serverBasename);
    });
    if (same != rows.end())
        *same = row;
    else
        rows.push_back (row);
    writePendingManifest();
}

// Covers both places a task can be: waiting tasks are erased from the queue, and one already taken
// is recognised by uploadOne through cancelledPositions.
void UploadManager::cancelUploadsForPosition (const juce::String& positionId)
{
    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        std::erase_if (uploadQueue, [&] (const UploadTask& task) { return task.positionId == positionId; });
    }
    {
        const juce::ScopedWriteLock lock (progressLock);
        progress.remove (positionId);
        cancelledPositions.addIfNotAlreadyThere (positionId);
    }
    log (infoLevel, "Cancelled uploads for position: " + positionId);
    manifestOnMessageThread ([positionId] (UploadManager& self) {
        auto& rows = self.pendingManifest.files;
        const auto before = rows.size();
        std::erase_if (rows, [&] (const auto& row) { return row.positionId == positionId; });
        if (rows.size() == before)
            return;
        // writePendingManifest does not write a record without rows, so the file on disk would
        // keep the cancelled ones; the record is discarded instead.
        if (rows.empty())
            self.discardPendingManifest (self.pendingManifest);
        else
            self.writePendingManifest();
    });
}

void UploadManager::resumeUploads()
{
    // Cleared before the pause is released, so a parked upload that wakes does not find an old
    // cancellation.
    signInCancelled = false;
    paused = false;
    notify();
    log (infoLevel, "Uploads resumed");
}

void UploadManager::cancelAuth()
{
    // Without this check the flag would stay set and could fail an upload that parks later.
    if (! paused)
        return;
    // Set before the pause is released, so the parked upload finds the cancellation as soon as it
    // sees the pause end.
    signInCancelled = true;
    paused = false;
    notify();
    log (infoLevel, juce::String::fromUTF8 ("Auth wait aborted by user \xe2\x80\x94 failing in-flight upload (queue preserved)"));
}

void UploadManager::retryFailedUploads()
{
    // The retried files go to the measurement bound now, whichever one they were first queued for.
    const auto id = getMeasurementId();
    std::vector<UploadTask> tasks;
    {
        // Tasks are only collected here; updating entries would change the map during the
        // iteration.
        const juce::ScopedReadLock lock (progressLock);
        for (juce::HashMap<juce::String, UploadProgress>::Iterator it (progress); it.next();)
        {
            const auto& entry = it.getValue();
            // A rejected file gets three retries, unless it waits for the user or service.
            const bool retried = entry.state == UploadProgress::failedState
                                 && (! entry.permanentFailure || entry.retryCount < 3 || entry.noAutoRetry);
            if (! retried)
                continue;
            UploadTask task;
            task.localPath = entry.localPath;
            task.positionId = entry.positionId;
            task.channelName = entry.channelName;
            task.queuedAtMs = nowMs();
            task.serverBasename = entry.serverBasename;
            task.measurementId = id;
            tasks.push_back (task);
        }
    }
    {
        // Held over the entry updates too, so the thread cannot take a task before its entry says
        // queued. progressLock is taken inside queueMutex here; the opposite nesting elsewhere
        // could deadlock.
        const std::lock_guard<std::mutex> lock (queueMutex);
        for (const auto& task : tasks)
        {
            uploadQueue.push_back (task);
            auto entry = getUploadProgress (task.positionId);
            entry.state = UploadProgress::queuedState;
            entry.progress = 0.0f;
            entry.retryCount += 1;
            // The wait for the user or the service ends with this retry; storeFailure sets the
            // flag again if the same thing happens.
            entry.noAutoRetry = false;
            updateUploadProgress (task.positionId, entry);
        }
    }
    signInCancelled = false;
    paused = false;
    log (infoLevel, "Retrying " + juce::String (static_cast<int> (tasks.size())) + " failed uploads");
    notify();
}

void UploadManager::addExpectedServerFiles (const juce::StringArray& names)
{
    const juce::ScopedWriteLock lock (progressLock);
    // Empty names and duplicates are skipped. The comparison is case-sensitive, so "A.wav" and
    // "a.wav" are both kept.
    for (const auto& name : names)
        if (name.isNotEmpty() && ! expectedServerFiles.contains (name))
            expectedServerFiles.add (name);
}

juce::StringArray UploadManager::getExpectedServerFiles() const
{
    const juce::ScopedReadLock lock (progressLock);
    return expectedServerFiles;
}

std::function<void (long long, long long)> UploadManager::downloadProgressReporter (std::function<void (double)> onProgress)
{
    if (onProgress == nullptr)
        return {};
    // Shared, because a std::function may be copied and all copies must continue from the same
    // percentage. Starting at -1 lets 0 be reported.
    auto lastReported = std::make_shared<int> (-1);
    return [lastReported, onProgress = std::move (onProgress)] (long long received, long long total) {
        if (total < 1)
            return;
        // The clamp covers a received count above the announced total, and the test before it
        // keeps zero out of the division.
        const auto fraction = std::clamp (static_cast<double> (received) / static_cast<double> (total), 0.0, 1.0);
        // 1.00 is the finished file's to say, not the transfer's.
        const auto percent = std::min (99, static_cast<int> (std::floor (100.0 * fraction)));
        // With a total of 3000, 1999 bytes report 0.66, 2000 bytes are still 66 and stay silent,
        // and 2010 report 0.67. All 3000 give 0.99.
        if (percent <= *lastReported)
            return;
        *lastReported = percent;
        onProgress (percent / 100.0);
    };
}

// ---- Progress ----

UploadManager::UploadProgress UploadManager::getUploadProgress (const juce::String& positionId) const
{
    const juce::ScopedReadLock lock (progressLock);
    if (progress.contains (positionId))
        return progress[positionId];
    // An unknown position gets a default entry that carries its id; it is not stored, so asking
    // does not add to the map.
    UploadProgress fresh;
    fresh.positionId = positionId;
    return fresh;
}

void UploadManager::updateUploadProgress (const juce::String& positionId, const UploadProgress& entry)
{
    {
        const juce::ScopedWriteLock lock (progressLock);
        progress.set (positionId, entry);
    }
    // Posted after the lock is released and with its own copy, so listeners get this state even if
    // the entry has changed again by then.
    notifyListenersAsync ([positionId, entry] (Listener& listener) { listener.uploadProgressChanged (positionId, entry); });
}

// Returns copies in the order of the hash map, which is not the order of queueing.
std::vector<UploadManager::UploadProgress> UploadManager::getAllUploadProgress() const
{
    std::vector<UploadProgress> entries;
    const juce::ScopedReadLock lock (progressLock);
    for (juce::HashMap<juce::String, UploadProgress>::Iterator it (progress); it.next();)
        entries.push_back (it.getValue());
    return entries;
}

bool UploadManager::hasPendingWork() const
{
    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        if (! uploadQueue.empty())
            return true;
    }
    // An entry in any state counts, completed and failed ones included. This also covers the file
    // in flight, which is no longer in the queue.
    const juce::ScopedReadLock lock (progressLock);
    return progress.size() > 0;
}

void UploadManager::updateJobStatus (const JobInfo& job)
{
    {
        // Stored before the news is posted, so a listener that asks for the job finds this status
        // or a newer one.
        const juce::ScopedWriteLock lock (jobLock);
        currentJob = job;
    }
    notifyListenersAsync ([job] (Listener& listener) { listener.jobStatusChanged (job); });
}

// ---- Listeners ----

void UploadManager::addListener (Listener* listener)
{
    // The list holds raw pointers: a listener must be removed before it is destroyed. Adding the
    // same one twice has no effect.
    listeners.add (listener);
}

void UploadManager::removeListener (Listener* listener)
{
    listeners.remove (listener);
}

// ---- Manifest owner ----

void UploadManager::setManifestOwner (const juce::String& emailHash)
{
    const auto owner = emailHash.trim();
    if (owner.isEmpty())
    {
        // Only the binding is dropped. manifestOwner keeps its value, so the same account signing
        // in again continues its record.
        manifestOwnerBound = false;
        return;
    }
    // An owner unbound by a sign-out still names the record's account.
    if (manifestOwner.isNotEmpty() && owner != manifestOwner)
    {
        // Clears the record in memory only; the file on disk is not touched here. A first owner,
        // with manifestOwner still empty, keeps the rows already collected.
        pendingManifest = {};
        log (infoLevel, juce::String::fromUTF8 ("Manifest identity changed \xe2\x80\x94 detaching the previous account's manifest"));
    }
    manifestOwner = owner;
    manifestOwnerBound = true;
    pendingManifest.userEmailHash = owner;
}

bool UploadManager::sameMeasurementAndServer (const juce::String& baseA, const juce::String& hashA,
                                              const juce::String& baseB, const juce::String& hashB)
{
    // Two empty values do not count as equal. The addresses are compared as text, so a trailing
    // slash on one side makes them differ.
    return baseA.isNotEmpty() && hashA.isNotEmpty() && baseB.isNotEmpty() && hashB.isNotEmpty() && baseA == baseB
           && hashA == hashB;
}

juce::String UploadManager::userEmailHash (const juce::String& email)
{
    // Spellings that differ only in case or outer blanks give the same hash and so the same
    // manifest owner.
    const auto normalised = email.trim().toLowerCase();
    if (normalised.isEmpty())
        return {};
    const auto digest = Platform::sha256OfUtf8 (normalised);
    // Group size 0 leaves out the spaces between bytes, so the 32 bytes become 64 characters.
    return juce::String::toHexString (digest.getData(), static_cast<int> (digest.getSize()), 0).toLowerCase();
}
} // namespace RezovErizo::Wizard
