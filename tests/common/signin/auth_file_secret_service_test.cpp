// The sign-in file's key in a desktop session's Secret Service: GNOME Keyring on a
// D-Bus session bus of the test's own, both started headless for the test program
// and stopped after it.

#include "common/signin/auth_file.h"
#include "platform/secret_service.h"

#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* keyringPassword = "test-keyring-password";

StoredAuthData sampleRecord()
{
    StoredAuthData record;
    record.accessToken = "access-keyring";
    record.refreshToken = "refresh-keyring";
    record.expiryTime = 1767225600;
    record.userEmail = "kim@example.test";
    return record;
}

bool onPath (const char* program)
{
    juce::ChildProcess which;
    return which.start (juce::StringArray { "/bin/sh", "-c", juce::String ("command -v ") + program + " >/dev/null" })
           && which.waitForProcessToFinish (10000) && which.getExitCode() == 0;
}

/** A session bus and a Secret Service on it, for the whole test program: its own
    folders, its own bus address, GNOME Keyring unlocked with a password of its own. */
class SecretServiceSession
{
public:
    SecretServiceSession()
    {
        for (auto* program : { "dbus-daemon", "gnome-keyring-daemon" })
            if (! onPath (program))
            {
                unavailableBecause = juce::String (program) + " is not installed";
                return;
            }

        const auto socket = home.home().getChildFile ("run/test-bus");
        address = "unix:path=" + socket.getFullPathName();
        if (! bus.start (juce::StringArray { "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address })
            || ! Testing::waitUntil ([&] { return socket.exists(); }))
        {
            unavailableBecause = "dbus-daemon did not start";
            return;
        }

        ::setenv ("DBUS_SESSION_BUS_ADDRESS", address.toRawUTF8(), 1);
        juce::ChildProcess keyring;
        const auto command = juce::String ("printf %s ") + keyringPassword
                             + " | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1";
        if (! keyring.start (juce::StringArray { "/bin/sh", "-c", command }, 0) || ! keyring.waitForProcessToFinish (20000)
            || keyring.getExitCode() != 0)
        {
            unavailableBecause = "gnome-keyring-daemon did not start";
            return;
        }

        const Platform::SecretItem probe { "com.rezoverizo.TestProbe", "probe", "1", "probe" };
        juce::String ignored;
        if (! Testing::waitUntil ([&] { return Platform::lookupSecret (probe, ignored) != Platform::SecretLookup::unavailable; }))
            unavailableBecause = "the Secret Service did not answer on the test's bus";
    }

    ~SecretServiceSession()
    {
        // GNOME Keyring ends with the bus it serves.
        bus.kill();
        bus.waitForProcessToFinish (10000);
    }

    Testing::TempHome home; // the bus's and the keyring's folders
    juce::ChildProcess bus;
    juce::String address;
    juce::String unavailableBecause;
};

class AuthFileSecretServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { session = std::make_unique<SecretServiceSession>(); }
    static void TearDownTestSuite() { session.reset(); }

    void SetUp() override
    {
        if (session->unavailableBecause.isNotEmpty())
            GTEST_SKIP() << "no Secret Service could be started headless: " << session->unavailableBecause;

        // A home of the test's own (TempHome unsets the bus), on the session's bus.
        home = std::make_unique<Testing::TempHome>();
        joinSessionBus();
        forgetKeptAuthKeys();
    }

    void TearDown() override
    {
        forgetKeptAuthKeys();
        home.reset();
    }

    static void joinSessionBus() { ::setenv ("DBUS_SESSION_BUS_ADDRESS", session->address.toRawUTF8(), 1); }
    static void leaveSessionBus() { ::unsetenv ("DBUS_SESSION_BUS_ADDRESS"); }

    static juce::MemoryBlock fileBytes()
    {
        juce::MemoryBlock bytes;
        authFilePath().loadFileAsData (bytes);
        return bytes;
    }

    // What another program of the user reads: nothing kept from this one's reads.
    static bool anotherProgramLoads()
    {
        forgetKeptAuthKeys();
        StoredAuthData loaded;
        return loadAuthFile (loaded) && loaded.refreshToken == sampleRecord().refreshToken;
    }

    static std::unique_ptr<SecretServiceSession> session;
    std::unique_ptr<Testing::TempHome> home;
};

std::unique_ptr<SecretServiceSession> AuthFileSecretServiceTest::session;
} // namespace

TEST_F (AuthFileSecretServiceTest, TheKeyIsKeptInTheSecretServiceAndNoKeyFileIsMade)
{
    ASSERT_TRUE (saveAuthFile (sampleRecord()));

    EXPECT_EQ (fileBytes()[7], static_cast<char> (AuthKeyStore::secretService));
    EXPECT_FALSE (authKeyFilePath().exists());

    juce::String stored;
    ASSERT_EQ (Platform::lookupSecret ({ "com.rezoverizo.SignInKey", "file", authFilePath().getFullPathName(), {} }, stored),
               Platform::SecretLookup::found);
    EXPECT_EQ (stored.length(), 64);
    EXPECT_TRUE (stored.containsOnly ("0123456789abcdef"));

    EXPECT_TRUE (anotherProgramLoads());

    // The next save keeps the same key.
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    juce::String again;
    Platform::lookupSecret ({ "com.rezoverizo.SignInKey", "file", authFilePath().getFullPathName(), {} }, again);
    EXPECT_EQ (again, stored);
}

// A program of a session without the service (a plug-in host started over ssh)
// cannot read the file; when it signs in it writes with the key file, and from then
// on every program stays with the key file, which every session can reach.
TEST_F (AuthFileSecretServiceTest, ASessionWithoutTheServiceMovesEveryProgramToTheKeyFile)
{
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    const auto sealedInService = fileBytes();

    leaveSessionBus();
    EXPECT_FALSE (anotherProgramLoads());
    EXPECT_EQ (fileBytes(), sealedInService) << "an unreadable file is left as it is";

    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    EXPECT_EQ (fileBytes()[7], static_cast<char> (AuthKeyStore::keyFile));
    EXPECT_TRUE (authKeyFilePath().existsAsFile());

    joinSessionBus();
    EXPECT_TRUE (anotherProgramLoads());
    ASSERT_TRUE (saveAuthFile (sampleRecord()));
    EXPECT_EQ (fileBytes()[7], static_cast<char> (AuthKeyStore::keyFile)) << "the store the file names is kept";
}
} // namespace RezovErizo::Wizard
