// The upload manager's measurement session: adopting a measurement that exists on the
// service, releasing the session locally, abandoning it (with the server draft), cancelling
// all local work, and the job the session carries. createMutex is taken first; under it
// the other locks one at a time. It is never held over a join or a request.

#include "wizard/upload/upload_manager.h"
#include "common/text/strict_json.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/offline_capture_mode.h"
#include "wizard/upload/upload_paths.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr int infoLevel = WizardDebugLogger::info;
constexpr int abandonDeleteTimeoutMs = 7000;

bool isSuccess (int status)
{
    return status >= 200 && status < 300;
}

/** A status that carries only the measurement: no job, no flags, no numbers. */
UploadManager::JobInfo jobOf (const juce::String& measurementId, const juce::String& jobId = {})
{
    // queued follows from the job id alone: jobOf ("m1") is not queued, jobOf ("m1", "j7") is.
    UploadManager::JobInfo job;
    job.measurementId = measurementId;
    job.jobId = jobId;
    job.queued = jobId.isNotEmpty();
    return job;
}
} // namespace

// Works in alternating locked and unlocked stretches: release the old session, join its thread,
// bind the new id, ask the service for the record, then apply it. The caller blocks for the join
// and for the request. A record that cannot be fetched does not fail the adopt; the session then
// simply counts as not submitted.
juce::Result UploadManager::adoptExistingMeasurement (const juce::String& requestedId, bool createdForSession)
{
    const auto id = requestedId.trim();
    if (id.isEmpty())
        return juce::Result::fail ("adoptExistingMeasurement: empty measurement ID");
    // The id goes into the service's addresses as it is.
    if (! isSafeId (id))
        return juce::Result::fail ("adoptExistingMeasurement: invalid measurement ID");

    std::unique_lock<std::mutex> lock (createMutex);
    if (sessionActive)
    {
        const auto bound = getMeasurementId();
        // Adopting the id that is already bound skips both the refusal and the release, even after
        // a submit, and goes on to the same join and reset as a fresh adopt.
        if (bound.isNotEmpty() && bound != id)
        {
            if (submitted)
                return juce::Result::fail ("A different measurement is already active. Submit or cancel it first.");
            log (infoLevel, "Replacing active session " + bound + " with " + id + " (local release; server rows preserved)");
            log (infoLevel, "Release local upload session (server measurement untouched)");
            cancelAllUploads();
        }
    }
    // Outdates whatever noted the earlier number. It is raised again after the join, because the
    // lock is free in between and other work may have read the number then.
    ++createGeneration;
    lock.unlock();

    // Joined, never killed: a thread that outlasts the wait keeps running, and nothing is
    // bound while it may still upload into the old session.
    bool ended = true;
    if (isThreadRunning())
    {
        requestThreadStop();
        ended = waitForThreadToExit (adoptStopWaitMs);
    }

    lock.lock();
    ++createGeneration;
    if (! ended)
    {
        log (WizardDebugLogger::error, "Adopt of " + id + " refused: the upload thread did not stop in time");
        return juce::Result::fail (juce::String::fromUTF8 ("The previous upload is still stopping \xe2\x80\x94 please try again"));
    }
    resetForNewThread();
    submitted = false;
    {
        // Emptied here as well because cancelAllUploads ran only when a different measurement was
        // being replaced.
        const std::lock_guard<std::mutex> queueLock (queueMutex);
        uploadQueue.clear();
    }
    purgeQueuedDiagCaptures();
    purgeHeldDiagCaptures();
    {
        const std::lock_guard<std::mutex> diagLock (diagMutex);
        diagSessionKey = {};
    }
    {
        const juce::ScopedWriteLock progressWrite (progressLock);
        progress.clear();
        cancelledPositions.clear();
        expectedServerFiles.clear();
    }
    {
        const std::lock_guard<std::mutex> sessionLock (sessionMutex);
        measurementId = id;
    }
    {
        const std::lock_guard<std::mutex> sessionLock (sessionMutex);
        jobId = {};
    }
    sessionActive = true;
    // A measurement created for this session may be dropped at close; one that existed before it
    // is marked to be kept.
    keepOnClose = ! createdForSession;
    updateJobStatus (jobOf (id));
    // Read while the lock is still held, so it is this adopt's own number. A release during the
    // request makes it, say, 9 against a noted 8, and the answer is thrown away.
    const auto generation = createGeneration;
    lock.unlock();

    const auto response = authorisedRequest (measurementsPath() + id, "GET", juce::var());

    lock.lock();
    // A release, abandon or other adopt during the request owns the session now.
    if (createGeneration != generation)
        return juce::Result::fail ("Adopt superseded: the session it was launched for has ended");
    applyAdoptedRecord (id, response);
    lock.unlock();

    // The session may have changed by the time this runs, so the id is compared again. A submitted
    // measurement gets an empty manifest that keeps just the owner; an open one begins a new
    // manifest.
    manifestOnMessageThread ([id] (UploadManager& self) {
        if (self.getMeasurementId() != id)
            return;
        if (self.submitted)
        {
            PendingUploadManifest empty;
            empty.userEmailHash = self.manifestOwner;
            self.pendingManifest = empty;
        }
        else
        {
            self.beginPendingManifest (id);
        }
    });
    log (infoLevel, "Adopted existing measurement: " + id);
    // Started last, so the thread first runs with the submitted flag and the diagnostic lane
    // already settled by the record.
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::normal);
    return juce::Result::ok();
}

// Runs with createMutex held by adoptExistingMeasurement. Every early return leaves submitted at
// the false set before the request.
void UploadManager::applyAdoptedRecord (const juce::String& id, const NetworkHelper::Response& response)
{
    const auto status = response.statusCode;
    if (! isSuccess (status))
    {
        // No connection is no news; any answer that refuses is worth a line, and so is a
        // request that could not be sent (no token).
        if (status > 0 && response.error.isNotEmpty())
            log (infoLevel, "Adopt: GET measurement not sent (" + response.error
                                + juce::String::fromUTF8 (") \xe2\x80\x94 leaving measurementSubmitted=false"));
        else if (status > 0)
            log (infoLevel, "Adopt: GET measurement returned HTTP " + juce::String (status)
                                + juce::String::fromUTF8 (" \xe2\x80\x94 leaving measurementSubmitted=false"));
        return;
    }
    const auto record = parseStrictJsonOrVoid (response.body);
    if (! record.isObject())
        return;

    const auto diag = record.getProperty ("diag_capture", {});
    // A record without the field switches the lane off, just as a false or zero value does.
    setDiagLaneEnabled (record.hasProperty ("diag_capture") && ! diag.isMethod() && static_cast<bool> (diag));

    const auto uploadStatus = record.getProperty ("upload_status", {}).toString().trim().toLowerCase();
    if (uploadStatus == "complete" || uploadStatus == "incomplete" || uploadStatus == "archived")
    {
        // Each of these three states means the measurement was handed in before, so a later adopt
        // of a different one is refused while this session is active.
        submitted = true;
        log (infoLevel, "Adopted measurement " + id + " has server upload_status='" + uploadStatus + "'; marking as submitted.");
    }

    const auto activeJob = record.getProperty ("active_job_id", {}).toString().trim();
    if (activeJob.isNotEmpty())
    {
        setActiveJobId (activeJob);
        updateJobStatus (jobOf (id, activeJob));
        log (infoLevel, "Adopted measurement " + id + " has active job " + activeJob
                            + " (status=" + record.getProperty ("active_job_status", {}).toString() + ")");
    }
}

// Signals the stop first and empties the state afterwards, and does not wait for the thread. The
// three callers in this unit hold createMutex, which is not recursive, so taking it in here would
// deadlock. Each inner lock is released before the next is taken.
void UploadManager::cancelAllUploads()
{
    stopRequested = true;
    cancelToken.cancel();
    paused = false;
    signInCancelled = false;
    sessionActive = false;
    submitted = false;
    keepOnClose = false;
    {
        const std::lock_guard<std::mutex> lock (sessionMutex);
        measurementId = {};
    }
    {
        const std::lock_guard<std::mutex> lock (sessionMutex);
        jobId = {};
    }
    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        uploadQueue.clear();
    }
    uploadedCount = 0;
    {
        const juce::ScopedWriteLock lock (progressLock);
        progress.clear();
        cancelledPositions.clear();
    }
    diagLaneEnabled = false;
    purgeQueuedDiagCaptures();
    purgeHeldDiagCaptures();
    {
        const std::lock_guard<std::mutex> lock (diagMutex);
        diagSessionKey = {};
    }
    // Wakes the upload thread if it is waiting, after the state is cleared, so it finds the stop
    // flag set and the queue empty.
    notify();
    log (infoLevel, "All uploads cancelled");
}

void UploadManager::releaseLocalSession()
{
    log (infoLevel, "Release local upload session (server measurement untouched)");
    const std::lock_guard<std::mutex> lock (createMutex);
    // Raised under the same lock as the cancel, so an adopt whose request is still out finds a
    // different number and does not write its record into the ended session.
    ++createGeneration;
    cancelAllUploads();
}

void UploadManager::abandonSession()
{
    // Read first because cancelAllUploads clears it, and the address of the delete below needs it.
    const auto id = getMeasurementId();
    if (id.isEmpty())
    {
        const std::lock_guard<std::mutex> lock (createMutex);
        ++createGeneration;
        cancelAllUploads();
        return;
    }
    log (infoLevel, "Abandoning streaming session: " + id);
    manifestOnMessageThread ([id] (UploadManager& self) { self.discardPendingManifest (id); });

    juce::String token;
    // The token is fetched before createMutex is taken, since a refresh may have to ask the
    // service.
    if (authService != nullptr && authService->refreshTokenIfNeeded (nullptr, false))
        token = authService->getAccessToken();
    if (! isUsableToken (token))
        token = {};
    const auto base = baseUrl;
    {
        const std::lock_guard<std::mutex> lock (createMutex);
        ++createGeneration;
        cancelAllUploads();
    }
    // The local session is gone by now in any case; without a token, in offline mode or with an
    // unsafe id just the service's draft stays.
    if (token.isEmpty() || offlineCaptureMode || ! isSafeId (id))
        return;
    // Sent once, its answer not read: a draft left behind costs the service a row only.
    launchDelete (base + measurementsPath() + id, {}, { "Authorization: Bearer " + token }, {}, abandonDeleteTimeoutMs);
}

void UploadManager::setActiveJobId (const juce::String& id)
{
    const std::lock_guard<std::mutex> lock (sessionMutex);
    jobId = id;
}

// Leaves the measurement id, the submitted flag, the queue and the progress as they are; just the
// job is forgotten and the session made active again.
void UploadManager::resetForResubmit()
{
    log (infoLevel, juce::String::fromUTF8 ("Resetting for resubmit \xe2\x80\x94 keeping measurement ") + getMeasurementId());
    setActiveJobId ({});
    sessionActive = true;
    updateJobStatus (jobOf (getMeasurementId()));
}

UploadManager::JobInfo UploadManager::getJobInfo() const
{
    // Returns a copy made under the read lock, so the caller can keep it while the status changes.
    const juce::ScopedReadLock lock (jobLock);
    return currentJob;
}
} // namespace RezovErizo::Wizard
