#pragma once

#include "support/standin_service.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** The service's submission actions of one measurement, served on a StandinService:
    POST <path>/submit stores the measurement and queues a job ("job-1", "job-2", ...),
    or only stores it when the body asks "defer_calibration"; once stored, a submit is
    refused by the status gate (400 "... (status: complete) ... /create-calibration")
    until the measurement is reopened. POST <path>/create-calibration queues a new job
    of a stored measurement. DELETE /api/jobs/<id> of a job queued here cancels it (204
    once, 404 after); the measurement then has no live job. POST
    <path>/reopen-for-resume opens the stored measurement again, so that a submit is
    taken once more, and answers the measurement's record; while a job of it is live the
    service refuses with 409 "calib_lock_held". GET <path> answers the record the gate's
    probe reads: {"id", "upload_status", "active_job_id"}, "complete" once stored and
    "uploading" before and while reopened. PATCH <path>/meta answers 200. The bodies of
    all of them are in the service's request log.

    Scripting a route on the service afterwards replaces the model's answer there (a
    probe that fails, a 503 to the submit). Safe from any thread; `mutex` guards the
    model, and a job's route is added to the service under it (the service calls its
    handlers without its own lock held). It must outlive the serving. */
class StandinSubmissions
{
public:
    /** path: the measurement's address, e.g. "/api/measurements/m1"; the jobs queued
        are named jobPrefix + 1, + 2, ... */
    explicit StandinSubmissions (std::string path, std::string jobPrefix = "job-");

    void serve (StandinService& service);

    /** The measurement is stored already, with this live job (empty: none). */
    void setStored (bool stored, std::string activeJobId = {});
    /** The job ids the probe reports in turn (the last one repeats); empty texts for none.
        Without a list the probe reports the live job. */
    void setProbeJobs (std::vector<std::string> jobIds);
    /** The measurement's record keeps what the PATCHes of its meta save: each PATCH's
        "meta" members are merged into it, and GET <path> answers "measurement_id" and
        "meta" as well (the record an interrupted upload's offer reads). Off unless set. */
    void setKeepsMeta (bool keeps);
    /** Delay of every PATCH answer, and its status. */
    void setPatchAnswer (int status, int delayMs, std::string body = "{}");

    /** Answers of the submit and create-calibration actions wait for
        StandinService::releaseHangs(); the service has acted on them already (a
        submission whose answer is slow to come back). */
    void holdAnswers (bool hold);

    /** The measurement's saved meta, replaced (the service's own changes to it). */
    void setMeta (std::string metaJson);
    /** The answer of a reopen that is taken: made from the meta saved (empty before the
        first PATCH); without a maker {"measurement_id", "upload_status"}. It runs with
        this model's lock held, so it must not call back into it. */
    void setReopenRecord (std::function<std::string (const std::string& metaJson)> maker);
    /** The job has finished: the measurement has no live job any more (its lock is
        released); a job that is not the live one changes nothing. */
    void finishJob (const std::string& jobId);

    /** The answers of the submit and create-calibration actions, for a model that serves
        these routes itself and follows the jobs they queue. */
    StandinAnswer submit (const StandinRequest& request);
    StandinAnswer createCalibration();

    bool isStored() const;
    /** The meta the PATCHes saved, merged, as JSON (with setKeepsMeta); empty before the first. */
    std::string meta() const;
    /** Reopened since it was last stored. */
    bool isReopened() const;
    std::string activeJob() const;
    /** The jobs queued here that a DELETE cancelled, in order. */
    std::vector<std::string> cancelledJobs() const;
    /** How many jobs were queued here (the next one is named after it). */
    int jobsQueued() const;
    /** Takes back what a restart keeps of the jobs: how many were queued, and the cancelled ones. */
    void restoreJobs (int queued, std::vector<std::string> cancelledJobIds);

private:
    StandinAnswer probe();
    StandinAnswer patchMeta (const StandinRequest& request);
    StandinAnswer reopen();
    StandinAnswer cancelJob (const std::string& jobId);
    StandinAnswer held (StandinAnswer answer) const; // mutex held
    std::string queueJob(); // mutex held
    void routeJob (const std::string& jobId); // mutex held

    const std::string path;
    const std::string jobPrefix;
    mutable std::mutex mutex;
    std::function<std::string (const std::string&)> reopenRecord;
    StandinService* service = nullptr;
    bool stored = false;
    bool reopened = false;
    bool holding = false;
    std::string liveJob;
    int jobsMade = 0;
    std::vector<std::string> cancelled;
    std::vector<std::string> probeJobs;
    std::size_t probesAnswered = 0;
    StandinAnswer patchAnswer = StandinAnswer::json (200, "{}");
    bool keepsMeta = false;
    std::string metaJson; // the merged meta; empty before the first PATCH
};
} // namespace RezovErizo::Testing
