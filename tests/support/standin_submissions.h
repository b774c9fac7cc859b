#pragma once

#include "support/standin_service.h"

#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** The service's submission actions of one measurement, served on a StandinService:
    POST <path>/submit stores the measurement and queues a job ("job-1", "job-2", ...),
    or only stores it when the body asks "defer_calibration"; once stored, a submit is
    refused by the status gate (400 "... (status: complete) ... /create-calibration").
    POST <path>/create-calibration queues a new job of a stored measurement. GET <path>
    answers the record the gate's probe reads: {"id", "upload_status", "active_job_id"}.
    PATCH <path>/meta answers 200 (the bodies are in the service's request log).

    Scripting a route on the service afterwards replaces the model's answer there (a
    probe that fails, a 503 to the submit). Safe from any thread; it must outlive the
    serving. */
class StandinSubmissions
{
public:
    /** path: the measurement's address, e.g. "/api/measurements/m1". */
    explicit StandinSubmissions (std::string path);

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

    bool isStored() const;
    std::string activeJob() const;

private:
    StandinAnswer submit (const StandinRequest& request);
    StandinAnswer createCalibration();
    StandinAnswer probe();
    StandinAnswer patchMeta (const StandinRequest& request);
    std::string queueJob(); // mutex held

    const std::string path;
    mutable std::mutex mutex;
    bool stored = false;
    std::string liveJob;
    int jobsMade = 0;
    std::vector<std::string> probeJobs;
    std::size_t probesAnswered = 0;
    StandinAnswer patchAnswer = StandinAnswer::json (200, "{}");
    bool keepsMeta = false;
    std::string metaJson; // the merged meta; empty before the first PATCH
};
} // namespace RezovErizo::Testing
