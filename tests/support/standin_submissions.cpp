/*
 * Runs a small state machine for one measurement: stored and reopened decide whether a submit is
 * taken, and liveJob decides whether a reopen is. Route handlers and setters share these members,
 * so the methods that read or change them lock the mutex, while held, queueJob and routeJob rely
 * on their caller having locked it. A submit or create-calibration names its job in queueJob,
 * which also adds the DELETE route that ends in cancelJob. Patches gather in metaJson, from which
 * probe and reopen build their records.
 */
#include "support/standin_submissions.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace RezovErizo::Testing
{
namespace
{
std::string jsonText (const std::string& text)
{
    // The text goes between the quotes unescaped, so it must hold no quote or backslash itself; an
    // empty job id becomes a bare null.
    return text.empty() ? "null" : "\"" + text + "\"";
}
/** The body holds "defer_calibration": true (with or without blanks). */
bool asksDeferral (const std::string& body)
{
    const std::string key = "\"defer_calibration\"";
    // Searches the raw text instead of parsing it, so only the first occurrence of the key counts,
    // at whatever depth it stands.
    const auto at = body.find (key);
    if (at == std::string::npos)
        return false;
    auto i = at + key.size();
    while (i < body.size() && (body[i] == ' ' || body[i] == ':'))
        ++i;
    // A body that ends right after the key leaves i at its size, which compare accepts: nothing is
    // left to match and the result is false.
    return body.compare (i, 4, "true") == 0;
}
} // namespace

StandinSubmissions::StandinSubmissions (std::string measurementPath, std::string prefix)
    : path (std::move (measurementPath)), jobPrefix (std::move (prefix))
{
}

void StandinSubmissions::setMeta (std::string json)
{
    const std::lock_guard<std::mutex> guard (mutex);
    metaJson = std::move (json);
}

void StandinSubmissions::setReopenRecord (std::function<std::string (const std::string&)> maker)
{
    const std::lock_guard<std::mutex> guard (mutex);
    reopenRecord = std::move (maker);
}

void StandinSubmissions::finishJob (const std::string& jobId)
{
    const std::lock_guard<std::mutex> guard (mutex);
    if (liveJob == jobId)
        liveJob.clear();
}

void StandinSubmissions::serve (StandinService& serviceToUse)
{
    serviceToUse.handle ("POST", path + "/submit", [this] (const StandinRequest& request) { return submit (request); });
    serviceToUse.handle ("POST", path + "/create-calibration", [this] (const StandinRequest&) { return createCalibration(); });
    serviceToUse.handle ("POST", path + "/reopen-for-resume", [this] (const StandinRequest&) { return reopen(); });
    serviceToUse.handle ("GET", path, [this] (const StandinRequest&) { return probe(); });
    serviceToUse.handle ("PATCH", path + "/meta", [this] (const StandinRequest& request) { return patchMeta (request); });
    const std::lock_guard<std::mutex> guard (mutex);
    service = &serviceToUse;
    // A live job named through setStored before serving had no service to be routed on, so its
    // DELETE route is added now.
    if (! liveJob.empty())
        routeJob (liveJob);
}

void StandinSubmissions::setStored (bool isStoredNow, std::string activeJobId)
{
    const std::lock_guard<std::mutex> guard (mutex);
    stored = isStoredNow;
    // Clearing this closes the status gate again: a measurement set as stored refuses a submit
    // until the next reopen.
    reopened = false;
    liveJob = std::move (activeJobId);
    if (! liveJob.empty())
        routeJob (liveJob);
}

void StandinSubmissions::holdAnswers (bool hold)
{
    const std::lock_guard<std::mutex> guard (mutex);
    holding = hold;
}

void StandinSubmissions::setProbeJobs (std::vector<std::string> jobIds)
{
    const std::lock_guard<std::mutex> guard (mutex);
    probeJobs = std::move (jobIds);
    // A new list starts at its first entry, however many probes the old one answered.
    probesAnswered = 0;
}

void StandinSubmissions::setKeepsMeta (bool keeps)
{
    const std::lock_guard<std::mutex> guard (mutex);
    keepsMeta = keeps;
}

StandinAnswer StandinSubmissions::patchMeta (const StandinRequest& request)
{
    const std::lock_guard<std::mutex> guard (mutex);
    // A scripted failure must save nothing: with a patch status of 503 the meta stays as it was.
    if (keepsMeta && patchAnswer.status >= 200 && patchAnswer.status < 300)
    {
        const auto changes = juce::JSON::parse (juce::String::fromUTF8 (request.body.data(), static_cast<int> (request.body.size())))["meta"];
        if (auto* changed = changes.getDynamicObject())
        {
            auto merged = metaJson.empty() ? juce::var (new juce::DynamicObject()) : juce::JSON::parse (juce::String (metaJson));
            // Saved text that is not a JSON object cannot take properties, so the merge then
            // starts from an empty one.
            if (merged.getDynamicObject() == nullptr)
                merged = juce::var (new juce::DynamicObject());
            // The merge is one level deep: {"a": 1, "b": 2} patched with {"b": 3} gives {"a": 1,
            // "b": 3}, and a nested object is replaced whole.
            for (const auto& member : changed->getProperties())
                merged.getDynamicObject()->setProperty (member.name, member.value);
            metaJson = juce::JSON::toString (merged, true).toStdString();
        }
    }
    return patchAnswer;
}

void StandinSubmissions::setPatchAnswer (int status, int delayMs, std::string body)
{
    const std::lock_guard<std::mutex> guard (mutex);
    patchAnswer = StandinAnswer::json (status, std::move (body));
    // Set after the assignment above, which replaces the whole answer, its delay included.
    patchAnswer.delayMs = delayMs;
}

std::string StandinSubmissions::meta() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return metaJson;
}

bool StandinSubmissions::isStored() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return stored;
}

bool StandinSubmissions::isReopened() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return reopened;
}

std::vector<std::string> StandinSubmissions::cancelledJobs() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return cancelled;
}

int StandinSubmissions::jobsQueued() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return jobsMade;
}

void StandinSubmissions::restoreJobs (int queued, std::vector<std::string> cancelledJobIds)
{
    const std::lock_guard<std::mutex> guard (mutex);
    // The count never goes down, so a number already used is not given again: with 2 made and 5
    // restored, the next job is number 6.
    jobsMade = std::max (jobsMade, queued);
    cancelled = std::move (cancelledJobIds);
    for (const auto& id : cancelled)
        routeJob (id);
}

std::string StandinSubmissions::activeJob() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return liveJob;
}

std::string StandinSubmissions::queueJob()
{
    liveJob = jobPrefix + std::to_string (++jobsMade);
    routeJob (liveJob);
    return liveJob;
}

void StandinSubmissions::routeJob (const std::string& jobId)
{
    // The handler keeps its own copy of the id, since it runs long after the caller's string may
    // be gone. Before serve there is no service and nothing is routed.
    if (service != nullptr)
        service->handle ("DELETE", "/api/jobs/" + jobId, [this, jobId] (const StandinRequest&) { return cancelJob (jobId); });
}

StandinAnswer StandinSubmissions::held (StandinAnswer answer) const
{
    // The flag is read as each answer is made, so a later holdAnswers does not change this one.
    answer.hang = holding;
    return answer;
}

StandinAnswer StandinSubmissions::submit (const StandinRequest& request)
{
    const std::lock_guard<std::mutex> guard (mutex);
    if (stored && ! reopened)
        return held (StandinAnswer::json (
            400, R"({"detail": "Measurement already submitted (status: complete). Use /create-calibration for a new calibration."})"));
    stored = true;
    reopened = false;
    // A deferred submit returns before queueJob, so the job count and the live job stay as they
    // were.
    if (asksDeferral (request.body))
        return held (StandinAnswer::json (200, R"({"measurement_saved": true, "calibration_deferred": true})"));
    return held (StandinAnswer::json (200, R"({"measurement_saved": true, "job_id": ")" + queueJob() + "\"}"));
}

StandinAnswer StandinSubmissions::createCalibration()
{
    const std::lock_guard<std::mutex> guard (mutex);
    // Only stored is asked, so a reopened measurement gets a job too and stays reopened.
    if (! stored)
        return held (StandinAnswer::json (400, R"({"detail": "Measurement is not stored yet"})"));
    return held (StandinAnswer::json (
        200, R"({"job_id": ")" + queueJob() + R"(", "queue_position": 2, "total_in_queue": 3, "estimated_eta": 40})"));
}

StandinAnswer StandinSubmissions::reopen()
{
    const std::lock_guard<std::mutex> guard (mutex);
    // A running calibration holds the measurement; its job must be cancelled first.
    if (! liveJob.empty())
        return StandinAnswer::json (409, R"({"detail": {"code": "calib_lock_held", "message": "Calibration job )" + liveJob
                                             + R"( is running for this measurement"}})");
    // A measurement not yet stored is answered alike but not marked reopened; its submit is open
    // anyway.
    reopened = stored;
    if (reopenRecord)
        return StandinAnswer::json (200, reopenRecord (metaJson));
    // The id is the last path segment: "/api/measurements/m1" gives "m1".
    const auto id = path.substr (path.find_last_of ('/') + 1);
    return StandinAnswer::json (200, R"({"measurement_id": ")" + id + R"(", "upload_status": "uploading"})");
}

StandinAnswer StandinSubmissions::cancelJob (const std::string& jobId)
{
    const std::lock_guard<std::mutex> guard (mutex);
    if (std::find (cancelled.begin(), cancelled.end(), jobId) != cancelled.end())
        return StandinAnswer::json (404, R"({"detail": "Job not found"})");
    cancelled.push_back (jobId);
    // Cancelling an older job leaves a newer live one in place.
    if (liveJob == jobId)
        liveJob.clear();
    return StandinAnswer::json (204, {});
}

StandinAnswer StandinSubmissions::probe()
{
    const std::lock_guard<std::mutex> guard (mutex);
    auto job = liveJob;
    // The index stops at the last entry: with two ids, three probes read entries 0, 1 and 1.
    if (! probeJobs.empty())
        job = probeJobs[std::min (probesAnswered++, probeJobs.size() - 1)];
    const auto id = path.substr (path.find_last_of ('/') + 1);
    std::string kept;
    // The meta is inserted as JSON, not as a quoted string, with null standing in while it is
    // empty.
    if (keepsMeta)
        kept = R"(, "measurement_id": ")" + id + R"(", "meta": )" + (metaJson.empty() ? std::string ("null") : metaJson);
    return StandinAnswer::json (200, R"({"id": ")" + id + R"(", "upload_status": ")" + (stored && ! reopened ? "complete" : "uploading")
                                         + R"(", "active_job_id": )" + jsonText (job) + kept + "}");
}
} // namespace RezovErizo::Testing
