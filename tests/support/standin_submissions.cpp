#include "support/standin_submissions.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Testing
{
namespace
{
std::string jsonText (const std::string& text)
{
    return text.empty() ? "null" : "\"" + text + "\"";
}
/** The body holds "defer_calibration": true (with or without blanks). */
bool asksDeferral (const std::string& body)
{
    const std::string key = "\"defer_calibration\"";
    const auto at = body.find (key);
    if (at == std::string::npos)
        return false;
    auto i = at + key.size();
    while (i < body.size() && (body[i] == ' ' || body[i] == ':'))
        ++i;
    return body.compare (i, 4, "true") == 0;
}
} // namespace

StandinSubmissions::StandinSubmissions (std::string measurementPath) : path (std::move (measurementPath))
{
}

void StandinSubmissions::serve (StandinService& service)
{
    service.handle ("POST", path + "/submit", [this] (const StandinRequest& request) { return submit (request); });
    service.handle ("POST", path + "/create-calibration", [this] (const StandinRequest&) { return createCalibration(); });
    service.handle ("GET", path, [this] (const StandinRequest&) { return probe(); });
    service.handle ("PATCH", path + "/meta", [this] (const StandinRequest& request) { return patchMeta (request); });
}

void StandinSubmissions::setStored (bool isStoredNow, std::string activeJobId)
{
    const std::lock_guard<std::mutex> guard (mutex);
    stored = isStoredNow;
    liveJob = std::move (activeJobId);
}

void StandinSubmissions::setProbeJobs (std::vector<std::string> jobIds)
{
    const std::lock_guard<std::mutex> guard (mutex);
    probeJobs = std::move (jobIds);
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
    if (keepsMeta && patchAnswer.status >= 200 && patchAnswer.status < 300)
    {
        const auto changes = juce::JSON::parse (juce::String::fromUTF8 (request.body.data(), static_cast<int> (request.body.size())))["meta"];
        if (auto* changed = changes.getDynamicObject())
        {
            auto merged = metaJson.empty() ? juce::var (new juce::DynamicObject()) : juce::JSON::parse (juce::String (metaJson));
            if (merged.getDynamicObject() == nullptr)
                merged = juce::var (new juce::DynamicObject());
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
    patchAnswer.delayMs = delayMs;
}

bool StandinSubmissions::isStored() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return stored;
}

std::string StandinSubmissions::activeJob() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return liveJob;
}

std::string StandinSubmissions::queueJob()
{
    liveJob = "job-" + std::to_string (++jobsMade);
    return liveJob;
}

StandinAnswer StandinSubmissions::submit (const StandinRequest& request)
{
    const std::lock_guard<std::mutex> guard (mutex);
    if (stored)
        return StandinAnswer::json (
            400, R"({"detail": "Measurement already submitted (status: complete). Use /create-calibration for a new calibration."})");
    stored = true;
    if (asksDeferral (request.body))
        return StandinAnswer::json (200, R"({"measurement_saved": true, "calibration_deferred": true})");
    return StandinAnswer::json (200, R"({"measurement_saved": true, "job_id": ")" + queueJob() + "\"}");
}

StandinAnswer StandinSubmissions::createCalibration()
{
    const std::lock_guard<std::mutex> guard (mutex);
    if (! stored)
        return StandinAnswer::json (400, R"({"detail": "Measurement is not stored yet"})");
    return StandinAnswer::json (200, R"({"job_id": ")" + queueJob() + R"(", "queue_position": 2, "total_in_queue": 3, "estimated_eta": 40})");
}

StandinAnswer StandinSubmissions::probe()
{
    const std::lock_guard<std::mutex> guard (mutex);
    auto job = liveJob;
    if (! probeJobs.empty())
        job = probeJobs[std::min (probesAnswered++, probeJobs.size() - 1)];
    const auto id = path.substr (path.find_last_of ('/') + 1);
    std::string kept;
    if (keepsMeta)
        kept = R"(, "measurement_id": ")" + id + R"(", "meta": )" + (metaJson.empty() ? std::string ("null") : metaJson);
    return StandinAnswer::json (200, R"({"id": ")" + id + R"(", "upload_status": ")" + (stored ? "complete" : "uploading")
                                         + R"(", "active_job_id": )" + jsonText (job) + kept + "}");
}
} // namespace RezovErizo::Testing
