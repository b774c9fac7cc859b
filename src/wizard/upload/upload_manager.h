#pragma once

#include "common/network/network_helper.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
class AuthenticationService;
class WizardDebugLogger;

class UploadManager;

/** How another thread (the diagnostic archiver's worker) hands archived records to the upload
    manager while it exists. A copy may outlive the manager: the manager's destructor disables
    the shared target under the target's lock, so a route is either over before the manager
    goes or never starts. Any thread. */
class DiagRecordSink
{
public:
    DiagRecordSink() = default;

    /** Routes a record's audio file and then its sidecar under the label (their pair name;
        stored as "diag/raw/" + label + the file's extension),
        judged by the measurement and lane epoch stamped when it was recorded; the sidecar of
        refused audio is deleted. With the manager gone nothing happens and both files stay:
        false. */
    bool routeRecord (const juce::File& audio, const juce::File& sidecar, const juce::String& label,
                      const juce::String& measurementId, std::uint64_t laneEpoch) const;

private:
    friend class UploadManager;
    struct Target
    {
        std::mutex lock; // held over a route, and by the disable
        UploadManager* manager = nullptr;
    };
    explicit DiagRecordSink (std::shared_ptr<Target> t) : target (std::move (t)) {}
    std::shared_ptr<Target> target;
};

/** The upload manager's waits, in milliseconds; tests shorten them. */
struct UploadManagerTiming
{
    int pausedWaitMs = 100;  // a turn while an upload waits for sign-in
    int idleWaitMs = 2000;   // a turn with nothing queued
    int busyHoldMs = 5000;   // after a file the service refused while busy
    int tokenWaitMs = 35000; // for the message thread to hand a worker a token
    int parkPollMs = 500;    // a parked upload looks at the sign-in this often
    int deleteDrainMs = 5000; // destruction waits this long for deletes in flight
    int retryWaitMs = 3000;   // before another attempt after a transient failure
    int transferTimeoutMs = 60000;     // one PUT of a file's missing bytes, answer included
    int diagRetryHoldMs = 5000;        // a diagnostic capture waits this long after a soft failure
    int stalePartialWaitMs = 2000;     // after asking the service to drop a full but incomplete copy
    int tokenRestoreWaitMs = 300000;   // for a signed-in session's token to come back
    int tokenRestorePollMs = 500;
    int jobCommitWindowMs = 2500; // the status gate's wait before it asks the service again
};

/** The wizard's upload thread ("UploadManager") and the holder of the server measurement
    session: capture files are queued on the message thread, taken one at a time by the
    thread, sent by the file uploader, and reported back to the listeners on the message
    thread.

    Threads and locks:
    - message thread: producers (queueUpload, retries, cancels), listener callbacks,
      addListener/removeListener; the listener list is touched there only.
    - upload thread: run() and the file uploader; it holds at most one lock at a time and
      none while it uploads, waits or posts.
    - createMutex (the session's changes: create, adopt, release, abandon, and
      createGeneration) is taken first; under it the locks below one at a time, never over a
      join or a request.
    - queueMutex guards uploadQueue; progressLock (re-entrant read-write) guards progress,
      cancelledPositions and expectedServerFiles (it may be taken under queueMutex, never
      the other way round); sessionMutex guards measurementId and jobId; jobLock guards
      currentJob; diagMutex guards the diagnostic queues and diagSessionKey (taken before
      sessionMutex, never the other way round); diagCallbackMutex guards the lane-stopped
      callback and is held over its call. The flags are atomics.
    - diagnostic captures are routed from any thread (the archiver's worker) and sent by
      the upload thread (diagnostic_lane.cpp).
    - Every wait of the upload thread is wait() on the thread's own event, so notify() ends
      it; stopping signals, notifies and cancels the request in flight, then joins the
      thread (it is never killed: a time-out of juce::Thread::stopThread would cancel it
      mid-request). A new thread starts only after the old one has ended.

    The operations the page controller calls are virtual so that its tests can stand a
    recording fake in for the manager. */
class UploadManager : public juce::Thread
{
public:
    using Timing = UploadManagerTiming;

    /** The outcome of one file's upload. */
    enum class UploadResult : std::int32_t
    {
        Success = 0,
        Failed = 1,   // retryable, or the thread is stopping
        Rejected = 2, // permanent
        ServerBusy = 3,
        SignInCancelled = 4,
    };

    /** One queued measurement file. */
    struct UploadTask
    {
        juce::String localPath;
        juce::String positionId; // key of the progress entry
        juce::String channelName;
        std::int32_t kind = 0; // 0 measurement file, -1 diagnostic capture
        std::int64_t queuedAtMs = 0; // wall clock, ms since the Unix epoch
        juce::String serverBasename; // the service's name of the file, with or without extension
        juce::String measurementId;  // at queueing time: the file goes to this measurement
    };

    /** One file's upload as the queue last saw it. */
    struct UploadProgress
    {
        static constexpr int queuedState = 0;
        static constexpr int uploadingState = 1;
        static constexpr int completeState = 2;
        static constexpr int failedState = 3;

        juce::String positionId;
        juce::String channelName;
        juce::String localPath;
        int state = queuedState;
        float progress = 0.0f; // 1 once completed
        juce::String errorMessage;
        int retryCount = 0; // re-queued by retryFailedUploads this often
        juce::String serverBasename;
        bool permanentFailure = false; // refused for good, or refused while busy (also known as rejected)
        bool noAutoRetry = false;      // waits for the user or the service: sign-in cancelled, busy (also known as paused)
    };

    /** A calibration job's state on the service. */
    struct JobInfo
    {
        juce::String measurementId;
        juce::String jobId;
        bool queued = false;
        bool processing = false;
        bool complete = false;
        bool failed = false;
        float progress = 0.0f; // 0..1
        int position = 0;
        int totalInQueue = 0;
        int estimatedWaitSeconds = 0;
        juce::String error;
        juce::String calibrationPath;
    };

    /** The measurement session on the service, read together. */
    struct SessionState
    {
        bool active = false;
        juce::String measurementId;
        juce::String jobId; // empty until the measurement is submitted
        bool submitted = false;
        bool keepOnClose = false; // set when the measurement was adopted
        int uploadedCount = 0;
        int manifestFileCount = 0; // files of the pending-upload manifest
    };

    /** The record of an upload that did not finish ("pending-upload.json"). */
    struct PendingUploadManifest
    {
        struct FileRow
        {
            juce::String localPath;
            juce::String serverBasename;
            juce::int64 sizeBytes = 0; // when the row was written; 0 when unknown
            juce::int64 mtimeMs = 0;   // ms since 1970; 0 when unknown
            bool uploaded = false;
            juce::String positionId;
            juce::String channelName;
        };

        juce::String measurementId;
        juce::String baseUrl;
        juce::String userEmailHash;
        juce::String createdAtIso;
        juce::String updatedAtIso;
        juce::String wizardVersion; // the three-part version that began the record
        std::vector<FileRow> files;
    };

    /** One diagnostic capture in the lane (ready or held); also known as DiagUpload, its
        pairName as stem. Its file is deleted whenever it leaves the lane, uploaded or not. */
    struct DiagCapture
    {
        juce::String localPath;
        juce::String serverBasename;
        juce::String measurementId; // the upload goes there, even when the session changed
        juce::String pairName;      // shared by captures that belong together (a record's stem); may be empty
        std::int32_t attempts = 0;  // failed uploads so far
        std::int32_t deferrals = 0; // uploads put off for want of a usable session
        std::uint64_t generation = 0; // the lane epoch it was routed in
    };

    /** What decided a diagnostic capture's upload, for the lane's next step. */
    struct DiagUploadOutcome
    {
        std::int32_t statusCode = 0; // of the answer that decided it; 0 without one
        juce::String errorCode;      // the service's code for it, "reopen_required" or "calib_lock_held"
        bool stalePartial = false;   // the service holds every byte but not a complete file
        bool noUsableSession = false; // no token, or the service answered 401
    };

    /** Progress, job and sign-in news; every callback runs on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void uploadProgressChanged (const juce::String& /*positionId*/, const UploadProgress& /*progress*/) {}
        virtual void jobStatusChanged (const JobInfo& /*job*/) {}
        virtual void uploadCompleted (const juce::String& /*positionId*/) {}
        virtual void allUploadsCompleted() {}
        virtual void authenticationRequired() {}
    };

    /** Sends one file to the service. Called on the upload thread only; it waits through
        waitOnUploadThread and gives up when threadMustStop() turns true. A diagnostic
        capture's upload passes an outcome to fill (its lane decides on it); it never waits
        for sign-in and never asks for a reopen. */
    class FileUploader
    {
    public:
        virtual ~FileUploader() = default;
        virtual UploadResult uploadFile (UploadManager& manager, const UploadTask& task, DiagUploadOutcome* diagnostic) = 0;
    };

    /** The thread is made, not started. Without an uploader files go through the resumable
        upload (resumable_file_uploader.h). */
    UploadManager (juce::String baseUrl, AuthenticationService* authService, WizardDebugLogger* logger,
                   std::unique_ptr<FileUploader> uploader = {}, Timing timing = {});
    /** Stops and joins the thread, then drops the messages already posted. */
    ~UploadManager() override;

    /** A worker thread of another owner that calls into this manager (the calibration
        download): registered on the message thread before its thread starts, while the
        manager is known to exist, and unregistered once it has left the manager. The
        destructor cancels such a worker's requests and waits for it. Any thread. */
    void registerDetachedWorker();
    void unregisterDetachedWorker();

    /** The file key: the server basename, with ".wav" added unless it ends with ".wav" or
        ".json" (in any case). */
    static juce::String fileKeyFor (const juce::String& serverBasename);

    // ---- Session (message thread, or a creation worker) ----

    /** Asks the service for a new measurement and makes it the session (thread restarted,
        queues and progress emptied, the manifest begun, createGeneration one higher);
        empty text on success, else the message for the user. With a generation, a create
        whose session ended first (createGeneration moved on) gives up, deleting a row the
        service minted meanwhile. Refused while an unsubmitted measurement is active. Any
        thread but the upload thread (it joins that thread). */
    juce::String createMeasurement (std::optional<std::uint64_t> sessionGeneration);
    /** The session generation (also known as sessionGeneration): +1 per create, release
        and abandon, +1 before and +1 after an adopt's join; a worker reads it when its
        session begins. */
    std::uint64_t getCreateGeneration() const;

    /** Binds the session to a measurement that exists on the service: releases another
        unsubmitted one locally, stops and joins the thread (at most adoptStopWaitMs),
        empties the queue, progress and expected files, binds the id, reads the service's
        record of it (upload status, active job, diagnostic lane) and starts the thread
        again. Fails for an empty or unsafe id, while another submitted measurement is
        bound, when the old thread will not end in time, and when the session ended during
        the adopt; a failed service read still binds. createdForSession: a fresh copy made
        for this session (keepOnClose, also known as preexistingMeasurement, is its
        negation). Blocks for one request; any thread but the upload thread. */
    juce::Result adoptExistingMeasurement (const juce::String& measurementId, bool createdForSession = false);
    static constexpr int adoptStopWaitMs = 3000;
    virtual bool hasActiveMeasurement() const;
    juce::String getMeasurementId() const;
    virtual SessionState sessionState() const;
    /** Forgets the local upload session and cancels its uploads; the server's measurement
        and "pending-upload.json" stay as they are. */
    virtual void releaseLocalSession();
    /** Forgets the session, cancels its uploads, discards its manifest and deletes the
        server draft once, on a counted worker (not offline, not without a token). Message
        thread. */
    virtual void abandonSession();
    /** The job of the bound measurement (submission). */
    void setActiveJobId (const juce::String& jobId);
    /** Keeps the bound measurement, clears its job and publishes a status without one;
        `submitted` is left alone. */
    void resetForResubmit();
    /** The status last published with updateJobStatus (also known as currentJobInfo). */
    JobInfo getJobInfo() const;

    // ---- Submission (a worker thread of the caller; never the message or upload thread) ----

    static constexpr int submitTimeoutMs = 120000;

    /** Asks the service to store the bound measurement and queue its calibration (or to
        store it only, with deferCalibration): empty on success, else the page's message.
        After a success the caller reads getJobInfo (a queued or adopted job),
        getJobQueueError (stored without a job) and isCalibrationDeferred. A measurement
        that was submitted before goes to create-calibration unless deferred; a refusal
        by the service's status gate is checked against the measurement's real state so
        that no second job is queued. Blocks; the manager's destruction ends its waits
        and its request. */
    juce::String submitMeasurement (const juce::var& meta, bool deferCalibration, bool createNewCalibration,
                                    bool useDevWorker, bool useDevConfig, bool devAllowInsufficientPositions,
                                    bool useAltConfig);
    bool isCalibrationDeferred() const noexcept { return calibrationDeferred.load(); }
    juce::String getJobQueueError() const;

    // ---- Calibration download (a worker thread) ----

    static constexpr int downloadTimeoutMs = 60000;
    static constexpr std::size_t defaultMaxCalibrationBytes = 256u * 1024u * 1024u;

    /** Downloads a finished job's calibration (path: the service path of its file) into
        folder as "calibration_<id8>_<local time>.tessaly-recipe": written to a temporary
        file in the folder, checked and renamed, with " (2)", " (3)" ... before the
        extension when that name exists. The id is the "X-Velko-Calibration-Id" header,
        else the job id; characters outside [a-z0-9-] become "_". A body over maxBytes
        fails. progress gets rising fractions 0.00 to 0.99. The saved file's full path,
        or empty on any failure (logged), and failure (when given) says why in words the
        person reads. The body must load with the plug-in's own archive reader, and when the
        answer names its calibration (the header) its recipe header must name the same one
        (checkDownloadedCalibration, as the plug-in's downloads check): any other body is
        written nowhere. The only request that carries the client header. */
    juce::String downloadCalibrationFile (const juce::String& path, const juce::String& jobId,
                                          std::function<void (double)> progress, const juce::File& folder,
                                          std::size_t maxBytes = defaultMaxCalibrationBytes,
                                          juce::String* failure = nullptr);
    /** A completed job's calibration was saved: the session is no longer active and the
        diagnostic lane belongs to no measurement (the ids stay). */
    void markJobComplete();
    /** The file name's id: the first 8 characters of the trimmed id, lower case, with
        every character outside [a-z0-9-] as "_". */
    static juce::String calibrationFileId (const juce::String& calibrationId);

    // ---- Queue control (message thread unless noted) ----

    /** Queues one file of the active measurement; refused (logged) without a session or
        file. */
    void queueUpload (const juce::String& localPath, const juce::String& positionId, const juce::String& channelName,
                      const juce::String& serverBasename);
    /** Drops a position's queued files and progress; a file of it in flight is ignored when
        it finishes, and removed from the service when it was stored. */
    virtual void cancelUploadsForPosition (const juce::String& positionId);
    /** Stops the thread's loop (not waited for) and forgets the session, the queue, the
        progress and the diagnostic captures; the expected files, the manifest and the
        generation stay. Notifies no listener. */
    virtual void cancelAllUploads();
    /** Releases a park for sign-in and wakes the thread. Also known as resumeAfterAuth. */
    void resumeUploads();
    virtual void resumeAfterAuth() { resumeUploads(); }
    /** Puts the failed files back into the queue of the current measurement: each that
        is not rejected, was retried fewer than three times, or is paused. */
    virtual void retryFailedUploads();
    /** Names files the service already holds, for the next submit; empties with an adopt. */
    void addExpectedServerFiles (const juce::StringArray& names);
    juce::StringArray getExpectedServerFiles() const;
    /** The user cancelled the sign-in a parked upload waits for (cancelAuth): fails that
        upload and keeps the rest of the queue; nothing when no upload is parked. Also known
        as abortAuthPark. */
    void cancelAuth();
    virtual void abortAuthPark() { cancelAuth(); }
    /** An upload waits for sign-in. */
    virtual bool isParkedForAuth() const { return paused.load(); }

    // ---- Progress (any thread) ----

    UploadProgress getUploadProgress (const juce::String& positionId) const;
    void updateUploadProgress (const juce::String& positionId, const UploadProgress& entry);
    virtual std::vector<UploadProgress> getAllUploadProgress() const;
    virtual bool hasPendingWork() const;
    void updateJobStatus (const JobInfo& job);
    int getUploadedCount() const noexcept { return uploadedCount.load(); }

    // ---- Listeners (message thread) ----

    virtual void addListener (Listener* listener);
    virtual void removeListener (Listener* listener);

    // ---- Context ----

    virtual juce::String getServiceBaseUrl() const { return baseUrl; }
    virtual WizardDebugLogger* getLogger() const { return logger; }
    AuthenticationService* getAuthService() const noexcept { return authService; }
    const Timing& getTiming() const noexcept { return timing; }

    // ---- Diagnostic capture lane ----
    //
    // Captures are uploaded by the upload thread only while no measurement file waits, as
    // best effort: one that cannot be delivered, or whose session has gone, is deleted; a
    // refusal of the service switches the lane off for the session. Captures routed before
    // the session's server measurement exists are held until flushHeldDiagCaptures.

    /** The lane-stopped callback (onDiagLaneStopped): called once on the upload thread when
        the lane is switched off for the session. Set and cleared from any thread; a clear
        waits for a call in flight, so no call starts after it. The callback must be short
        and must not set the callback. */
    void setDiagLaneStoppedCallback (std::function<void()> callback);
    bool hasDiagLaneStoppedCallback() const;
    /** Calls the lane-stopped callback, when one is set, under its lock. */
    void notifyDiagLaneStopped();

    /** Routes one capture file: queued (true), held until the session's measurement exists
        (true), or dropped with its file and those of its pair (false). capturedMeasurementId
        is the measurement bound when it was recorded (empty: none), generation the lane
        epoch then (getDiagEpoch). Any thread. */
    virtual bool routeDiagCapture (const juce::String& localPath, const juce::String& serverName, const juce::String& pairName,
                                   const juce::String& capturedMeasurementId, std::uint64_t generation);
    /** Routes a record's file stamped now: its pair name is uploadName, its server name
        uploadName with the file's extension. */
    virtual bool routeDiagCapture (const juce::File& file, const juce::String& uploadName);
    /** The handle by which the archiver's worker routes records while this manager exists. */
    DiagRecordSink diagRecordSink() const { return DiagRecordSink (diagSinkTarget); }
    /** Disables every copy of the record sink, waiting for a route in flight; the destructor
        does it first. A subclass that overrides the routing calls it in its own destructor. */
    void disableDiagRecordSink();
    /** Releases the held captures once a create bound measurementId; nothing for another id. */
    void flushHeldDiagCaptures (const juce::String& measurementId);
    /** Empties the ready queue and deletes its files. Any thread. */
    void purgeQueuedDiagCaptures();
    /** Empties the held queue, deletes its files and advances the lane epoch. Any thread. */
    virtual void purgeHeldDiagCaptures();
    /** Deletes the capture's file and every capture of its pair (from both queues); what the
        router calls dropDiagCapture. Any thread. */
    void discardDiagCapture (const DiagCapture& capture);
    std::uint64_t getDiagEpoch() const noexcept { return diagEpoch.load(); }
    bool isDiagLaneEnabled() const noexcept { return diagLaneEnabled.load(); }
    /** Switches the lane on or off for the session, as a create's answer says. */
    void setDiagLaneEnabled (bool enabled);
    std::vector<DiagCapture> queuedDiagCaptures() const;
    std::vector<DiagCapture> heldDiagCapturesNow() const;

    // ---- Pending-upload manifest (message thread) ----

    static constexpr const char* manifestWizardVersion = "1.0.0";

    /** Binds the manifest to an account (an e-mail hash); empty: to none. Another account
        than the bound one starts a fresh record. */
    virtual void setManifestOwner (const juce::String& emailHash);
    /** Starts the record of a measurement (taking the rows of a file of the same one), or
        refreshes its address and owner and writes it when it is the current one. Also
        known as beginManifest. */
    void beginPendingManifest (const juce::String& measurementId);
    /** Writes the record ("pending-upload.json") while an owner is bound and it has a
        measurement and rows. */
    void writePendingManifest();
    /** Reads "pending-upload.json" under its reading rules; false when there is none or
        it cannot be trusted. Any thread. */
    virtual bool readPendingUploadManifest (PendingUploadManifest& manifest) const;
    /** Forgets the record when it is that measurement's and deletes the file when it
        holds that measurement. */
    void discardPendingManifest (const juce::String& measurementId);
    virtual void discardPendingManifest (const PendingUploadManifest& manifest)
    {
        discardPendingManifest (juce::String (manifest.measurementId));
    }
    /** The record as the message thread holds it. */
    const PendingUploadManifest& getPendingManifest() const noexcept { return pendingManifest; }
    /** Runs edit on the message thread: at once there, else posted (dropped when the
        manager is gone first). Every change of the record goes through it. */
    void manifestOnMessageThread (std::function<void (UploadManager&)> edit);

    /** True when all four are non-empty, baseA equals baseB and hashA equals hashB. */
    static bool sameMeasurementAndServer (const juce::String& baseA, const juce::String& hashA,
                                          const juce::String& baseB, const juce::String& hashB);
    /** The lower-case hex SHA-256 of the trimmed, lower-cased e-mail; empty for none. */
    static juce::String userEmailHash (const juce::String& email);

    // ---- Requests to the service ----

    /** A current access token, or empty when there is none. On the message thread the
        sign-in service is asked directly; any other thread posts the question there and
        waits at most tokenWaitMs, less when the manager is stopping. A token holding
        control characters counts as none. */
    juce::String getValidAuthToken (bool forceRefresh);
    /** One JSON request ("GET", "POST" or "DELETE", exactly) to baseUrl + path, without
        the client header; after a 401 the token is refreshed once and the request sent
        once more. Without a token: 401 "Authentication required", nothing sent. Any
        thread; the upload thread's requests end when the uploads are cancelled. */
    NetworkHelper::Response authorisedRequest (const juce::String& path, const juce::String& method,
                                               const juce::var& body);
    /** Parks the upload in flight until a sign-in, a resume, a cancelled sign-in or a
        stop; true (with result set) when the upload must end. Upload thread only. */
    bool parkForAuthAndAwaitRelease (bool releaseOnSignIn, UploadResult& result);

    /** The code of {"detail": {"code": ...}}; empty otherwise. */
    static juce::String serverErrorCode (const juce::String& body);
    /** A 409 whose body names "reopen_required". */
    static bool isReopenRequired (int status, const juce::String& body);
    /** Asks the service to reopen a saved measurement for more uploads: Success,
        ServerBusy (the body is kept) or Rejected. Upload thread. */
    UploadResult selfHealReopenForResume (const juce::String& measurementId);

    /** Whether a measurement id may go into an address as it is: [A-Za-z0-9._-], not
        empty, not "." or "..". */
    static bool isSafeId (const juce::String& id);
    /** Whether a server file name may go into an address or a delete as it is: not
        empty, no empty, "." or ".." segment, none of "?", "#", "%", a backslash, no control
        character ("geo/..." names keep their "/"). */
    static bool isSafeFileKey (const juce::String& key);

    // ---- Server file deletion (any thread) ----

    static constexpr int deleteChunkNames = 2000;

    /** Deletes one file of a measurement on the service, on a worker thread; nothing is
        reported. "geo/" names go through the bulk delete. */
    void removeServerFileForMeasurement (const juce::String& measurementId, const juce::String& fileName);
    /** Deletes every file of the measurement on the service ({"all": true}) on a counted
        worker; onDone (may be empty) runs on the message thread: true when the service's
        answer is a 2xx whose "failed" list, if it has one, is empty; false offline, for an
        empty or unsafe id, without a token or a connection. */
    virtual void removeAllServerFiles (const juce::String& measurementId, std::function<void (bool)> onDone);
    /** Deletes the files in chunks of deleteChunkNames, one worker thread per chunk;
        onDone (may be empty) runs once on the message thread: true when every chunk was
        deleted, false offline, without a token, or when anything failed. */
    virtual void removeServerFilesBulk (const juce::String& measurementId, const juce::StringArray& fileNames,
                                std::function<void (bool)> onDone);

    /** A calibration download's progress function (bytes so far, total) that reports
        rising whole percentages 0.00 to 0.99 to onProgress, never 1.00, and nothing while
        the total is below 1. It runs on the downloading thread. */
    static std::function<void (long long, long long)> downloadProgressReporter (std::function<void (double)> onProgress);

    // ---- For the file uploader (upload thread) ----

    /** The thread was told to end, or the uploads were cancelled. */
    bool threadMustStop() const { return stopRequested.load() || threadShouldExit(); }
    /** Waits on the thread's event: notify() and every stop end it early. */
    void waitOnUploadThread (int ms) { wait (ms); }
    NetworkHelper::CancelToken& getCancelToken() noexcept { return cancelToken; }
    /** The body of the last refused request, kept for the busy message. */
    void setLastErrorBody (const juce::String& body) { lastErrorBody = body; }

private:
    void run() override;
    void uploadOne (const UploadTask& task);
    void storeFailure (const UploadTask& task, UploadResult result);
    juce::String busyMessage();
    bool isCancelledPosition (const juce::String& positionId) const;
    void checkAllUploadsComplete();
    /** Sets the stop flags, cancels the request in flight and wakes the thread. */
    void requestThreadStop();
    /** requestThreadStop, then joins the thread. */
    void stopAndJoinThread();
    /** The adopt's record of the measurement on the service; createMutex held. */
    void applyAdoptedRecord (const juce::String& id, const NetworkHelper::Response& response);
    /** Waits, bounded, for the delete workers to end. */
    void drainDeleteWorkers();
    /** Ends the submissions' waits and requests and waits for them to leave. */
    void drainSubmissions();
    /** Clears what a stopped thread leaves for the next one. */
    void resetForNewThread();
    void log (int level, const juce::String& text) const;
    /** One capture of the ready queue uploaded or put back; false when none was due. */
    bool runDiagLaneStep();
    void dropDiagCapture (const DiagCapture& capture, const juce::String& reason);
    /** Switches the lane off for the session, once. Upload thread. */
    void stopDiagLane();
    void requeueDiagCapture (const DiagCapture& capture);
    struct DiagLaneSnapshot;
    DiagLaneSnapshot snapshotDiagLane() const; // diagMutex held
    /** What the service says of a measurement when the status gate refused a submit. */
    struct SubmitStateProbe
    {
        bool reachable = false; // a 2xx answer holding a JSON object
        bool saved = false;     // "upload_status" complete, incomplete or archived
        juce::String activeJobId;
    };
    SubmitStateProbe probeSubmitState (const juce::String& measurementId);
    /** authorisedRequest that the given token ends (null: none). */
    NetworkHelper::Response authorisedRequest (const juce::String& path, const juce::String& method, const juce::var& body,
                                               NetworkHelper::CancelToken* token);
    /** The status-gate reconciliation of a submit refused with 400; nullopt: report the
        refusal as an error. */
    std::optional<juce::String> reconcileStatusGate (const juce::String& id, const juce::String& message,
                                                     bool wasSubmitted, const juce::var& meta, bool deferCalibration,
                                                     bool useDevWorker, bool useDevConfig,
                                                     bool devAllowInsufficientPositions, bool useAltConfig);
    /** Submissions in flight: the destructor ends their waits and requests, then waits
        for them to leave. */
    struct Submissions
    {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0; // guarded by mutex
        juce::WaitableEvent stop { true }; // signalled once, by the destructor
        NetworkHelper::CancelToken cancelToken; // cancelled once, by the destructor
    };
    Submissions submissions;
    std::atomic<bool> calibrationDeferred { false };
    juce::CriticalSection jobQueueErrorLock;
    juce::String jobQueueError; // jobQueueErrorLock

    /** The count of delete workers in flight, and their cancel token; the destructor
        waits for the count to reach zero, bounded, then cancels what is left. */
    struct DeleteWorkers
    {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0; // guarded by mutex
        NetworkHelper::CancelToken cancelToken;
    };
    /** Runs the DELETE on a counted worker thread, once; finished gets the status (0
        without a whole answer) and the body. */
    bool launchDelete (juce::String url, juce::MemoryBlock body, juce::StringArray headerLines,
                       std::function<void (int, const juce::String&)> finished, int timeoutMs);
    /** A token that may go into a header: one with control characters is none. */
    static bool isUsableToken (const juce::String& token);
    juce::String tokenOnMessageThread (bool forceRefresh);
    bool waitMustEnd() const;

    /** Runs call on every listener on the message thread, unless the manager is gone by
        then; dropped without a running message loop. */
    template <typename Call>
    void notifyListenersAsync (Call&& call);

    const juce::String baseUrl;
    AuthenticationService* const authService;
    WizardDebugLogger* const logger;
    const std::unique_ptr<FileUploader> uploader;
    const Timing timing;

    // createMutex (also known as sessionChangeMutex) serialises the checks, resets and
    // commits of creates with the generation changes; never held over a request or a join.
    mutable std::mutex createMutex;
    std::uint64_t createGeneration = 0; // +1 per create, release or abandon, +2 per adopt (around its join)

    mutable std::mutex sessionMutex;
    juce::String measurementId;
    juce::String jobId;
    // Also known as activeJobId (jobId), measurementActive, measurementSubmitted and
    // preexistingMeasurement (keepOnClose).
    std::atomic<bool> sessionActive { false };
    std::atomic<bool> submitted { false };
    std::atomic<bool> keepOnClose { false };

    mutable std::mutex queueMutex;
    std::deque<UploadTask> uploadQueue;

    mutable juce::ReadWriteLock progressLock;
    juce::HashMap<juce::String, UploadProgress> progress { 101 }; // also known as progressByPosition
    juce::StringArray cancelledPositions;
    juce::StringArray expectedServerFiles; // progressLock; only grows until an adopt

    mutable juce::ReadWriteLock jobLock; // also known as jobInfoLock
    JobInfo currentJob;                  // also known as currentJobInfo

    std::atomic<bool> paused { false }; // also known as parkedForAuth
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> shuttingDown { false }; // set first by the destructor
    NetworkHelper::CancelToken cancelToken; // cleared only while no thread runs
    std::atomic<bool> signInCancelled { false }; // also known as authDeclined
    std::atomic<int> uploadedCount { 0 };        // also known as completedUploadCount
    juce::String lastErrorBody; // upload thread only

    PendingUploadManifest pendingManifest; // message thread
    juce::String manifestOwner; // message thread; also known as manifestOwnerHash
    bool manifestOwnerBound = false; // also known as manifestOwnerKnown

    // diagMutex (also known as diagLaneMutex) guards both queues and diagSessionKey;
    // diagEpoch changes under it.
    mutable std::mutex diagMutex;
    std::deque<DiagCapture> diagQueue; // also known as diagUploadQueue
    std::deque<DiagCapture> heldDiagCaptures;
    juce::String diagSessionKey; // the measurement the held captures were released into (diagLaneMeasurementId)
    std::atomic<std::uint64_t> diagEpoch { 0 }; // also known as diagLaneGeneration
    std::atomic<bool> diagLaneEnabled { false };
    std::atomic<bool> diagLaneStopped { false };
    std::atomic<std::int64_t> diagRetryAtMs { 0 }; // wall clock; 0: no hold

    // What the record sink's copies route to; pointed at this manager until its destructor.
    std::shared_ptr<DiagRecordSink::Target> diagSinkTarget = std::make_shared<DiagRecordSink::Target>();
    mutable std::mutex diagCallbackMutex; // guards onDiagCapturesReleased, and is held over its call
    std::function<void()> onDiagCapturesReleased;

    juce::ListenerList<Listener> listeners;
    // Shared with the delete workers, which may outlive the manager.
    std::shared_ptr<DeleteWorkers> deleteWorkers;

    JUCE_DECLARE_WEAK_REFERENCEABLE (UploadManager)
    JUCE_DECLARE_NON_COPYABLE (UploadManager)
};

template <typename Call>
void UploadManager::notifyListenersAsync (Call&& call)
{
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages == nullptr || messages->hasStopMessageBeenSent())
        return;
    juce::MessageManager::callAsync ([weak = juce::WeakReference<UploadManager> (this), call = std::forward<Call> (call)] {
        if (auto* self = weak.get())
            self->listeners.call ([&call] (Listener& listener) { call (listener); });
    });
}
} // namespace RezovErizo::Wizard
