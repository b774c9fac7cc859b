// The stand-in service's account program (the README's run serves its account with it)
// as a process of its own in the test's home: the sign-in file it writes is the
// plug-in's sign-in, its list leads the plug-in's automatic download to the file it
// serves (the run's NumPy-written sample), and its device flow and refresh answer the
// plug-in's sign-in code.

#include "common/auth/device_flow_authenticator.h"
#include "common/network/network_helper.h"
#include "common/signin/auth_file.h"
#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/npz_config_loader.h"
#include "plugin/cloud/server_calibration_list.h"
#include "plugin/processor/plugin_sign_in.h"

#include "recording_cloud_host.h"
#include "support/helper_process.h"
#include "support/message_thread.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <memory>

namespace RezovErizo::Testing
{
namespace
{
// The upper-case start is deliberate test data: shortKey below is its first eight characters in
// lower case, as the downloaded file's name carries them.
constexpr const char* calibrationId = "5E1F9A3C-7d21-4b6e-a0c4-1f2e3d4c5b6a";
constexpr const char* shortKey = "5e1f9a3c";
constexpr const char* email = "listener@example.com";
constexpr int answerTimeoutMs = 30000;

/** The run's sample calibration, written by NumPy into the folder, as the account's. */
juce::File writeSample (const juce::File& folder)
{
    juce::ChildProcess python;
    // Passed as an array, so the space in "Living room.tessaly-recipe" does not split the name
    // into two arguments.
    const juce::StringArray command { "/usr/bin/python3", REZOVERIZO_SAMPLE_CALIBRATION_SCRIPT, folder.getFullPathName(),
                                      "--uuid", calibrationId, "--gain-db", "-3", "--name", "Living room.tessaly-recipe" };
    if (! python.start (command))
        return {};
    const auto printed = python.readAllProcessOutput().trim();
    return python.getExitCode() == 0 ? juce::File (printed) : juce::File();
}

std::string bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    // The size is given explicitly, because the file is binary and a zero byte would otherwise end
    // the string early.
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

// Runs the account program as a process of its own and points the plug-in's code at it through an
// environment variable. The variable belongs to the whole test process, so it has to be put back
// after each test.
class SignedInAccountTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        stopAccount();
        // An unset variable was read as empty, so empty means it should be removed rather than set
        // to an empty text.
        if (previousBase.isEmpty())
            unsetenv ("REZOVERIZO_SERVICE_URL");
        else
            setenv ("REZOVERIZO_SERVICE_URL", previousBase.toRawUTF8(), 1);
    }

    /** Starts the program in the test's home; false when it gave no address. */
    bool startAccount (bool signIn)
    {
        // Written once per test, so a second start serves the same file.
        if (! sample.existsAsFile())
            sample = writeSample (home.home().getChildFile ("service"));
        if (! sample.existsAsFile())
            return false;
        juce::StringArray arguments { "--calibration", calibrationId, sample.getFullPathName(), "--email", email };
        if (signIn)
            arguments.add ("--sign-in");
        account = std::make_unique<HelperProcess> (STANDIN_ACCOUNT, arguments);
        // The program's first line of output is its address, and waiting for it also waits until
        // the program has started.
        baseUrl = account->readLine (answerTimeoutMs);
        if (! baseUrl.startsWith ("http://127.0.0.1:"))
            return false;
        // Has to come before any plug-in code that asks for the service's address, and again after
        // each start, because each run reports its own.
        setenv ("REZOVERIZO_SERVICE_URL", baseUrl.toRawUTF8(), 1);
        return true;
    }

    /** Ends the program (closing its input); the requests it received, one "METHOD PATH"
        each, which it writes as it ends. */
    juce::StringArray stopAccount()
    {
        juce::StringArray served;
        // Makes a second call harmless: a test may stop the program itself, and TearDown() then
        // finds nothing to do.
        if (account == nullptr)
            return served;
        EXPECT_EQ (account->finish (answerTimeoutMs), 0) << account->errorOutput();
        // An empty line, or none within a second, ends the reading.
        for (auto line = account->readLine (1000); line.isNotEmpty(); line = account->readLine (1000))
            served.add (line);
        account.reset();
        return served;
    }

    /** The access token the plug-in's sign-in reads from auth.dat. */
    static juce::String pluginAccessToken (juce::String* signedInEmail = nullptr)
    {
        juce::String token;
        runOnMessageThread ([&] {
            PluginSignIn signIn;
            signIn.create();
            if (signIn.isSignedIn())
            {
                token = signIn.authentication().getAccessToken();
                if (signedInEmail != nullptr)
                    *signedInEmail = signIn.authentication().getSignInRecord().userEmail;
            }
        });
        return token;
    }

    TempHome home;
    // Read when the fixture is built, before startAccount() can change the variable.
    juce::String previousBase = juce::SystemStats::getEnvironmentVariable ("REZOVERIZO_SERVICE_URL", {});
    juce::File sample;
    std::unique_ptr<HelperProcess> account;
    juce::String baseUrl;
};

TEST_F (SignedInAccountTest, ThePluginsSignInReadsTheSignInFileWithTokensNewOnEveryStart)
{
    ASSERT_TRUE (startAccount (true));
    ASSERT_TRUE (Wizard::authFileExists());

    juce::String signedInEmail;
    const auto first = pluginAccessToken (&signedInEmail);
    EXPECT_TRUE (first.startsWith ("standin-access-")) << first;
    EXPECT_EQ (signedInEmail, email);

    // The plug-in's forced renewal goes to the account's refresh and keeps it signed in.
    bool renewed = false;
    juce::String afterRenewal;
    runOnMessageThread ([&] {
        PluginSignIn signIn;
        signIn.create();
        // The true forces the renewal, since a token this new would not need one.
        renewed = signIn.authentication().refreshTokenIfNeeded (nullptr, true);
        afterRenewal = signIn.authentication().getAccessToken();
    });
    EXPECT_TRUE (renewed);
    // The account's refresh gives the same access token again, so it is the flag above that shows
    // the renewal worked.
    EXPECT_EQ (afterRenewal, first);

    stopAccount();
    ASSERT_TRUE (startAccount (true));
    const auto second = pluginAccessToken();
    // Checked separately, because an empty token would also differ from the first one.
    EXPECT_TRUE (second.isNotEmpty());
    EXPECT_NE (second, first) << "a run's tokens are its own";
}

TEST_F (SignedInAccountTest, TheAccountsListLeadsTheAutomaticDownloadToTheServedFile)
{
    ASSERT_TRUE (startAccount (true));
    const auto token = pluginAccessToken();
    ASSERT_TRUE (token.isNotEmpty());

    const auto folder = ConfigurationManager::getDefaultCalibrationsFolder();
    {
        RecordingCloudHost host;
        // The host sends the token the plug-in read from the sign-in file, so the requests below
        // are accepted only if that file was right.
        host.token = token;
        ServerCalibrationDownload download { host };
        ServerCalibrationList list { host, download };

        runOnMessageThread ([&list] { list.fetchAndPushCalibrations(); });
        // The list, then the probe, then the walk: each a worker whose result is posted.
        ASSERT_TRUE (waitUntil ([&] {
            flushMessages();
            return host.workersRunning.load() == 0 && ! list.autoDownloadRunning.load()
                   && folder.getNumberOfChildFiles (juce::File::findFiles, "*.tessaly-recipe") > 0;
        }, answerTimeoutMs));
        host.waitForWorkers();
        flushMessages();

        const auto lists = host.eventsNamed (ServerCalibrationList::listEvent);
        ASSERT_FALSE (lists.empty());
        const auto& record = lists.front().value;
        ASSERT_EQ (record["calibrations"].size(), 1);
        EXPECT_EQ (record["calibrations"][0]["calibration_id"].toString(), calibrationId);
        EXPECT_EQ (record["calibrations"][0]["status"].toString(), "completed");
        // The sample was written with the name "Living room.tessaly-recipe", and the list shows it
        // without the extension.
        EXPECT_EQ (record["calibrations"][0]["name"].toString(), "Living room");
        EXPECT_EQ (static_cast<int> (record["quota"]["calibrations"]["used"]), 1);
        EXPECT_TRUE (host.eventsNamed (ServerCalibrationList::errorEvent).empty());
    }

    const auto probe = ServerCalibrationList::readProbeRecord (ServerCalibrationList::recipeProbeFile());
    ASSERT_TRUE (probe.has_value());
    // The same version appears as _v2_ in the file name checked below.
    EXPECT_EQ (probe->version, 2);

    const auto files = folder.findChildFiles (juce::File::findFiles, false, "*.tessaly-recipe");
    ASSERT_EQ (files.size(), 1);
    const auto name = files[0].getFileName();
    // Each question mark stands for one character, eight for the date and six for the time, as in
    // calibration_5e1f9a3c_v2_20250101_000000.tessaly-recipe. The false makes the comparison
    // case-sensitive, so the key has to be in lower case.
    EXPECT_TRUE (name.matchesWildcard (juce::String ("calibration_") + shortKey + "_v2_????????_??????.tessaly-recipe", false)) << name;
    EXPECT_EQ (bytesOf (files[0]), bytesOf (sample));
    // The local list keeps it: a download-named file without a creation time is taken
    // for an empty leftover and deleted.
    EXPECT_TRUE (NPZConfigLoader::readListingMeta (files[0]).hasMetaCreatedAt);

    // The program writes its requests only as it ends, so it has to be stopped before they can be
    // checked.
    const auto served = stopAccount();
    const auto downloadPath = juce::String ("/api/calibrations/") + calibrationId + "/download";
    for (const auto& expected : { juce::String ("GET /api/calibrations/"), juce::String ("GET /api/measurements/quota"),
                                  "HEAD " + downloadPath, "GET " + downloadPath })
        EXPECT_TRUE (served.contains (expected)) << expected << " in " << served.joinIntoString (", ");
}

TEST_F (SignedInAccountTest, RequestsWithoutTheAccountsTokenAreRefused)
{
    ASSERT_TRUE (startAccount (true));
    const auto token = pluginAccessToken();
    ASSERT_TRUE (token.isNotEmpty());

    struct Case
    {
        const char* path;
        juce::String authorization;
        int status;
    };
    // Kept in a variable because the table holds plain pointers into its text, which has to
    // outlive the loop.
    const auto downloadPath = juce::String ("/api/calibrations/") + calibrationId + "/download";
    // The token has to match as a whole: one character fewer or one more is refused with 401, just
    // like a guessed token or none. Each path is also asked with the right token, which shows that
    // the 401 comes from the token and not from the path.
    const Case cases[] = {
        { "/api/calibrations/", {}, 401 },
        { "/api/calibrations/", "Bearer standin-access-guessed", 401 },
        { "/api/calibrations/", "Bearer " + token, 200 },
        { "/api/measurements/quota", "Bearer " + token.dropLastCharacters (1), 401 },
        { "/api/measurements/quota", "Bearer " + token, 200 },
        { downloadPath.toRawUTF8(), "Bearer " + token + "x", 401 },
        { downloadPath.toRawUTF8(), "Bearer " + token, 200 },
    };
    constexpr std::size_t anySize = 1 << 24;
    for (const auto& c : cases)
    {
        juce::StringArray headers;
        // Without a token the header is left out altogether, rather than sent empty.
        if (c.authorization.isNotEmpty())
            headers.add ("Authorization: " + c.authorization);
        const auto answer = Wizard::NetworkHelper::downloadOnce (baseUrl + c.path, headers, answerTimeoutMs, anySize, {},
                                                                 nullptr, nullptr);
        EXPECT_EQ (answer.statusCode, c.status) << c.path << " with \"" << c.authorization << "\"";
    }
}

TEST_F (SignedInAccountTest, TheDeviceFlowIsApprovedAtOnceWithTheAccountsTokens)
{
    struct Listener : Wizard::DeviceFlowAuthenticator::Listener
    {
        void onDeviceCodeReceived (const Wizard::DeviceFlowAuthenticator::DeviceCodeResponse& c) override { code = c; }
        // The record is stored before done is set. The waiting test thread reads it only after
        // seeing done, so the opposite order could let it read a half-written record.
        void onAuthenticationSucceeded (const Wizard::StoredAuthData& r) override { record = r; done = true; }
        void onAuthenticationFailed (const juce::String& message) override { failure = message; done = true; }
        void onPollingAttempt (int, int) override {}

        Wizard::DeviceFlowAuthenticator::DeviceCodeResponse code;
        Wizard::StoredAuthData record;
        juce::String failure;
        // Atomic because the test thread polls it while the callbacks may run on another thread.
        std::atomic<bool> done { false };
    } listener;

    ASSERT_TRUE (startAccount (false));
    EXPECT_FALSE (Wizard::authFileExists()) << "without --sign-in the program writes no sign-in file";

    std::unique_ptr<Wizard::DeviceFlowAuthenticator> authenticator;
    runOnMessageThread ([&] {
        authenticator = std::make_unique<Wizard::DeviceFlowAuthenticator> (nullptr);
        authenticator->addListener (&listener);
        authenticator->requestDeviceCode();
    });
    const bool answered = waitUntil ([&] { return listener.done.load(); }, answerTimeoutMs);
    // Destroyed on the message thread where it was made, and before the ASSERT, so a timeout also
    // ends it while the listener it points to still exists.
    runOnMessageThread ([&] { authenticator.reset(); });
    ASSERT_TRUE (answered);

    EXPECT_TRUE (listener.failure.isEmpty()) << listener.failure;
    EXPECT_EQ (listener.code.verificationUri, baseUrl + "/device");
    EXPECT_TRUE (listener.record.refreshToken.isNotEmpty());
    EXPECT_EQ (listener.record.userEmail, email);
    // The expiry time is in seconds and the clock in milliseconds, hence the division.
    EXPECT_GT (listener.record.expiryTime, juce::Time::currentTimeMillis() / 1000);

    juce::StringPairArray headers;
    headers.set ("Authorization", "Bearer " + listener.record.accessToken);
    // Uses the new token for a real request, which shows that the account accepts what its device
    // flow handed out.
    EXPECT_EQ (Wizard::NetworkHelper::getOnce (baseUrl + "/api/calibrations/", headers, answerTimeoutMs, nullptr, nullptr).statusCode,
               200);
}
} // namespace
} // namespace RezovErizo::Testing
