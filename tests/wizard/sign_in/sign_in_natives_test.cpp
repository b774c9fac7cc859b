// The wizard page's sign-in functions on a controller without a web view whose page
// events are recorded: the device flow against the stand-in service on loopback, the
// auth.dat of a temporary home, and a recording URL opener in place of the browser.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/standin_service.h"

#include "common/auth/authentication_service.h"
#include "common/auth/device_flow_settings.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_settings.h"
#include "common/signin/auth_file.h"
#include "platform/url_opener.h"
#include "wizard/shell/safe_timer.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/sign_in/wizard_sign_in.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::DeviceFlowAuthenticator;
using Wizard::DeviceFlowSettings;
using Wizard::StoredAuthData;
using Wizard::WebWizardController;

constexpr const char* codePath = DeviceFlowSettings::deviceCodePath;
constexpr const char* refreshPath = "/api/auth/refresh";

// Builds the device-code answer from the user code: "AAAA-1111" gives the device code
// "dev-AAAA-1111" and a complete address ending in "?code=AAAA-1111". The arguments are pasted in
// without JSON escaping, so they must not contain quotes or backslashes.
std::string codeAnswer (const std::string& userCode, const std::string& address = "https://rezoverizo.com/device")
{
    return R"({"device_code":"dev-)" + userCode + R"(","user_code":")" + userCode + R"(","verification_uri":")" + address
           + R"(","verification_uri_complete":")" + address + "?code=" + userCode + R"(","expires_in":600,"interval":5})";
}

// A negative argument makes an expired account: -60 puts the expiry one minute in the past. The
// measurement fields stay at their defaults, and tests that need them set them afterwards.
StoredAuthData account (juce::int64 secondsLeft)
{
    StoredAuthData record;
    record.accessToken = "acc-wizard";
    record.refreshToken = "ref-wizard";
    record.expiryTime = juce::Time::currentTimeMillis() / 1000 + secondsLeft;
    record.userEmail = "ada@example.test";
    record.userName = "Ada";
    return record;
}

/** Polls only when the test ticks. */
struct ManualTicker final : DeviceFlowAuthenticator::Ticker
{
    // The interval is ignored and no timer runs, so an attempt that has its code stays pending,
    // without poll requests, until the test acts.
    void start (int) override {}
    void stop() override {}
};

struct CountingListener final : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++changes; }
    // Atomic because the test's thread reads and resets it while broadcasts are counted on the
    // message thread.
    std::atomic<int> changes { 0 };
};

class SignInNativesTest : public ::testing::Test, protected HeadlessWizardController
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        ::setenv (Wizard::serverBaseUrlVariable, standin.baseUrl().c_str(), 1);
        Platform::setUrlOpenerForTesting ([this] (const juce::String& url) {
            const std::lock_guard<std::mutex> lock (mutex);
            opened.add (url);
            return true;
        });
        // The listener and the ticker are installed on the message thread, where the tests also
        // use the service and the controller, and before a test can start an attempt.
        runOnMessageThread ([this] {
            service->addChangeListener (&broadcasts);
            controller->deviceFlow().setTickerForTesting (&ticker);
        });
    }

    void TearDown() override
    {
        // The listener is a member of this class and is destroyed before the service held by the
        // base, so it has to be removed here. The null check allows for a test that has already
        // let the service go.
        runOnMessageThread ([this] {
            if (service != nullptr)
                service->removeChangeListener (&broadcasts);
        });
        Platform::setUrlOpenerForTesting ({});
        ::unsetenv (Wizard::serverBaseUrlVariable);
        standin.stop();
    }

    /** Calls a native function as the page does; true when it completed with nothing
        before returning. */
    bool completesEmpty (const char* name, juce::Array<juce::var> args = {})
    {
        // Exactly one completion with a void value is required; none, a second one or a real value
        // makes this false.
        const auto results = call (name, args);
        return results.size() == 1 && results[0].isVoid();
    }

    // Puts the service into the signed-in state directly, without a device flow or a request, then
    // starts the broadcast count afresh.
    void signIn (const StoredAuthData& record)
    {
        runOnMessageThread ([&] { service->adoptSignIn (record); });
        broadcasts.changes = 0;
    }

    // Picks the states with one status in the order they were sent, so back() is the newest of
    // them.
    std::vector<juce::var> authStates (const juce::String& status) const
    {
        std::vector<juce::var> found;
        for (const auto& state : events ("onAuthStateChanged"))
            if (state["status"].toString() == status)
                found.push_back (state);
        return found;
    }

    juce::StringArray openedUrls() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return opened;
    }

    StandinService standin;
    ManualTicker ticker;
    CountingListener broadcasts;

    mutable std::mutex mutex;
    juce::StringArray opened;
};

TEST_F (SignInNativesTest, LoginWhenSignedInReportsTheAccountWithoutADeviceCode)
{
    // The page must be able to tell "no measurements" from "not known yet": has_measurements is
    // sent only when hasMeasurementsKnown is set, and is left out otherwise.
    for (const bool known : { false, true })
    {
        SCOPED_TRACE (known);
        auto record = account (3600);
        record.hasMeasurementsKnown = known;
        record.hasMeasurements = known;
        signIn (record);
        // Both rounds share one controller and its recorded events, so the check is for one more
        // success than before, not for a total.
        const auto before = authStates ("success").size();

        EXPECT_TRUE (completesEmpty ("login"));

        const auto successes = authStates ("success");
        ASSERT_EQ (successes.size(), before + 1);
        EXPECT_EQ (successes.back()["username"].toString(), "Ada");
        EXPECT_EQ (successes.back().hasProperty ("has_measurements"), known);
    }
    // An account already signed in is reported from what the service holds; neither round may ask
    // for a device code.
    EXPECT_EQ (standin.requestCount ("POST", codePath), 0u);
}

TEST_F (SignInNativesTest, LoginTwiceWhenSignedOutStartsTwoAttempts)
{
    // The answers are used in order, the first by the first attempt and the second by the second,
    // so the code that arrives tells which attempt it belongs to.
    standin.script ("POST", codePath, { StandinAnswer::json (200, codeAnswer ("AAAA-1111")), StandinAnswer::json (200, codeAnswer ("BBBB-2222")) });
    EXPECT_TRUE (completesEmpty ("login"));
    // The second login waits for the first code. Without the wait the two requests could overlap
    // and the order of the codes would be left to chance.
    ASSERT_TRUE (waitUntil ([&] { return authStates ("codeReceived").size() == 1; }));
    EXPECT_TRUE (completesEmpty ("login"));
    // The first attempt is still pending at this point, so a second code proves that login starts
    // anew rather than keeping to the running attempt.
    ASSERT_TRUE (waitUntil ([&] { return authStates ("codeReceived").size() == 2; }));

    const auto codes = authStates ("codeReceived");
    EXPECT_EQ (codes[1]["userCode"].toString(), "BBBB-2222");
    EXPECT_EQ (codes[1]["verificationUri"].toString(), "https://rezoverizo.com/device");
    EXPECT_EQ (codes[1]["verificationUriComplete"].toString(), "https://rezoverizo.com/device?code=BBBB-2222");
    EXPECT_EQ ((int) codes[1]["expiresIn"], 600);
    // The user code may go to the page but must appear in no log line.
    for (const auto& line : logLines())
        EXPECT_FALSE (line.contains ("BBBB-2222")) << line;
}

TEST_F (SignInNativesTest, TwoCodesWithinASecondBothOpenTheNewerAddress)
{
    // Both codes are delivered in one run on the message thread, so a delayed opening cannot slip
    // in between them. That makes the result depend only on which address is read when the
    // openings fire.
    runOnMessageThread ([&] {
        DeviceFlowAuthenticator::DeviceCodeResponse code;
        code.userCode = "AAAA-1111";
        code.verificationUri = "https://rezoverizo.com/device";
        code.verificationUriComplete = "https://rezoverizo.com/device?code=AAAA-1111";
        ControllerProbe::signIn (*controller).onDeviceCodeReceived (code);
        code.userCode = "BBBB-2222";
        // Without a complete address the plain verification address is used. It also tells the
        // codes apart: had the first opening kept its own address, the list would contain
        // "?code=AAAA-1111".
        code.verificationUriComplete = {};
        ControllerProbe::signIn (*controller).onDeviceCodeReceived (code);
    });
    ASSERT_TRUE (waitUntil ([&] { return openedUrls().size() == 2; }));
    // Two openings, both with the second code's address: each looks up the current address when it
    // fires, not when its code arrived.
    EXPECT_EQ (openedUrls(), juce::StringArray ({ "https://rezoverizo.com/device", "https://rezoverizo.com/device" }));
}

TEST_F (SignInNativesTest, ARefusedVerificationAddressIsShownButNeverOpened)
{
    // The address differs from the accepted one only in using http instead of https.
    standin.script ("POST", codePath, { StandinAnswer::json (200, codeAnswer ("CCCC-3333", "http://rezoverizo.com/device")) });
    EXPECT_TRUE (completesEmpty ("login"));
    ASSERT_TRUE (waitUntil ([&] { return authStates ("codeReceived").size() == 1; }));
    // The refusal is awaited through its log line. An empty list of opened addresses would
    // otherwise prove nothing, as the opening might simply not have been tried yet.
    ASSERT_TRUE (waitUntil ([&] { return logLines().joinIntoString ("\n").contains ("WebWizard: external link refused -- "); }));
    EXPECT_TRUE (openedUrls().isEmpty());

    // Asking again from the page goes through the same check: the address has been shown, yet it
    // still does not reach the opener.
    EXPECT_TRUE (completesEmpty ("reopenAuthBrowser"));
    EXPECT_TRUE (openedUrls().isEmpty());
}

TEST_F (SignInNativesTest, CheckAuthAnswersLaterWithItsRound)
{
    struct Case
    {
        const char* name;
        juce::int64 secondsLeft; // 0: not signed in
        std::optional<StandinAnswer> refresh;
        juce::Array<juce::var> args;
        const char* round;
        const char* status;
    };
    // The renewal answer carries new tokens, a lifetime of 3600 seconds and the user, so the
    // account is complete again after one request.
    const auto renewed = StandinAnswer::json (200, R"({"access_token":"acc-new","refresh_token":"ref-new","expires_in":3600,)"
                                                   R"("user":{"email":"ada@example.test","name":"Ada"}})");
    // A token with an hour left succeeds without a refresh answer being scripted. At -60 the token
    // has expired and the refresh decides: the 200 gives "success", the 401 with invalid_grant
    // gives "none". The round sent in comes back unchanged, and without an argument it is empty.
    const Case cases[] {
        { "signed out, no argument", 0, std::nullopt, {}, "", "none" },
        { "fresh token", 3600, std::nullopt, { juce::var ("1") }, "1", "success" },
        { "expired, renewed", -60, renewed, { juce::var ("2") }, "2", "success" },
        { "expired, refused", -60, StandinAnswer::json (401, R"({"error":"invalid_grant"})"), { juce::var ("3") }, "3", "none" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.refresh)
            standin.script ("POST", refreshPath, { *c.refresh });
        // Every case starts from a state set here, since the cases share one service and would
        // otherwise inherit the account of the one before.
        if (c.secondsLeft != 0)
            signIn (account (c.secondsLeft));
        else
            runOnMessageThread ([&] { service->signOut(); });
        const auto before = events ("onAutoLoginResult").size();

        // The call itself completes with nothing; the result follows as an onAutoLoginResult
        // event, as a refresh may need a network request first.
        EXPECT_TRUE (completesEmpty ("checkAuth", c.args));

        ASSERT_TRUE (waitUntil ([&] { return events ("onAutoLoginResult").size() == before + 1; }, 30000));
        const auto answer = events ("onAutoLoginResult").back();
        EXPECT_EQ (answer["round"].toString(), c.round);
        // Reading a missing property also gives empty text, so for the first case only this check
        // shows that the round was really sent.
        EXPECT_TRUE (answer.hasProperty ("round"));
        EXPECT_EQ (answer["status"].toString(), c.status);
        EXPECT_EQ (answer.hasProperty ("username"), juce::String (c.status) == "success");
    }
}

TEST_F (SignInNativesTest, CheckAuthAnswerIsDroppedOnceTheControllerIsGone)
{
    // A token with an hour left would be answered with success, so silence can only come from the
    // controller being gone.
    signIn (account (3600));
    // The call and the destruction share one run on the message thread. An answer posted there can
    // be handled only afterwards, when the controller no longer exists.
    runOnMessageThread ([&] {
        options->getNativeFunctions().at ("checkAuth") ({ juce::var ("9") }, [] (juce::var) {});
        options.reset();
        controller.reset();
    });
    // The first flush handles what was posted straight away; the pause and the second flush catch
    // an answer that comes from another thread a little later.
    flushMessages();
    juce::Thread::sleep (200);
    flushMessages();
    EXPECT_TRUE (events ("onAutoLoginResult").empty());
}

TEST_F (SignInNativesTest, LogoutWhenSignedOutStillClearsTheOfferAndTheFile)
{
    StoredAuthData leftover = account (3600);
    // The file is written without telling the service, which stays signed out while a saved
    // account lies on disk.
    ASSERT_TRUE (Wizard::saveAuthFile (leftover));
    ASSERT_TRUE (Wizard::authFileExists());
    broadcasts.changes = 0;

    EXPECT_TRUE (completesEmpty ("logout"));

    // The page is told to drop its upload offer even though nobody was signed in, but it gets no
    // "idle" state, since its sign-in state has not changed.
    EXPECT_EQ (events ("onInterruptedUploadCleared").size(), 1u);
    EXPECT_TRUE (events ("onInterruptedUploadCleared")[0].isVoid());
    EXPECT_TRUE (authStates ("idle").empty());
    EXPECT_FALSE (Wizard::authFileExists());
    // A change broadcast is delivered through the message loop, so it may arrive after the call
    // has completed and has to be waited for.
    EXPECT_TRUE (waitUntil ([&] { return broadcasts.changes > 0; }));
    EXPECT_EQ (uploads.owners(), juce::StringArray ({ "" }));
}

TEST_F (SignInNativesTest, CancelAuthEndsTheAttemptAndTheUploadWait)
{
    standin.script ("POST", codePath, { StandinAnswer::json (200, codeAnswer ("DDDD-4444")) });
    EXPECT_TRUE (completesEmpty ("login"));
    ASSERT_TRUE (waitUntil ([&] { return authStates ("codeReceived").size() == 1; }));
    // Sets up both things that cancelAuth must end: an attempt that is polling, held open by the
    // idle ticker, and an upload waiting for a sign-in.
    runOnMessageThread ([&] {
        EXPECT_TRUE (controller->deviceFlow().isPolling());
        controller->noteSignInRequired();
    });
    // These counts are taken after the set-up, so that the last two checks show cancelling to be
    // silent: it adds no log line and sends the page no state, though it ends the wait and aborts
    // the parked upload once.
    const auto linesBefore = logLines().size();
    const auto eventsBefore = events ("onAuthStateChanged").size();

    EXPECT_TRUE (completesEmpty ("cancelAuth"));

    runOnMessageThread ([&] {
        EXPECT_FALSE (controller->deviceFlow().isPolling());
        EXPECT_FALSE (controller->isAwaitingSignIn());
    });
    EXPECT_EQ (uploads.parkAborts, 1);
    EXPECT_EQ (logLines().size(), linesBefore);
    EXPECT_EQ (events ("onAuthStateChanged").size(), eventsBefore);
}

TEST_F (SignInNativesTest, QuietFunctionsCompleteWithNothing)
{
    const auto linesBefore = logLines().size();
    // The log function gets no argument, text and a number; all three must complete normally,
    // whatever the type.
    for (const auto& args : { juce::Array<juce::var> {}, juce::Array<juce::var> { juce::var ("a line") }, juce::Array<juce::var> { juce::var (3) } })
        EXPECT_TRUE (completesEmpty ("webDebugLog", args));
    EXPECT_TRUE (completesEmpty ("userActivity"));
    // Neither function may leave a trace here: no line in the log and no script sent to the page.
    EXPECT_EQ (logLines().size(), linesBefore);
    EXPECT_TRUE (scripts().isEmpty());
}

TEST_F (SignInNativesTest, DeviceFlowOutcomesReachThePage)
{
    // The device flow's callbacks are called directly, so no request or poll is needed to see how
    // each outcome is passed on. The wait noted first must survive until the success and be ended
    // by it.
    runOnMessageThread ([&] {
        controller->noteSignInRequired();
        ControllerProbe::signIn (*controller).onPollingAttempt (3, 285);
        ControllerProbe::signIn (*controller).onAuthenticationFailed ("Authentication was denied");
        auto record = account (3600);
        // Known but false is the case to tell from unknown: the page then gets has_measurements
        // with the value false, not a state without it.
        record.hasMeasurementsKnown = true;
        record.hasMeasurements = false;
        ControllerProbe::signIn (*controller).onAuthenticationSucceeded (record);
        EXPECT_FALSE (controller->isAwaitingSignIn());
        EXPECT_TRUE (service->isSignedIn());
    });
    const auto polling = authStates ("polling");
    ASSERT_EQ (polling.size(), 1u);
    EXPECT_EQ ((int) polling[0]["attempt"], 3);
    EXPECT_EQ ((int) polling[0]["maxAttempts"], 285);
    EXPECT_FALSE (polling[0].hasProperty ("userCode")); // no code asked for yet
    const auto errors = authStates ("error");
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0]["error"].toString(), "Authentication was denied");
    // A denial is an answer from the service, so it is not marked as a transport failure.
    EXPECT_FALSE ((bool) errors[0]["transport"]);
    const auto successes = authStates ("success");
    ASSERT_EQ (successes.size(), 1u);
    EXPECT_EQ (successes[0]["username"].toString(), "Ada");
    EXPECT_FALSE ((bool) successes[0]["has_measurements"]);
    EXPECT_TRUE (logLines().contains ("WebWizard: Authentication completed successfully"));
}

TEST_F (SignInNativesTest, ASignInFromElsewhereReleasesTheWaitOnlyWhenOneIsHeld)
{
    // Without a view the controller does not listen to the service: the test delivers
    // the broadcast as the service would.
    signIn (account (3600));
    // Signed in, but with no upload parked, the broadcast must tell the page nothing.
    runOnMessageThread ([&] { ControllerProbe::signIn (*controller).changeListenerCallback (service.get()); });
    EXPECT_TRUE (events ("onAuthStateChanged").empty());

    // With an upload parked the same callback resumes it and reports the account. The total of one
    // resume also shows that the earlier callback caused none.
    uploads.parked = true;
    runOnMessageThread ([&] { ControllerProbe::signIn (*controller).changeListenerCallback (service.get()); });
    EXPECT_EQ (uploads.resumes, 1);
    const auto states = events ("onAuthStateChanged");
    ASSERT_EQ (states.size(), 1u);
    EXPECT_EQ (states[0]["status"].toString(), "success");
    EXPECT_EQ (states[0]["username"].toString(), "Ada");
    // account() sets neither measurement field, so the state leaves the property out instead of
    // claiming false.
    EXPECT_FALSE (states[0].hasProperty ("has_measurements"));
}

TEST_F (SignInNativesTest, EnteringTheSignInPageSendsTheState)
{
    // Changing to page 1 is enough to have the state sent; the page does not have to ask for it.
    EXPECT_TRUE (completesEmpty ("pageChanged", { juce::var (1) }));
    ASSERT_EQ (events ("onAuthStateChanged").size(), 1u);
    runOnMessageThread ([&] { EXPECT_EQ (controller->getCurrentPage(), 1); });
    // The script is compared as text, so this fixes what the page really receives: one compact
    // JSON object passed to onAuthStateChanged, with the status and nothing else.
    EXPECT_TRUE (scripts()[0].endsWith (R"(.onAuthStateChanged({"status":"idle"}))")) << scripts()[0];
    EXPECT_TRUE (logLines().contains ("WebWizard: pushAuthState -> idle (not authenticated)"));

    signIn (account (3600));
    runOnMessageThread ([&] { controller->pushAuthState(); });
    // The total is two because adopting the account sent nothing by itself; the second state comes
    // from the explicit pushAuthState().
    ASSERT_EQ (events ("onAuthStateChanged").size(), 2u);
    EXPECT_EQ (events ("onAuthStateChanged")[1]["status"].toString(), "success");
    EXPECT_TRUE (logLines().contains ("WebWizard: pushAuthState -> success"));
}

TEST (SafeTimer, CancelledOrDestroyedCallsNeverRun)
{
    // Each call adds its own amount, so the total names the culprit: 1 is the one permitted call,
    // 101 would mean the cancelled call ran as well, and 1001 the one whose timer was destroyed.
    std::atomic<int> ran { 0 };
    auto timer = std::make_unique<Wizard::SafeTimer>();
    // Everything is scheduled and cancelled in one run on the message thread, so no 10 ms delay
    // can fire before cancelAll() or the end of the inner scope has taken effect.
    runOnMessageThread ([&] {
        timer->callAfterDelay (10, [&] { ran += 100; });
        timer->cancelAll();
        {
            Wizard::SafeTimer destroyed;
            destroyed.callAfterDelay (10, [&] { ran += 1000; });
        }
        timer->callAfterDelay (10, [&] { ++ran; }); // usable again after cancelAll
        // An empty function is accepted as well and must do no harm when its delay is over.
        timer->callAfterDelay (10, {});
    });
    EXPECT_TRUE (waitUntil ([&] { return ran != 0; }));
    // The wait ends with the first call that runs. The pause is ten times the delay, and the flush
    // after it lets a wrongly surviving call show itself before the total is checked.
    juce::Thread::sleep (100);
    flushMessages();
    EXPECT_EQ (ran, 1);
    // The timer is destroyed on the message thread, where it was used, so its end cannot overlap a
    // callback there.
    runOnMessageThread ([&] { timer.reset(); });
}
} // namespace
