/*
 * Sets up telemetry answers on a StandinService and reads back the requests that came. Both
 * classes hold nothing but a reference to the service, so it must outlive them; the scripts and
 * the recorded requests live there. A test sets the answers, lets the client run, then reads the
 * requests or waits for them, picked out by method and path.
 */
#include "support/standin_service_reports.h"

#include <ctime>
#include <thread>

namespace RezovErizo::Testing
{
void StandinReportEndpoint::answer (int status)
{
    answerInTurn ({ status });
}

void StandinReportEndpoint::answerInTurn (const std::vector<int>& statuses)
{
    std::vector<StandinAnswer> answers;
    for (const int status : statuses)
        answers.push_back (StandinAnswer::json (status, "{}"));
    service.script ("POST", path, std::move (answers));
}

void StandinReportEndpoint::answerNone()
{
    StandinAnswer hang = StandinAnswer::json (200, "{}");
    hang.hang = true;
    service.script ("POST", path, { hang });
}

std::vector<StandinRequest> StandinReportEndpoint::reports() const
{
    return service.requests ("POST", path);
}

bool StandinReportEndpoint::waitForReports (std::size_t count, std::chrono::milliseconds timeout) const
{
    // Polls the service's total for this path, so reports that came before the call count too. The
    // count is tested before the clock: with enough reports already there, even a zero timeout
    // gives true.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (service.requestCount ("POST", path) < count)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

//==============================================================================
std::string StandinVasqTelemetry::flagDocument (const std::string& state, const std::string& asOf, const std::string& until,
                                                const std::string& reason)
{
    return R"({"schema":1,"asOf":")" + asOf + R"(","vasqPerformance":{"state":")" + state + "\""
         + (until.empty() ? std::string() : R"(,"until":")" + until + "\"") + R"(,"reason":")" + reason + "\"}}";
}

std::string StandinVasqTelemetry::isoNow()
{
    const std::time_t now = std::time (nullptr);
    std::tm utc {};
    ::gmtime_r (&now, &utc);
    char text[32] {};
    std::strftime (text, sizeof (text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void StandinVasqTelemetry::answerFlag (std::vector<StandinAnswer> answers)
{
    service.script ("GET", flagPath, std::move (answers));
}

void StandinVasqTelemetry::answerFlagOpen()
{
    // A handler rather than a script, since a scripted answer would repeat the asOf of the moment
    // it was set.
    service.handle ("GET", flagPath, [] (const StandinRequest&) { return StandinAnswer::json (200, flagDocument ("open", isoNow())); });
}

void StandinVasqTelemetry::answerReports (const std::vector<int>& statuses)
{
    std::vector<StandinAnswer> answers;
    for (const int status : statuses)
        answers.push_back (StandinAnswer::text (status, {}));
    answerReports (std::move (answers));
}

void StandinVasqTelemetry::answerReports (std::vector<StandinAnswer> answers)
{
    service.script ("POST", reportPath, std::move (answers));
}

std::vector<StandinRequest> StandinVasqTelemetry::flagReads() const
{
    return service.requests ("GET", flagPath);
}

std::vector<StandinRequest> StandinVasqTelemetry::reports() const
{
    return service.requests ("POST", reportPath);
}
} // namespace RezovErizo::Testing
