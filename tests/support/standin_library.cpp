#include "support/standin_library.h"

#include <algorithm>

namespace RezovErizo::Testing
{
StandinLibrary::StandinLibrary (StandinService& s) : service (s)
{
    service.handle ("GET", "/api/measurements/", [this] (const StandinRequest&) {
        const std::lock_guard<std::mutex> guard (mutex);
        return list (measurements);
    });
    service.handle ("GET", "/api/calibrations/", [this] (const StandinRequest&) {
        const std::lock_guard<std::mutex> guard (mutex);
        return list (calibrations);
    });
    service.handle ("GET", "/api/measurements/quota", [this] (const StandinRequest&) {
        const std::lock_guard<std::mutex> guard (mutex);
        return StandinAnswer::json (200, quota);
    });
}

void StandinLibrary::addMeasurement (const std::string& id, const std::string& metaJson)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        measurements.push_back ({ id, R"({"measurement_id": ")" + id + R"(", "created_at": "2026-12-01T10:00:00Z", "meta": )"
                                          + metaJson + "}" });
    }
    service.handle ("DELETE", "/api/measurements/" + id, [this, id] (const StandinRequest&) { return remove (measurements, id); });
}

void StandinLibrary::addCalibration (const std::string& id, const std::string& name)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        calibrations.push_back ({ id, R"({"calibration_id": ")" + id + R"(", "name": ")" + name
                                          + R"(", "created_at": "2026-12-01T11:00:00Z"})" });
    }
    service.handle ("DELETE", "/api/calibrations/" + id, [this, id] (const StandinRequest&) { return remove (calibrations, id); });
}

void StandinLibrary::setQuota (std::string quotaJson)
{
    const std::lock_guard<std::mutex> guard (mutex);
    quota = std::move (quotaJson);
}

void StandinLibrary::addJob (const std::string& id)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        liveJobs.push_back (id);
    }
    service.handle ("DELETE", "/api/jobs/" + id, [this, id] (const StandinRequest&) {
        const std::lock_guard<std::mutex> guard (mutex);
        const auto at = std::find (liveJobs.begin(), liveJobs.end(), id);
        if (at == liveJobs.end())
            return StandinAnswer::json (404, R"({"detail": "Job not found"})");
        liveJobs.erase (at);
        cancelled.push_back (id);
        return StandinAnswer::text (204, "");
    });
}

StandinAnswer StandinLibrary::list (const std::vector<Item>& items) const
{
    std::string body = "[";
    for (const auto& item : items)
        body += (body.size() > 1 ? ", " : "") + item.json;
    return StandinAnswer::json (200, body + "]");
}

StandinAnswer StandinLibrary::remove (std::vector<Item>& items, const std::string& id)
{
    const std::lock_guard<std::mutex> guard (mutex);
    const auto at = std::find_if (items.begin(), items.end(), [&] (const Item& item) { return item.id == id; });
    if (at == items.end())
        return StandinAnswer::json (404, R"({"detail": "Not found"})");
    items.erase (at);
    return StandinAnswer::text (204, "");
}

std::vector<std::string> StandinLibrary::idsOf (const std::vector<Item>& items)
{
    std::vector<std::string> ids;
    for (const auto& item : items)
        ids.push_back (item.id);
    return ids;
}

std::vector<std::string> StandinLibrary::measurementIds() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return idsOf (measurements);
}

std::vector<std::string> StandinLibrary::calibrationIds() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return idsOf (calibrations);
}

std::vector<std::string> StandinLibrary::cancelledJobs() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return cancelled;
}
} // namespace RezovErizo::Testing
