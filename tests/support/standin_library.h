#pragma once

#include "support/standin_service.h"

#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** The account's library on a StandinService: GET /api/measurements/ and
    GET /api/calibrations/ answer the stored items as a JSON array (each item's JSON as the
    test gave it), GET /api/measurements/quota the quota JSON; DELETE /api/measurements/<id>
    and DELETE /api/calibrations/<id> of a stored item remove it and answer 204, of one
    gone 404; DELETE /api/jobs/<id> of a job added here answers 204 once and 404 after.
    Routes are exact paths, so items and jobs are served as they are added. Scripting a
    route on the service afterwards replaces the model's answer there. Safe from any
    thread; it must outlive the serving. */
class StandinLibrary
{
public:
    explicit StandinLibrary (StandinService& service);

    /** A stored measurement {"measurement_id": id, "created_at", "meta": metaJson}. */
    void addMeasurement (const std::string& id, const std::string& metaJson = "{}");
    /** A calibration {"calibration_id": id, "name": name, "created_at"}. */
    void addCalibration (const std::string& id, const std::string& name);
    void setQuota (std::string quotaJson);
    /** A live job that DELETE /api/jobs/<id> cancels. */
    void addJob (const std::string& id);

    std::vector<std::string> measurementIds() const;
    std::vector<std::string> calibrationIds() const;
    std::vector<std::string> cancelledJobs() const;

private:
    struct Item
    {
        std::string id;
        std::string json;
    };

    StandinAnswer list (const std::vector<Item>& items) const; // mutex held
    StandinAnswer remove (std::vector<Item>& items, const std::string& id);
    static std::vector<std::string> idsOf (const std::vector<Item>& items);

    StandinService& service;
    mutable std::mutex mutex;
    std::vector<Item> measurements, calibrations;
    std::string quota = R"({"calibrations": {"used": 0, "limit": 10, "in_progress": 0}, "measurements": {"used": 0, "limit": 10}})";
    std::vector<std::string> liveJobs, cancelled;
};
} // namespace RezovErizo::Testing
