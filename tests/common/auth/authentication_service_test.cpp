/*
 * Tests one authentication service inside the test process, against a loopback server, a temporary
 * HOME and clocks the tests move by hand. A typical test scripts the server's answer, signs in
 * with a chosen number of seconds left, triggers a refresh, then checks memory, auth.dat, the log
 * and the request count. Another program is played by writing or deleting auth.dat directly or by
 * holding the refresh lock. Retries are recorded instead of timed and run when a test fires them.
 * The hooks are static, so SetUp installs them before a service exists and TearDown removes them
 * once it is gone.
 */
#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/files/atomic_file_writer.h"
#include "common/named_lock/named_file_lock.h"
#include "common/network/service_settings.h"
#include "common/signin/auth_file.h"

#include "support/message_thread.h"
#include "support/standin_service.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
using Testing::flushMessages;
using Testing::runOnMessageThread;
using Testing::waitUntil;
using Testing::StandinAnswer;
using Testing::StandinRequest;
using Testing::StandinService;

constexpr const char* refreshPath = "/api/auth/refresh";
// A clock that stands still makes expiry times exact: a record with 100 s left expires at
// 1800000100, however long the test runs. Tests let time pass by adding to wallMs.
constexpr juce::int64 startWallMs = 1800000000000LL; // fixed wall clock of the tests
constexpr const char* oldAccess = "acc-OLD-7f3e91c2";
constexpr const char* oldRefresh = "ref-OLD-b82d44a0";
constexpr const char* newAccess = "acc-NEW-19ac5e77";
constexpr const char* newRefresh = "ref-NEW-6d0f2b13";
constexpr const char* otherAccess = "acc-BOB-c0ffee11";
constexpr const char* otherRefresh = "ref-BOB-deadbe22";
// The plain char constructor of juce::String expects ASCII, so the three UTF-8 bytes of the dash
// go through fromUTF8. The expected log texts are compared exactly and would not match a wrongly
// decoded dash.
const juce::String emDash = juce::String::fromUTF8 ("\xe2\x80\x94");

// A complete answer, with both tokens, a lifetime and a user. Its user name differs from the
// "Someone" of record(), so a test can tell that the name was taken from the answer.
std::string acceptedBody (int expiresIn = 3600)
{
    return std::string (R"({"access_token":")") + newAccess + R"(","refresh_token":")" + newRefresh
           + R"(","expires_in":)" + std::to_string (expiresIn)
           + R"(,"user":{"email":"alice@example.test","name":"Alice"}})";
}

struct CountingListener : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++changes; }
    // Atomic because the callback counts on the message thread while the test thread reads and
    // resets it.
    std::atomic<int> changes { 0 };
};

class AuthenticationServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        ::setenv (serverBaseUrlVariable, standin.baseUrl().c_str(), 1);

        // The wall clock decides how long a token has left, the monotonic one how long ago the
        // last background refresh was. Keeping them apart lets a test end the throttle without
        // ageing the token.
        AuthenticationService::setClocksForTesting ([this] { return wallMs.load(); }, [this] { return monotonicMs.load(); });
        // Takes the place of a real timer: a retry is noted with its delay and waits until a test
        // fires it, so a five-minute delay costs no time. A newer retry overwrites the pending
        // one, while retryDelays keeps the whole history.
        AuthenticationService::setRetrySchedulerForTesting ([this] (int delayMs, std::function<void()> retry) {
            std::lock_guard<std::recursive_mutex> guard (retryMutex);
            retryDelays.push_back (delayMs);
            pendingRetry = std::move (retry);
        });
    }

    void TearDown() override
    {
        // The service goes first, since the clock and scheduler hooks capture this fixture and the
        // service may call them for as long as it lives.
        destroyService();
        AtomicFileWriter::setTemporaryFileObserver ({});
        AuthenticationService::setClocksForTesting ({}, {});
        AuthenticationService::setRetrySchedulerForTesting ({});
        ::unsetenv (serverBaseUrlVariable);
        standin.stop();

        // Whatever path a test took, no token may reach the log.
        for (const auto& line : logger.snapshot().lines)
            for (auto* secret : { oldAccess, oldRefresh, newAccess, newRefresh, otherAccess, otherRefresh })
                EXPECT_FALSE (line.message.contains (secret)) << line.message;
    }

    juce::int64 nowSeconds() const { return wallMs.load() / 1000; }

    // The expiry is relative to the test's wall clock, so a negative secondsLeft makes a token
    // that has already expired. The defaults describe alice's old session.
    StoredAuthData record (juce::int64 secondsLeft, const char* access = oldAccess, const char* refresh = oldRefresh,
                           const char* email = "alice@example.test") const
    {
        StoredAuthData r;
        r.accessToken = access;
        r.refreshToken = refresh;
        r.expiryTime = nowSeconds() + secondsLeft;
        r.userEmail = email;
        r.userName = "Someone";
        return r;
    }

    // Whatever auth.dat holds at this moment is adopted by the constructor, so a test that wants a
    // file must save it first. Listeners are added and removed on the message thread, as JUCE
    // requires.
    void createService()
    {
        runOnMessageThread ([this] {
            service = std::make_unique<AuthenticationService>();
            service->addChangeListener (&listener);
        });
    }

    // Does nothing when no service exists, so a test may call it at the end of a table row or
    // midway and TearDown can still call it again.
    void destroyService()
    {
        runOnMessageThread ([this] {
            if (service != nullptr)
                service->removeChangeListener (&listener);
            service.reset();
        });
    }

    // Signed in through a device-flow hand-over: no background refresh is started
    // (a file left by an earlier table row would make the constructor start one).
    void signIn (juce::int64 secondsLeft)
    {
        deleteAuthFile();
        createService();
        runOnMessageThread ([this, secondsLeft] { service->adoptSignIn (record (secondsLeft)); });
        // Delivers the change message of the sign-in before the count is cleared. Without the
        // flush it could arrive later and be counted as a change the test had caused.
        flushMessages();
        listener.changes = 0;
    }

    void tick()
    {
        runOnMessageThread ([this] { service->timerCallback(); });
    }

    // The test thread is a worker thread, as the programs' request workers are.
    bool refreshOffMessageThread (bool force)
    {
        return service->refreshTokenIfNeeded (&logger, force);
    }

    std::vector<juce::String> logTexts() const
    {
        std::vector<juce::String> texts;
        for (const auto& line : logger.snapshot().lines)
            texts.push_back (line.message);
        return texts;
    }

    // Level, channel and the whole text must match; a message that merely contains the text does
    // not count. The logger lives as long as the fixture, so lines of earlier table rows are
    // searched too.
    bool logged (int level, const juce::String& text) const
    {
        for (const auto& line : logger.snapshot().lines)
            if (line.level == level && line.channel == WizardDebugLogger::ui && line.message == text)
                return true;
        return false;
    }

    // Gives the first match or an empty string. It serves as failure output, showing the real line
    // when an exact comparison with logged() fails.
    juce::String loggedStartingWith (const juce::String& prefix) const
    {
        for (const auto& text : logTexts())
            if (text.startsWith (prefix))
                return text;
        return {};
    }

    StoredAuthData fileRecord() const
    {
        StoredAuthData r;
        EXPECT_TRUE (loadAuthFile (r));
        return r;
    }

    std::vector<int> delays()
    {
        // Returns a copy made under the lock, because a refresh worker may append while the test
        // compares. The mutex is recursive since fireRetryUntil holds it while calling a done()
        // that comes back here.
        std::lock_guard<std::recursive_mutex> guard (retryMutex);
        return retryDelays;
    }

    // Runs the retry the service scheduled last, on the message thread, until `done`.
    // The worker of the previous retry may not have ended yet when its successor is
    // scheduled (then the retry starts nothing), so it is fired again until it takes
    // effect; under retryMutex, so that no worker records a new retry meanwhile.
    bool fireRetryUntil (const std::function<bool()>& done)
    {
        // Up to 50 attempts with a wait of at most 200 ms each, so the waits add up to about 10 s
        // before this gives up.
        for (int attempt = 0; attempt < 50; ++attempt)
        {
            {
                std::lock_guard<std::recursive_mutex> guard (retryMutex);
                // Asked again under the lock before firing: if the last attempt took effect just
                // after its wait ran out, another firing would run one retry too many.
                if (done())
                    return true;
                if (! pendingRetry)
                    return false;
                // pendingRetry is run but not cleared, so the next attempt can fire the same one
                // if this call started nothing.
                runOnMessageThread (pendingRetry);
            }
            // Waits with the lock released. The scheduler hook needs retryMutex to record the next
            // retry, so holding it here would keep a condition on the number of delays from ever
            // coming true.
            if (waitUntil (done, 200))
                return true;
        }
        return false;
    }

    bool fireRetryAndWaitForNext()
    {
        std::size_t scheduled = 0;
        {
            // The count is taken before firing; read afterwards, it might already include the
            // retry being waited for. With 3 delays recorded, the wait ends once there are 4.
            std::lock_guard<std::recursive_mutex> guard (retryMutex);
            scheduled = retryDelays.size();
        }
        return fireRetryUntil ([this, scheduled] { return delays().size() > scheduled; });
    }

    std::size_t refreshRequests() const { return standin.requestCount ("POST", refreshPath); }

    Testing::TempHome home;
    StandinService standin;
    WizardDebugLogger logger;
    CountingListener listener;
    std::unique_ptr<AuthenticationService> service;
    // Both clocks are atomic because the hooks read them from whichever thread the service is
    // working on while the test moves them.
    std::atomic<juce::int64> wallMs { startWallMs };
    std::atomic<juce::int64> monotonicMs { 5000000 };

    std::recursive_mutex retryMutex;
    std::vector<int> retryDelays;
    std::function<void()> pendingRetry;
};

//==============================================================================
TEST_F (AuthenticationServiceTest, RefreshesOnlyWhenLessThanTheMarginIsLeft)
{
    struct Case
    {
        juce::int64 secondsLeft;
        bool expectRequest;
    };

    // The rows stand on both sides of the 300 s margin. Exactly 300 s still sends nothing and 299
    // s does; an expired token also ends in success, because the refresh is accepted.
    for (const auto& c : { Case { 301, false }, Case { 300, false }, Case { 299, true }, Case { -5, true } })
    {
        SCOPED_TRACE (c.secondsLeft);
        standin.clearRequests();
        standin.script ("POST", refreshPath, { StandinAnswer::json (200, acceptedBody()) });
        signIn (c.secondsLeft);
        // The logger is shared by the rows, so silence is checked by comparing the number of lines
        // before and after, not by expecting an empty log.
        const auto logLinesBefore = logTexts().size();

        EXPECT_TRUE (refreshOffMessageThread (false));
        EXPECT_EQ (refreshRequests(), c.expectRequest ? 1u : 0u);
        EXPECT_EQ (service->getAccessToken(), c.expectRequest ? newAccess : oldAccess);
        // The two limits differ at the boundary: with exactly 300 s left no refresh is sent, yet
        // isAccessTokenFresh already says false, as it needs more than 300.
        EXPECT_EQ (service->isAccessTokenFresh(), c.expectRequest || c.secondsLeft > 300);

        if (! c.expectRequest)
            EXPECT_EQ (logTexts().size(), logLinesBefore) << "a fresh token is used as it is, silently";
        else
            EXPECT_TRUE (logged (WizardDebugLogger::info, "Auth: refreshing access token (proactive, expired, or forced)"));

        destroyService();
    }
}

TEST_F (AuthenticationServiceTest, RefreshRequestCarriesTheRefreshTokenAndClientFieldsInOrder)
{
    standin.script ("POST", refreshPath, { StandinAnswer::json (200, acceptedBody()) });
    signIn (100);
    ASSERT_TRUE (refreshOffMessageThread (false));

    const auto requests = standin.requests ("POST", refreshPath);
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_FALSE (requests[0].hasHeader ("Authorization")) << "the refresh carries no bearer token";
    EXPECT_NE (requests[0].header ("Content-Type").find ("application/json"), std::string::npos);

    const auto body = juce::JSON::parse (juce::String (requests[0].body));
    auto* object = body.getDynamicObject();
    ASSERT_NE (object, nullptr);

    // A juce::DynamicObject keeps its properties in the order they were parsed, so joining the
    // names checks the order on the wire as well as the set of fields. An extra field would fail
    // it too.
    juce::StringArray names;
    for (const auto& property : object->getProperties())
        names.add (property.name.toString());
    EXPECT_EQ (names.joinIntoString (","), "refresh_token,client_version,client_product,client_platform");
    EXPECT_EQ (body["refresh_token"].toString(), oldRefresh);
    EXPECT_EQ (body["client_version"].toString(), "1.0.0341");
    EXPECT_EQ (body["client_product"].toString(), "wizard");
    EXPECT_EQ (body["client_platform"].toString(), "mac");
}

TEST_F (AuthenticationServiceTest, AcceptedAnswerReplacesTheSessionAndIsWrittenToTheFile)
{
    standin.script ("POST", refreshPath, { StandinAnswer::json (200, acceptedBody (3600)) });
    signIn (100);

    ASSERT_TRUE (refreshOffMessageThread (false));

    const auto inMemory = service->getSignInRecord();
    EXPECT_EQ (inMemory.accessToken, newAccess);
    EXPECT_EQ (inMemory.refreshToken, newRefresh);
    EXPECT_EQ (inMemory.expiryTime, nowSeconds() + 3600);
    EXPECT_EQ (inMemory.userEmail, "alice@example.test");
    EXPECT_EQ (inMemory.userName, "Alice");

    const auto onDisk = fileRecord();
    EXPECT_EQ (onDisk.accessToken, newAccess);
    EXPECT_EQ (onDisk.refreshToken, newRefresh);
    EXPECT_EQ (onDisk.expiryTime, nowSeconds() + 3600);

    // The change message is delivered through the message loop, after the refresh has returned,
    // hence the wait instead of a direct check.
    EXPECT_TRUE (waitUntil ([this] { return listener.changes > 0; })) << "listeners hear of the new token";
}

TEST_F (AuthenticationServiceTest, MembersMissingFromTheAnswerKeepTheirValues)
{
    struct Case
    {
        const char* name;
        std::string body;
        const char* expectedRefresh;
        // Counted from the test clock. A missing, zero or negative expires_in leaves the old
        // expiry, so 100 s remain; 1800.6 is rounded to 1801, not cut to 1800.
        juce::int64 expectedSecondsLeft;
    };

    const std::string access = std::string (R"("access_token":")") + newAccess + "\"";
    const Case cases[] = {
        { "no refresh token", "{" + access + R"(,"expires_in":1800})", oldRefresh, 1800 },
        { "no expires_in", "{" + access + "}", oldRefresh, 100 },
        { "expires_in 0", "{" + access + R"(,"expires_in":0})", oldRefresh, 100 },
        { "negative expires_in", "{" + access + R"(,"expires_in":-60})", oldRefresh, 100 },
        { "fractional expires_in", "{" + access + R"(,"expires_in":1800.6})", oldRefresh, 1801 },
        { "rotated refresh token", "{" + access + R"(,"refresh_token":")" + newRefresh + R"(","expires_in":60})", newRefresh, 60 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        standin.script ("POST", refreshPath, { StandinAnswer::json (200, c.body) });
        signIn (100);

        refreshOffMessageThread (true);

        const auto r = service->getSignInRecord();
        EXPECT_EQ (r.accessToken, newAccess);
        EXPECT_EQ (r.refreshToken, c.expectedRefresh);
        EXPECT_EQ (r.expiryTime, nowSeconds() + c.expectedSecondsLeft);
        EXPECT_EQ (r.userEmail, "alice@example.test") << "no user object: the user stays";
        // The file must get the kept refresh token as well. Saving an empty one because the answer
        // had none would read as a sign-out to other programs.
        EXPECT_EQ (fileRecord().refreshToken, c.expectedRefresh);

        destroyService();
    }
}

TEST_F (AuthenticationServiceTest, RefusalCarryingTheBackendEnvelopeSignsOutAndDeletesTheFile)
{
    // For both codes the body repeats the HTTP status in status_code and carries a non-empty
    // error. Together these mark the refusal as the backend's own, and this alone justifies ending
    // the session while 100 s are still left.
    for (const int status : { 401, 403 })
    {
        SCOPED_TRACE (status);
        standin.script ("POST", refreshPath,
                        { StandinAnswer::json (status, R"({"status_code":)" + std::to_string (status)
                                                           + R"(,"error":"invalid_grant"})") });
        signIn (100);
        ASSERT_TRUE (authFileExists());

        EXPECT_FALSE (refreshOffMessageThread (false));

        EXPECT_FALSE (service->isSignedIn());
        EXPECT_TRUE (service->getAccessToken().isEmpty());
        EXPECT_FALSE (authFileExists()) << "the refused session is removed for every program";
        EXPECT_TRUE (waitUntil ([this] { return listener.changes > 0; }));
        EXPECT_TRUE (logged (WizardDebugLogger::error, "Auth: refresh rejected by backend (HTTP " + juce::String (status)
                                                           + ", envelope attributed) " + emDash + " signing out"));

        destroyService();
    }
}

TEST_F (AuthenticationServiceTest, RefusalWithoutTheEnvelopeKeepsTheSession)
{
    // Each row breaks one condition of the envelope: the first is not JSON, the second says 401
    // under HTTP 403, the third has an empty error. None of them may sign the user out.
    struct Case
    {
        int status;
        std::string body;
        // The body as the log shows it: a carriage return and a line feed become one space each,
        // which gives the two spaces before "for", and tokens the service knows are replaced by a
        // marker.
        const char* snippet;
    };

    // Bodies as a proxy or captive portal might send them, echoing what it saw.
    const Case cases[] = {
        { 401, std::string ("<html>Login required\r\nfor ") + oldRefresh + "</html>",
          "<html>Login required  for <redacted></html>" },
        { 403, std::string (R"({"status_code":401,"error":"nope","access_token":")") + oldAccess + "\"}",
          R"({"status_code":401,"error":"nope","access_token":"<redacted>"})" },
        { 401, R"({"status_code":401,"error":""})", R"({"status_code":401,"error":""})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.body);
        standin.script ("POST", refreshPath, { StandinAnswer::text (c.status, c.body) });
        signIn (100);

        EXPECT_TRUE (refreshOffMessageThread (false)) << "the current token has not expired";

        EXPECT_TRUE (service->isSignedIn());
        EXPECT_EQ (service->getAccessToken(), oldAccess);
        EXPECT_EQ (fileRecord().refreshToken, oldRefresh);
        EXPECT_TRUE (logged (WizardDebugLogger::warning,
                             "Auth: token refresh failed (HTTP " + juce::String (c.status) + ") " + emDash
                                 + " ; not attributable to our backend " + emDash + " middlebox suspected; body: "
                                 + juce::String (c.snippet)))
            << loggedStartingWith ("Auth: token refresh failed");

        destroyService();
    }
}

TEST_F (AuthenticationServiceTest, NoConnectionKeepsTheSessionAndRetriesOnceExpired)
{
    signIn (100);
    // Stopped after the sign-in, so the service keeps an address where nothing listens any more
    // and the connection itself fails, which is logged as HTTP 0.
    standin.stop();

    EXPECT_TRUE (refreshOffMessageThread (false));
    EXPECT_TRUE (logged (WizardDebugLogger::warning,
                         "Auth: token refresh failed (HTTP 0) " + emDash + " Failed to connect to server"));
    EXPECT_TRUE (delays().empty()) << "no retry while the current token still works";

    wallMs += 200 * 1000; // the token has now expired
    EXPECT_FALSE (refreshOffMessageThread (false));
    EXPECT_TRUE (service->isSignedIn()) << "a failed refresh never signs out";
    // The single entry belongs to the second failure. The first scheduled nothing, as the token
    // had 100 s left; now it is 100 s past its expiry.
    EXPECT_EQ (delays(), std::vector<int> { 1000 });
}

TEST_F (AuthenticationServiceTest, UnusableSuccessBodyKeepsTheTokenWhileItLasts)
{
    const auto body = std::string (R"({"refresh_token":")") + newRefresh + R"(","note":"no access token here"})";
    standin.script ("POST", refreshPath, { StandinAnswer::json (200, body) });
    signIn (100);

    EXPECT_TRUE (refreshOffMessageThread (false));
    EXPECT_EQ (service->getAccessToken(), oldAccess);
    // The answer's refresh token is ignored together with the rest: an answer without an access
    // token must not be taken over in part.
    EXPECT_EQ (service->getSignInRecord().refreshToken, oldRefresh);
    EXPECT_TRUE (logged (WizardDebugLogger::warning,
                         "Auth: token refresh returned HTTP 200 with an unusable body " + emDash
                             + " middlebox suspected; body: "
                             + juce::String (R"({"refresh_token":"<redacted>","note":"no access token here"})")));

    // 100 - 101 leaves the token 1 s past its expiry, so the same useless answer now yields
    // failure and a first retry.
    wallMs += 101 * 1000;
    EXPECT_FALSE (refreshOffMessageThread (false));
    EXPECT_EQ (delays(), std::vector<int> { 1000 });
}

TEST_F (AuthenticationServiceTest, RetryDelaysDoubleUpToFiveMinutesAndRestartAfterAnAcceptedAnswer)
{
    standin.script ("POST", refreshPath, { StandinAnswer::json (500, R"({"error":"busy"})") });
    signIn (-10);

    EXPECT_FALSE (refreshOffMessageThread (false));
    // The direct call records the first delay and each of the 11 retries one more, 12 in all. The
    // delay doubles from 1000 to 256000; the next step would be 512000 and is capped at 300000.
    for (int i = 0; i < 11; ++i)
        ASSERT_TRUE (fireRetryAndWaitForNext()) << "retry " << i;

    EXPECT_EQ (delays(), (std::vector<int> { 1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000,
                                             300000, 300000 }));

    // An accepted answer resets the chain.
    standin.script ("POST", refreshPath, { StandinAnswer::json (200, acceptedBody (600)) });
    ASSERT_TRUE (fireRetryUntil ([this] { return service->isAccessTokenFresh(); })); // lock-free, unlike the token
    EXPECT_EQ (service->getAccessToken(), newAccess);

    standin.script ("POST", refreshPath, { StandinAnswer::json (500, R"({"error":"busy"})") });
    // The accepted token lasted 600 s, so 700 s later it is 100 s past its expiry and a failure
    // schedules again. The new delay is 1000, where an unbroken chain would have stayed at 300000.
    wallMs += 700 * 1000;
    EXPECT_FALSE (refreshOffMessageThread (false));
    EXPECT_EQ (delays().back(), 1000);
}

TEST_F (AuthenticationServiceTest, ResetRetriesMakesTheNextRetryWaitTheShortestDelayAgain)
{
    standin.script ("POST", refreshPath, { StandinAnswer::json (500, R"({"error":"busy"})") });
    signIn (-10);

    EXPECT_FALSE (refreshOffMessageThread (false));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE (fireRetryAndWaitForNext()) << "retry " << i;
    ASSERT_EQ (delays(), (std::vector<int> { 1000, 2000, 4000 }));

    // The retry already recorded with 4000 stays pending; the reset affects the delay chosen after
    // the next failure. Firing that retry therefore records 1000, where 8000 would have followed.
    service->resetRefreshRetries();
    ASSERT_TRUE (fireRetryAndWaitForNext());
    EXPECT_EQ (delays().back(), 1000);
    ASSERT_TRUE (fireRetryAndWaitForNext());
    EXPECT_EQ (delays().back(), 2000) << "the chain doubles again from there";
}

TEST_F (AuthenticationServiceTest, ForcedRefreshIsSentEvenForAFreshToken)
{
    standin.script ("POST", refreshPath, { StandinAnswer::json (200, acceptedBody()) });
    signIn (3000);

    EXPECT_TRUE (refreshOffMessageThread (true));
    EXPECT_EQ (refreshRequests(), 1u);
    EXPECT_EQ (service->getAccessToken(), newAccess);
}

TEST_F (AuthenticationServiceTest, WithoutRefreshTokenNothingIsRefreshed)
{
    createService();
    EXPECT_FALSE (service->isSignedIn());
    EXPECT_FALSE (refreshOffMessageThread (true));
    EXPECT_EQ (refreshRequests(), 0u);

    // An access token with time left is not enough: without a refresh token the service does not
    // count as signed in and has nothing to send.
    auto tokenless = record (100);
    tokenless.refreshToken = {};
    runOnMessageThread ([&] { service->adoptSignIn (tokenless); });
    EXPECT_FALSE (service->isSignedIn());
    EXPECT_FALSE (refreshOffMessageThread (false));
    EXPECT_EQ (refreshRequests(), 0u);
}

TEST_F (AuthenticationServiceTest, MessageThreadMakesOneLockAttemptWhileAnotherHolderRefreshes)
{
    standin.script ("POST", refreshPath, { StandinAnswer::json (200, acceptedBody()) });
    signIn (100);
    // The lock is held by this very process, so the test relies on two holders excluding each
    // other inside one process as well as between programs.
    NamedFileLock otherHolder (NamedFileLock::authRefreshLockName, 0, true);
    ASSERT_TRUE (otherHolder.isHeld());

    const auto onMessageThread = [this] {
        bool result = false;
        runOnMessageThread ([&] { result = service->refreshTokenIfNeeded (&logger, false); });
        return result;
    };

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE (onMessageThread()) << "the unexpired token stays in use";
    EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (5)) << "no 20 s wait on the message thread";

    EXPECT_EQ (refreshRequests(), 0u);
    EXPECT_TRUE (logged (WizardDebugLogger::warning, "Auth: cross-process refresh lock not obtained - no refresh this time"));
    EXPECT_TRUE (delays().empty());

    // The same call has two outcomes without the lock. While the token lasts it returns true and
    // schedules nothing; 1 s past the expiry it returns false and a retry is recorded.
    wallMs += 101 * 1000;
    EXPECT_FALSE (onMessageThread());
    EXPECT_EQ (delays(), std::vector<int> { 1000 }) << "the retry chain continues";
}

TEST_F (AuthenticationServiceTest, SignOutByAnotherProgramIsAdoptedAtTheNextRefresh)
{
    signIn (100);
    deleteAuthFile();

    tick();
    EXPECT_TRUE (service->isSignedIn()) << "a missing file is not a sign-out for the timer";

    // The refresh reads the file again before sending. Finding it gone, it clears the session
    // although the token in memory has 100 s left, and the server never sees a request.
    EXPECT_FALSE (refreshOffMessageThread (false));
    EXPECT_FALSE (service->isSignedIn());
    EXPECT_EQ (refreshRequests(), 0u);
    EXPECT_TRUE (logged (WizardDebugLogger::info,
                         "Auth: auth.dat is gone (signed out by another app) - adopting the sign-out, no refresh"));
    EXPECT_TRUE (waitUntil ([this] { return listener.changes > 0; }));
}

TEST_F (AuthenticationServiceTest, TheLiveCheckAdoptsADeletedFileButNotAnOwedWrite)
{
    // A first sign-in whose write fails: no file, and a write owed with an empty baseline.
    std::atomic<bool> failWrites { true };
    // Called with the temporary file before it is renamed to auth.dat. Deleting that file makes
    // the rename fail, which stands for a failed write.
    AtomicFileWriter::setTemporaryFileObserver ([&failWrites] (const juce::File& temporary) {
        if (failWrites)
            temporary.deleteFile();
    });
    deleteAuthFile();
    createService();
    runOnMessageThread ([this] { service->adoptSignIn (record (3000)); });
    ASSERT_FALSE (authFileExists());
    runOnMessageThread ([this] { service->adoptSignOutIfFileGone(); });
    EXPECT_TRUE (service->isSignedIn()) << "our own write is owed: no other program signed out";

    failWrites = false;
    AtomicFileWriter::setTemporaryFileObserver ({});
    // Starts over with a new service and a successful write, so that the checks below run without
    // the owed write of the first part.
    destroyService();
    signIn (3000);
    ASSERT_TRUE (authFileExists());
    runOnMessageThread ([this] { service->adoptSignOutIfFileGone(); });
    EXPECT_TRUE (service->isSignedIn()) << "the file is there";

    deleteAuthFile();
    runOnMessageThread ([this] { service->adoptSignOutIfFileGone(); });
    EXPECT_FALSE (service->isSignedIn());
    EXPECT_TRUE (waitUntil ([this] { return listener.changes == 1; }));
    EXPECT_EQ (refreshRequests(), 0u);
}

TEST_F (AuthenticationServiceTest, TimerAdoptsAnotherUsersSignInAndAReadableSignOut)
{
    signIn (3000);

    // Saved past the service, as another program would do it. The 3000 s left keep the background
    // refresh that follows the adoption from sending anything.
    ASSERT_TRUE (saveAuthFile (record (3000, otherAccess, otherRefresh, "bob@example.test")));
    tick();

    EXPECT_EQ (service->getSignInRecord().userEmail, "bob@example.test");
    EXPECT_EQ (service->getAccessToken(), otherAccess);
    EXPECT_TRUE (waitUntil ([this] { return listener.changes == 1; }));

    // A file that is readable but holds no refresh token is a sign-out for the timer.
    auto signedOut = record (0, "", "", "");
    ASSERT_TRUE (saveAuthFile (signedOut));
    tick();
    EXPECT_FALSE (service->isSignedIn());
    EXPECT_TRUE (waitUntil ([this] { return listener.changes == 2; }));
    EXPECT_EQ (refreshRequests(), 0u) << "bob's token was fresh: the background refresh sent nothing";
}

TEST_F (AuthenticationServiceTest, SameUsersNewerTokensWaitForTheNextRefresh)
{
    // With 200 s left a refresh is due, so the call below passes the freshness check and reaches
    // the re-read of the file, where it finds the newer tokens.
    signIn (200);

    ASSERT_TRUE (saveAuthFile (record (3000, newAccess, newRefresh)));
    tick();
    EXPECT_EQ (service->getAccessToken(), oldAccess) << "the timer leaves the same user's tokens to the re-read";

    EXPECT_TRUE (refreshOffMessageThread (false));
    EXPECT_EQ (service->getAccessToken(), newAccess);
    EXPECT_EQ (refreshRequests(), 0u);
    EXPECT_TRUE (logged (WizardDebugLogger::info,
                         "Auth: another instance already refreshed - adopted its token from auth.dat, no refresh"));
}

TEST_F (AuthenticationServiceTest, ChangesMadeByAnotherProgramDuringTheRefreshWin)
{
    struct Case
    {
        const char* name;
        int status;
        bool otherSignsIn; // else the other program signs out
        const char* logLine;
        bool expectedSignedIn;
    };

    const Case cases[] = {
        { "sign-in during an accepted refresh", 200, true,
          "Auth: another app signed in during the refresh - adopting its session, the answer is not saved", true },
        { "sign-out during an accepted refresh", 200, false,
          "Auth: another app signed out during the refresh - adopting the sign-out, the answer is not saved", false },
        { "sign-in during a refused refresh", 401, true,
          "Auth: the refused token is no longer the one in auth.dat - another app signed in; adopting its session", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto bob = record (3000, otherAccess, otherRefresh, "bob@example.test");
        const auto status = c.status;
        const bool signsIn = c.otherSignsIn;

        // The handler runs while the request is in flight, after the service has read auth.dat and
        // before it has its answer. That places the other program's change exactly inside the
        // refresh. Its captures are copies, so it does not depend on the row's variables.
        standin.handle ("POST", refreshPath, [bob, status, signsIn] (const StandinRequest&) {
            if (signsIn)
                saveAuthFile (bob);
            else
                deleteAuthFile();
            return status == 200 ? StandinAnswer::json (200, acceptedBody())
                                 : StandinAnswer::json (status, R"({"status_code":401,"error":"invalid_grant"})");
        });
        signIn (100);

        EXPECT_EQ (refreshOffMessageThread (false), c.expectedSignedIn);
        EXPECT_TRUE (logged (WizardDebugLogger::info, c.logLine));
        EXPECT_EQ (service->isSignedIn(), c.expectedSignedIn);
        EXPECT_EQ (service->getAccessToken(), c.expectedSignedIn ? otherAccess : "");
        // After a sign-out the file must stay away: saving the accepted answer would bring the
        // ended session back for every program.
        EXPECT_EQ (authFileExists(), c.otherSignsIn);
        if (c.otherSignsIn)
        {
            EXPECT_EQ (fileRecord().refreshToken, otherRefresh) << "the answer is not written over the other sign-in";
        }

        destroyService();
    }
}

TEST_F (AuthenticationServiceTest, FailedWriteKeepsTheNewerSessionAndRetriesTheSaveInTheBackground)
{
    standin.script ("POST", refreshPath, { StandinAnswer::json (200, acceptedBody()) });
    signIn (100);

    // Every write fails at its rename while this is set.
    std::atomic<bool> failWrites { true };
    AtomicFileWriter::setTemporaryFileObserver ([&failWrites] (const juce::File& temporary) {
        if (failWrites)
            temporary.deleteFile();
    });

    ASSERT_TRUE (refreshOffMessageThread (false));
    EXPECT_EQ (service->getAccessToken(), newAccess);
    EXPECT_EQ (fileRecord().refreshToken, oldRefresh) << "the write failed";

    tick();
    EXPECT_EQ (service->getAccessToken(), newAccess) << "the stale file is never adopted over the newer session";

    // Within 10 s of the refresh the timer's background sync is throttled.
    failWrites = false;
    tick();
    // A check that nothing happens needs some time to pass: a background sync started in spite of
    // the throttle would get the chance to write the file.
    juce::Thread::sleep (100);
    EXPECT_EQ (fileRecord().refreshToken, oldRefresh);

    // Only the monotonic clock moves. The throttle is over, but the renewed token keeps its 3600
    // s, so the sync has a write to make up and no refresh to send; the request count stays at 1.
    monotonicMs += AuthenticationService::backgroundRefreshThrottleMs;
    tick();
    EXPECT_TRUE (waitUntil ([this] { return fileRecord().refreshToken == newRefresh; }))
        << "the owed write is retried by a background sync";
    EXPECT_EQ (fileRecord().accessToken, newAccess);
    EXPECT_EQ (refreshRequests(), 1u);
}

TEST_F (AuthenticationServiceTest, ConstructionAdoptsTheFileAndRefreshesAnExpiringToken)
{
    standin.script ("POST", refreshPath, { StandinAnswer::json (200, acceptedBody()) });
    // Saved before the service exists, since construction is what reads it. With 100 s left the
    // token is usable but inside the margin, so the session is there at once and the new token
    // follows from a worker.
    ASSERT_TRUE (saveAuthFile (record (100)));

    createService();
    EXPECT_TRUE (service->isSignedIn());

    EXPECT_TRUE (waitUntil ([this] { return service->getAccessToken() == newAccess; }));
    EXPECT_EQ (refreshRequests(), 1u);
    EXPECT_EQ (fileRecord().accessToken, newAccess);
    EXPECT_TRUE (waitUntil ([this] { return listener.changes >= 1; }));
}

// A save that died mid-write left an encrypted copy of the tokens beside the file (no
// process holds it any more); such copies go at the next start and at sign-out.
TEST_F (AuthenticationServiceTest, TokenCopiesLeftByDeadSavesGoAtStartAndAtSignOut)
{
    ASSERT_TRUE (saveAuthFile (record (1000)));
    const auto folder = authFilePath().getParentDirectory();
    // ASSERT_TRUE returns without a value, so it needs a void function like this lambda. It leaves
    // just the lambda on failure; the test body goes on.
    const auto leaveCopy = [&] (const char* digits) {
        ASSERT_TRUE (authFilePath().copyFileTo (folder.getChildFile (".auth.dat." + juce::String (digits) + ".tmp")));
    };
    const auto copies = [&] { return folder.findChildFiles (juce::File::findFiles, false, ".auth.dat.*.tmp").size(); };

    leaveCopy ("0123456789abcdef");
    leaveCopy ("fedcba9876543210");
    createService();
    EXPECT_EQ (copies(), 0);
    EXPECT_TRUE (service->isSignedIn());

    leaveCopy ("00112233445566ff");
    runOnMessageThread ([this] { service->signOut(); });
    EXPECT_EQ (copies(), 0);
    EXPECT_FALSE (authFilePath().exists());
}

TEST_F (AuthenticationServiceTest, DestroyingTheServiceDuringARefreshCancelsTheRequest)
{
    standin.script ("POST", refreshPath, { StandinAnswer::hanging() });
    signIn (100);

    auto provider = service->tokenProvider();
    juce::String token = "unset";
    std::thread caller ([&] { token = provider (&logger, false); });
    // The service is destroyed only once the request has arrived, so the shutdown meets a refresh
    // that is truly waiting for its answer and not one still to be sent.
    EXPECT_TRUE (standin.waitForRequests (1, std::chrono::seconds (10)));

    const auto started = std::chrono::steady_clock::now();
    destroyService();
    // Joined before token is read, since the other thread writes it. The join also lies inside the
    // measured time, so a caller left hanging would break the 8 s limit.
    caller.join();

    EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (8));
    EXPECT_TRUE (token.isEmpty()) << "a refresh cut short by the shutdown gives no token";
    EXPECT_EQ (fileRecord().accessToken, oldAccess);
}

TEST_F (AuthenticationServiceTest, TokenProviderRenewsAnExpiringToken)
{
    standin.script ("POST", refreshPath, { StandinAnswer::json (200, acceptedBody()) });
    signIn (10);

    auto provider = service->tokenProvider();
    // The provider renews first and then returns the token text itself, not a success flag. A null
    // logger is allowed here.
    EXPECT_EQ (provider (nullptr, false), newAccess);
}
} // namespace
} // namespace RezovErizo::Wizard
