// The page's poll of a job: one query per call, its answer or failure as "onJobStatus".

#include "plugin/cloud/job_status_query.h"

#include "hosted_cloud_test.h"
#include "recording_cloud_host.h"
#include "support/message_thread.h"

namespace RezovErizo::Testing
{
namespace
{
using Answer = StandinAnswer;

// Puts a query over the recording host and reads its outcome back as one line of JSON, so a test
// compares the whole payload, member order and number format included, in a single string
// comparison. The host comes from the base class and so outlives the query.
class JobStatusQueryTest : public HostedCloudTest
{
protected:
    // Empties the host's record, asks on the message thread, settles, then reads what was
    // recorded. With no event or several, the result is a text such as "events: 2", which fails
    // the comparison and shows the count.
    juce::String ask (const juce::String& jobId)
    {
        {
            // Held for the clearing alone: the mutex is not recursive and has to be free again
            // before the query and its workers run.
            const std::lock_guard<std::mutex> lock (host.mutex);
            host.events.clear();
        }
        runOnMessageThread ([this, jobId] { query.requestJobStatus (jobId); });
        settle();
        const auto events = host.eventsNamed (JobStatusQuery::statusEvent);
        return events.size() == 1 ? juce::JSON::toString (events[0].value, true) : "events: " + juce::String ((int) events.size());
    }

    JobStatusQuery query { host };
};

TEST_F (JobStatusQueryTest, AnswersAndFailuresBecomeOneEventEach)
{
    struct Case
    {
        const char* name;
        std::vector<Answer> answers;
        const char* expected;
        std::size_t requests;
    };
    // Successful answers carry progress as a floating-point number, so a service value of 0 prints
    // as 0.0, while failures carry a plain 0. The j delimiter is needed where a message ends in a
    // bracket followed by a quote, which would close an ordinary raw string.
    const std::vector<Case> cases {
        { "running as texts", { Answer::jobStatus ("running", "\"0.4\"") },
          R"({"ok": true, "jobId": "job-1", "status": "running", "progress": 0.4, "errorMessage": ""})", 1 },
        { "completed as numbers", { Answer::jobStatus ("completed", "1", "none") },
          R"({"ok": true, "jobId": "job-1", "status": "completed", "progress": 1.0, "errorMessage": "none"})", 1 },
        { "numbers where texts belong", { Answer::json (200, R"({"status": 3, "progress": true, "error_message": 7})") },
          R"({"ok": true, "jobId": "job-1", "status": "3", "progress": 1.0, "errorMessage": "7"})", 1 },
        { "2xx that is not JSON", { Answer::text (200, "<html>") },
          R"({"ok": true, "jobId": "job-1", "status": "", "progress": 0.0, "errorMessage": ""})", 1 },
        { "404 without a body", { Answer::text (404, "") },
          R"j({"ok": false, "jobId": "job-1", "status": "unknown", "progress": 0, "errorCode": "http_404", "errorMessage": "Request failed (error 404)"})j", 1 },
        { "service error", { Answer::json (410, R"({"error": {"code": "job_gone", "message": "Gone."}})") },
          R"({"ok": false, "jobId": "job-1", "status": "unknown", "progress": 0, "errorCode": "job_gone", "errorMessage": "Gone."})", 1 },
        { "401 renewed", { Answer::json (401, "{}"), Answer::jobStatus ("queued", "0") },
          R"({"ok": true, "jobId": "job-1", "status": "queued", "progress": 0.0, "errorMessage": ""})", 2 },
        { "401 twice", { Answer::json (401, "{}") },
          R"j({"ok": false, "jobId": "job-1", "status": "unknown", "progress": 0, "errorCode": "http_401", "errorMessage": "Request failed (error 401)"})j", 2 },
    };
    for (const auto& c : cases)
    {
        // Leaves the counts below to this case alone.
        service.clearRequests();
        service.script ("GET", "/api/jobs/job-1", c.answers);
        EXPECT_EQ (ask ("job-1"), c.expected) << c.name;
        const auto requests = service.requests ("GET", "/api/jobs/job-1");
        ASSERT_EQ (requests.size(), c.requests) << c.name;
        // The first request goes out with token-1 even in the case after a renewal; token-2
        // belongs to the repeat that follows a 401. In the last case one scripted 401 has to
        // answer both requests, and the second ends the query.
        EXPECT_EQ (requests[0].header ("Authorization"), "Bearer token-1") << c.name;
        if (c.requests == 2)
            EXPECT_EQ (requests[1].header ("Authorization"), "Bearer token-2") << c.name;
    }
}

TEST_F (JobStatusQueryTest, WithoutAnIdOrASessionNothingIsAsked)
{
    // An empty id gives the same code as a missing session, and these failures have no
    // errorMessage member.
    const char* notSignedIn = R"({"ok": false, "jobId": "", "status": "unknown", "progress": 0, "errorCode": "not_signed_in"})";
    EXPECT_EQ (ask (""), notSignedIn);

    host.signedIn = false;
    EXPECT_EQ (ask ("job-1"), R"({"ok": false, "jobId": "job-1", "status": "unknown", "progress": 0, "errorCode": "not_signed_in"})");

    host.signedIn = true;
    host.token = ""; // signed in, but no token can be had
    EXPECT_EQ (ask ("job-1"), R"({"ok": false, "jobId": "job-1", "status": "unknown", "progress": 0, "errorCode": "not_signed_in"})");
    // Covers the three calls above, as nothing clears the count between them.
    EXPECT_EQ (service.requestCount(), 0u);
}

TEST_F (JobStatusQueryTest, NoConnectionEndsAsNetworkAfterTheRetries)
{
    service.stop();
    EXPECT_EQ (ask ("job-1"), R"({"ok": false, "jobId": "job-1", "status": "unknown", "progress": 0, "errorCode": "network", )"
                              R"("errorMessage": "Couldn't reach the server. Check your connection and try again."})");
    EXPECT_EQ (pausedMs(), 6000);
}

TEST_F (JobStatusQueryTest, AnIdWithSlashOrQuestionMarkStaysOnePathSegment)
{
    EXPECT_TRUE (JobStatusQuery::statusAddress ("a/b?c").endsWith ("/api/jobs/a%2Fb%3Fc"));
    service.setFallback (Answer::jobStatus ("running", "0.5"));
    EXPECT_TRUE (ask ("a/b?c").contains ("\"running\""));
    const auto requests = service.requests();
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].path, "/api/jobs/a/b?c"); // as the server decodes it
    // An unescaped question mark would have moved the c into the query.
    EXPECT_EQ (requests[0].query, "");
}
} // namespace
} // namespace RezovErizo::Testing
