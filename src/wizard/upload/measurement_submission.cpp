// The submission of the bound measurement for calibration, with the reconciliation of
// the service's status gate, so that one measurement never gets a second job.

#include "wizard/upload/upload_manager.h"
#include "common/text/strict_json.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/client_identity.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/upload/upload_paths.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr int infoLevel = WizardDebugLogger::info;
constexpr int errorLevel = WizardDebugLogger::error;
const char* const calibrationInProgressText =
    "Calibration in progress for this measurement. Please wait for it to finish before making changes.";

bool isSuccess (int status)
{
    return status >= 200 && status < 300;
}

// The fallback covers a missing property, not a null one: a "queue_position" of null converts to
// 0, while an absent one gives the fallback.
int intPropertyOr (const juce::var& object, const char* name, int fallback)
{
    return object.hasProperty (name) ? (int) object[name] : fallback;
}
} // namespace

// Tells why a submission that returned success has no job. It is cleared when a submission passes
// its first checks and filled when the measurement was saved but not queued.
juce::String UploadManager::getJobQueueError() const
{
    const juce::ScopedLock hold (jobQueueErrorLock);
    return jobQueueError;
}

// Signals first, then waits. The stop event ends the pause in reconcileStatusGate and the token
// cancels requests in progress, so the counted calls can leave and the wait can end.
void UploadManager::drainSubmissions()
{
    submissions.stop.signal();
    submissions.cancelToken.cancel();
    std::unique_lock<std::mutex> hold (submissions.mutex);
    submissions.idle.wait (hold, [this] { return submissions.running == 0; });
}

// Detached workers count as submissions: the destructor's drain waits for them too.
void UploadManager::registerDetachedWorker()
{
    // Each call must be matched by one unregisterDetachedWorker, or the drain waits for ever.
    const std::lock_guard<std::mutex> hold (submissions.mutex);
    ++submissions.running;
}

void UploadManager::unregisterDetachedWorker()
{
    const std::lock_guard<std::mutex> hold (submissions.mutex);
    // Notified with the mutex still held, so the drain cannot wake up, return and let idle be
    // destroyed while this call is using it.
    if (--submissions.running == 0)
        submissions.idle.notify_all();
}

// Returns an empty string on success and a message for the user otherwise. Success includes a
// measurement that was saved without a job; getJobQueueError then holds the service's reason. It
// may run once more through reconcileStatusGate, as a /create-calibration request.
juce::String UploadManager::submitMeasurement (const juce::var& meta, bool deferCalibration, bool createNewCalibration,
                                               bool useDevWorker, bool useDevConfig,
                                               bool devAllowInsufficientPositions, bool useAltConfig)
{
    // Counted, so that the destructor waits for this call to leave the manager.
    struct Running
    {
        explicit Running (Submissions& s) : submissions (s)
        {
            const std::lock_guard<std::mutex> hold (submissions.mutex);
            ++submissions.running;
        }
        ~Running()
        {
            const std::lock_guard<std::mutex> hold (submissions.mutex);
            if (--submissions.running == 0)
                submissions.idle.notify_all();
        }
        Submissions& submissions;
    } running (submissions);
    // Checked after this call has been counted. The other way round, the drain could see a count
    // of zero between the check and the count and let the manager go while this call is still in
    // it.
    if (shuttingDown)
        return "Upload service is shutting down";

    // The id is copied once and used for the whole call, so that a session bound during the
    // request can be told apart from the one submitted.
    juce::String id;
    {
        const std::lock_guard<std::mutex> hold (sessionMutex);
        id = measurementId;
    }
    if (! sessionActive || id.isEmpty())
    {
        log (errorLevel, "No active measurement to submit");
        return "No active measurement to submit";
    }
    if (! isSafeId (id))
    {
        log (errorLevel, "Measurement id is not safe in an address: submit refused");
        return "No active measurement to submit";
    }

    // The outcomes of an earlier submission are cleared before sending, so what is read afterwards
    // belongs to this one.
    calibrationDeferred.exchange (false);
    {
        const juce::ScopedLock hold (jobQueueErrorLock);
        jobQueueError.clear();
    }
    // Read before the request, because the reconciliation needs to know whether the measurement
    // was saved before this call, and the flag may change on the way.
    const bool wasSubmitted = submitted.load();

    // A first submission goes to /submit. Once submitted, a repeat goes to /create-calibration,
    // unless calibration is deferred, which uses /submit again. createNewCalibration forces
    // /create-calibration in either state.
    const bool useCreateCalibration = createNewCalibration || (wasSubmitted && ! deferCalibration);
    const auto path = measurementsPath() + id + (useCreateCalibration ? "/create-calibration" : "/submit");
    log (infoLevel, (useCreateCalibration ? "Creating new calibration for measurement: " : "Submitting measurement: ") + id);

    // bodyVar holds the reference that owns the object; the raw pointer is good for as long as
    // bodyVar lives.
    auto* body = new juce::DynamicObject();
    juce::var bodyVar (body);
    body->setProperty ("meta", meta);
    body->setProperty ("wizard_version", clientIdentity().version);
    if (deferCalibration)
        body->setProperty ("defer_calibration", true);
    if (useDevWorker)
        body->setProperty ("use_dev_worker", true);
    if (useDevConfig)
        body->setProperty ("use_dev_config", true);
    if (useAltConfig)
        body->setProperty ("use_alt_config", true);
    if (devAllowInsufficientPositions)
        body->setProperty ("dev_allow_insufficient_positions", true);

    // The union of the completed uploads and expectedServerFiles. Both sources can name the same
    // file, and two uploads can share a key, so a name is added just once.
    juce::Array<juce::var> expected;
    {
        const juce::ScopedReadLock hold (progressLock);
        for (juce::HashMap<juce::String, UploadProgress>::Iterator entry (progress); entry.next();)
        {
            if (entry.getValue().state != UploadProgress::completeState)
                continue;
            const juce::var name (fileKeyFor (entry.getValue().serverBasename));
            if (! expected.contains (name))
                expected.add (name);
        }
        for (const auto& name : expectedServerFiles)
            if (! expected.contains (juce::var (name)))
                expected.add (name);
    }
    // With no names the property is sent as null, not as an empty list.
    body->setProperty ("expected_files", expected.isEmpty() ? juce::var() : juce::var (expected));

    const auto json = juce::JSON::toString (bodyVar, true, 15);
    log (infoLevel, "Submit payload size: " + juce::String ((juce::int64) json.getNumBytesAsUTF8()) + " bytes");

    const auto token = getValidAuthToken (false);
    if (token.isEmpty())
    {
        log (errorLevel, "Failed to get auth token for submit");
        return "Failed to get auth token for submit";
    }

    const auto url = baseUrl + path;
    auto* cancel = &submissions.cancelToken;
    // The helper's own retry sends it again only when no connection could be made: a submit
    // the service may have received is never sent twice.
    const auto response = NetworkHelper::postJSONWithAuth (url, json, token, submitTimeoutMs, logger, cancel,
                                                           NetworkHelper::ClientHeader::omit);

    // Status 0 means no HTTP answer came, so whether the service saved the measurement is unknown.
    // No local state is changed and no status is probed.
    if (response.statusCode == 0)
    {
        log (errorLevel, "Failed to connect to server for submit");
        return "Failed to connect to server for submit";
    }

    if (isSuccess (response.statusCode))
    {
        const auto answer = parseStrictJsonOrVoid (response.body);
        // The answer is about the measurement it was sent for: a session bound meanwhile (the
        // user went on to another measurement) keeps its own submitted state and job.
        if (getMeasurementId() != id)
        {
            log (infoLevel, "Submit answer for " + id + " arrived after the session moved to "
                                + (getMeasurementId().isEmpty() ? juce::String ("no measurement") : getMeasurementId())
                                + " - not applied to it");
            // The earlier measurement was saved, so its pending manifest is dropped by id; the
            // session bound now is not touched.
            if ((bool) answer.getProperty ("measurement_saved", false))
                manifestOnMessageThread ([id] (UploadManager& manager) { manager.discardPendingManifest (id); });
            // Empty, because the submission itself succeeded even though nobody is left to show
            // its job to.
            return {};
        }
        if ((bool) answer.getProperty ("measurement_saved", false))
        {
            // Set when the answer says the measurement was saved, not on any 2xx. The next
            // submission's address depends on this flag.
            submitted.exchange (true);
            manifestOnMessageThread ([id] (UploadManager& manager) { manager.discardPendingManifest (id); });
        }
        if (answer.hasProperty ("calibration_deferred") && (bool) answer["calibration_deferred"])
            calibrationDeferred.exchange (true);

        // This local hides the member of the same name, which is why the member is written through
        // this-> below.
        auto jobId = answer.getProperty ("job_id", {}).toString();
        // The id goes into the job socket's address and the calibration's: one that could
        // leave its path segment is never followed, and the answer counts as one without a job.
        if (jobId.isNotEmpty() && ! isSafeId (jobId))
        {
            log (errorLevel, "Submit answer named a job id that is not a plain id - not following it");
            jobId = {};
        }
        if (jobId.isNotEmpty())
        {
            {
                const std::lock_guard<std::mutex> hold (sessionMutex);
                this->jobId = jobId;
            }
            // Starts from the current job info, so fields that are not set here keep their values.
            // An answer without a queue position counts as position 1.
            auto job = getJobInfo();
            job.jobId = jobId;
            job.queued = true;
            job.position = intPropertyOr (answer, "queue_position", 1);
            job.totalInQueue = intPropertyOr (answer, "total_in_queue", 0);
            job.estimatedWaitSeconds = intPropertyOr (answer, "estimated_eta", 0);
            updateJobStatus (job);
            log (infoLevel, juce::String::fromUTF8 ("Measurement submitted \xe2\x80\x94 job_id=") + jobId);
            return {};
        }

        // A deferred calibration comes through here as well. Without a "job_error" the reason is
        // empty, so no queue error is reported.
        const auto reason = answer.getProperty ("job_error", {}).toString();
        log (infoLevel, "Measurement saved but job not queued: " + reason);
        const juce::ScopedLock hold (jobQueueErrorLock);
        jobQueueError = reason;
        return {};
    }

    juce::String message = response.statusCode == 0 ? unreachableServiceMessage (", so the measurement was not sent for calibration")
                                                    : "Submit failed (HTTP " + juce::String (response.statusCode) + ")";
    // The service's own "detail" replaces the generic text when the body is a JSON object that has
    // one.
    if (response.body.isNotEmpty())
    {
        log (errorLevel, "Server response: " + NetworkHelper::truncateForLog (response.body, NetworkHelper::logBodyChars));
        const auto answer = parseStrictJsonOrVoid (response.body);
        if (answer.isObject() && answer.hasProperty ("detail"))
            message = detailText (answer["detail"]);
    }

    // Recognises the refusal by its wording, since 400 also stands for other errors. Requests to
    // /create-calibration are left out, which keeps the retry from reconciling again: the
    // recursion goes one level deep at most.
    const bool statusGate = response.statusCode == 400 && response.body.isNotEmpty() && ! useCreateCalibration
                            && (response.body.contains ("create-calibration") || response.body.contains ("(status: complete)")
                                || response.body.contains ("(status: incomplete)"));
    // No value means the gate could not be settled, and the refusal is then reported below like
    // any other error.
    if (statusGate)
        if (auto settled = reconcileStatusGate (id, message, wasSubmitted, meta, deferCalibration, useDevWorker,
                                                useDevConfig, devAllowInsufficientPositions, useAltConfig))
            return *settled;

    if (responseIsCalibLockHeld (response.statusCode, response.body))
    {
        log (infoLevel, juce::String::fromUTF8 ("Submit returned 409 calib_lock_held \xe2\x80\x94 calibration already in progress for measurement ") + id);
        return calibrationInProgressText;
    }

    // For 429 the text is taken from the response body; other statuses go through the mapping to
    // user messages.
    auto result = response.statusCode == 429 ? serverErrorDetail (response.body)
                                             : userMessageForServerError (response.statusCode, message.trim());
    // An empty return value means success, so an error without any text must not be returned as it
    // is.
    if (result.isEmpty())
        result = "Unknown Error";
    log (errorLevel, result);
    return result;
}

// Asks the service what it holds and settles the refusal. No value leaves the submit's own error
// standing, an empty string reports success, and any other text is the message to show.
std::optional<juce::String> UploadManager::reconcileStatusGate (const juce::String& id, const juce::String& message,
                                                                bool wasSubmitted, const juce::var& meta,
                                                                bool deferCalibration, bool useDevWorker,
                                                                bool useDevConfig, bool devAllowInsufficientPositions,
                                                                bool useAltConfig)
{
    const auto probe = probeSubmitState (id);
    auto liveJob = probe.activeJobId;

    if (liveJob.isNotEmpty() && ! isSafeId (liveJob))
    {
        // Neither followed nor doubled by a second job: the submit's own error stands.
        log (errorLevel, "Submit-state probe named a live job id that is not a plain id - not adopting it");
        return std::nullopt;
    }
    // Applies when this client did not know the measurement was saved, as when an earlier answer
    // was lost. With wasSubmitted set there is no pause.
    if (probe.reachable && probe.saved && ! wasSubmitted && liveJob.isEmpty())
    {
        // The job may be committed just after the measurement: look once more before
        // queueing one. The manager's destruction ends the wait.
        if (! submissions.stop.wait (timing.jobCommitWindowMs))
        {
            // Reached when the pause ran out without a stop signal. If this second look fails or
            // names no job, liveJob stays empty and the code below queues a calibration.
            const auto again = probeSubmitState (id);
            if (again.reachable && again.saved && again.activeJobId.isNotEmpty())
            {
                if (! isSafeId (again.activeJobId))
                {
                    log (errorLevel, "Submit-state re-probe named a live job id that is not a plain id - not adopting it");
                    return std::nullopt;
                }
                liveJob = again.activeJobId;
                log (infoLevel, "Submit-state re-probe after the job-commit window found job " + liveJob + " on measurement " + id
                                    + juce::String::fromUTF8 (" \xe2\x80\x94 adopting it instead of queueing a second one."));
            }
        }
        else
        {
            return juce::String ("Upload service is shutting down");
        }
    }

    if (! (probe.reachable && probe.saved))
    {
        log (errorLevel, "Submit returned the 400 status gate but the server "
                             + juce::String (probe.reachable ? "does not report this measurement as saved"
                                                             : "could not be asked for its state")
                             + juce::String::fromUTF8 (" \xe2\x80\x94 not adopting submitted state."));
        return std::nullopt;
    }

    if (liveJob.isEmpty())
    {
        log (infoLevel, "Submit returned 400 status-gate (\"" + message + "\"); server confirms measurement " + id
                            + " is saved with no live job. Adopting submitted state and retrying as /create-calibration.");
        // Set before the retry, which is sent as createNewCalibration and so goes to the other
        // address. The retry returns its own result, and its answer decides what happens to the
        // pending manifest.
        submitted.exchange (true);
        return submitMeasurement (meta, deferCalibration, true, useDevWorker, useDevConfig, devAllowInsufficientPositions,
                                  useAltConfig);
    }

    // The measurement was saved earlier, so the live job works on that version and this request
    // was refused. Returning success would hide that the new edits are not in it.
    if (wasSubmitted)
    {
        log (errorLevel, "Submit returned the 400 status gate on already-saved measurement " + id + " while job " + liveJob
                             + juce::String::fromUTF8 (" is live \xe2\x80\x94 this request's edits were NOT persisted; "
                                                       "reporting the calibration-in-progress barrier instead of success."));
        return juce::String (calibrationInProgressText);
    }

    // Brings the manager to the state an accepted submission would have left: submitted, manifest
    // discarded and job followed. The queue position is not touched, because the probe does not
    // tell it.
    submitted.exchange (true);
    manifestOnMessageThread ([id] (UploadManager& manager) { manager.discardPendingManifest (id); });
    setActiveJobId (liveJob);
    auto job = getJobInfo();
    job.measurementId = id;
    job.jobId = liveJob;
    job.queued = true;
    updateJobStatus (job);
    log (infoLevel, "Submit returned the 400 status gate; server confirms measurement " + id + " is saved with live job "
                        + liveJob + juce::String::fromUTF8 (" \xe2\x80\x94 adopting that job rather than queueing a second one."));
    // An empty string inside the optional reports success, unlike std::nullopt, which would let
    // the refusal stand.
    return juce::String();
}

// Reads the saved state and the live job of a measurement. Without a 2xx answer holding a JSON
// object the probe is returned as constructed, which the caller takes as "could not be asked", not
// as "not saved".
UploadManager::SubmitStateProbe UploadManager::probeSubmitState (const juce::String& id)
{
    SubmitStateProbe probe;
    // The manager's destruction ends this request as it ends the submission's own.
    const auto response = authorisedRequest (measurementsPath() + id, "GET", juce::var(), &submissions.cancelToken);
    if (! isSuccess (response.statusCode))
    {
        log (infoLevel, "Submit-state probe for " + id + ": GET returned HTTP " + juce::String (response.statusCode)
                            + juce::String::fromUTF8 (" \xe2\x80\x94 server truth unknown"));
        return probe;
    }
    const auto answer = parseStrictJsonOrVoid (response.body);
    if (! answer.isObject())
    {
        log (infoLevel, "Submit-state probe for " + id
                            + juce::String::fromUTF8 (": response was not a JSON object \xe2\x80\x94 server truth unknown"));
        return probe;
    }
    probe.reachable = true;
    const auto status = answer.getProperty ("upload_status", {}).toString().trim().toLowerCase();
    // Compared after trimming and lower-casing, so " Complete" counts as saved. A status other
    // than these three, or none, counts as not saved, and then no job is adopted or queued.
    probe.saved = status == "complete" || status == "incomplete" || status == "archived";
    probe.activeJobId = answer.getProperty ("active_job_id", {}).toString().trim();
    log (infoLevel, "Submit-state probe for " + id + ": upload_status='" + status + "' active_job_id='" + probe.activeJobId + "'");
    return probe;
}
} // namespace RezovErizo::Wizard
