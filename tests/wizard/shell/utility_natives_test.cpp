// The wizard page's utility functions on a controller without a web view whose page
// events are recorded: the reachability check against the stand-in service on
// loopback, the page zoom and its delayed save, crash-report consent and its upload,
// the version texts, and a recording URL opener in place of the browser.

#include "support/headless_wizard_controller.h"
#include "support/standin_service.h"
#include "support/wait_until.h"

#include "common/crash/crash_folders.h"
#include "common/network/service_settings.h"
#include "common/signin/auth_file.h"
#include "platform/url_opener.h"
#include "wizard/settings/wizard_config.h"
#include "wizard/shell/startup_hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;

constexpr const char* healthPath = "/api/health";

/** An address on loopback where nothing listens. */
std::string closedAddress()
{
    // The address is read while the service still runs; once stop() has returned, the port it was
    // given has no listener, so a connection there fails at once and yields no HTTP status.
    StandinService gone;
    EXPECT_TRUE (gone.start());
    const auto address = gone.baseUrl();
    gone.stop();
    return address;
}

// Carries a result out of runOnMessageThread. The lambda writes to a local by reference, so this
// depends on that call returning only after the lambda has run. The result type must be
// default-constructible and assignable.
template <typename Fn>
auto runOnMessageThreadAndGet (Fn fn)
{
    decltype (fn()) value {};
    runOnMessageThread ([&] { value = fn(); });
    return value;
}

class UtilityNativesTest : public ::testing::Test, protected HeadlessWizardController
{
protected:
    void SetUp() override
    {
        // The service has to listen before its addresses go into the environment, and a failed
        // start ends the set-up here rather than letting every probe time out.
        ASSERT_TRUE (standin.start());
        ::setenv (Wizard::serverBaseUrlVariable, standin.baseUrl().c_str(), 1);
        ::setenv (Wizard::siteCheckUrlVariable, standin.url ("/site").c_str(), 1);
        // The opener may be called on another thread than the test's, hence the lock. Returning
        // true reports the address as opened, so the caller sees a working browser.
        Platform::setUrlOpenerForTesting ([this] (const juce::String& url) {
            const std::lock_guard<std::mutex> lock (mutex);
            opened.add (url);
            return true;
        });
    }

    // The hook, the opener and the two variables belong to the process, not to the fixture, and
    // would leak into the next test. The opener captures this and a test's hook may capture a
    // local, so both must go before those objects do.
    void TearDown() override
    {
        Wizard::setStartupHook ({});
        Platform::setUrlOpenerForTesting ({});
        ::unsetenv (Wizard::serverBaseUrlVariable);
        ::unsetenv (Wizard::siteCheckUrlVariable);
        standin.stop();
    }

    /** Runs "probeBackend" and waits for its later reply's verdict. */
    juce::String probe()
    {
        // The reply lambda shares ownership of the string, so a reply that comes after the wait
        // has given up still writes to live memory.
        auto verdict = std::make_shared<juce::String>();
        runOnMessageThread ([&] {
            options->getNativeFunctions().at ("probeBackend") ({}, [verdict] (juce::var reply) { *verdict = reply["verdict"].toString(); });
        });
        // The string is read on the message thread as well, so that reading it cannot overlap a
        // reply delivered there. If the wait runs out, probe() returns an empty string and the
        // caller's comparison fails too.
        EXPECT_TRUE (waitUntil ([&] { return runOnMessageThreadAndGet ([&] { return verdict->isNotEmpty(); }); }, 30000));
        return runOnMessageThreadAndGet ([&] { return *verdict; });
    }

    // Returns a copy made under the lock, so a test can compare it while the opener may still add
    // to the original.
    juce::StringArray openedUrls() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return opened;
    }

    StandinService standin;
    // Mutable because the const openedUrls() has to lock it.
    mutable std::mutex mutex;
    juce::StringArray opened;
};

TEST_F (UtilityNativesTest, ProbeJudgesTheHealthAnswer)
{
    struct Case
    {
        int status;
        std::string body;
        const char* verdict;
    };
    // A 429 counts as reachable whatever its body, since something answered. A 200 counts only
    // when the body is JSON whose status is the text "healthy" and whose service is "qirv-api";
    // the boolean true does not pass for that text. A 503 is down even with a perfect body.
    const Case cases[] {
        { 429, "", "reachable" },
        { 200, R"({"status": "healthy", "service": "qirv-api"})", "reachable" },
        { 200, R"({"status": "healthy", "service": "other-api"})", "server_down" },
        { 200, R"({"status": "degraded", "service": "qirv-api"})", "server_down" },
        { 200, R"({"status": true, "service": "qirv-api"})", "server_down" },
        { 200, "healthy", "server_down" },
        { 200, "", "server_down" },
        { 503, R"({"status": "healthy", "service": "qirv-api"})", "server_down" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.status);
        SCOPED_TRACE (c.body);
        standin.script ("GET", healthPath, { StandinAnswer::json (c.status, c.body) });
        EXPECT_EQ (probe(), c.verdict);
        // The log line gives the verdict and the raw status, so the first case must end in
        // "reachable (HTTP 429)". There is no site part, because the service answered.
        EXPECT_EQ (logLines().strings.getLast(),
                   "WebWizard: backend probe -> " + juce::String (c.verdict) + " (HTTP " + juce::String (c.status) + ")");
    }
    // This holds for the server_down cases too: a wrong answer is still an answer, and only a
    // missing one leads to the site check.
    EXPECT_EQ (standin.requestCount ("GET", "/site"), 0u) << "an answering service needs no site check";
}

TEST_F (UtilityNativesTest, WithoutTheServiceTheSiteCheckTellsAnOutageFromNoNetwork)
{
    ::setenv (Wizard::serverBaseUrlVariable, closedAddress().c_str(), 1);

    standin.script ("GET", "/site", { StandinAnswer::text (200, "<html></html>") });
    // The health request gets no answer, so its status is 0. The site answers 200, which shows
    // that the network works and puts the blame on the service.
    EXPECT_EQ (probe(), "server_down");
    EXPECT_EQ (logLines().strings.getLast(), "WebWizard: backend probe -> server_down (HTTP 0 / site 200)");

    ::setenv (Wizard::siteCheckUrlVariable, closedAddress().c_str(), 1);
    // With both addresses closed nothing is left to show a working network. The same controller
    // sees the changed variable, so the site address has to be looked up for each probe and not
    // kept from the first.
    EXPECT_EQ (probe(), "no_network");
    EXPECT_TRUE (logLines().strings.getLast().endsWith (" / site 0)")) << logLines().strings.getLast();
}

TEST_F (UtilityNativesTest, TheStartupHookRunsOnTheFirstReachableProbeOnly)
{
    // The hook holds a reference to this local, which stays valid because the probes end inside
    // the test and TearDown clears the hook.
    int runs = 0;
    Wizard::setStartupHook ([&runs] { ++runs; });

    // Two answers serve three probes: 503, then 429, and the third probe counts on the last answer
    // being given again. The run count goes 0, 1, 1.
    standin.script ("GET", healthPath, { StandinAnswer::json (503, "{}"), StandinAnswer::json (429, "") });
    EXPECT_EQ (probe(), "server_down");
    EXPECT_EQ (runs, 0);
    EXPECT_EQ (probe(), "reachable");
    EXPECT_EQ (runs, 1);
    EXPECT_EQ (probe(), "reachable");
    EXPECT_EQ (runs, 1);
}

TEST_F (UtilityNativesTest, AProbeWhoseControllerIsGoneNeverReplies)
{
    standin.script ("GET", healthPath, { StandinAnswer::hanging() });
    // Shared with the reply lambda, so a reply that came after all would be counted in live
    // memory.
    auto replies = std::make_shared<std::atomic<int>> (0);
    runOnMessageThread ([&] {
        options->getNativeFunctions().at ("probeBackend") ({}, [replies] (juce::var) { ++*replies; });
    });
    // The controller may go only once the request has reached the service; otherwise the probe
    // might not have started and the test would show nothing.
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::seconds (10)));
    runOnMessageThread ([this] {
        options.reset();
        controller.reset();
    });
    // Counted after the controller is gone but before the hanging request is released, so a
    // difference later can only come from this probe's end.
    const auto probeLinesBefore = linesStartingWith ("WebWizard: backend probe");
    standin.releaseHangs();

    // The hanging answer becomes a 503 for the probe's thread, whose post then finds
    // no controller; give it time to arrive.
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    // An empty call on the message thread lets posts queued before it run first, so a reply
    // already on its way would be counted by now.
    runOnMessageThread ([] {});
    EXPECT_EQ (replies->load(), 0);
    // Other parts may still log while they wind down; the probe's own line never comes.
    EXPECT_EQ (linesStartingWith ("WebWizard: backend probe"), probeLinesBefore) << logLines().joinIntoString ("\n");
}

TEST_F (UtilityNativesTest, SetZoomKeepsNumbersWithinRangeAndIgnoresTheRest)
{
    struct Case
    {
        juce::Array<juce::var> args;
        double expected;
    };
    // Numbers are clamped to 0.5 through 2.0, so 3 becomes 2.0 and 0.1 becomes 0.5, and integers
    // are accepted like doubles. Text is not converted: "1.5" leaves the zoom at the 1.0 set just
    // before.
    const Case cases[] {
        { { 1.25 }, 1.25 },
        { { 3 }, 2.0 },
        { { 0.1 }, 0.5 },
        { { juce::var (juce::int64 (1)) }, 1.0 },
        { { "1.5" }, 1.0 },
        { { true }, 1.0 },
        { {}, 1.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.isEmpty() ? juce::String ("none") : c.args[0].toString());
        // Each case starts from 1.0, so an ignored argument shows as 1.0 and not as the value the
        // previous case left.
        call ("setZoom", { 1.0 });
        // The page's call completes once with a void value whether the argument was used or
        // ignored.
        EXPECT_EQ (call ("setZoom", c.args), std::vector<juce::var> { juce::var() });
        const auto zoom = call ("getZoom");
        ASSERT_EQ (zoom.size(), 1u);
        EXPECT_DOUBLE_EQ (static_cast<double> (zoom[0]), c.expected);
    }
}

TEST_F (UtilityNativesTest, ABurstOfZoomChangesIsSavedOnceAfterTheLast)
{
    const auto file = Wizard::WizardConfig::defaultFile();
    ASSERT_NE (file, juce::File());
    call ("getZoom"); // settings loaded (and a missing file written) before the watch
    // With the file gone, its mere return marks a save.
    file.deleteFile();

    // The pauses are shorter than the save delay, so each change has to push the save back: 1.1,
    // then 1.2 about 100 ms later, then 1.3 after another 100 ms. A save timed from the first
    // change alone could store a value other than 1.3.
    for (const double zoom : { 1.1, 1.2 })
    {
        call ("setZoom", { zoom });
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    call ("setZoom", { 1.3 });
    EXPECT_FALSE (file.existsAsFile()) << "saved before the burst settled";

    ASSERT_TRUE (waitUntil ([&] { return file.existsAsFile(); }));
    const auto saved = juce::JSON::parse (file);
    EXPECT_NEAR (static_cast<double> (saved[Wizard::WizardConfig::uiSection][Wizard::WizardConfig::uiZoomKey]), 1.3, 1e-6);

    // Deleting the file again exposes a leftover save from 1.1 or 1.2, which would recreate it
    // during the pause.
    file.deleteFile();
    std::this_thread::sleep_for (std::chrono::milliseconds (700));
    runOnMessageThread ([] {});
    EXPECT_FALSE (file.existsAsFile()) << "written a second time";
}

TEST_F (UtilityNativesTest, CrashConsentIsWrittenAndUploadsOnlyWithPendingReports)
{
    const auto folders = CrashFolderSet::forCurrentUser();
    const auto consentFile = folders.shared.getChildFile ("crash_consent.txt");
    standin.script ("POST", "/api/crash/report", { StandinAnswer::json (200, "{}") });

    // The empty case returns a void value instead of calling front() on an empty vector; the
    // assertion on the first result then ends the test.
    const auto consentState = [this] {
        const auto values = call ("getCrashConsent");
        EXPECT_EQ (values.size(), 1u);
        return values.empty() ? juce::var() : values.front();
    };
    const auto before = consentState();
    ASSERT_NE (before.getDynamicObject(), nullptr);
    juce::StringArray members;
    for (const auto& property : before.getDynamicObject()->getProperties())
        members.add (property.name.toString());
    // The comparison covers order as well as names, so a renamed, added or moved member fails
    // here.
    EXPECT_EQ (members, juce::StringArray ({ "consent", "hasBeenAsked", "pendingReports" }));
    // Before a choice is made, consent is false and hasBeenAsked is false too, which lets the page
    // tell "not asked" from "refused".
    EXPECT_EQ (before["consent"], juce::var (false));
    EXPECT_EQ (before["hasBeenAsked"], juce::var (false));
    EXPECT_EQ (before["pendingReports"], juce::var (0));

    EXPECT_EQ (call ("setCrashConsent", { true }), std::vector<juce::var> { juce::var() });
    EXPECT_EQ (consentFile.loadFileAsString().trim(), "yes");
    EXPECT_EQ (consentState()["consent"], juce::var (true));

    // A call without an argument counts as a refusal and overwrites the earlier "yes".
    EXPECT_EQ (call ("setCrashConsent"), std::vector<juce::var> { juce::var() });
    EXPECT_EQ (consentFile.loadFileAsString().trim(), "no");

    // Signed in, the upload carries the account.
    Wizard::StoredAuthData record;
    record.accessToken = "acc-wizard";
    record.refreshToken = "ref-wizard";
    // The expiry is in seconds since the epoch, so the milliseconds are divided by 1000; 3600
    // keeps the token valid for an hour.
    record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
    record.userEmail = "ada@example.test";
    record.userName = "Ada";
    runOnMessageThread ([&] { service->adoptSignIn (record); });
    // One report written by hand into the logs folder is enough to raise pendingReports from 0 to
    // 1.
    ASSERT_TRUE (folders.logs.createDirectory());
    ASSERT_TRUE (folders.logs.getChildFile ("RezovErizo_Wizard_2024-01-02_03-04-05_crash.txt").replaceWithText ("report"));
    EXPECT_EQ (consentState()["pendingReports"], juce::var (1));

    // Giving consent while a report is waiting starts the upload; the call completes without
    // waiting for it, so the request is polled for.
    EXPECT_EQ (call ("setCrashConsent", { true }), std::vector<juce::var> { juce::var() });
    ASSERT_TRUE (waitUntil ([this] { return standin.requestCount ("POST", "/api/crash/report") >= 1; }, 30000));
    const auto request = standin.requests ("POST", "/api/crash/report").front();
    const auto body = juce::JSON::parse (juce::String (request.body));
    EXPECT_EQ (body["app_version"].toString(), "Wizard 1.0.0341");
    EXPECT_EQ (body["user_email"].toString(), "ada@example.test");
    EXPECT_EQ (request.header ("Authorization"), "Bearer acc-wizard");
    // The clean-up follows the service's 200 and so may come after the request was counted, which
    // is why this waits too.
    EXPECT_TRUE (waitUntil ([&] { return ! folders.logs.exists(); })) << "the sent report goes with its folder";
}

TEST_F (UtilityNativesTest, VersionTextsAndBuildFlags)
{
    std::vector<juce::var> flagsAtReply;
    juce::var version;
    runOnMessageThread ([&] {
        // The events are copied inside the reply itself. Reading them afterwards would show that
        // the flags were sent, but not that they were sent before the version.
        options->getNativeFunctions().at ("getAppVersion") ({}, [&] (juce::var value) {
            version = value;
            flagsAtReply = events ("onBuildFlags");
        });
    });
    EXPECT_EQ (version.toString(), "1.0.0341");
    ASSERT_EQ (flagsAtReply.size(), 1u) << "the flags go first";
    EXPECT_EQ (juce::JSON::toString (flagsAtReply[0], true), R"({"loggingBuild": false})");

    EXPECT_EQ (call ("getInstallerVersionPlatform"), std::vector<juce::var> { juce::var ("linux") });
}

TEST_F (UtilityNativesTest, OpenUrlOpensOnlyAnAllowedAddress)
{
    // An empty address, a missing one and a reopen before any sign-in code has arrived all
    // complete with nothing and leave the opener alone.
    EXPECT_EQ (call ("openUrl", { "" }), std::vector<juce::var> { juce::var() });
    EXPECT_EQ (call ("openUrl"), std::vector<juce::var> { juce::var() });
    EXPECT_EQ (call ("reopenAuthBrowser"), std::vector<juce::var> { juce::var() });
    EXPECT_TRUE (openedUrls().isEmpty());

    // Both calls have the same path and differ in host, so the host alone decides that the first
    // never reaches the opener.
    call ("openUrl", { "https://evil.example/support" });
    call ("openUrl", { "https://rezoverizo.com/support" });
    EXPECT_EQ (openedUrls(), juce::StringArray ({ "https://rezoverizo.com/support" }));
}
} // namespace
