// The page's sign-in on a real processor: its device flow against the stand-in service on
// loopback, the auth.dat of the test program's temporary home, and a page that records
// the events it is sent.

#include "page_host_test_support.h"

#include "common/auth/device_flow_settings.h"
#include "common/network/service_settings.h"
#include "common/signin/auth_file.h"
#include "platform/url_opener.h"
#include "plugin/ui/page_sign_in.h"
#include "support/standin_service.h"

#include <cstdlib>
#include <vector>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::DeviceFlowAuthenticator;
using Wizard::DeviceFlowSettings;
using Wizard::serverBaseUrlVariable;

constexpr const char* codePath = DeviceFlowSettings::deviceCodePath;
constexpr const char* tokenPath = DeviceFlowSettings::tokenPath;

std::string codeAnswer (const std::string& userCode, bool withCompleteAddress)
{
    return R"({"device_code":"dev-)" + userCode + R"(","user_code":")" + userCode
         + R"(","verification_uri":"https://rezoverizo.com/device")"
         + (withCompleteAddress ? R"(,"verification_uri_complete":"https://rezoverizo.com/device?code=)" + userCode + "\"" : "")
         + R"(,"expires_in":600,"interval":5})";
}

const auto pending = StandinAnswer::json (400, R"({"error":"authorization_pending"})");
const auto approved = StandinAnswer::json (
    200, R"({"access_token":"acc-page","refresh_token":"ref-page","expires_in":3600,"user":{"email":"ada@example.test","name":"Ada"}})");

/** Polls only when the test ticks. */
struct ManualTicker final : DeviceFlowAuthenticator::Ticker
{
    void start (int) override { running = true; }
    void stop() override { running = false; }
    std::atomic<bool> running { false };
};

class PageSignInTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        ::setenv (serverBaseUrlVariable, standin.baseUrl().c_str(), 1);
        Wizard::deleteAuthFile();
        Platform::setUrlOpenerForTesting ([this] (const juce::String& url) {
            const std::lock_guard<std::mutex> lock (mutex);
            opened.add (url);
            return true;
        });
        processor = makeProcessor (ChannelVariant::plain);
        runOnMessageThread ([this] {
            auto& core = processor->core();
            core.attachPage (&page);
            core.signIn.deviceFlow().setTickerForTesting (&ticker);
            signInPage = std::make_unique<PageSignIn> (core.signIn, core.pageEvents, [this] { ++signedInChanges; });
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            signInPage.reset();
            processor->core().signIn.deviceFlow().setTickerForTesting (nullptr);
            processor->core().attachPage (nullptr);
        });
        processor.reset();
        Platform::setUrlOpenerForTesting ({});
        ::unsetenv (serverBaseUrlVariable);
        standin.stop();
        Wizard::deleteAuthFile();
    }

    /** The "onAuthStateChanged" records the page got, in order. */
    std::vector<juce::var> authStates() const
    {
        const juce::String call = "window.nativeBridge.onAuthStateChanged(";
        std::vector<juce::var> found;
        for (const auto& script : page.getScripts())
            if (script.contains (call))
                found.push_back (juce::JSON::parse (script.fromFirstOccurrenceOf (call, false, false).dropLastCharacters (1)));
        return found;
    }

    juce::StringArray stateNames() const
    {
        juce::StringArray names;
        for (const auto& record : authStates())
            names.add (record["state"].toString());
        return names;
    }

    bool waitForStates (int count)
    {
        return waitUntil ([&] { return stateNames().size() >= count; });
    }

    void tick()
    {
        runOnMessageThread ([this] { processor->core().signIn.deviceFlow().timerCallback(); });
    }

    void signInDirectly()
    {
        Wizard::StoredAuthData record;
        record.accessToken = "acc-direct";
        record.refreshToken = "ref-direct";
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = "ada@example.test";
        runOnMessageThread ([&] { processor->core().signIn.authentication().adoptSignIn (record); });
        ASSERT_TRUE (processor->core().signIn.isSignedIn());
        ASSERT_TRUE (Wizard::authFileExists());
    }

    StandinService standin;
    RecordingPageSink page;
    ManualTicker ticker;
    ProcessorPtr processor;
    std::unique_ptr<PageSignIn> signInPage;
    std::atomic<int> signedInChanges { 0 }; // new sign-ins the page was told of
    std::mutex mutex;
    juce::StringArray opened;
};

TEST_F (PageSignInTest, ASignInShowsEachStepAndKeepsTheSession)
{
    standin.script ("POST", codePath, { StandinAnswer::json (200, codeAnswer ("WXYZ-4821", false)) });
    standin.script ("POST", tokenPath, { pending, approved });

    runOnMessageThread ([this] { PageSignIn::login (*processor); });
    // The code request runs on a worker: its answer may reach the page before this looks.
    ASSERT_TRUE (waitForStates (1));
    EXPECT_EQ (stateNames()[0], "checking");
    ASSERT_TRUE (waitForStates (2));
    const auto code = authStates()[1];
    EXPECT_EQ (code["state"].toString(), "codeReceived");
    EXPECT_EQ (code["userCode"].toString(), "WXYZ-4821");
    EXPECT_EQ (code["verificationUri"].toString(), "https://rezoverizo.com/device") << "no complete address: the plain one";
    ASSERT_TRUE (waitUntil ([this] {
        const std::lock_guard<std::mutex> lock (mutex);
        return ! opened.isEmpty();
    }));
    {
        const std::lock_guard<std::mutex> lock (mutex);
        EXPECT_EQ (opened, juce::StringArray ("https://rezoverizo.com/device"));
    }
    EXPECT_FALSE (processor->core().signIn.isSignedIn());

    tick();
    ASSERT_TRUE (standin.waitForRequests (2, std::chrono::seconds (10)));
    ASSERT_TRUE (waitUntil ([this] {
        bool inFlight = true;
        runOnMessageThread ([&] { inFlight = processor->core().signIn.deviceFlow().isPollInFlight(); });
        return ! inFlight;
    }));
    tick();
    ASSERT_TRUE (waitForStates (5));
    EXPECT_EQ (stateNames(), juce::StringArray ({ "checking", "codeReceived", "polling", "polling", "success" }));
    const auto success = authStates()[4];
    EXPECT_EQ (success["userEmail"].toString(), "ada@example.test");
    EXPECT_EQ (success["userName"].toString(), "Ada");
    EXPECT_EQ (authStates()[2].getDynamicObject()->getProperties().size(), 1) << "polling carries only its state";

    EXPECT_TRUE (processor->core().signIn.isSignedIn());
    EXPECT_TRUE (Wizard::authFileExists());
    EXPECT_TRUE (waitUntil ([this] { return signedInChanges.load() > 0; })) << "the server list is fetched once signed in";
}

/** Counts the sign-in service's changes; registered after the page, it hears each change
    once the page has (a change reaches its listeners in order, in one callback). */
struct ChangeCounter final : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++changes; }
    std::atomic<int> changes { 0 };
};

// A renewed token is no new sign-in and starts no list: a download refused with 401 renews
// the token, and a list it started would download and renew again. A sign-in of another
// account is one; so is the first sign-in a page sees.
TEST_F (PageSignInTest, OnlyANewSignInStartsAList)
{
    ChangeCounter heard;
    runOnMessageThread ([&] { processor->core().signIn.authentication().addChangeListener (&heard); });
    const auto renew = [&] (const char* access) {
        const auto before = heard.changes.load();
        standin.script ("POST", Wizard::AuthenticationService::refreshPath,
                        { StandinAnswer::json (200, std::string (R"({"access_token":")") + access
                                                        + R"(","refresh_token":"ref-renewed","expires_in":3600})") });
        EXPECT_TRUE (processor->core().signIn.authentication().refreshTokenIfNeeded (nullptr, true));
        EXPECT_TRUE (waitUntil ([&] { return heard.changes.load() > before; })) << "the renewal is broadcast";
    };

    signInDirectly();
    ASSERT_TRUE (waitUntil ([this] { return signedInChanges.load() == 1; }));
    renew ("acc-renewed");
    renew ("acc-renewed-again");
    EXPECT_EQ (signedInChanges.load(), 1) << "a renewed token starts no list";

    Wizard::StoredAuthData other;
    other.accessToken = "acc-other";
    other.refreshToken = "ref-other";
    other.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
    other.userEmail = "grace@example.test";
    runOnMessageThread ([&] { processor->core().signIn.authentication().adoptSignIn (other); });
    ASSERT_TRUE (waitUntil ([this] { return signedInChanges.load() == 2; })) << "another account is a new sign-in";

    // A page opened on that session: a renewed token is none either.
    std::atomic<int> reopened { 0 };
    std::unique_ptr<PageSignIn> second;
    runOnMessageThread ([&] {
        auto& core = processor->core();
        second = std::make_unique<PageSignIn> (core.signIn, core.pageEvents, [&reopened] { ++reopened; });
        core.signIn.authentication().removeChangeListener (&heard);
        core.signIn.authentication().addChangeListener (&heard); // after the second page
    });
    renew ("acc-again");
    EXPECT_EQ (reopened.load(), 0);
    EXPECT_EQ (signedInChanges.load(), 2);
    runOnMessageThread ([&] {
        processor->core().signIn.authentication().removeChangeListener (&heard);
        second.reset();
    });
}

// What starts the account's list, through the real list against the stand-in: a new
// sign-in (approved here, or another account) starts one; a renewed token starts one only
// when the last list failed for a cause the renewal or the service's return mends, and
// only once; a list refused on every token renews once itself and is not asked for again
// by that renewal.
TEST_F (PageSignInTest, AListIsStartedOncePerNewSignInAndOncePerOwedList)
{
    enum class Step
    {
        open,           // the page asks for the list (at its start or by its refresh button)
        renew,          // the token is renewed (the answer's token is new each time)
        approve,        // a sign-in is approved on the page
        otherAccount,   // another program signs in to another account
        serviceBack,    // the list is answered again
    };
    struct Case
    {
        const char* name;
        bool signedInAtOpen;
        bool tokenExpired;               // the stored access token has run out
        bool renewsAtOpen;               // the service renews a token before the first renew step
        std::vector<StandinAnswer> list; // the list's answers until the service is back
        std::vector<Step> steps;
        int lists;                       // lists that reached the page (or failed there)
        std::size_t listRequests;
        std::size_t refreshes;
    };
    const auto ok = StandinAnswer::json (200, R"([{"calibration_id":"aaaaaaaa-1","status":"processing","name":"room"}])");
    const auto refused = StandinAnswer::json (401, R"({"detail":"Not authenticated"})");
    const auto down = StandinAnswer::json (503, "{}");
    const Case cases[] = {
        // The service down at open (503, asked three times), back by the next renewal.
        { "offline then renewal", true, false, false, { down }, { Step::open, Step::serviceBack, Step::renew, Step::renew }, 2, 4, 2 },
        // An expired token that cannot be renewed asks nothing; the renewal that succeeds does.
        { "expired token offline", true, true, false, { ok }, { Step::open, Step::serviceBack, Step::renew, Step::renew }, 1, 1, 3 },
        // A renewal while the service is still down owes the list again, through the next one.
        { "still down at the renewal", true, false, false, { down },
          { Step::open, Step::renew, Step::serviceBack, Step::renew, Step::renew }, 3, 7, 3 },
        // Each list renews once and asks once more; its own renewal starts nothing, a later one
        // one list (which renews and asks once more again), then nothing.
        { "401 on every list", true, false, true, { refused }, { Step::open, Step::renew }, 2, 4, 3 },
        { "401 on every list, page asks again", true, false, true, { refused }, { Step::open, Step::open }, 2, 4, 2 },
        // A list that failed for a cause no renewal mends is not owed.
        { "404 is not owed", true, false, false, { StandinAnswer::json (404, "{}") }, { Step::open, Step::serviceBack, Step::renew }, 1, 1, 1 },
        // A list that arrived owes nothing: renewals start none.
        { "arrived", true, false, false, { ok }, { Step::open, Step::renew, Step::renew }, 1, 1, 2 },
        { "approved sign-in", false, false, false, { ok }, { Step::approve, Step::renew }, 1, 1, 1 },
        { "another account", true, false, false, { ok }, { Step::open, Step::otherAccount, Step::renew }, 2, 2, 1 },
    };

    constexpr const char* listPath = "/api/calibrations/";
    ChangeCounter heard;
    std::vector<std::function<void()>> pendingRetries;
    Wizard::AuthenticationService::setRetrySchedulerForTesting ([&] (int, std::function<void()> retry) {
        pendingRetries.push_back (std::move (retry)); // refresh retries are never run here
    });
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        runOnMessageThread ([this] { processor->core().signIn.authentication().signOut(); });
        flushMessages();
        standin.clearRequests();
        standin.script ("GET", listPath, c.list);
        standin.script ("GET", "/api/measurements/quota", { StandinAnswer::json (200, R"({"calibrations":{"used":1,"limit":5}})") });
        standin.script ("POST", Wizard::AuthenticationService::refreshPath,
                        { c.renewsAtOpen ? StandinAnswer::json (200, R"({"access_token":"acc-first","refresh_token":"ref-first","expires_in":3600})")
                                         : StandinAnswer::json (503, "{}") });
        if (c.signedInAtOpen)
        {
            Wizard::StoredAuthData record;
            record.accessToken = "acc-stored";
            record.refreshToken = "ref-stored";
            record.expiryTime = juce::Time::currentTimeMillis() / 1000 + (c.tokenExpired ? -60 : 3600);
            record.userEmail = "ada@example.test";
            runOnMessageThread ([&] { processor->core().signIn.authentication().adoptSignIn (record); });
        }

        // The editor's page: both lists go to the processor's own server list.
        std::unique_ptr<PageSignIn> shown;
        runOnMessageThread ([&] {
            auto& core = processor->core();
            shown = std::make_unique<PageSignIn> (
                core.signIn, core.pageEvents, [&core] { core.cloud.list.fetchAndPushCalibrations(); },
                [&core] (const juce::String& held) { core.cloud.list.fetchOwedCalibrations (held); });
            core.signIn.authentication().addChangeListener (&heard); // hears each change after the page
        });
        // Lists (with the renewals they make), the changes those broadcast and the lists
        // those start, until nothing is left.
        const auto settle = [&] {
            for (int pass = 0; pass < 4; ++pass)
            {
                ASSERT_TRUE (processor->core().waitForInFlightWorkers());
                flushMessages();
            }
        };
        const auto lists = [&] { return countEvents (page, "onCalibrationList") + countEvents (page, "onCalibrationError"); };
        const auto listsBefore = lists();
        int renewal = 0;
        flushMessages();
        for (const auto step : c.steps)
        {
            const auto changes = heard.changes.load();
            switch (step)
            {
                case Step::open:
                    runOnMessageThread ([this] { processor->core().cloud.list.fetchAndPushCalibrations(); });
                    break;
                case Step::renew:
                {
                    const auto access = "acc-renewed-" + std::to_string (++renewal);
                    standin.script ("POST", Wizard::AuthenticationService::refreshPath,
                                    { StandinAnswer::json (200, R"({"access_token":")" + access
                                                                    + R"(","refresh_token":"ref-renewed","expires_in":3600})") });
                    EXPECT_TRUE (processor->core().signIn.authentication().refreshTokenIfNeeded (nullptr, true));
                    EXPECT_TRUE (waitUntil ([&] { return heard.changes.load() > changes; })) << "the renewal is broadcast";
                    break;
                }
                case Step::approve:
                    standin.script ("POST", codePath, { StandinAnswer::json (200, codeAnswer ("WXYZ-4821", false)) });
                    standin.script ("POST", tokenPath, { approved });
                    runOnMessageThread ([this] { PageSignIn::login (*processor); });
                    ASSERT_TRUE (waitUntil ([this] { return ticker.running.load(); })) << "the code arrived";
                    tick();
                    ASSERT_TRUE (waitUntil ([&] { return heard.changes.load() > changes; })) << "the sign-in is broadcast";
                    break;
                case Step::otherAccount:
                {
                    Wizard::StoredAuthData other;
                    other.accessToken = "acc-other";
                    other.refreshToken = "ref-other";
                    other.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
                    other.userEmail = "grace@example.test";
                    runOnMessageThread ([&] { processor->core().signIn.authentication().adoptSignIn (other); });
                    ASSERT_TRUE (waitUntil ([&] { return heard.changes.load() > changes; }));
                    break;
                }
                case Step::serviceBack:
                    standin.script ("GET", listPath, { ok });
                    break;
            }
            settle();
        }

        EXPECT_EQ (lists() - listsBefore, c.lists);
        EXPECT_EQ (standin.requestCount ("GET", listPath), c.listRequests);
        EXPECT_EQ (standin.requestCount ("POST", Wizard::AuthenticationService::refreshPath), c.refreshes);
        runOnMessageThread ([&] {
            processor->core().signIn.authentication().removeChangeListener (&heard);
            shown.reset();
        });
    }
    Wizard::AuthenticationService::setRetrySchedulerForTesting ({});
}

TEST_F (PageSignInTest, TheCompleteAddressIsShownAndOpenedWhenTheServiceSendsOne)
{
    standin.script ("POST", codePath, { StandinAnswer::json (200, codeAnswer ("ABCD-1234", true)) });
    runOnMessageThread ([this] { PageSignIn::retryAuth (*processor); });
    ASSERT_TRUE (waitForStates (2));
    EXPECT_EQ (authStates()[1]["verificationUri"].toString(), "https://rezoverizo.com/device?code=ABCD-1234");
    // The browser may open after the state has reached the page.
    ASSERT_TRUE (waitUntil ([this] {
        const std::lock_guard<std::mutex> lock (mutex);
        return ! opened.isEmpty();
    }));
    const std::lock_guard<std::mutex> lock (mutex);
    EXPECT_EQ (opened, juce::StringArray ("https://rezoverizo.com/device?code=ABCD-1234"));
}

TEST_F (PageSignInTest, AFailureShowsTheAuthenticatorsMessage)
{
    standin.script ("POST", codePath, { StandinAnswer::json (200, codeAnswer ("WXYZ-4821", false)) });
    standin.script ("POST", tokenPath, { StandinAnswer::json (400, R"({"error":"access_denied"})") });
    runOnMessageThread ([this] { PageSignIn::login (*processor); });
    ASSERT_TRUE (waitForStates (2));
    tick();
    ASSERT_TRUE (waitForStates (4));
    EXPECT_EQ (stateNames(), juce::StringArray ({ "checking", "codeReceived", "polling", "error" }));
    EXPECT_EQ (authStates()[3]["error"].toString(), DeviceFlowAuthenticator::deniedText);
    EXPECT_FALSE (Wizard::authFileExists());
}

TEST_F (PageSignInTest, CancelAuthDropsTheAnswerOnItsWayAndSendsNothing)
{
    auto first = StandinAnswer::json (200, codeAnswer ("FIRST-0001", false));
    first.hang = true;
    standin.script ("POST", codePath, { first, StandinAnswer::json (200, codeAnswer ("SECOND-002", false)) });

    runOnMessageThread ([this] { PageSignIn::login (*processor); });
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::seconds (10)));
    runOnMessageThread ([this] {
        PageSignIn::cancelAuth (*processor);
        // A request of the next attempt, queued behind the first: its answer arrives last.
        processor->core().signIn.deviceFlow().requestDeviceCode();
    });
    standin.releaseHangs();

    ASSERT_TRUE (waitForStates (2));
    flushMessages();
    EXPECT_EQ (stateNames(), juce::StringArray ({ "checking", "codeReceived" })) << "cancelAuth itself sent nothing";
    EXPECT_EQ (authStates()[1]["userCode"].toString(), "SECOND-002");
    const std::lock_guard<std::mutex> lock (mutex);
    EXPECT_EQ (opened, juce::StringArray ("https://rezoverizo.com/device")) << "the cancelled code opened nothing";
}

TEST_F (PageSignInTest, LoginWithoutAPageUnloadsAndStartsTheFlowSilently)
{
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    ASSERT_TRUE (processor->core().calibration.configManager.isConfigurationLoaded.load());
    standin.script ("POST", codePath, { StandinAnswer::json (200, codeAnswer ("WXYZ-4821", false)) });
    runOnMessageThread ([this] { processor->core().attachPage (nullptr); });

    runOnMessageThread ([this] { PageSignIn::login (*processor); });
    EXPECT_FALSE (processor->core().calibration.configManager.isConfigurationLoaded.load());
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::seconds (10)));
    ASSERT_TRUE (waitUntil ([this] { return ticker.running.load(); })) << "the code arrived and polling started";
    EXPECT_TRUE (page.getScripts().isEmpty());
}

TEST_F (PageSignInTest, LogoutSignsOutEverywhereAndShowsTheState)
{
    signInDirectly();
    for (int round = 0; round < 2; ++round)
    {
        const auto pushes = page.pushCount();
        runOnMessageThread ([this] { PageSignIn::logout (*processor); });
        EXPECT_FALSE (processor->core().signIn.isSignedIn()) << "round " << round;
        EXPECT_FALSE (Wizard::authFileExists()) << "round " << round;
        EXPECT_GT (page.pushCount(), pushes) << "round " << round;
    }
}

TEST_F (PageSignInTest, ASignOutInAnotherProgramShowsWithinTheStoredSignInCheck)
{
    signInDirectly();
    flushMessages();
    const auto pushes = page.pushCount();
    Wizard::deleteAuthFile(); // as another program's sign-out does

    EXPECT_TRUE (waitUntil ([this] { return ! processor->core().signIn.isSignedIn(); }));
    EXPECT_TRUE (waitUntil ([&] { return page.pushCount() > pushes; })) << "the page state shows the sign-out";
    EXPECT_EQ (standin.requestCount(), 0u) << "adopting the sign-out asks the service nothing";
}
} // namespace
