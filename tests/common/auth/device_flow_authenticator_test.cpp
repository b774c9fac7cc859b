/*
 * Exercises DeviceFlowAuthenticator from the device-code request through polling to success,
 * failure, cancellation and destruction, against a scripted service. The fixture points the server
 * base URL at that service and replaces the polling timer with a recorder, so tests call
 * timerCallback themselves instead of waiting out real periods. Calls to the authenticator run on
 * the message thread, while the test thread waits for the listener's event count or the service's
 * request count to move. A test therefore scripts the answer first, then acts, waits, and only
 * then checks the last event. After each test the log is searched for the codes and tokens used.
 */
#include "common/auth/device_flow_authenticator.h"
#include "common/auth/device_flow_settings.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_settings.h"

#include "support/message_thread.h"
#include "support/standin_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace RezovErizo::Wizard
{
namespace
{
using Testing::flushMessages;
using Testing::runOnMessageThread;
using Testing::StandinAnswer;
using Testing::StandinService;
using Testing::waitUntil;

constexpr const char* codePath = DeviceFlowSettings::deviceCodePath;
constexpr const char* tokenPath = DeviceFlowSettings::tokenPath;
// TearDown searches the log for these four values, so a code or token introduced by a new test is
// covered only once it joins the list there. This one is also spelled out by hand in
// DeviceCodeFailuresGiveTheirTexts; change both together.
constexpr const char* deviceCode = "dev-CODE-5e1f0a9b77";
constexpr const char* userCode = "WXYZ-4821";
constexpr const char* issuedAccess = "acc-DEVICE-a1b2c3";
constexpr const char* issuedRefresh = "ref-DEVICE-d4e5f6";

// The extra members are pasted in just before the closing brace, so they must be empty or begin
// with a comma: ,"interval":5 makes the object end in "interval":5}. Nothing is escaped or
// checked.
std::string codeAnswer (const std::string& extraMembers)
{
    return std::string (R"({"device_code":")") + deviceCode + R"(","user_code":")" + userCode
           + R"(","verification_uri":"https://rezoverizo.com/device","verification_uri_complete":"https://rezoverizo.com/device?code=)"
           + userCode + "\"" + extraMembers + "}";
}

// An empty description leaves error_description out altogether instead of sending it empty, so
// "slow_down" alone gives {"error":"slow_down"}. Neither text is escaped; a quote or backslash in
// one would break the JSON.
std::string errorAnswer (const std::string& error, const std::string& description = {})
{
    return R"({"error":")" + error + "\"" + (description.empty() ? "" : R"(,"error_description":")" + description + "\"")
           + "}";
}

// Records every callback; made on the message thread, read by the test thread.
struct RecordingListener : DeviceFlowAuthenticator::Listener
{
    void onDeviceCodeReceived (const DeviceFlowAuthenticator::DeviceCodeResponse& code) override
    {
        // The event and its data are written under one lock. A test that has seen the event
        // through count() or last() therefore also finds lastCode filled in, although it reads
        // that field without locking.
        std::lock_guard<std::mutex> guard (mutex);
        events.push_back ("code");
        lastCode = code;
        // Once false this stays false, so a single callback on a wrong thread still shows at the
        // end of a test.
        onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread();
    }
    void onAuthenticationSucceeded (const StoredAuthData& record) override
    {
        std::lock_guard<std::mutex> guard (mutex);
        events.push_back ("success");
        signIn = record;
    }
    void onAuthenticationFailed (const juce::String& message) override
    {
        std::lock_guard<std::mutex> guard (mutex);
        events.push_back ("failed: " + message.toStdString());
    }
    void onPollingAttempt (int attempt, int maxAttempts) override
    {
        std::lock_guard<std::mutex> guard (mutex);
        // Tests compare this text exactly; the first of 117 permitted polls reads "poll 1/117".
        events.push_back ("poll " + std::to_string (attempt) + "/" + std::to_string (maxAttempts));
    }

    // Hands out a copy, so the caller can go through it without the lock. count() and last() each
    // take a fresh copy, so two calls in a row may see different states. None of them may be
    // called with the mutex held, because it is not recursive.
    std::vector<std::string> recorded() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return events;
    }
    std::size_t count() const { return recorded().size(); }
    std::string last() const
    {
        const auto all = recorded();
        return all.empty() ? std::string() : all.back();
    }

    mutable std::mutex mutex;
    std::vector<std::string> events;
    DeviceFlowAuthenticator::DeviceCodeResponse lastCode;
    StoredAuthData signIn;
    bool onMessageThread = true;
};

// Records the polling period instead of running a timer; the test ticks.
struct RecordingTicker : DeviceFlowAuthenticator::Ticker
{
    void start (int ms) override
    {
        periodMs = ms;
        running = true;
    }
    void stop() override { running = false; }

    // Atomic because the authenticator sets these on the message thread while the test thread
    // reads them. The period keeps its last value after stop().
    std::atomic<int> periodMs { 0 };
    std::atomic<bool> running { false };
};

class DeviceFlowAuthenticatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        ::setenv (serverBaseUrlVariable, standin.baseUrl().c_str(), 1);
        // The base URL is already in the environment when the authenticator is made. The ticker is
        // swapped in before any request, so the first start() already reaches the recorder and no
        // real timer runs alongside the test's own ticks.
        runOnMessageThread ([this] {
            authenticator = std::make_unique<DeviceFlowAuthenticator> (&logger);
            authenticator->setTickerForTesting (&ticker);
            authenticator->addListener (&listener);
        });
    }

    void TearDown() override
    {
        // Goes first, while the service still runs and the logger, ticker and listener it was
        // given still exist. Some tests have already reset it, in which case this does nothing.
        runOnMessageThread ([this] { authenticator.reset(); });
        ::unsetenv (serverBaseUrlVariable);
        // Two tests stop the service themselves, so stop() has to accept a second call.
        standin.stop();

        // Runs after the authenticator is gone, so lines logged during its destruction are
        // searched as well.
        for (const auto& line : logger.snapshot().lines)
            for (auto* secret : { deviceCode, userCode, issuedAccess, issuedRefresh })
                EXPECT_FALSE (line.message.contains (secret)) << line.message;
    }

    // requestDeviceCode, then waits for the answer to be handled.
    void requestCode (const StandinAnswer& answer)
    {
        standin.script ("POST", codePath, { answer });
        // Taken before the request, so that an answer handled at once is not missed. The wait ends
        // on any new event, a failure included, and callers must check last() to learn which it
        // was. A failed ASSERT leaves only this helper, not the test that called it.
        const auto before = listener.count();
        runOnMessageThread ([this] { authenticator->requestDeviceCode(); });
        ASSERT_TRUE (waitUntil ([&] { return listener.count() > before; }));
        // The listener hears of the answer before its handling ends (the poll timer starts after).
        flushMessages();
    }

    // The defaults give a period of 5100 ms and 600000 / 5100 = 117 polls, rounded down. The "poll
    // n/117" texts in later tests depend on these two numbers.
    void startPolling (const std::string& extraMembers = R"(,"expires_in":600,"interval":5)")
    {
        requestCode (StandinAnswer::json (200, codeAnswer (extraMembers)));
        ASSERT_EQ (listener.last(), "code");
    }

    // One timer step whose poll is answered with `answer`; waits until its answer
    // was handled.
    void pollOnce (const StandinAnswer& answer)
    {
        standin.script ("POST", tokenPath, { answer });
        // Requests add up over a test, so the wait compares with the earlier total instead of
        // expecting one.
        const auto polls = standin.requestCount ("POST", tokenPath);
        runOnMessageThread ([this] { authenticator->timerCallback(); });
        ASSERT_TRUE (waitUntil ([&] { return standin.requestCount ("POST", tokenPath) > polls; }));
        // Reaching the service is not enough, as the answer still has to come back and be handled.
        // The event count cannot show that: the poll event is recorded when the tick sends the
        // poll, and a pending answer adds no event of its own.
        ASSERT_TRUE (waitUntil ([this] { return ! pollInFlight(); }));
    }

    // This and the next two helpers read the authenticator's state on the message thread, where
    // that state changes, and depend on runOnMessageThread returning only after the lambda has
    // run. They must not be used once a test has reset the authenticator.
    bool pollInFlight()
    {
        bool result = false;
        runOnMessageThread ([&] { result = authenticator->isPollInFlight(); });
        return result;
    }

    bool isPolling()
    {
        bool result = false;
        runOnMessageThread ([&] { result = authenticator->isPolling(); });
        return result;
    }

    bool lastErrorWasTransport()
    {
        bool result = false;
        runOnMessageThread ([&] { result = authenticator->lastErrorWasTransport(); });
        return result;
    }

    bool loggedError (const juce::String& text) const
    {
        // Level, channel and the whole text must match; a line that merely contains the text does
        // not count.
        for (const auto& line : logger.snapshot().lines)
            if (line.level == WizardDebugLogger::error && line.channel == WizardDebugLogger::ui && line.message == text)
                return true;
        return false;
    }

    StandinService standin;
    WizardDebugLogger logger;
    RecordingListener listener;
    RecordingTicker ticker;
    // Declared last, so even without the reset in TearDown it would be destroyed before the
    // objects whose addresses it holds.
    std::unique_ptr<DeviceFlowAuthenticator> authenticator;
};

//==============================================================================
TEST_F (DeviceFlowAuthenticatorTest, DeviceCodeStartsPollingAtTheServicesInterval)
{
    struct Case
    {
        std::string members;
        int periodMs;
        int maxAttempts;
    };

    // The expected period is the interval plus 100 ms, and a missing or zero interval counts as 2
    // seconds. The number of polls is the lifetime divided by that period, rounded down: 900000 /
    // 5100 gives 176, 600000 / 2100 gives 285.
    const Case cases[] = {
        { R"(,"expires_in":900,"interval":5)", 5100, 176 },
        { R"(,"expires_in":600,"interval":5)", 5100, 117 },
        { R"(,"expires_in":600)", 2100, 285 },
        { R"(,"expires_in":600,"interval":0)", 2100, 285 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.members);
        const auto pollsBefore = standin.requestCount ("POST", tokenPath);
        // The previous case is still polling here. A new device code takes over from the running
        // attempt, and the poll count begins again at 1.
        startPolling (c.members);
        EXPECT_TRUE (ticker.running);
        EXPECT_EQ (ticker.periodMs, c.periodMs);
        EXPECT_TRUE (isPolling());
        EXPECT_EQ (standin.requestCount ("POST", tokenPath), pollsBefore) << "the first poll waits one period";

        pollOnce (StandinAnswer::json (400, errorAnswer ("authorization_pending")));
        EXPECT_EQ (listener.last(), "poll 1/" + std::to_string (c.maxAttempts));
    }

    EXPECT_EQ (listener.lastCode.deviceCode, deviceCode);
    EXPECT_EQ (listener.lastCode.userCode, userCode);
    EXPECT_EQ (listener.lastCode.verificationUri, "https://rezoverizo.com/device");
    EXPECT_EQ (listener.lastCode.verificationUriComplete, juce::String ("https://rezoverizo.com/device?code=") + userCode);
    EXPECT_TRUE (listener.onMessageThread);
}

TEST_F (DeviceFlowAuthenticatorTest, RequestsCarryTheClientIdentifierTheDeviceCodeAndTheGrantType)
{
    startPolling();
    pollOnce (StandinAnswer::json (400, errorAnswer ("authorization_pending")));

    const auto codeRequest = juce::JSON::parse (juce::String (standin.requests ("POST", codePath).at (0).body));
    EXPECT_EQ (codeRequest["client_id"].toString(), DeviceFlowSettings::defaultClientId);
    EXPECT_FALSE (codeRequest.hasProperty ("app_name")) << "no application object in this process";

    const auto poll = standin.requests ("POST", tokenPath).at (0);
    EXPECT_FALSE (poll.hasHeader ("Authorization"));
    const auto pollBody = juce::JSON::parse (juce::String (poll.body));
    juce::StringArray names;
    for (const auto& property : pollBody.getDynamicObject()->getProperties())
        names.add (property.name.toString());
    // Comparing the joined names makes an unexpected extra member fail the test too, and fixes
    // their order.
    EXPECT_EQ (names.joinIntoString (","), "client_id,device_code,grant_type");
    EXPECT_EQ (pollBody["device_code"].toString(), deviceCode);
    EXPECT_EQ (pollBody["grant_type"].toString(), DeviceFlowSettings::defaultGrantType);
}

TEST_F (DeviceFlowAuthenticatorTest, EndpointsAndClientAreSettings)
{
    StandinService other;
    ASSERT_TRUE (other.start());
    // The 429 ends the attempt with a single failure event, so the request can be examined without
    // polling starting.
    other.script ("POST", "/custom/code", { StandinAnswer::json (429, "{}") });
    ::setenv (DeviceFlowSettings::deviceCodeUrlVariable, other.url ("/custom/code").c_str(), 1);
    ::setenv (DeviceFlowSettings::clientIdVariable, "custom-client", 1);

    const auto settings = DeviceFlowSettings::current();
    EXPECT_EQ (settings.deviceCodeUrl, juce::String (other.url ("/custom/code")));
    // Only the device-code address was overridden; the token address still follows the base URL.
    EXPECT_EQ (settings.tokenUrl, juce::String (standin.url (tokenPath)));
    EXPECT_EQ (settings.clientId, "custom-client");

    // The authenticator was built in SetUp, before these variables were set. The request arriving
    // at the other service shows that the settings are read after construction.
    runOnMessageThread ([this] { authenticator->requestDeviceCode(); });
    EXPECT_TRUE (waitUntil ([this] { return listener.count() == 1; }));
    ASSERT_EQ (other.requestCount ("POST", "/custom/code"), 1u);
    EXPECT_EQ (juce::JSON::parse (juce::String (other.requests().at (0).body))["client_id"].toString(), "custom-client");

    // An address that would send codes in the clear is not taken.
    ::setenv (DeviceFlowSettings::deviceCodeUrlVariable, "http://auth.example.test/code", 1);
    EXPECT_EQ (DeviceFlowSettings::current().deviceCodeUrl, juce::String (standin.url (codePath)));

    ::unsetenv (DeviceFlowSettings::deviceCodeUrlVariable);
    ::unsetenv (DeviceFlowSettings::clientIdVariable);
}

TEST_F (DeviceFlowAuthenticatorTest, DeviceCodeFailuresGiveTheirTexts)
{
    struct Case
    {
        StandinAnswer answer;
        std::string message;
        // True only when no HTTP answer came at all. An error status or an unreadable body is
        // still an answer, so each row below has false; the true case follows the loop.
        bool transport;
    };

    // The 201 row carries a complete device-code body and still fails, so the status must be
    // exactly 200. An empty user_code is refused even though the member is present.
    const Case cases[] = {
        { StandinAnswer::json (429, R"({"error":"rate_limited"})"),
          "Too many sign-in attempts from this network. Wait a minute, then press Retry.", false },
        { StandinAnswer::json (500, R"({"error":"boom"})"), "Failed to connect to authentication server", false },
        { StandinAnswer::json (201, codeAnswer ("")), "Failed to initiate authentication (status 201)", false },
        { StandinAnswer::text (200, "<html>portal</html>"), "Invalid response from authentication server", false },
        { StandinAnswer::json (200, R"({"device_code":"dev-CODE-5e1f0a9b77","user_code":""})"),
          "Invalid device code response", false },
        // Nested deeper than a recursive parser's stack allows, or JSON only a lenient parser reads.
        { StandinAnswer::json (200, std::string (50000, '[')), "Invalid response from authentication server", false },
        { StandinAnswer::json (200, "{'device_code':'d','user_code':'u'}"), "Invalid response from authentication server", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        requestCode (c.answer);
        EXPECT_EQ (listener.last(), "failed: " + c.message);
        EXPECT_EQ (lastErrorWasTransport(), c.transport);
        EXPECT_FALSE (isPolling());
        EXPECT_TRUE (loggedError ("DeviceFlowAuth: " + juce::String (c.message)));
    }

    // Nothing listens: the request gets no answer at all.
    standin.stop();
    const auto before = listener.count();
    runOnMessageThread ([this] { authenticator->requestDeviceCode(); });
    ASSERT_TRUE (waitUntil ([&] { return listener.count() > before; }));
    EXPECT_EQ (listener.last(), "failed: Failed to connect to server");
    EXPECT_TRUE (lastErrorWasTransport());
}

TEST_F (DeviceFlowAuthenticatorTest, PollAnswersAreHandledAsTheyCome)
{
    struct Case
    {
        StandinAnswer answer;
        std::string outcome; // the failure text, or empty when polling goes on
    };

    // Polling goes on after a 429, a 502 page, a 400 without an error name, or a 200 whose access
    // or refresh token is empty. It ends on a named error other than authorization_pending; for
    // invalid_client the service's description becomes the failure text, or "Unknown error" if
    // there is none.
    const Case cases[] = {
        { StandinAnswer::json (400, errorAnswer ("authorization_pending")), "" },
        { StandinAnswer::json (400, "{}"), "" },
        { StandinAnswer::json (429, "{}"), "" },
        { StandinAnswer::text (502, "<html>bad gateway</html>"), "" },
        { StandinAnswer::json (200, R"({"access_token":""})"), "" },
        { StandinAnswer::json (200, std::string (R"({"access_token":")") + issuedAccess + R"(","refresh_token":""})"), "" },
        { StandinAnswer::json (400, errorAnswer ("access_denied")), "Authentication was denied" },
        { StandinAnswer::json (400, errorAnswer ("expired_token")), "Authentication session expired" },
        { StandinAnswer::json (400, errorAnswer ("invalid_client", "Client unknown")), "Client unknown" },
        { StandinAnswer::json (400, errorAnswer ("invalid_client")), "Unknown error" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.answer.body);
        // Each row gets a fresh attempt, because a row that ended in failure has stopped polling
        // and the texts below expect the count to begin at 1.
        startPolling();
        pollOnce (c.answer);

        if (c.outcome.empty())
        {
            EXPECT_TRUE (isPolling());
            EXPECT_TRUE (ticker.running);
            // The poll event is still the last one, so the answer itself was not reported to the
            // listener.
            EXPECT_EQ (listener.last(), "poll 1/117");

            // The next tick polls again.
            pollOnce (StandinAnswer::json (400, errorAnswer ("authorization_pending")));
            EXPECT_EQ (listener.last(), "poll 2/117");
        }
        else
        {
            EXPECT_EQ (listener.last(), "failed: " + c.outcome);
            EXPECT_FALSE (isPolling());
            EXPECT_FALSE (ticker.running);
            EXPECT_FALSE (lastErrorWasTransport());
            EXPECT_TRUE (loggedError ("DeviceFlowAuth: " + juce::String (c.outcome)));
        }
    }
}

TEST_F (DeviceFlowAuthenticatorTest, SlowDownPollsEveryFiveSeconds)
{
    for (const auto* members : { R"(,"expires_in":600)", R"(,"expires_in":600,"interval":5)" })
    {
        SCOPED_TRACE (members);
        startPolling (members);
        pollOnce (StandinAnswer::json (400, errorAnswer ("slow_down")));
        // The period becomes a flat 5000 ms whether 2100 or 5100 was running before, without the
        // extra 100 ms.
        EXPECT_EQ (ticker.periodMs, 5000);
        EXPECT_TRUE (isPolling());
    }
}

TEST_F (DeviceFlowAuthenticatorTest, TransportFailureOfAPollKeepsPolling)
{
    startPolling();
    standin.stop();

    const auto before = listener.count();
    runOnMessageThread ([this] { authenticator->timerCallback(); });
    ASSERT_TRUE (waitUntil ([&] { return listener.count() > before; }));
    EXPECT_EQ (listener.last(), "poll 1/117");

    // Once the failed exchange is handled, the next tick sends the next poll.
    ASSERT_TRUE (waitUntil ([this] { return ! pollInFlight(); }));
    runOnMessageThread ([this] { authenticator->timerCallback(); });
    // Checked without waiting: the poll event is raised inside timerCallback, before any answer or
    // failure of that poll.
    EXPECT_EQ (listener.last(), "poll 2/117");
    EXPECT_TRUE (isPolling());
}

TEST_F (DeviceFlowAuthenticatorTest, ApprovalHandsOverTheSignIn)
{
    struct Case
    {
        std::string members;
        // Tells "the service said no" from "the service said nothing": 0 gives known and false, a
        // missing member gives not known.
        bool known;
        bool has;
        bool expiryGiven;
    };

    // Numbers are accepted as well as booleans, with 2 counting as true. A lifetime of 3600.5 is
    // not a whole number and is treated as not given, which leaves the expiry time at 0.
    const Case cases[] = {
        { R"(,"expires_in":3600,"has_measurements":true)", true, true, true },
        { R"(,"expires_in":3600,"has_measurements":0)", true, false, true },
        { R"(,"expires_in":3600,"has_measurements":2)", true, true, true },
        { R"(,"expires_in":3600.5)", false, false, false },
        { "", false, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.members);
        startPolling();
        // The clock may pass a second during the poll, so the expiry is checked against a range.
        // With 1000 before and 1001 after, 4600 and 4601 are both right.
        const auto before = juce::Time::currentTimeMillis() / 1000;
        pollOnce (StandinAnswer::json (200, std::string (R"({"access_token":")") + issuedAccess + R"(","refresh_token":")"
                                                + issuedRefresh
                                                + R"(","user":{"email":"carol@example.test","name":"Carol"})"
                                                + c.members + "}"));
        const auto after = juce::Time::currentTimeMillis() / 1000;

        EXPECT_EQ (listener.last(), "success");
        EXPECT_FALSE (isPolling());
        EXPECT_FALSE (ticker.running) << "the timer stops before the listeners hear of the success";

        const auto record = listener.signIn;
        EXPECT_EQ (record.accessToken, issuedAccess);
        EXPECT_EQ (record.refreshToken, issuedRefresh);
        EXPECT_EQ (record.userEmail, "carol@example.test");
        EXPECT_EQ (record.userName, "Carol");
        EXPECT_EQ (record.hasMeasurementsKnown, c.known);
        EXPECT_EQ (record.hasMeasurements, c.has);
        if (c.expiryGiven)
        {
            EXPECT_GE (record.expiryTime, before + 3600);
            EXPECT_LE (record.expiryTime, after + 3600);
        }
        else
        {
            EXPECT_EQ (record.expiryTime, 0);
        }
    }
}

TEST_F (DeviceFlowAuthenticatorTest, TimesOutOnceThePollsAreUsedUp)
{
    startPolling (R"(,"expires_in":4,"interval":1)"); // 4000 / 1100: three polls
    for (int i = 0; i < 3; ++i)
        pollOnce (StandinAnswer::json (400, errorAnswer ("authorization_pending")));
    EXPECT_EQ (listener.last(), "poll 3/3");

    // The fourth tick finds the three polls used up and reports the timeout within the call, so no
    // wait is needed. The request count staying at 3 shows that it sent nothing.
    runOnMessageThread ([this] { authenticator->timerCallback(); });
    EXPECT_EQ (listener.last(), "failed: Authentication timed out");
    EXPECT_EQ (standin.requestCount ("POST", tokenPath), 3u);
    EXPECT_FALSE (isPolling());
    EXPECT_TRUE (loggedError ("DeviceFlowAuth: Authentication timed out"));
}

TEST_F (DeviceFlowAuthenticatorTest, WithoutExpiryTheFirstTickTimesOut)
{
    // With no expires_in there is no poll to spend, so the first tick already fails and the token
    // address is never asked.
    startPolling (R"(,"interval":5)");
    runOnMessageThread ([this] { authenticator->timerCallback(); });
    EXPECT_EQ (listener.last(), "failed: Authentication timed out");
    EXPECT_EQ (standin.requestCount ("POST", tokenPath), 0u);
}

TEST_F (DeviceFlowAuthenticatorTest, CancelStopsPollingButALateAnswerIsStillHandled)
{
    startPolling();
    standin.script ("POST", tokenPath,
                    { [] {
                         auto answer = StandinAnswer::json (400, errorAnswer ("access_denied"));
                         // The delay holds the refusal back, so the checks right after the cancel
                         // run before it arrives.
                         answer.delayMs = 200;
                         return answer;
                     }() });
    // Both calls sit in one lambda so that no answer can be handled on the message thread between
    // them.
    runOnMessageThread ([this] {
        authenticator->timerCallback();
        authenticator->cancel();
    });
    EXPECT_FALSE (isPolling());
    EXPECT_FALSE (ticker.running);

    EXPECT_TRUE (waitUntil ([this] { return listener.last() == "failed: Authentication was denied"; }))
        << "an answer to a poll sent before the cancel is still reported";
}

TEST_F (DeviceFlowAuthenticatorTest, AnAbandonedAttemptsAnswersAreDropped)
{
    // A poll on its way, then a device-code request on its way, each abandoned.
    startPolling();
    // The answer is held until releaseHangs(), so it is certain to be outstanding when the attempt
    // is abandoned. Unlike after cancel(), it must then never reach the listener.
    standin.script ("POST", tokenPath, { [] {
                        auto answer = StandinAnswer::json (400, errorAnswer ("access_denied"));
                        answer.hang = true;
                        return answer;
                    }() });
    runOnMessageThread ([this] {
        authenticator->timerCallback();
        authenticator->abandonAttempt();
    });
    EXPECT_FALSE (isPolling());
    // This local hides the fixture helper of the same name, hence the direct call on the message
    // thread.
    bool pollInFlight = true;
    runOnMessageThread ([&] { pollInFlight = authenticator->isPollInFlight(); });
    EXPECT_FALSE (pollInFlight) << "the next attempt does not wait for the dropped poll";

    auto code = StandinAnswer::json (200, codeAnswer (R"(,"expires_in":600,"interval":5)"));
    code.hang = true;
    // The two lifetimes tell the answers apart: 600 belongs to the abandoned request, 60 to the
    // one that counts.
    standin.script ("POST", codePath, { code, StandinAnswer::json (200, codeAnswer (R"(,"expires_in":60,"interval":5)")) });
    runOnMessageThread ([this] {
        authenticator->requestDeviceCode();
        authenticator->abandonAttempt();
        // Queued behind both: its answer arrives last.
        authenticator->requestDeviceCode();
    });
    // Taken before the held answers are let go, so a late refusal or a first code would push the
    // count past before + 1.
    const auto before = listener.count();
    standin.releaseHangs();

    ASSERT_TRUE (waitUntil ([&] { return listener.count() > before; }));
    flushMessages();
    EXPECT_EQ (listener.recorded().back(), "code");
    EXPECT_EQ (listener.count(), before + 1) << "neither the refusal nor the first code was reported";
    EXPECT_EQ (listener.lastCode.expiresIn, 60);
    EXPECT_TRUE (isPolling());
}

TEST_F (DeviceFlowAuthenticatorTest, NothingIsCalledBackOnceTheAuthenticatorIsGone)
{
    auto delayed = [] (StandinAnswer answer) {
        answer.delayMs = 300;
        return answer;
    };

    // A poll in flight, and a device-code request in flight.
    startPolling();
    standin.script ("POST", tokenPath, { delayed (StandinAnswer::json (400, errorAnswer ("access_denied"))) });
    runOnMessageThread ([this] { authenticator->timerCallback(); });
    // Waits for the device-code request and the poll, two in all, so the poll is truly under way
    // when the authenticator is destroyed.
    ASSERT_TRUE (standin.waitForRequests (2, std::chrono::seconds (5)));
    // Already includes the "code" and "poll 1/117" events, as the latter is raised by the tick
    // itself. Nothing may be added from here on, not even by the second authenticator.
    const auto eventsBeforeDestruction = listener.count();
    runOnMessageThread ([this] { authenticator.reset(); });

    runOnMessageThread ([this] {
        authenticator = std::make_unique<DeviceFlowAuthenticator> (&logger);
        authenticator->addListener (&listener);
    });
    standin.script ("POST", codePath, { delayed (StandinAnswer::json (200, codeAnswer (R"(,"expires_in":600)"))) });
    runOnMessageThread ([this] { authenticator->requestDeviceCode(); });
    ASSERT_TRUE (standin.waitForRequests (3, std::chrono::seconds (5)));
    runOnMessageThread ([this] { authenticator.reset(); });

    // Give any answer that is still on its way time to arrive.
    juce::Thread::sleep (500);
    flushMessages();
    // The pause above outlasts the 300 ms delays, and the flush lets callbacks already queued run
    // first, so an unchanged count means they were dropped and not merely late.
    EXPECT_EQ (listener.count(), eventsBeforeDestruction);
}

// The request is aborted and the worker joined: no thread is killed (on Linux a
// killed C++ thread aborts the process) and no listener hears of the request.
TEST_F (DeviceFlowAuthenticatorTest, DestroyingItWhileARequestHangsAbortsTheRequest)
{
    standin.script ("POST", codePath, { StandinAnswer::hanging() });
    runOnMessageThread ([this] { authenticator->requestDeviceCode(); });
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::seconds (10)));

    // The held answer is released only after this returns, so the destructor cannot be finishing
    // because an answer came.
    runOnMessageThread ([this] { authenticator.reset(); });

    flushMessages();
    EXPECT_EQ (listener.count(), 0u);
    standin.releaseHangs();
}

TEST_F (DeviceFlowAuthenticatorTest, CodesEchoedByTheServiceStayOutOfTheLog)
{
    startPolling();
    // Puts both codes into text that the service controls, since that text goes to the listener
    // and to the log. The listener must get it unchanged, while the log line has each code
    // replaced.
    const auto description = std::string ("device code ") + deviceCode + " for " + userCode + " is not valid";
    pollOnce (StandinAnswer::json (400, errorAnswer ("invalid_grant", description)));

    EXPECT_EQ (listener.last(), "failed: " + description) << "the listener gets the service's text as it is";
    EXPECT_TRUE (loggedError ("DeviceFlowAuth: device code <redacted> for <redacted> is not valid"));
}
} // namespace
} // namespace RezovErizo::Wizard
