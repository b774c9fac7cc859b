#include "support/standin_service_reports.h"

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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (service.requestCount ("POST", path) < count)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}
} // namespace RezovErizo::Testing
