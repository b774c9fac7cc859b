#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/network_helper.h"
#include "common/network/offline_capture_mode.h"

#include "support/standin_service.h"

#include <gtest/gtest.h>

#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
using Testing::StandinAnswer;
using Testing::StandinService;
using Response = NetworkHelper::Response;

constexpr int timeoutMs = 5000;
constexpr const char* token = "tok-3f9a1c-secret";
constexpr const char* clientHeader = "wizard_mac_1.0.0341";

struct LogLine
{
    int level;
    int channel;
    juce::String text;
};

// Gives each test its own service, logger and list of pauses. The records build up over all calls
// of a test, so a test that loops over cases clears the requests before each case when it counts
// them.
class NetworkHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (service.start());
        // Takes the place of the sleep between attempts: the length of each slice is noted and the
        // call returns at once, so waits of 2 s and 4 s cost no time.
        NetworkHelper::setRetryPauseFunction ([this] (int ms) {
            std::lock_guard<std::mutex> guard (pauseMutex);
            pauses.push_back (ms);
            // The hook runs while pauseMutex is held. It may cancel a token, but it must not lock
            // that mutex again, as a std::mutex is not recursive and the test would hang.
            if (onPause)
                onPause (static_cast<int> (pauses.size()));
        });
    }

    void TearDown() override
    {
        // The installed function captures this fixture, so it has to be replaced before the
        // fixture is destroyed.
        NetworkHelper::setRetryPauseFunction ({});
        // The switch is global and one test turns it on. Left on, it would keep the requests of
        // the tests after it from being sent.
        offlineCaptureMode = false;
        service.stop();
    }

    juce::String url (const std::string& pathAndQuery) const { return service.url (pathAndQuery); }

    // Copies level, channel and text out of a snapshot of the logger, in the order logged, so the
    // result does not change when later calls log more.
    std::vector<LogLine> logLines() const
    {
        std::vector<LogLine> lines;
        for (const auto& entry : logger.snapshot().lines)
            lines.push_back ({ entry.level, entry.channel, entry.message });
        return lines;
    }

    std::vector<juce::String> logTexts() const
    {
        std::vector<juce::String> texts;
        for (const auto& line : logLines())
            texts.push_back (line.text);
        return texts;
    }

    // The pauses grouped into the waits between attempts (each wait ends once its
    // slices reach the delay).
    std::vector<int> waits() const
    {
        std::vector<int> result;
        int sum = 0;
        // The delay expected first is 2000 ms and doubles after each full wait. Twenty slices of
        // 100 ms add up to 2000 and close the first wait; the next one closes at 4000.
        int expected = NetworkHelper::firstRetryDelayMs;
        for (auto ms : pauses)
        {
            // A cancel is noticed between slices, so the slice length bounds how long a caller
            // waits after cancelling.
            EXPECT_LE (ms, NetworkHelper::retrySliceMs);
            sum += ms;
            if (sum >= expected)
            {
                result.push_back (sum);
                sum = 0;
                expected *= 2;
            }
        }
        // A wait that was broken off does not reach its delay and is kept as a shorter last entry.
        // 45 slices of 100 ms would give 2000 and 2500.
        if (sum > 0)
            result.push_back (sum);
        return result;
    }

    StandinService service;
    WizardDebugLogger logger;
    std::mutex pauseMutex;
    std::vector<int> pauses;
    // Called after each slice with the number of slices so far, counted over all waits of the test
    // and not from the start of the current one.
    std::function<void (int sliceCount)> onPause;
};

// Every request operation, called the same way against one path.
struct Operation
{
    const char* name;
    const char* method;
    std::function<Response (const juce::String& url, WizardDebugLogger*, NetworkHelper::CancelToken*)> call;
    // False where the operation has no parameter for a token. Its function below then drops the
    // token it is handed, so a test about cancelling has to skip the row.
    bool takesCancelToken;
    bool retries;
    // True where the request must arrive with an Authorization header. Where it is false, the
    // header must be absent.
    bool sendsBearer;
};

// The three flags that close a row are, in this order, takesCancelToken, retries and sendsBearer.
// An operation added to NetworkHelper needs a row here, or the tests that loop over the table for
// offline mode, insecure addresses and client headers do not cover it.
std::vector<Operation> operations()
{
    return {
        { "postJSON", "POST",
          [] (auto& u, auto* l, auto* t) { return NetworkHelper::postJSON (u, R"({"a":1})", timeoutMs, l, t); }, true, false, false },
        { "postJSONWithAuth", "POST",
          [] (auto& u, auto* l, auto* t) { return NetworkHelper::postJSONWithAuth (u, R"({"a":1})", token, timeoutMs, l, t); },
          true, true, true },
        { "patchJSONWithAuth", "PATCH",
          [] (auto& u, auto* l, auto* t) { return NetworkHelper::patchJSONWithAuth (u, R"({"a":1})", token, timeoutMs, l, t); },
          true, true, true },
        { "get", "GET", [] (auto& u, auto* l, auto* t) { return NetworkHelper::get (u, {}, timeoutMs, l, t); }, true, true, false },
        { "getOnce", "GET", [] (auto& u, auto* l, auto* t) { return NetworkHelper::getOnce (u, {}, timeoutMs, l, t); }, true, false,
          false },
        { "getWithAuth", "GET", [] (auto& u, auto* l, auto* t) { return NetworkHelper::getWithAuth (u, token, timeoutMs, l, t); },
          true, true, true },
        { "getBinaryWithAuth", "GET",
          [] (auto& u, auto* l, auto*) { return NetworkHelper::getBinaryWithAuth (u, token, timeoutMs, l, {}, {}); }, false, true,
          true },
        { "deleteWithAuth", "DELETE",
          [] (auto& u, auto* l, auto*) { return NetworkHelper::deleteWithAuth (u, token, timeoutMs, l); }, false, true, true },
        { "deleteOnce", "DELETE",
          [] (auto& u, auto* l, auto* t) { return NetworkHelper::deleteOnce (u, token, timeoutMs, l, t); }, true, false, true },
        { "downloadOnce", "GET",
          [] (auto& u, auto* l, auto* t) {
              // This call takes whole header lines instead of a token, so the bearer line is put
              // together here. The bound of 1 << 20 bytes is far above the small bodies these
              // tests send.
              return NetworkHelper::downloadOnce (u, { juce::String ("Authorization: Bearer ") + token }, timeoutMs, 1 << 20, {}, l, t);
          },
          true, false, true },
        { "headOnce", "HEAD", [] (auto& u, auto* l, auto* t) { return NetworkHelper::headOnce (u, {}, timeoutMs, l, t); }, true, false,
          false },
    };
}
} // namespace

//==============================================================================
class NetworkHelperTransientStatus : public NetworkHelperTest, public ::testing::WithParamInterface<int>
{
};

TEST_P (NetworkHelperTransientStatus, IsTriedThreeTimesTwoThenFourSecondsApart)
{
    const auto status = GetParam();
    // One scripted answer is enough for three attempts, because the last answer of a script
    // repeats.
    service.script ("GET", "/api/jobs", { StandinAnswer::json (status, R"({"error":"busy"})") });

    const auto r = NetworkHelper::getWithAuth (url ("/api/jobs"), token, timeoutMs, &logger, nullptr);

    // After the last attempt the caller gets the service's own status and body, not an error made
    // up for the failed retries.
    EXPECT_EQ (r.statusCode, status);
    EXPECT_EQ (r.body, R"({"error":"busy"})");
    EXPECT_EQ (r.error, "");
    EXPECT_EQ (service.requestCount ("GET", "/api/jobs"), 3u);
    // Three attempts have two waits between them. After the third there is no wait, since nothing
    // would follow it.
    EXPECT_EQ (waits(), (std::vector<int> { 2000, 4000 }));

    std::vector<juce::String> retryLines;
    for (const auto& line : logLines())
        if (line.text.startsWith ("NetworkHelper: Transient"))
        {
            EXPECT_EQ (line.level, WizardDebugLogger::warning);
            EXPECT_EQ (line.channel, 1);
            retryLines.push_back (line.text);
        }

    const auto s = juce::String (status);
    // The attempt number in the text is that of the attempt which just failed, so it ends at 2/3
    // and no line announces a retry after the third.
    EXPECT_EQ (retryLines, (std::vector<juce::String> {
                               "NetworkHelper: Transient error (status " + s + "), retrying in 2000ms (attempt 1/3)",
                               "NetworkHelper: Transient error (status " + s + "), retrying in 4000ms (attempt 2/3)" }));
}

// These three statuses count as transient. 500 does not and stands in the list of final statuses
// further down.
INSTANTIATE_TEST_SUITE_P (GatewayStatuses, NetworkHelperTransientStatus, ::testing::Values (502, 503, 504));

// A POST or PATCH that reached the service may have been applied: a gateway answer, a
// connection that never answers or a body that drips past the time-out sends it once.
TEST_F (NetworkHelperTest, PostThatReachedTheServiceIsSentExactlyOnce)
{
    // 5000 bytes at 250 bytes a second take 20 s, far beyond the 1500 ms given to the call. The
    // headers arrive in time and the body does not, so the failure is cutShort and not timedOut.
    auto dripping = StandinAnswer::json (200, std::string (5000, 'd'));
    dripping.dripBytesPerSecond = 250;
    // A Retry-After header alone does not allow a second send. What counts is whether the body had
    // already gone out, and here it had.
    auto withRetryAfterButAfterTheBody = StandinAnswer::json (503, R"({"error":"later"})");
    withRetryAfterButAfterTheBody.headers.push_back ({ "Retry-After", "1" });

    struct Case
    {
        const char* name;
        StandinAnswer answer;
        int status;
        NetworkHelper::Failure failure;
        // Compared as a prefix, because the rest of the text for the dripping case holds a byte
        // count that varies with timing.
        const char* errorStart;
    };
    const Case cases[] = {
        { "502", StandinAnswer::json (502, "{}"), 502, NetworkHelper::Failure::none, "" },
        { "503", StandinAnswer::json (503, "{}"), 503, NetworkHelper::Failure::none, "" },
        { "503 with Retry-After, the body sent", withRetryAfterButAfterTheBody, 503, NetworkHelper::Failure::none, "" },
        { "504", StandinAnswer::json (504, "{}"), 504, NetworkHelper::Failure::none, "" },
        { "read and never answered", StandinAnswer::hanging(), 0, NetworkHelper::Failure::timedOut, "No answer within 1.5 s" },
        { "dripping past the time-out", dripping, 0, NetworkHelper::Failure::cutShort, "Incomplete response (" },
    };

    for (const auto& c : cases)
    {
        for (const char* method : { "POST", "PATCH" })
        {
            // Clearing before each call makes the count below belong to this one method and case.
            service.clearRequests();
            service.script (method, "/api/measurements", { c.answer });
            const auto address = url ("/api/measurements");
            const auto r = std::string (method) == "POST"
                               ? NetworkHelper::postJSONWithAuth (address, R"({"m":1})", token, 1500, &logger, nullptr)
                               : NetworkHelper::patchJSONWithAuth (address, R"({"m":1})", token, 1500, &logger, nullptr);

            EXPECT_EQ (service.requestCount (method, "/api/measurements"), 1u) << c.name << " " << method;
            EXPECT_EQ (r.statusCode, c.status) << c.name;
            EXPECT_EQ (r.failure, c.failure) << c.name;
            EXPECT_TRUE (r.error.startsWith (c.errorStart)) << c.name << ": " << r.error;
            // This holds for the two cases with status 0 as well. A missing or broken answer does
            // not mean that the service did not get the request.
            EXPECT_TRUE (r.reachedServer) << c.name;
        }
    }
    EXPECT_TRUE (pauses.empty());
    // Lets go of the requests that the hanging case left open, one POST and one PATCH, before
    // TearDown stops the service.
    service.releaseHangs();
}

// Only an answer that proves the service did not act on the request sends it again.
TEST_F (NetworkHelperTest, PostIsSentAgainOnlyWhenTheServiceCannotHaveActedOnIt)
{
    // Nothing of the request left: no connection.
    StandinService closed;
    // Starting and stopping a service yields an address on which nothing listens any more. The
    // address has to be read before the stop.
    ASSERT_TRUE (closed.start());
    const auto address = juce::String (closed.url ("/api/measurements"));
    closed.stop();
    const auto refused = NetworkHelper::postJSONWithAuth (address, "{}", token, timeoutMs, nullptr, nullptr);
    EXPECT_EQ (refused.failure, NetworkHelper::Failure::notConnected);
    EXPECT_FALSE (refused.reachedServer);
    // Even a POST gets its three attempts here, because without a connection no byte of it can
    // have arrived. The check has to come before the loop below, which adds pauses of its own.
    EXPECT_EQ (waits(), (std::vector<int> { 2000, 4000 }));

    // A 429 with Retry-After before any byte of the body was sent (an attempt of the
    // caller's own that says so) is sent again; the same answer after the body is not.
    for (const bool bodySent : { false, true })
    {
        int attempts = 0;
        // Calls the retry loop directly with an attempt that returns a made-up answer, as the
        // order of a 429 before the body cannot be scripted with the calls above. No request is
        // sent in this part.
        const auto r = NetworkHelper::executeWithRetry (
            "POST",
            [&] {
                ++attempts;
                Response answer;
                answer.statusCode = 429;
                answer.headers.set ("Retry-After", "2");
                answer.reachedServer = true;
                answer.bodySent = bodySent;
                return answer;
            },
            nullptr, nullptr);
        EXPECT_EQ (r.statusCode, 429);
        // Both rounds return the same status and header and differ only in bodySent: with false
        // the loop uses all 3 attempts, with true it stops after the first.
        EXPECT_EQ (attempts, bodySent ? 1 : 3) << bodySent;
    }
}

// Covers statuses that are an answer in their own right: the caller gets them after one attempt,
// whichever operation could have tried again.
class NetworkHelperFinalStatus : public NetworkHelperTest, public ::testing::WithParamInterface<int>
{
};

TEST_P (NetworkHelperFinalStatus, IsReturnedAfterOneAttemptWithItsBody)
{
    const auto status = GetParam();
    service.script ("POST", "/api/jobs", { StandinAnswer::json (status, R"({"error":"nope"})") });

    const auto r = NetworkHelper::postJSONWithAuth (url ("/api/jobs"), "{}", token, timeoutMs, &logger, nullptr);

    EXPECT_EQ (r.statusCode, status);
    EXPECT_EQ (r.body, R"({"error":"nope"})");
    EXPECT_EQ (r.error, "");
    EXPECT_EQ (service.requestCount(), 1u);
    EXPECT_TRUE (pauses.empty());
    // The body of a refused POST is logged as a single line, and there is no line about a retry.
    // Comparing the whole list shows both.
    EXPECT_EQ (logTexts(), std::vector<juce::String> { R"(NetworkHelper: POST response body: {"error":"nope"})" });
}

// 500 belongs here although it is a server error: it does not show that the request was left
// undone, and it is not treated like the gateway statuses.
INSTANTIATE_TEST_SUITE_P (OtherStatuses, NetworkHelperFinalStatus, ::testing::Values (400, 401, 403, 404, 409, 500));

TEST_F (NetworkHelperTest, TransientAnswerFollowedBySuccessReturnsTheSuccess)
{
    // The first attempt takes the 504 and the second takes the 200, so the count of 2 shows that
    // the loop stops at the first answer that is not transient.
    service.script ("GET", "/api/health", { StandinAnswer::json (504, "{}"), StandinAnswer::json (200, R"({"ok":true})") });

    const auto r = NetworkHelper::get (url ("/api/health"), {}, timeoutMs, &logger, nullptr);

    EXPECT_EQ (r.statusCode, 200);
    EXPECT_EQ (r.body, R"({"ok":true})");
    EXPECT_EQ (service.requestCount(), 2u);
    EXPECT_EQ (waits(), std::vector<int> { 2000 });
}

TEST_F (NetworkHelperTest, SuccessfulAnswersAreNotLogged)
{
    service.script ("PATCH", "/api/m/1", { StandinAnswer::json (200, R"({"ok":true})") });
    const auto r = NetworkHelper::patchJSONWithAuth (url ("/api/m/1"), "{}", token, timeoutMs, &logger, nullptr);
    EXPECT_EQ (r.statusCode, 200);
    // A logger was passed, so the empty list means that the success was not logged and not that
    // logging was off.
    EXPECT_TRUE (logTexts().empty());
}

TEST_F (NetworkHelperTest, NoConnectionIsTransientAndSaysFailedToConnect)
{
    StandinService closed;
    ASSERT_TRUE (closed.start());
    const auto address = juce::String (closed.url ("/api/jobs"));
    closed.stop();

    const auto r = NetworkHelper::postJSONWithAuth (address, "{}", token, timeoutMs, &logger, nullptr);

    EXPECT_EQ (r.statusCode, 0);
    EXPECT_EQ (r.error, "Failed to connect to server");
    EXPECT_EQ (r.failure, NetworkHelper::Failure::notConnected);
    EXPECT_EQ (waits(), (std::vector<int> { 2000, 4000 }));

    // The failure is logged once per attempt and therefore three times, with the two retry lines
    // between. The last line is a failure, since no retry follows it.
    const auto failure = "NetworkHelper: POST failed to open stream: " + address;
    EXPECT_EQ (logTexts(), (std::vector<juce::String> {
                               failure, "NetworkHelper: Transient error (status 0), retrying in 2000ms (attempt 1/3)",
                               failure, "NetworkHelper: Transient error (status 0), retrying in 4000ms (attempt 2/3)",
                               failure }));
    // A connection that fails is an error, while the lines about retrying are warnings. The level
    // tells them apart in the log.
    EXPECT_EQ (logLines().front().level, WizardDebugLogger::error);
}

TEST_F (NetworkHelperTest, FailureLinesNameTheOperation)
{
    StandinService closed;
    ASSERT_TRUE (closed.start());
    const auto address = juce::String (closed.url ("/api/x"));
    closed.stop();

    // getOnce makes one attempt and leaves two lines. The query is part of the address called but
    // missing from the logged URL.
    NetworkHelper::getOnce (address + "?page=2", {}, timeoutMs, &logger, nullptr);
    NetworkHelper::postJSON (address, "{}", timeoutMs, &logger, nullptr);
    // This call fails as well, and its attempts leave no trace in the expected list below. It
    // shows that a null logger is accepted on the failure path.
    NetworkHelper::deleteWithAuth (address, token, timeoutMs, nullptr); // no logger: nothing logged
    EXPECT_EQ (logTexts(), (std::vector<juce::String> { "NetworkHelper: Failed to create input stream for GET request",
                                                        "NetworkHelper: URL: " + address,
                                                        "NetworkHelper: Failed to create input stream",
                                                        "NetworkHelper: URL: " + address }));
}

//==============================================================================
TEST_F (NetworkHelperTest, CancelledTokenSendsNothing)
{
    for (const auto& op : operations())
    {
        // Without a token there is nothing to cancel, and the request would really be sent and
        // spoil the count of 0 at the end.
        if (! op.takesCancelToken)
            continue;

        NetworkHelper::CancelToken cancel;
        // The token is cancelled before the call, so the operation has to look at it before it
        // connects.
        cancel.cancel();
        const auto r = op.call (url ("/api/x"), &logger, &cancel);
        EXPECT_EQ (r.statusCode, 0) << op.name;
        EXPECT_EQ (r.error, "Request cancelled") << op.name;
    }
    EXPECT_EQ (service.requestCount(), 0u);
    EXPECT_TRUE (logTexts().empty());
}

TEST_F (NetworkHelperTest, CancelDuringTheSecondWaitReturnsTheTransientResultWithinOneSlice)
{
    service.script ("GET", "/api/jobs/7", { StandinAnswer::json (503, R"({"n":1})"), StandinAnswer::json (502, R"({"n":2})") });
    NetworkHelper::CancelToken cancel;
    // The first wait is 20 slices; cancel 25 slices into the second.
    onPause = [&cancel] (int slices) {
        // The count runs over both waits: slices 1 to 20 are the first wait of 2000 ms, and slice
        // 45 is the 25th of the second, which would have had 40.
        if (slices == 20 + 25)
            cancel.cancel();
    };

    const auto r = NetworkHelper::getWithAuth (url ("/api/jobs/7"), token, timeoutMs, &logger, &cancel);

    // A cancel during a wait hands back the last real answer, the 502 of the second attempt, and
    // not the text for a cancelled request.
    EXPECT_EQ (r.statusCode, 502);
    EXPECT_EQ (r.body, R"({"n":2})");
    // Exactly 45 means that no slice was started after the cancel.
    EXPECT_EQ (pauses.size(), 45u);
    EXPECT_EQ (service.requestCount(), 2u);
}

TEST_F (NetworkHelperTest, CancelWhileWaitingForTheAnswerSaysCancelledWithoutRetry)
{
    service.script ("POST", "/api/slow", { StandinAnswer::hanging() });
    NetworkHelper::CancelToken cancel;

    std::thread canceller ([&] {
        // The cancel has to come after the request was sent. Any earlier and the call would end
        // before sending, which is a different path with a request count of 0.
        service.waitForRequests (1, std::chrono::seconds (10));
        juce::Thread::sleep (50);
        cancel.cancel();
    });

    // The time-out passed is 0, and the call still waits until the cancel ends it. The result is
    // therefore cancelled and not timedOut.
    const auto r = NetworkHelper::postJSONWithAuth (url ("/api/slow"), "{}", token, 0, &logger, &cancel);
    // The thread refers to the local token, so it has to end before the test leaves this scope.
    canceller.join();

    EXPECT_EQ (r.statusCode, 0);
    EXPECT_EQ (r.error, "Request cancelled");
    EXPECT_EQ (r.failure, NetworkHelper::Failure::cancelled);
    EXPECT_EQ (service.requestCount(), 1u);
    EXPECT_TRUE (pauses.empty());
}

TEST_F (NetworkHelperTest, CancelWhileReadingTheBodyEndsTheRequest)
{
    StandinAnswer stalling = StandinAnswer::json (200, std::string (4000, 'x'));
    // 100 of 4000 bytes arrive and then nothing more. With the time-out of 0 below, the cancel is
    // what ends the read.
    stalling.stallAfter = 100;
    service.script ("GET", "/api/big", { stalling });
    NetworkHelper::CancelToken cancel;

    std::thread canceller ([&] {
        service.waitForRequests (1, std::chrono::seconds (10));
        // Gives the headers and the first 100 bytes time to arrive, so that the cancel falls into
        // the reading of the body.
        juce::Thread::sleep (200);
        cancel.cancel();
    });

    const auto r = NetworkHelper::get (url ("/api/big"), {}, 0, &logger, &cancel);
    canceller.join();

    EXPECT_EQ (r.statusCode, 0);
    EXPECT_EQ (r.error, "Request cancelled");
    EXPECT_EQ (service.requestCount(), 1u);
}

TEST_F (NetworkHelperTest, OfflineCaptureModeSendsNothingFromEveryOperation)
{
    // Set after SetUp has started the service, so a request that slipped through would be seen and
    // counted. TearDown clears it again.
    offlineCaptureMode = true;

    for (const auto& op : operations())
    {
        const auto r = op.call (url ("/api/x"), &logger, nullptr);
        EXPECT_EQ (r.statusCode, 0) << op.name;
        EXPECT_EQ (r.error, "Offline capture mode: request not sent") << op.name;
    }

    int attempts = 0;
    // The retry loop checks the switch before its first attempt, so an attempt supplied by a
    // caller does not run even once.
    const auto r = NetworkHelper::executeWithRetry ("GET", [&attempts] { ++attempts; return Response(); }, &logger, nullptr);
    EXPECT_EQ (r.error, "Offline capture mode: request not sent");
    EXPECT_EQ (attempts, 0);

    EXPECT_EQ (service.requestCount(), 0u);
    EXPECT_TRUE (logTexts().empty());
}

//==============================================================================
TEST_F (NetworkHelperTest, IncompleteDownloadIsTriedThreeTimesAndNamesTheByteCounts)
{
    auto cut = StandinAnswer::json (200, std::string (1000, 'd'));
    cut.contentType = "application/octet-stream";
    // The header announces 1000 bytes and 600 are sent, which gives the two numbers in the error
    // text below.
    cut.sendOnly = 600;
    service.script ("GET", "/files/cal.npz", { cut });

    const auto r = NetworkHelper::getBinaryWithAuth (url ("/files/cal.npz"), token, timeoutMs, &logger, {}, {});

    // The service did answer 200, but a download that is not whole must not look like a success.
    // The status is 0 and the 600 bytes received are dropped.
    EXPECT_EQ (r.statusCode, 0);
    EXPECT_EQ (r.error, "Incomplete download (600/1000 bytes)");
    EXPECT_TRUE (r.data.isEmpty());
    EXPECT_EQ (service.requestCount(), 3u);
    EXPECT_EQ (waits(), (std::vector<int> { 2000, 4000 }));

    // This text keeps the HTTP status that the result loses. It is logged for each of the three
    // attempts, the last one included.
    const juce::String truncated = "NetworkHelper: Binary GET truncated - received 600 of 1000 bytes (HTTP 200) - treating as transient";
    EXPECT_EQ (logTexts(), (std::vector<juce::String> {
                               truncated, "NetworkHelper: Transient error (status 0), retrying in 2000ms (attempt 1/3)",
                               truncated, "NetworkHelper: Transient error (status 0), retrying in 4000ms (attempt 2/3)",
                               truncated }));
}

TEST_F (NetworkHelperTest, DownloadRetriedAfterATruncationDeliversTheWholeFile)
{
    std::string content;
    // The pattern repeats after 256 bytes, and the cut at 70000 does not fall on a repeat (70000
    // is 273 * 256 + 112). Bytes of the first attempt left in front of the second would show in
    // the size and in the content.
    for (int i = 0; i < 200000; ++i)
        content.push_back (static_cast<char> (i * 31));

    auto cut = StandinAnswer::json (200, content);
    cut.sendOnly = 70000;
    service.script ("GET", "/files/cal.npz", { cut, StandinAnswer::json (200, content) });

    std::vector<std::pair<long long, long long>> progress;
    const auto r = NetworkHelper::getBinaryWithAuth (url ("/files/cal.npz"), token, timeoutMs, &logger,
                                                     [&progress] (long long done, long long total) {
                                                         progress.emplace_back (done, total);
                                                     },
                                                     {});

    ASSERT_EQ (r.statusCode, 200);
    EXPECT_EQ (r.error, "");
    EXPECT_EQ (r.data, juce::MemoryBlock (content.data(), content.size()));
    EXPECT_EQ (r.headers["content-type"], "application/json");

    // The second attempt starts again at 0 and counts up to the announced total.
    ASSERT_GE (progress.size(), 3u);
    EXPECT_EQ (progress.back(), std::make_pair (200000LL, 200000LL));
    // The search starts at the second entry to pass over the opening call of the first attempt,
    // which has the same values. What it finds is the start of the second attempt.
    const auto restart = std::find (progress.begin() + 1, progress.end(), std::make_pair (0LL, 200000LL));
    ASSERT_NE (restart, progress.end());
    // Strictly growing from the restart on: no call repeats a count or goes back within one
    // attempt.
    for (auto it = restart + 1; it != progress.end(); ++it)
        EXPECT_GT (it->first, (it - 1)->first);
}

TEST_F (NetworkHelperTest, DownloadWithoutAnnouncedLengthGetsOneProgressCall)
{
    auto chunked = StandinAnswer::json (200, std::string (150000, 'c'));
    chunked.chunked = true;
    service.script ("GET", "/files/stream", { chunked });

    std::vector<std::pair<long long, long long>> progress;
    const auto r = NetworkHelper::getBinaryWithAuth (url ("/files/stream"), token, timeoutMs, &logger,
                                                     [&progress] (long long done, long long total) {
                                                         progress.emplace_back (done, total);
                                                     },
                                                     {});

    EXPECT_EQ (r.statusCode, 200);
    EXPECT_EQ (r.data.getSize(), 150000u);
    // One call with the total unknown is the whole progress of such a body here. downloadOnce
    // differs and reports a growing count for a body without a length.
    EXPECT_EQ (progress, (std::vector<std::pair<long long, long long>> { { 0, -1 } }));
}

TEST_F (NetworkHelperTest, DownloadOfUnannouncedLengthThatBreaksOffIsIncomplete)
{
    auto broken = StandinAnswer::json (200, std::string (5000, 'c'));
    broken.chunked = true;
    broken.sendOnly = 1200;
    // The broken answer comes first and the whole one second, so the success below proves that a
    // body broken off in chunks was recognised and fetched again.
    service.script ("GET", "/files/stream", { broken, StandinAnswer::json (200, "whole") });

    const auto r = NetworkHelper::getBinaryWithAuth (url ("/files/stream"), token, timeoutMs, &logger, {}, {});
    EXPECT_EQ (r.statusCode, 200);
    EXPECT_EQ (r.data.toString(), "whole");
    EXPECT_EQ (logTexts().at (0),
               "NetworkHelper: Binary GET broke off - received 1200 bytes of an unannounced length (HTTP 200) - treating as transient");

    // With a single scripted answer each attempt breaks off the same way, and the error of the
    // last one reaches the caller. With no total known, the text gives just the bytes received.
    service.script ("GET", "/files/always-broken", { broken });
    const auto failed = NetworkHelper::getBinaryWithAuth (url ("/files/always-broken"), token, timeoutMs, nullptr, {}, {});
    EXPECT_EQ (failed.statusCode, 0);
    EXPECT_EQ (failed.error, "Incomplete download (1200 bytes, length not announced)");
    EXPECT_TRUE (failed.data.isEmpty());
}

// A 500 MB answer never becomes 500 MB of memory: an announced one is refused at its
// headers, one without a length stops at the caller's bound; neither is tried again.
TEST_F (NetworkHelperTest, DownloadStopsAtItsBound)
{
    constexpr std::size_t fiveHundredMegabytes = 500u * 1000u * 1000u;
    auto announced = StandinAnswer::filler (200, fiveHundredMegabytes);
    auto growing = StandinAnswer::filler (200, fiveHundredMegabytes);
    growing.chunked = true;

    struct Case
    {
        const char* name;
        StandinAnswer answer;
        std::size_t bound;
        const char* error;
    };
    // The first row relies on the default bound of 268435456 bytes, which 500000000 exceeds. The
    // numbers in the texts are written out, so a change of maxDownloadBytes has to be made here
    // too.
    const Case cases[] = {
        { "announced, default bound", announced, NetworkHelper::maxDownloadBytes,
          "Download too large: more than 268435456 bytes (HTTP 200)" },
        { "unannounced, the caller's bound", growing, 1u << 20, "Download too large: more than 1048576 bytes (HTTP 200)" },
    };

    for (const auto& c : cases)
    {
        service.clearRequests();
        service.script ("GET", "/api/files/big", { c.answer });
        long long mostSeen = 0;
        const auto r = NetworkHelper::getBinaryWithAuth (
            url ("/api/files/big"), token, timeoutMs, &logger, [&mostSeen] (long long done, long long) { mostSeen = std::max (mostSeen, done); },
            {}, c.bound);

        EXPECT_EQ (r.statusCode, 0) << c.name;
        EXPECT_EQ (r.failure, NetworkHelper::Failure::tooLarge) << c.name;
        EXPECT_EQ (r.error, c.error) << c.name;
        EXPECT_TRUE (r.data.isEmpty()) << c.name;
        // The largest count reported stays within the bound, which shows that the bytes beyond it
        // were not gathered first and refused later.
        EXPECT_LE (mostSeen, static_cast<long long> (c.bound)) << c.name;
        // A body that is too large would be just as large the next time, so this operation does
        // not use its further attempts.
        EXPECT_EQ (service.requestCount(), 1u) << c.name;
    }
}

TEST_F (NetworkHelperTest, DownloadReturnsErrorBodiesAsDataWithoutLogging)
{
    service.script ("GET", "/files/gone", { StandinAnswer::json (410, R"({"error":"gone"})") });
    const auto r = NetworkHelper::getBinaryWithAuth (url ("/files/gone"), token, timeoutMs, &logger, {}, {});
    EXPECT_EQ (r.statusCode, 410);
    // The body of an error comes back in data, as for a file, and unlike the refused POST above it
    // leaves no line in the log.
    EXPECT_EQ (r.data.toString(), R"({"error":"gone"})");
    EXPECT_TRUE (logTexts().empty());
}

TEST_F (NetworkHelperTest, TextAnswerCutShortIsTransient)
{
    auto cut = StandinAnswer::json (200, std::string (1000, 't'));
    cut.sendOnly = 10;
    // The list is cut at 10 of 1000 bytes first and whole the second time. getWithAuth hides the
    // loss from its caller, and the log line is what remains of it.
    service.script ("GET", "/api/list", { cut, StandinAnswer::json (200, "[1,2]") });

    const auto r = NetworkHelper::getWithAuth (url ("/api/list"), token, timeoutMs, &logger, nullptr);

    EXPECT_EQ (r.statusCode, 200);
    EXPECT_EQ (r.body, "[1,2]");
    EXPECT_EQ (service.requestCount(), 2u);
    EXPECT_TRUE (logTexts().at (0).startsWith ("NetworkHelper: GET response truncated - received 10 of 1000 bytes"));

    service.script ("GET", "/api/cut", { cut });
    // getOnce has no second attempt to cover the loss, so its caller sees the failure itself. The
    // 10 bytes are not handed out as a body.
    const auto once = NetworkHelper::getOnce (url ("/api/cut"), {}, timeoutMs, &logger, nullptr);
    EXPECT_EQ (once.statusCode, 0);
    EXPECT_EQ (once.error, "Incomplete response (10/1000 bytes)");
    EXPECT_EQ (once.body, "");
}

TEST_F (NetworkHelperTest, UnansweredRequestTimesOut)
{
    service.script ("GET", "/api/stuck", { StandinAnswer::hanging() });
    const auto r = NetworkHelper::getOnce (url ("/api/stuck"), {}, 1000, &logger, nullptr);
    EXPECT_EQ (r.statusCode, 0);
    // The time-out is given in milliseconds and reported in seconds: 1000 becomes 1 s, as 1500
    // became 1.5 s above.
    EXPECT_EQ (r.error, "No answer within 1 s");
    EXPECT_EQ (r.failure, NetworkHelper::Failure::timedOut);
    // The request had been sent before the wait began, so it counts as having reached the service
    // although the status is 0.
    EXPECT_TRUE (r.reachedServer);
    service.releaseHangs();
}

// A body that drips in slower than the time-out allows, and headers that take
// longer than the time-out once two hops are added up.
TEST_F (NetworkHelperTest, TheTimeOutBoundsTheWholeExchange)
{
    auto dripping = StandinAnswer::json (200, std::string (5000, 'd'));
    dripping.dripBytesPerSecond = 250; // 20 s for the whole body
    service.script ("GET", "/api/drip", { dripping });
    service.script ("POST", "/api/auth/refresh", { dripping });

    // At 250 bytes a second about 750 of the 5000 bytes can arrive in 3000 ms. Bytes keep coming
    // all the while, so a time-out that started anew with each read would not end this call.
    const auto get = NetworkHelper::getOnce (url ("/api/drip"), {}, 3000, &logger, nullptr);
    EXPECT_EQ (get.statusCode, 0);
    EXPECT_EQ (get.failure, NetworkHelper::Failure::cutShort);
    EXPECT_TRUE (get.error.startsWith ("Incomplete response (")) << get.error;
    // The number of bytes received depends on timing, so the text is checked at its start and its
    // end. The ending tells a body that ran out of time from one whose connection broke.
    EXPECT_TRUE (get.error.endsWith ("/5000 bytes) - not whole within 3000 ms")) << get.error;

    const auto refresh = NetworkHelper::postJSON (url ("/api/auth/refresh"), "{}", 3000, nullptr, nullptr);
    EXPECT_EQ (refresh.statusCode, 0);
    EXPECT_EQ (refresh.failure, NetworkHelper::Failure::cutShort);

    // Each hop takes 2000 ms, less than the 3000 ms allowed, but both together take 4000. A limit
    // counted afresh for each hop would let this request succeed.
    auto slow = [] (StandinAnswer answer) {
        answer.delayMs = 2000;
        return answer;
    };
    service.script ("GET", "/api/hop", { slow (StandinAnswer::redirect (302, "/api/hop2")) });
    service.script ("GET", "/api/hop2", { slow (StandinAnswer::json (200, "{}")) });
    const auto hops = NetworkHelper::getOnce (url ("/api/hop"), {}, 3000, &logger, nullptr);
    EXPECT_EQ (hops.statusCode, 0);
    // The time ran out before the headers of the second hop, so no body had begun and the failure
    // is timedOut and not cutShort.
    EXPECT_EQ (hops.failure, NetworkHelper::Failure::timedOut);
}

TEST_F (NetworkHelperTest, TextBodiesAboveTheCapFailWithoutBeingReadWhole)
{
    const auto cap = NetworkHelper::maxTextBodyBytes;

    struct Case
    {
        const char* name;
        StandinAnswer answer;
    };
    auto unannounced = StandinAnswer::filler (200, 64 * cap);
    unannounced.chunked = true;
    // The first row is one byte above the cap and has status 500, the unannounced one is 64 times
    // the cap, and the last announces 314572800 bytes. Error answers are held to the same cap as
    // successes.
    const std::vector<Case> cases { { "announced", StandinAnswer::filler (500, cap + 1) },
                                    { "not announced", unannounced },
                                    { "huge error body", StandinAnswer::filler (500, 300 * 1024 * 1024) } };

    for (const auto& c : cases)
    {
        service.clearRequests();
        service.script ("GET", "/api/big", { c.answer });
        const auto r = NetworkHelper::get (url ("/api/big"), {}, timeoutMs, &logger, nullptr);
        EXPECT_EQ (r.statusCode, 0) << c.name;
        EXPECT_EQ (r.failure, NetworkHelper::Failure::tooLarge) << c.name;
        // The status the service sent survives in the text alone, as statusCode is 0. The number
        // 4194304 is the cap written out and has to follow a change of maxTextBodyBytes.
        EXPECT_EQ (r.error, "Answer too large: more than 4194304 bytes (HTTP " + juce::String (c.answer.status) + ")") << c.name;
        EXPECT_TRUE (r.body.isEmpty()) << c.name;
        EXPECT_EQ (service.requestCount(), 1u) << c.name << ": the same answer is not asked for again";
    }
    EXPECT_TRUE (pauses.empty());

    // A body of exactly the cap is whole and accepted; together with the first row above this
    // fixes the limit to the byte.
    service.script ("GET", "/api/big", { StandinAnswer::filler (200, cap) });
    const auto atCap = NetworkHelper::get (url ("/api/big"), {}, timeoutMs, &logger, nullptr);
    EXPECT_EQ (atCap.statusCode, 200);
    // The length counts characters. It equals the number of bytes because the filler is plain
    // ASCII.
    EXPECT_EQ (atCap.body.length(), static_cast<int> (cap));
}

TEST_F (NetworkHelperTest, TextAnswersThatAreNotUtf8FailWithoutBecomingText)
{
    struct Case
    {
        const char* name;
        std::string body;
    };
    // 0xd1 opens a two-byte sequence and the body ends there. 0xc0 0xaf is a slash written in two
    // bytes, which UTF-8 forbids. The last body needs its explicit length, since a string built
    // from the literal alone would stop at the zero byte, after 7 characters.
    const std::vector<Case> cases { { "cut-short sequence", std::string ("{\"name\":\"\xd1") },
                                    { "overlong form", std::string ("{\"a\":\"\xc0\xaf\"}") },
                                    { "zero byte", std::string ("{\"a\":1}\0tail", 13) } };
    for (const auto& c : cases)
    {
        service.clearRequests();
        service.script ("GET", "/api/text", { StandinAnswer::json (200, c.body) });
        const auto r = NetworkHelper::get (url ("/api/text"), {}, timeoutMs, &logger, nullptr);
        // The body arrived whole and with status 200, and the call still fails: text that cannot
        // be decoded is not passed on, not even in part.
        EXPECT_EQ (r.statusCode, 0) << c.name;
        EXPECT_EQ (r.failure, NetworkHelper::Failure::notText) << c.name;
        EXPECT_EQ (r.error, "The service's answer is not valid text (HTTP 200)") << c.name;
        EXPECT_TRUE (r.body.isEmpty()) << c.name;
        EXPECT_EQ (service.requestCount(), 1u) << c.name << ": not asked for again";
    }
}

// A POST or PATCH whose answer began to arrive reached the service: sending it
// again could create or change something twice.
TEST_F (NetworkHelperTest, OnlyIdempotentRequestsAreSentAgainAfterAnAnswerCutShort)
{
    auto cut = StandinAnswer::json (201, std::string (1000, 'c'));
    cut.sendOnly = 10;
    // The fallback answers whatever method and path come in, so one cut answer serves all five
    // calls.
    service.setFallback (cut);

    struct Case
    {
        const char* name;
        std::function<Response()> call;
        // 1 where a repeat could create or change something twice, 3 where the request may be
        // repeated. DELETE is among the latter, since HTTP defines it as idempotent.
        std::size_t requests;
    };
    const std::vector<Case> cases {
        { "POST", [this] { return NetworkHelper::postJSONWithAuth (url ("/api/m"), "{}", token, timeoutMs, &logger, nullptr); }, 1 },
        { "PATCH", [this] { return NetworkHelper::patchJSONWithAuth (url ("/api/m"), "{}", token, timeoutMs, &logger, nullptr); }, 1 },
        { "sign-in POST", [this] { return NetworkHelper::postJSON (url ("/api/m"), "{}", timeoutMs, &logger, nullptr); }, 1 },
        { "DELETE", [this] { return NetworkHelper::deleteWithAuth (url ("/api/m"), token, timeoutMs, &logger); }, 3 },
        { "GET", [this] { return NetworkHelper::getWithAuth (url ("/api/m"), token, timeoutMs, &logger, nullptr); }, 3 },
    };

    for (const auto& c : cases)
    {
        service.clearRequests();
        const auto r = c.call();
        EXPECT_EQ (r.statusCode, 0) << c.name;
        EXPECT_EQ (r.failure, NetworkHelper::Failure::cutShort) << c.name;
        EXPECT_EQ (service.requestCount(), c.requests) << c.name;

        // A request that is not repeated has an error saying that the service did answer 201 and
        // why it was left at one attempt, so the caller can tell that the change may have been
        // made. The others get the plain byte counts.
        if (c.requests == 1)
            EXPECT_EQ (r.error, "Incomplete response (10/1000 bytes) - the service answered HTTP 201 and received the "
                                "request, so it was not sent again")
                << c.name;
        else
            EXPECT_EQ (r.error, "Incomplete response (10/1000 bytes)") << c.name;
    }
}

// A line break in a header would add a header of the sender's choosing: the request
// is refused whole, and the reason names the header but never its value.
TEST_F (NetworkHelperTest, HeaderLinesWithLineBreaksAreRefusedBeforeAnythingIsSent)
{
    const juce::String secret = "s3cr3t";

    juce::StringPairArray injectedValue;
    injectedValue.set ("X-Test", "a" + secret + "\r\nInjected: yes");
    juce::StringPairArray injectedName;
    // Here the break sits in the name itself. The reason expected below therefore does not quote
    // the name, as it does where only the value is bad.
    injectedName.set ("X-Test\r\nInjected", secret);

    struct Case
    {
        const char* name;
        std::function<Response()> call;
        juce::String reason;
    };
    // A token is put into a header line like any other value, so a line feed in it would begin a
    // new header. The three bearer cases send this one.
    const auto tokenWithBreak = juce::String (token) + "\nX-Other: " + secret;
    // In the last case the headers come as one text whose lines end in a carriage return and a
    // line feed. The lone carriage return inside the line is no such ending and has to be refused
    // too.
    const std::vector<Case> cases {
        { "value", [&] { return NetworkHelper::get (url ("/api/x"), injectedValue, timeoutMs, &logger, nullptr); },
          "header X-Test holds a line break or another control character" },
        { "name", [&] { return NetworkHelper::getOnce (url ("/api/x"), injectedName, timeoutMs, &logger, nullptr); },
          "a header name is not a valid HTTP token" },
        { "bearer token of a GET", [&] { return NetworkHelper::getWithAuth (url ("/api/x"), tokenWithBreak, timeoutMs, &logger, nullptr); },
          "header Authorization holds a line break or another control character" },
        { "bearer token of a POST",
          [&] { return NetworkHelper::postJSONWithAuth (url ("/api/x"), "{}", tokenWithBreak, timeoutMs, &logger, nullptr); },
          "header Authorization holds a line break or another control character" },
        { "bearer token of a DELETE", [&] { return NetworkHelper::deleteWithAuth (url ("/api/x"), tokenWithBreak, timeoutMs, &logger); },
          "header Authorization holds a line break or another control character" },
        { "carriage return in a download's header text",
          [&] { return NetworkHelper::getBinaryWithAuth (url ("/api/x"), token, timeoutMs, &logger, {}, "Range: bytes=0-\r" + secret + "\r\n"); },
          "header Range holds a line break or another control character" },
    };

    for (const auto& c : cases)
    {
        const auto r = c.call();
        EXPECT_EQ (r.statusCode, 0) << c.name;
        EXPECT_EQ (r.failure, NetworkHelper::Failure::notSent) << c.name;
        EXPECT_EQ (r.error, "Request refused: " + c.reason) << c.name;
    }

    EXPECT_EQ (service.requestCount(), 0u);
    EXPECT_TRUE (pauses.empty());
    // The secret is in each of the refused headers, so whatever was logged about the refusals must
    // not have quoted them.
    for (const auto& line : logTexts())
        EXPECT_FALSE (line.contains (secret)) << line;

    // The stream factory refuses as well, and does so by returning null. Its callers have to test
    // for that before they use the stream.
    EXPECT_EQ (makeWebInputStream (juce::URL (url ("/upload/1")), "X-A: 1\rX-B: 2"), nullptr);
}

TEST_F (NetworkHelperTest, CertificateFailureFailsAtOnceWithItsReason)
{
    StandinService tls (StandinService::Transport::tls);
    ASSERT_TRUE (tls.start());
    // If the certificate were accepted, the call would end with this 200, so skipping the check
    // could not go unnoticed.
    tls.setFallback (StandinAnswer::json (200, "{}"));

    const auto r = NetworkHelper::getWithAuth (tls.url ("/api/me"), token, timeoutMs, &logger, nullptr);

    EXPECT_EQ (r.statusCode, 0);
    EXPECT_EQ (r.failure, NetworkHelper::Failure::tlsFailure);
    EXPECT_TRUE (r.error.startsWith ("TLS failure: ")) << r.error;
    EXPECT_TRUE (r.error.containsIgnoreCase ("certificate")) << r.error;
    // A failed connection is tried three times, but a bad certificate would be just as bad on the
    // next attempt.
    EXPECT_TRUE (pauses.empty()) << "a refused certificate is not tried again";
    // The failure comes during the handshake, before the request and its bearer token are sent.
    EXPECT_EQ (tls.requestCount(), 0u);
    EXPECT_TRUE (logTexts().at (0).startsWith ("NetworkHelper: GET TLS failure (")) << logTexts().at (0);
}

//==============================================================================
TEST_F (NetworkHelperTest, EveryOperationSendsTheClientHeaderAndTheBearerTokenWhereDue)
{
    service.setFallback (StandinAnswer::json (200, R"({"ok":true})"));

    for (const auto& op : operations())
    {
        // Needed so that the first recorded request below belongs to this operation and not to the
        // one before it.
        service.clearRequests();
        const auto r = op.call (url ("/api/op"), &logger, nullptr);
        ASSERT_EQ (r.statusCode, 200) << op.name;
        ASSERT_EQ (service.requestCount(), 1u) << op.name;

        const auto request = service.requests().front();
        EXPECT_EQ (request.method, op.method) << op.name;
        EXPECT_EQ (request.header ("X-Velko-Client"), clientHeader) << op.name;
        // The count matters as well as the value: a header added twice would still pass the
        // comparison above it.
        EXPECT_EQ (request.headerCount ("X-Velko-Client"), 1u) << op.name;

        if (op.sendsBearer)
            EXPECT_EQ (request.header ("Authorization"), std::string ("Bearer ") + token) << op.name;
        else
            EXPECT_FALSE (request.hasHeader ("Authorization")) << op.name;

        // The two methods with a body must send the JSON unchanged and with its content type. The
        // others must not send a body at all.
        if (std::string (op.method) == "POST" || std::string (op.method) == "PATCH")
        {
            EXPECT_EQ (request.header ("Content-Type"), "application/json") << op.name;
            EXPECT_EQ (request.body, R"({"a":1})") << op.name;
        }
        else
        {
            EXPECT_EQ (request.body, "") << op.name;
        }
    }
}

TEST_F (NetworkHelperTest, CallerHeadersAreSentInOrderAndAClientHeaderOfTheCallerWins)
{
    service.script ("GET", "/api/h", { StandinAnswer::json (200, "{}") });

    juce::StringPairArray headers;
    headers.set ("Accept", "application/json");
    // The caller's value replaces the one added by default. The count of 1 below shows that it is
    // not sent next to it.
    headers.set ("X-Velko-Client", "plugin_mac_1.0.0345");
    NetworkHelper::get (url ("/api/h"), headers, timeoutMs, &logger, nullptr);

    auto request = service.requests().at (0);
    EXPECT_EQ (request.header ("Accept"), "application/json");
    EXPECT_EQ (request.header ("X-Velko-Client"), "plugin_mac_1.0.0345");
    EXPECT_EQ (request.headerCount ("X-Velko-Client"), 1u);

    service.clearRequests();
    service.script ("GET", "/files/f", { StandinAnswer::json (200, "x") });
    // This operation takes extra headers as text, one line after another. The client header in it
    // has the same value as the default one, so here only the count can show a duplicate.
    NetworkHelper::getBinaryWithAuth (url ("/files/f"), token, timeoutMs, &logger, {},
                                      "X-Velko-Client: wizard_mac_1.0.0341\r\nRange: bytes=0-\r\n");
    request = service.requests().at (0);
    EXPECT_EQ (request.headerCount ("X-Velko-Client"), 1u);
    EXPECT_EQ (request.header ("Range"), "bytes=0-");
    EXPECT_EQ (request.header ("Authorization"), std::string ("Bearer ") + token);
}

TEST_F (NetworkHelperTest, ResponseHeadersAreKeptWithCaseInsensitiveNames)
{
    auto answer = StandinAnswer::json (200, "{}");
    answer.headers.emplace_back ("X-Request-Id", "r-17");
    service.script ("GET", "/api/h", { answer });

    const auto r = NetworkHelper::getOnce (url ("/api/h"), {}, timeoutMs, &logger, nullptr);
    EXPECT_EQ (r.headers["x-request-id"], "r-17");
    EXPECT_EQ (r.headers["X-REQUEST-ID"], "r-17");
}

//==============================================================================
TEST_F (NetworkHelperTest, RedirectWithinTheOriginKeepsTheBearerToken)
{
    // The target is a path without a host and has to be resolved against the address that
    // answered. That keeps it within the origin, so the token may go along.
    service.script ("GET", "/api/calibrations/5/download", { StandinAnswer::redirect (302, "/files/5?sig=abc") });
    service.script ("GET", "/files/5", { StandinAnswer::json (200, "npz") });

    const auto r = NetworkHelper::getBinaryWithAuth (url ("/api/calibrations/5/download"), token, timeoutMs, &logger, {}, {});

    EXPECT_EQ (r.statusCode, 200);
    EXPECT_EQ (r.data.toString(), "npz");
    const auto hop = service.requests ("GET", "/files/5").at (0);
    // The query of the redirect target has to survive, since an address like this one carries its
    // signature there.
    EXPECT_EQ (hop.query, "sig=abc");
    EXPECT_EQ (hop.header ("Authorization"), std::string ("Bearer ") + token);
    EXPECT_EQ (hop.header ("X-Velko-Client"), clientHeader);
}

TEST_F (NetworkHelperTest, RedirectToAnotherOriginDropsTheBearerTokenForGood)
{
    StandinService storage;
    ASSERT_TRUE (storage.start());
    storage.script ("GET", "/bucket/5", { StandinAnswer::redirect (307, service.url ("/back")) });
    service.script ("GET", "/back", { StandinAnswer::json (200, "npz") });
    service.script ("GET", "/api/calibrations/5/download", { StandinAnswer::redirect (302, storage.url ("/bucket/5?X-Sig=1")) });

    const auto r = NetworkHelper::getBinaryWithAuth (url ("/api/calibrations/5/download"), token, timeoutMs, &logger, {}, {});

    EXPECT_EQ (r.statusCode, 200);
    const auto atStorage = storage.requests().at (0);
    // The redirect still works without the token, and the client header, which is no secret, is
    // still sent.
    EXPECT_FALSE (atStorage.hasHeader ("Authorization"));
    EXPECT_EQ (atStorage.header ("X-Velko-Client"), clientHeader);
    // Back at the first origin through a chain that left it: still no token.
    EXPECT_FALSE (service.requests ("GET", "/back").at (0).hasHeader ("Authorization"));
}

TEST_F (NetworkHelperTest, PostRedirectedWith303ContinuesAsGetWithoutBody)
{
    service.script ("POST", "/api/measurements", { StandinAnswer::redirect (303, "/api/measurements/9") });
    service.script ("GET", "/api/measurements/9", { StandinAnswer::json (200, R"({"id":9})") });

    const auto r = NetworkHelper::postJSONWithAuth (url ("/api/measurements"), R"({"n":1})", token, timeoutMs, &logger, nullptr);

    EXPECT_EQ (r.statusCode, 200);
    EXPECT_EQ (r.body, R"({"id":9})");
    // A 303 turns the POST into a GET, so the body must be gone. The token stays, because the
    // target lies in the same origin.
    const auto second = service.requests ("GET", "/api/measurements/9").at (0);
    EXPECT_EQ (second.body, "");
    EXPECT_EQ (second.header ("Authorization"), std::string ("Bearer ") + token);
}

TEST_F (NetworkHelperTest, TemporaryRedirectOfAPatchKeepsMethodAndBody)
{
    // Unlike a 303, a 307 requires the same method and body to be sent to the new address. A
    // client that switched to GET would find no PATCH recorded at the target.
    service.script ("PATCH", "/api/m/1", { StandinAnswer::redirect (307, "/api/m/1/v2") });
    service.script ("PATCH", "/api/m/1/v2", { StandinAnswer::json (200, "{}") });

    const auto r = NetworkHelper::patchJSONWithAuth (url ("/api/m/1"), R"({"name":"x"})", token, timeoutMs, &logger, nullptr);

    EXPECT_EQ (r.statusCode, 200);
    EXPECT_EQ (service.requests ("PATCH", "/api/m/1/v2").at (0).body, R"({"name":"x"})");
}

TEST_F (NetworkHelperTest, FollowsAtMostFiveRedirects)
{
    // Hops 0 to 5 each point to the next, and hop 6 is the end. Starting at 0 takes six redirects
    // to get there and starting at 1 takes five, which puts the two calls on either side of the
    // limit.
    for (int i = 0; i < 6; ++i)
        service.script ("GET", "/hop/" + std::to_string (i), { StandinAnswer::redirect (302, "/hop/" + std::to_string (i + 1)) });
    service.script ("GET", "/hop/6", { StandinAnswer::json (200, "end") });

    const auto r = NetworkHelper::getOnce (url ("/hop/0"), {}, timeoutMs, &logger, nullptr);

    // When the limit is reached, the caller gets the sixth redirect as it stands. The six requests
    // are the first one and the five that were followed.
    EXPECT_EQ (r.statusCode, 302);
    EXPECT_EQ (service.requestCount(), 6u);
    EXPECT_EQ (service.requestCount ("GET", "/hop/6"), 0u);

    service.clearRequests();
    const auto five = NetworkHelper::getOnce (url ("/hop/1"), {}, timeoutMs, &logger, nullptr);
    EXPECT_EQ (five.statusCode, 200);
    EXPECT_EQ (five.body, "end");
}

TEST_F (NetworkHelperTest, RedirectToPlainHttpElsewhereIsRefusedAndNotFollowed)
{
    service.script ("GET", "/api/x", { StandinAnswer::redirect (302, "http://files.rezoverizo.test/x?sig=SECRETSIG") });

    const auto r = NetworkHelper::getWithAuth (url ("/api/x"), token, timeoutMs, &logger, nullptr);

    // The refused redirect is returned as the answer, and one request shows that it was not tried
    // again either.
    EXPECT_EQ (r.statusCode, 302);
    EXPECT_EQ (service.requestCount(), 1u);
    // The log names the target without its query, which holds the signature in this case.
    EXPECT_EQ (logTexts().at (0),
               "NetworkHelper: redirect refused (plain http to a host that is not loopback): http://files.rezoverizo.test/x");
}

TEST_F (NetworkHelperTest, PlainHttpToAHostThatIsNotLoopbackIsNeverContacted)
{
    for (const auto& op : operations())
    {
        const auto r = op.call ("http://api.rezoverizo.test/api/x?code=ABC", &logger, nullptr);
        EXPECT_EQ (r.statusCode, 0) << op.name;
        // The address is judged before connecting, so the error is this fixed text and not the one
        // for a failed connection. The operations that retry do not wait either, as the empty list
        // of pauses shows.
        EXPECT_EQ (r.error, NetworkHelper::insecureAddressError) << op.name;
    }
    EXPECT_TRUE (pauses.empty());
    EXPECT_EQ (logTexts().at (0), "NetworkHelper: refused insecure address: http://api.rezoverizo.test/api/x");
}

//==============================================================================
TEST_F (NetworkHelperTest, FailurePathsNeverLogTokensDeviceCodesOrQueryStrings)
{
    const juce::String deviceCode = "DEVCODE-7731-secret";
    const juce::String refreshToken = "refresh-99-secret";
    const juce::String querySecret = "QUERYSIG-4412";

    // Sign-in endpoints answering errors that carry codes and tokens.
    service.script ("POST", "/device/code", { StandinAnswer::json (400, R"({"error":"bad","device_code":")" + deviceCode.toStdString() + "\"}") });
    service.script ("POST", "/device/token",
                    { StandinAnswer::json (500, R"({"access_token":"x-)" + juce::String (token).toStdString() + R"(","refresh_token":")"
                                                    + refreshToken.toStdString() + "\"}") });
    NetworkHelper::postJSON (url ("/device/code"), R"({"client_id":"c"})", timeoutMs, &logger, nullptr);
    NetworkHelper::postJSON (url ("/device/token"), R"({"device_code":")" + deviceCode + "\"}", timeoutMs, &logger, nullptr);

    // Service errors that echo the bearer token or hold credential members.
    service.script ("POST", "/api/jobs", { StandinAnswer::json (422, "{\"detail\":\"bad token " + std::string (token) + "\"}") });
    // Puts a secret in two places at once: the query of the address called and the body of the
    // answer, which repeats the bearer token.
    NetworkHelper::postJSONWithAuth (url ("/api/jobs?sig=" + querySecret.toStdString()), "{}", token, timeoutMs, &logger, nullptr);
    service.script ("GET", "/api/me", { StandinAnswer::json (401, "{\"refresh_token\":\"" + refreshToken.toStdString() + "\"}") });
    NetworkHelper::getWithAuth (url ("/api/me?access=" + querySecret.toStdString()), token, timeoutMs, &logger, nullptr);

    // Transport failures, truncations and refused redirects of addresses with query strings.
    StandinService closed;
    ASSERT_TRUE (closed.start());
    const auto closedUrl = juce::String (closed.url ("/api/x?token=" + querySecret.toStdString()));
    closed.stop();
    // Four operations fail to connect to an address with a secret in its query, so the lines each
    // of them writes about its failure are checked as well.
    NetworkHelper::getOnce (closedUrl, {}, timeoutMs, &logger, nullptr);
    NetworkHelper::postJSON (closedUrl, R"({"device_code":")" + deviceCode + "\"}", timeoutMs, &logger, nullptr);
    NetworkHelper::deleteWithAuth (closedUrl, token, timeoutMs, &logger);
    NetworkHelper::patchJSONWithAuth (closedUrl, "{}", token, timeoutMs, &logger, nullptr);

    auto cut = StandinAnswer::json (200, std::string (100, 'b'));
    // 5 of 100 bytes arrive, which brings the lines about a truncated download into the log.
    cut.sendOnly = 5;
    service.script ("GET", "/files/f", { cut });
    NetworkHelper::getBinaryWithAuth (url ("/files/f?X-Amz-Signature=" + querySecret.toStdString()), token, timeoutMs, &logger,
                                      {}, {});
    service.script ("GET", "/api/r", { StandinAnswer::redirect (302, "http://evil.rezoverizo.test/?steal=" + querySecret.toStdString()) });
    NetworkHelper::getWithAuth (url ("/api/r"), token, timeoutMs, &logger, nullptr);
    NetworkHelper::getWithAuth ("http://evil.rezoverizo.test/x?k=" + querySecret, token, timeoutMs, &logger, nullptr);

    const auto lines = logTexts();
    // The checks below would pass on an empty log. Asking for more than 10 lines makes sure that
    // the failures were really logged.
    ASSERT_GT (lines.size(), 10u);
    for (const auto& line : lines)
    {
        EXPECT_FALSE (line.contains (token)) << line;
        EXPECT_FALSE (line.contains (refreshToken)) << line;
        EXPECT_FALSE (line.contains (deviceCode)) << line;
        EXPECT_FALSE (line.contains (querySecret)) << line;
        // No line may hold a question mark at all, so a query is caught even when its content is
        // not one of the secrets listed here.
        EXPECT_FALSE (line.containsChar ('?')) << line;
    }
}

TEST_F (NetworkHelperTest, AnswerBodiesInTheLogAreRedactedAndCut)
{
    // The key stands at the start so that it falls within the part that is logged, and 700 letters
    // of padding push the body past the cut at 512 characters.
    const std::string longBody = R"({"recipe_key":"k3y","pad":")" + std::string (700, 'p') + "\"}";
    service.script ("DELETE", "/api/c/1", { StandinAnswer::json (500, longBody) });

    NetworkHelper::deleteWithAuth (url ("/api/c/1"), token, timeoutMs, &logger);

    const auto line = logTexts().at (0);
    EXPECT_TRUE (line.startsWith (R"(NetworkHelper: DELETE response body: {"recipe_key":"<redacted>","pad":"ppp)")) << line;
    EXPECT_TRUE (line.endsWith ("... [truncated]"));
    // 15 is the length of the closing mark. The 512 are counted after redaction: the replacement
    // is 7 characters longer than the key, so a body cut first and redacted afterwards would give
    // 519.
    EXPECT_EQ (line.length(), juce::String ("NetworkHelper: DELETE response body: ").length() + 512 + 15);
}

TEST_F (NetworkHelperTest, WebInputStreamFactoryCarriesHeadersAndFollowsNoRedirect)
{
    service.script ("PUT", "/upload/1", { StandinAnswer::redirect (307, "/elsewhere") });

    // The factory hands back a stream that is not connected yet, which leaves room to set the
    // method before connect sends the request.
    auto stream = makeWebInputStream (juce::URL (url ("/upload/1")).withPOSTData ("bytes"),
                                      "Authorization: Bearer " + juce::String (token));
    // A URL with POST data would be sent as a POST, so the method has to be replaced before the
    // connection is made.
    stream->withCustomRequestCommand ("PUT");
    ASSERT_TRUE (stream->connect (nullptr));
    // The 307 itself reaches the caller. A stream from this factory leaves it to the caller to
    // decide on a redirect, unlike the operations above.
    EXPECT_EQ (stream->getStatusCode(), 307);

    const auto request = service.requests().at (0);
    EXPECT_EQ (request.body, "bytes");
    EXPECT_EQ (request.header ("X-Velko-Client"), clientHeader);
    EXPECT_EQ (service.requestCount ("PUT", "/elsewhere"), 0u);
}
} // namespace RezovErizo::Wizard
