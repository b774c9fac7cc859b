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

/** The desktop host's telemetry on the stand-in service: its performance flag document
    (GET) and its report endpoint (POST), answered from the service's scripts (statuses,
    delays, StandinAnswer::hanging()), 404 until scripted. The requests that came are the
    service's. Safe from any thread, as the service is. */
class StandinVasqTelemetry
{
public:
    static constexpr const char* flagPath = "/api/telemetry/vasq/flag";
    static constexpr const char* reportPath = "/api/telemetry/vasq/report";

    explicit StandinVasqTelemetry (StandinService& service) : service (service) {}

    /** {"schema":1,"asOf":asOf,"vasqPerformance":{"state":state[,"until":until],"reason":reason}} */
    static std::string flagDocument (const std::string& state, const std::string& asOf, const std::string& until = {},
                                     const std::string& reason = "stand-in");
    /** The current UTC time as the flag document writes it ("YYYY-MM-DDTHH:MM:SSZ"). */
    static std::string isoNow();

    /** Answers the flag reads with these answers in turn; the last one repeats. */
    void answerFlag (std::vector<StandinAnswer> answers);
    /** An open flag as of the moment of each read. */
    void answerFlagOpen();
    /** Answers the reports in turn (an empty body); the last one repeats. */
    void answerReports (const std::vector<int>& statuses);
    void answerReports (std::vector<StandinAnswer> answers);

    std::vector<StandinRequest> flagReads() const;
    std::vector<StandinRequest> reports() const;

private:
    StandinService& service;
};
} // namespace RezovErizo::Testing
