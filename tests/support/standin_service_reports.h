#pragma once

#include "support/standin_service.h"

namespace RezovErizo::Testing
{
/** The wizard's telemetry report endpoint on the stand-in service: answers each POST
    with 200, 404, 503 or not at all, and keeps the requests that came. Safe from any
    thread, as the service is. */
class StandinReportEndpoint
{
public:
    static constexpr const char* path = "/api/telemetry/wizard/report";

    explicit StandinReportEndpoint (StandinService& service) : service (service) {}

    /** Answers every report with this status (an empty JSON object as the body). */
    void answer (int status);
    /** Answers the reports in turn; the last one repeats. */
    void answerInTurn (const std::vector<int>& statuses);
    /** Never answers (until the service releases its hanging answers or stops). */
    void answerNone();

    std::vector<StandinRequest> reports() const;
    bool waitForReports (std::size_t count, std::chrono::milliseconds timeout) const;

private:
    StandinService& service;
};
} // namespace RezovErizo::Testing
