// The start-up hook's crash-report upload against the stand-in service: which reports
// count as pending, and what the upload sends signed out and signed in.

#include "support/message_thread.h"
#include "support/standin_account.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include "common/auth/authentication_service.h"
#include "common/crash/crash_consent.h"
#include "common/crash/crash_folders.h"
#include "common/network/service_settings.h"
#include "wizard/shell/startup_crash_upload.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr const char* reportPath = "/api/crash/report";
constexpr const char* reportName = "RezovErizo_Wizard_2026-01-02_03-04-05_crash.txt";

// Each test starts with the account marked as a beta tester, and only the test that needs the
// opposite changes that.
class StartupCrashUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        account.setBetaTester (true);
        ASSERT_TRUE (standin.start());
        account.serve (standin);
        standin.script ("POST", reportPath, { StandinAnswer::json (200, "{}") });
        ::setenv (Wizard::serverBaseUrlVariable, standin.baseUrl().c_str(), 1);
        runOnMessageThread ([this] { service = std::make_unique<Wizard::AuthenticationService>(); });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] { service.reset(); });
        ::unsetenv (Wizard::serverBaseUrlVariable);
        standin.stop();
    }

    // The path is relative to the logs folder and may name a subfolder, which is created on the
    // way. A failed ASSERT here ends only this helper, and the calling test runs on.
    void putReport (const juce::String& relativePath)
    {
        const auto file = crashLogsFolder().getChildFile (relativePath);
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText ("report"));
    }

    void signIn()
    {
        Wizard::StoredAuthData record;
        record.accessToken = account.accessToken().c_str();
        record.refreshToken = account.refreshToken().c_str();
        // The expiry is in seconds, not milliseconds: the clock's milliseconds are divided by
        // 1000, then an hour is added, so the token counts as current for the whole test.
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = account.email().c_str();
        record.userName = account.userName().c_str();
        runOnMessageThread ([&] { service->adoptSignIn (record); });
    }

    bool reportSent() const
    {
        return waitUntil ([&] { return ! standin.requests ("POST", reportPath).empty(); }, 60000);
    }

    TempHome home;
    StandinAccount account { "beta@example.test", "Beta" };
    StandinService standin;
    std::unique_ptr<Wizard::AuthenticationService> service;
};

TEST_F (StartupCrashUploadTest, OnlyReportsDirectlyInTheLogsFolderArePending)
{
    EXPECT_FALSE (Wizard::crashReportsPending());
    // The same file name is used in the subfolder here and in the logs folder below, so only the
    // place can explain the different answers.
    putReport (juce::String ("older/") + reportName);
    putReport ("notes.txt");
    EXPECT_FALSE (Wizard::crashReportsPending());
    putReport (reportName);
    EXPECT_TRUE (Wizard::crashReportsPending());
}

TEST_F (StartupCrashUploadTest, WithoutPendingReportsTheHookDoesNothing)
{
    putReport (reportName); // there after all, but start-up did not see it
    signIn();
    // The false flag carries what start-up found. With a report on disk and a signed-in beta
    // tester, it is the only thing left to hold the upload back.
    Wizard::makeCrashUploadHook (service.get(), false, "Wizard 1.0.0341")(); // starts no thread
    EXPECT_TRUE (standin.requests().empty());
}

TEST_F (StartupCrashUploadTest, SignedOutSendsWithoutIdentityAndAsksNoBetaStatus)
{
    // Signed out there is no beta status to stand in for consent, so the stored consent has to be
    // given.
    writeCrashConsent (true);
    putReport (reportName);
    Wizard::makeCrashUploadHook (service.get(), true, "Wizard 1.0.0341")();
    ASSERT_TRUE (reportSent());
    const auto sent = standin.requests ("POST", reportPath);
    EXPECT_FALSE (sent[0].hasHeader ("Authorization"));
    const auto body = juce::JSON::parse (juce::String (sent[0].body));
    EXPECT_EQ (body.getProperty ("app_version", {}).toString(), "Wizard 1.0.0341");
    EXPECT_TRUE (standin.requests ("GET", StandinAccount::betaStatusPath).empty());
}

TEST_F (StartupCrashUploadTest, SignedInAsksTheBetaStatusWhichStandsForConsent)
{
    writeCrashConsent (false); // a beta tester's reports go even so
    putReport (reportName);
    signIn();
    Wizard::makeCrashUploadHook (service.get(), true, "Wizard 1.0.0341")();
    ASSERT_TRUE (reportSent());
    const auto queries = standin.requests ("GET", StandinAccount::betaStatusPath);
    // The ASSERT on the count also guards the index into the list on the next line.
    ASSERT_EQ (queries.size(), 1u);
    EXPECT_EQ (queries[0].header ("Authorization"), "Bearer " + account.accessToken());
    const auto sent = standin.requests ("POST", reportPath);
    EXPECT_EQ (sent[0].header ("Authorization"), "Bearer " + account.accessToken());
}

TEST_F (StartupCrashUploadTest, SignedInWithoutBetaStatusAndWithoutConsentSendsNothing)
{
    account.setBetaTester (false);
    writeCrashConsent (false);
    putReport (reportName);
    signIn();
    Wizard::makeCrashUploadHook (service.get(), true, "Wizard 1.0.0341")();
    // The beta status query shows that the upload has really begun. Without this wait, the check
    // for no POST could pass before the hook's work had started.
    ASSERT_TRUE (waitUntil ([&] { return ! standin.requests ("GET", StandinAccount::betaStatusPath).empty(); }, 60000));
    // The decision follows the query, so a report sent by mistake gets a moment to arrive before
    // its absence is checked.
    juce::Thread::sleep (500);
    EXPECT_TRUE (standin.requests ("POST", reportPath).empty());
}
} // namespace
