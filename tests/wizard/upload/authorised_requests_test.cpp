// The upload manager's requests against the stand-in service: the token and its one
// refresh after a 401, what is refused before anything is sent, token waits that end on
// a blocked message thread or a stop, the park for sign-in, and the reopen of a saved
// measurement.

#include "upload_service_fixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;
using Wizard::WizardDebugLogger;
using Result = UploadManager::UploadResult;

constexpr const char* filePath = "/api/measurements/m1";

using AuthorisedRequestsTest = UploadServiceTest;

// Each row scripts a list of answers and states how many requests must reach the service and which
// status the caller sees in the end. Only a 401 leads to a second request: the 404 row stops after
// one, and a second 401 is handed back instead of starting another round.
TEST_F (AuthorisedRequestsTest, OneRequestWithTheTokenAndOneRetryAfterARefreshedToken)
{
    signIn (account.accessToken());
    struct Case
    {
        const char* name;
        std::vector<StandinAnswer> answers;
        size_t sent;
        int status;
    };
    const Case cases[] = {
        { "answered", { StandinAnswer::json (200, R"({"ok": true})") }, 1, 200 },
        { "401, then answered", { StandinAnswer::json (401, "{}"), StandinAnswer::json (200, "{}") }, 2, 200 },
        { "401 twice", { StandinAnswer::json (401, "{}") }, 2, 401 },
        { "refused", { StandinAnswer::json (404, "{}") }, 1, 404 },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // Makes the request counts below belong to this row alone. The log is not cleared with
        // them, which is why the refresh line is counted as a difference.
        standin.clearRequests();
        standin.script ("GET", filePath, entry.answers);
        // Taken before the call, because lines of earlier rows are still in the log. In the third
        // row the count starts at 1 and must end at 2, a difference of 1.
        const auto refreshLines = timesLogged ("Received 401, forcing token refresh before retry...");
        const auto response = manager->authorisedRequest (filePath, "GET", {});
        EXPECT_EQ (response.statusCode, entry.status);
        const auto sent = standin.requests ("GET", filePath);
        ASSERT_EQ (sent.size(), entry.sent);
        // Both the first request and the retry are held against the same value, so the account has
        // to hand out an unchanged token on refresh for this to pass.
        for (const auto& request : sent)
        {
            EXPECT_EQ (request.header ("Authorization"), "Bearer " + account.accessToken());
            EXPECT_FALSE (request.hasHeader ("X-Velko-Client"));
        }
        EXPECT_EQ (timesLogged ("Received 401, forcing token refresh before retry...") - refreshLines, entry.sent == 2 ? 1 : 0);
        EXPECT_EQ (standin.requestCount ("POST", StandinAccount::refreshPath), entry.sent == 2 ? 1u : 0u);
    }
    // Checked once after all rows, so it covers the plain request, the refresh and the failures:
    // the token must not show up in any log line.
    EXPECT_FALSE (anyLineHolds (account.accessToken()));
}

TEST_F (AuthorisedRequestsTest, ARetryAfter401IsSentOnlyOnceTheTokenWasRefreshed)
{
    // The service takes the token again only after a refresh: the retry succeeds only
    // when the refresh came before it.
    signIn (account.accessToken());
    // The 200 is what the path answers once the refusal set on the next line is lifted. Without a
    // refresh the retry would still meet the refusal, and the status below would not be 200.
    standin.script ("GET", filePath, { StandinAnswer::json (200, R"({"ok": true})") });
    standin.refuseUntilRefresh ("GET", filePath, StandinAccount::refreshPath);
    const auto response = manager->authorisedRequest (filePath, "GET", {});
    EXPECT_EQ (response.statusCode, 200);
    EXPECT_TRUE (logged ("Received 401, forcing token refresh before retry..."));
    std::vector<std::string> order;
    for (const auto& request : standin.requests())
        if (request.path == filePath || request.path == StandinAccount::refreshPath)
            order.push_back (request.method + " " + request.path);
    const std::vector<std::string> expected { std::string ("GET ") + filePath,
                                              std::string ("POST ") + StandinAccount::refreshPath,
                                              std::string ("GET ") + filePath };
    EXPECT_EQ (order, expected);
    // The refresh sends the longer-lived token to the service, so this run is the one to check
    // that it stays out of the log.
    EXPECT_FALSE (anyLineHolds (account.refreshToken()));
}

TEST_F (AuthorisedRequestsTest, PostAndDeleteCarryTheBodyAndNoClientHeader)
{
    signIn (account.accessToken());
    standin.script ("POST", filePath, { StandinAnswer::json (200, "{}") });
    // An answer without a body is a valid success here: the 204 must come through as the status
    // and not turn into a failure for lack of JSON.
    standin.script ("DELETE", filePath, { StandinAnswer::json (204, "") });
    // The object is reference counted. The juce::var built in the POST call below takes it over,
    // and the object goes when the last var holding it does, so the raw pointer must not be used
    // after that call.
    auto* body = new juce::DynamicObject();
    body->setProperty ("a", 1);
    EXPECT_EQ (manager->authorisedRequest (filePath, "POST", juce::var (body)).statusCode, 200);
    EXPECT_EQ (manager->authorisedRequest (filePath, "DELETE", {}).statusCode, 204);
    const auto posted = standin.requests ("POST", filePath);
    ASSERT_EQ (posted.size(), 1u);
    // The body is parsed before it is compared, so spacing in the JSON does not matter. A missing
    // "a" yields the empty default, which does not equal 1.
    EXPECT_EQ (juce::JSON::parse (juce::String (posted[0].body)).getProperty ("a", {}), juce::var (1));
    EXPECT_FALSE (posted[0].hasHeader ("X-Velko-Client"));
    const auto deleted = standin.requests ("DELETE", filePath);
    ASSERT_EQ (deleted.size(), 1u);
    EXPECT_FALSE (deleted[0].hasHeader ("X-Velko-Client"));
}

// Two kinds of refusal are told apart by status. A missing or unusable token gives 401 without the
// service being asked, while an unsupported method gives 0, as there was no HTTP answer. Methods
// are matched by case: "get" is refused although "GET" is accepted.
TEST_F (AuthorisedRequestsTest, NothingIsSentWithoutAUsableTokenOrForAnotherMethod)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> token; // none: signed out
        const char* method;
        int status;
        const char* error;
    };
    const Case cases[] = {
        { "signed out", std::nullopt, "GET", 401, "Authentication required" },
        { "a token with a line break", std::string ("abc\r\nX-Evil: 1"), "GET", 401, "Authentication required" },
        { "a token with a control character", std::string ("abc\x01"), "POST", 401, "Authentication required" },
        { "lower-case method", account.accessToken(), "get", 0, "Unsupported method: get" },
        { "another method", account.accessToken(), "PUT", 0, "Unsupported method: PUT" },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // The malformed tokens go through the normal sign-in, so the refusal is shown to come from
        // the request and not from a token that was never stored.
        if (entry.token.has_value())
            signIn (*entry.token);
        else
            runOnMessageThread ([this] { service->signOut(); });
        // Comes after the sign-in or sign-out, so that whatever those steps sent is not counted
        // against the request.
        standin.clearRequests();
        const auto response = manager->authorisedRequest (filePath, entry.method, {});
        EXPECT_EQ (response.statusCode, entry.status);
        EXPECT_EQ (response.error, entry.error);
        // Counts requests to every path, so a refresh attempt would fail this check as well.
        EXPECT_EQ (standin.requestCount(), 0u);
    }
}

// The request needs its token from the message thread. With that thread held, the call must give
// up by itself and report 401 instead of hanging.
TEST_F (AuthorisedRequestsTest, ABlockedMessageThreadEndsTheTokenWaitByItsTimeOut)
{
    destroy();
    // Builds the manager anew with a short token wait, so that the time-out is reached quickly.
    make (200);
    signIn (account.accessToken());
    // Taken after the sign-in: a valid token exists, so the 401 below can only come from the wait
    // and not from a missing session.
    MessageThreadBlock block;
    const auto response = manager->authorisedRequest (filePath, "GET", {});
    EXPECT_EQ (response.statusCode, 401);
    EXPECT_TRUE (logged ("Timeout waiting for auth token"));
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST_F (AuthorisedRequestsTest, DestroyingTheManagerEndsATokenWaitOfTheUploadThread)
{
    destroy();
    make (600000); // only the stop can end this wait
    signIn (account.accessToken());
    std::atomic<bool> returned { false };
    std::atomic<bool> blocked { false };
    // Set right before the token is asked for. Together with "blocked" it forms a handshake: the
    // upload thread holds back until the message thread is blocked, and the test holds back until
    // the upload thread is about to wait.
    std::atomic<bool> asking { false };
    // The adopt reads the measurement through the message thread, so the block comes after it.
    uploadRunning ([&] (UploadManager& uploads) {
        while (! blocked)
            juce::Thread::sleep (1);
        asking = true;
        const auto token = uploads.getValidAuthToken (false);
        // Stays false both when the call has not come back and when it came back with a token, so
        // the check below proves an empty result as well as a return.
        returned = token.isEmpty();
        return Result::Failed;
    });
    {
        MessageThreadBlock block;
        blocked = true;
        ASSERT_TRUE (waitUntil ([&] { return asking.load(); }));
        // Runs while the message thread is still blocked, so no token can arrive to end the wait
        // by accident. The join also makes it valid to read "returned" right after, and ends the
        // thread's use of the locals it captured by reference.
        manager.reset(); // joins the thread, which ends its wait
        EXPECT_TRUE (returned);
    }
    // Tells the two ways out apart: an empty token after a time-out would leave this line in the
    // log.
    EXPECT_FALSE (logged ("Timeout waiting for auth token"));
}

// The call returns false when the upload may go on and true when it has to end. A sign-in or a
// resume lets it continue; cancelling the sign-in ends it with SignInCancelled, cancelling all
// uploads with Failed.
TEST_F (AuthorisedRequestsTest, AParkEndsOnSignInResumeCancelOrStop)
{
    struct Case
    {
        const char* name;
        bool releaseOnSignIn;
        std::function<void (AuthorisedRequestsTest&)> end;
        bool ends;
        // Looked at only when "ends" is true. The Failed in the first two rows is a filler.
        Result result;
    };
    const Case cases[] = {
        { "sign-in, released", true, [] (AuthorisedRequestsTest& t) { t.signIn (t.account.accessToken()); }, false, Result::Failed },
        { "resume", false, [] (AuthorisedRequestsTest& t) { t.manager->resumeUploads(); }, false, Result::Failed },
        { "cancelled sign-in", false, [] (AuthorisedRequestsTest& t) { t.manager->cancelAuth(); }, true, Result::SignInCancelled },
        { "cancel all", false, [] (AuthorisedRequestsTest& t) { t.manager->cancelAllUploads(); }, true, Result::Failed },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // The order matters: the old manager goes first, then the session is signed out, and the
        // new manager starts without one. Otherwise the sign-in of the first row would still be in
        // force when the second row parks.
        destroy();
        runOnMessageThread ([this] { service->signOut(); });
        make();
        // The listener outlives the managers, so its count is reset to let each row expect exactly
        // one prompt.
        listener.prompts = 0;
        std::atomic<bool> done { false };
        std::atomic<bool> ended { false };
        // Starts as a value that no row expects, so a park that ends the upload without writing
        // its result is noticed.
        auto result = Result::Success;
        uploadRunning ([&] (UploadManager& uploads) {
            ended = uploads.parkForAuthAndAwaitRelease (entry.releaseOnSignIn, result);
            done = true;
            return Result::Failed;
        });
        // The action must meet a thread that is already parked. A resume or cancel given earlier
        // would not test the release of a wait.
        ASSERT_TRUE (waitUntil ([&] { return manager->isParkedForAuth(); }));
        ASSERT_TRUE (waitUntil ([&] { return listener.prompts.load() == 1; }));
        entry.end (*this);
        // "result" is a plain variable written by the upload thread. Storing "done" after it and
        // seeing it here is what makes reading it valid.
        ASSERT_TRUE (waitUntil ([&] { return done.load(); }));
        EXPECT_EQ (ended.load(), entry.ends);
        if (entry.ends)
            EXPECT_EQ (result, entry.result);
        EXPECT_FALSE (manager->isParkedForAuth());
    }
    // Only the first row signs in during a park, so this line stems from that row. The dash in it
    // is given as UTF-8 bytes, which need fromUTF8 because a plain juce::String constructor
    // expects ASCII.
    EXPECT_TRUE (logged (juce::String::fromUTF8 ("Session restored while parked for auth \xe2\x80\x94 releasing the wait")));
}

TEST_F (AuthorisedRequestsTest, ASignInDoesNotReleaseAParkThatWaitsForAResume)
{
    std::atomic<bool> done { false };
    auto result = Result::Success;
    uploadRunning ([&] (UploadManager& uploads) {
        uploads.parkForAuthAndAwaitRelease (false, result);
        done = true;
        return Result::Failed;
    });
    ASSERT_TRUE (waitUntil ([&] { return manager->isParkedForAuth(); }));
    signIn (account.accessToken());
    // That something does not happen cannot be waited for, so a fixed pause gives the upload
    // thread time to notice the sign-in and wrongly leave.
    std::this_thread::sleep_for (std::chrono::milliseconds (200)); // ten looks at the sign-in
    EXPECT_TRUE (manager->isParkedForAuth());
    // Besides proving the release, this lets the thread finish with "done" and "result", which
    // live on this stack frame, before the test returns.
    manager->resumeUploads();
    EXPECT_TRUE (waitUntil ([&] { return done.load(); }));
}

TEST_F (AuthorisedRequestsTest, ErrorCodesAndTheReopenRefusal)
{
    struct Case
    {
        int status;
        juce::String body;
        juce::String code;
        bool reopen;
    };
    // The code is read only from detail.code in valid JSON; anything else gives an empty string.
    // The reopen check is wider in one way and stricter in another: the words may stand anywhere
    // in the body, as in the plain text row with its empty code, but the status must be 409, so
    // the same JSON under 400 is no reopen.
    const Case cases[] = {
        { 409, R"({"detail": {"code": "reopen_required"}})", "reopen_required", true },
        { 409, "please reopen_required now", "", true },
        { 400, R"({"detail": {"code": "reopen_required"}})", "reopen_required", false },
        { 409, R"({"detail": "text"})", "", false },
        { 409, R"({"detail": {"code": "x"}})", "x", false },
        { 409, "", "", false },
        { 409, "{not json", "", false },
    };
    for (const auto& entry : cases)
    {
        EXPECT_EQ (UploadManager::serverErrorCode (entry.body), entry.code) << entry.body;
        EXPECT_EQ (UploadManager::isReopenRequired (entry.status, entry.body), entry.reopen) << entry.status << entry.body;
    }
}

// A success, a refusal that may pass and a final refusal map to Success, ServerBusy and Rejected.
// The code decides for a 409: the calibration lock counts as busy.
TEST_F (AuthorisedRequestsTest, TheReopenAsksOnceAndMapsItsAnswer)
{
    signIn (account.accessToken());
    constexpr const char* reopenPath = "/api/measurements/m1/reopen-for-resume";
    struct Case
    {
        const char* name;
        StandinAnswer answer;
        Result result;
        const char* line; // nullptr: none besides the first
    };
    const Case cases[] = {
        { "reopened", StandinAnswer::json (200, "{}"), Result::Success, "Reopen-for-resume succeeded for m1" },
        { "rate limited", StandinAnswer::json (429, R"({"detail": "slow"})"), Result::ServerBusy, nullptr },
        { "calibration lock", StandinAnswer::json (409, R"({"detail": {"code": "calib_lock_held"}})"), Result::ServerBusy, nullptr },
        { "not found", StandinAnswer::json (404, R"({"detail": "gone"})"), Result::Rejected, R"(Reopen-for-resume failed for m1: HTTP 404 {"detail": "gone"})" },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        standin.clearRequests();
        standin.script ("POST", reopenPath, { entry.answer });
        EXPECT_EQ (manager->selfHealReopenForResume ("m1"), entry.result);
        const auto sent = standin.requests ("POST", reopenPath);
        // One request even for the busy answers: the method reports ServerBusy and leaves any
        // further try to its caller.
        ASSERT_EQ (sent.size(), 1u);
        // Parsing and writing on one line evens out the spacing, while the comparison still fails
        // on an extra or missing key.
        EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (juce::String (sent[0].body)), true),
                   R"({"wizard_version": "1.0.0341"})");
        EXPECT_TRUE (logged ("Self-heal: reopening saved measurement for resume: m1"));
        if (entry.line != nullptr)
            EXPECT_TRUE (logged (entry.line));
    }
    standin.clearRequests();
    // The id becomes part of the path, so ids that would alter it are rejected before sending:
    // "../m1" would climb a level, "m1/files" would name another route and "m1?x" would start a
    // query. The empty id and the one with a space are refused too.
    for (const auto* id : { "", "../m1", "m1/files", "m 1", "m1?x" })
        EXPECT_EQ (manager->selfHealReopenForResume (id), Result::Rejected) << id;
    EXPECT_EQ (standin.requestCount(), 0u);
}
} // namespace
