// Two programs of one user, each a peer process with its own authentication
// service, sharing the test's temporary HOME (and so auth.dat and the lock folder)
// and the loopback stand-in service.

#include "common/named_lock/named_file_lock.h"
#include "common/network/service_settings.h"
#include "common/signin/auth_file.h"
#include "common/signin/auth_file_key.h"

#include "support/helper_process.h"
#include "support/standin_service.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
using Testing::HelperProcess;
using Testing::StandinAnswer;
using Testing::StandinService;

constexpr const char* refreshPath = "/api/auth/refresh";
// The token texts all differ, so a token in a peer's answer shows which sign-in or refresh it came
// from.
constexpr const char* firstAccess = "acc-FIRST-0a1b2c3d";
constexpr const char* firstRefresh = "ref-FIRST-4e5f6a7b";
constexpr const char* renewedAccess = "acc-RENEWED-8c9d0e1f";
constexpr const char* renewedRefresh = "ref-RENEWED-2a3b4c5d";
constexpr const char* bobAccess = "acc-BOB-6e7f8a9b";
constexpr const char* bobRefresh = "ref-BOB-0c1d2e3f";
constexpr const char* refreshingLine = "Auth: refreshing access token (proactive, expired, or forced)";
constexpr const char* adoptedLine = "Auth: another instance already refreshed - adopted its token from auth.dat, no refresh";
constexpr const char* lockStderrLine =
    "[RezovErizo] auth refresh: the cross-process refresh lock was not obtained (another instance is refreshing, or "
    "the message thread found it held) - no refresh this time; the retry chain continues.";

std::string renewedAnswer()
{
    return std::string (R"({"access_token":")") + renewedAccess + R"(","refresh_token":")" + renewedRefresh
           + R"(","expires_in":3600})";
}

// "verb key=value ..." as a map; the verb under "verb".
std::map<std::string, std::string> fields (const juce::String& line)
{
    // "state signedIn=1 email= token=abc" gives verb "state", signedIn "1", email "" and token
    // "abc". A value cannot hold a space, since a space ends the word. Reading a missing key with
    // at() throws and fails the test, whereas [] yields an empty string.
    std::map<std::string, std::string> result;
    juce::StringArray words;
    words.addTokens (line, " ", {});
    result["verb"] = words[0].toStdString();
    for (int i = 1; i < words.size(); ++i)
        result[words[i].upToFirstOccurrenceOf ("=", false, false).toStdString()] =
            words[i].fromFirstOccurrenceOf ("=", false, false).toStdString();
    return result;
}

class Peer
{
public:
    // The body runs after both members are initialised, so the default false of ready does not
    // overwrite the result. The peer prints "ready" before any answer; it has to be read here, or
    // the first ask would take it for its own.
    Peer() : process (AUTH_SERVICE_PEER) { ready = process.readLine (10000) == "ready"; }

    // Answers carry no command number and are matched by order alone, so an earlier command's
    // answer has to be read before the next ask. send and answer split this in two, for work that
    // both peers must do at once.
    std::map<std::string, std::string> ask (const juce::String& command)
    {
        return fields (process.request (command, 30000));
    }

    void send (const juce::String& command) { process.send (command); }
    std::map<std::string, std::string> answer() { return fields (process.readLine (30000)); }

    juce::StringArray logs()
    {
        juce::StringArray lines;
        process.send ("logs");
        // Cutting twice at the first space leaves the text: "log 1 Auth: x" becomes "1 Auth: x",
        // then "Auth: x". An entry begins with "log" and so is never empty; an empty line
        // therefore ends the list just as "end" does.
        for (;;)
        {
            const auto line = process.readLine (10000);
            if (line.isEmpty() || line == "end")
                return lines;
            lines.add (line.fromFirstOccurrenceOf (" ", false, false).fromFirstOccurrenceOf (" ", false, false));
        }
    }

    // Finishes the peer before reading what it wrote to standard error, so tests call this last,
    // after the commands they still need.
    juce::String errors()
    {
        process.finish();
        return process.errorOutput();
    }

    bool ready = false;

private:
    HelperProcess process;
};

class AuthCrossProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        forgetKeptAuthKeys(); // the key this process kept belongs to an earlier test's HOME
        ASSERT_TRUE (standin.start());
        ::setenv (serverBaseUrlVariable, standin.baseUrl().c_str(), 1); // inherited by the peers, like HOME
        // The peers start after the address is set because a child process gets its copy of the
        // environment at launch; a later setenv here would not reach them.
        first = std::make_unique<Peer>();
        second = std::make_unique<Peer>();
        ASSERT_TRUE (first->ready && second->ready);
    }

    void TearDown() override
    {
        // No token reaches a log line of either program.
        for (auto* peer : { first.get(), second.get() })
            for (const auto& line : peer->logs())
                for (auto* secret : { firstAccess, firstRefresh, renewedAccess, renewedRefresh, bobAccess, bobRefresh })
                    EXPECT_FALSE (line.contains (secret)) << line;

        first.reset();
        second.reset();
        ::unsetenv (serverBaseUrlVariable);
        standin.stop();
    }

    // Both programs hold the same session, as after one signed in and the other adopted it.
    // Both start before either signs in: a program that starts on a signed-in auth.dat checks
    // it on a worker of its own, which on a busy machine can run after the test has moved the
    // clock, and would then refresh with no log line of the test's.
    void signInBoth (int secondsLeft)
    {
        for (auto* peer : { first.get(), second.get() })
            EXPECT_EQ (peer->ask ("start")["verb"], "started");
        for (auto* peer : { first.get(), second.get() })
        {
            const auto state = peer->ask (juce::String ("signin alice@example.test ") + firstAccess + " " + firstRefresh
                                          + " " + juce::String (secondsLeft));
            EXPECT_EQ (state.at ("signedIn"), "1");
        }
    }

    std::size_t refreshRequests() const { return standin.requestCount ("POST", refreshPath); }

    // Declared first, so that it is constructed before the service and the peers and destroyed
    // after them.
    Testing::TempHome home;
    StandinService standin;
    std::unique_ptr<Peer> first, second;
};

TEST_F (AuthCrossProcessTest, TwoProgramsReachingExpiryTogetherSendOneRefreshBetweenThem)
{
    auto slow = StandinAnswer::json (200, renewedAnswer());
    slow.delayMs = 400; // the other program asks while this refresh is in flight
    standin.script ("POST", refreshPath, { slow });

    // With 1000 s left neither session is near expiry, so the single refresh counted below comes
    // from the two commands and not from the hand-over.
    signInBoth (1000);
    for (auto* peer : { first.get(), second.get() })
        EXPECT_EQ (peer->ask ("offset 800")["verb"], "ok"); // 200 s left: inside the margin

    // Both commands go out before either answer is read. Two calls of ask would run the refreshes
    // one after the other, and they would not meet.
    first->send ("refresh 0");
    second->send ("refresh 0");
    const auto firstResult = first->answer();
    const auto secondResult = second->answer();

    EXPECT_EQ (refreshRequests(), 1u);
    for (const auto& result : { firstResult, secondResult })
    {
        EXPECT_EQ (result.at ("result"), "1");
        EXPECT_EQ (result.at ("token"), renewedAccess);
    }

    const auto firstLogs = first->logs();
    const auto secondLogs = second->logs();
    // Which peer gets the lock first is not fixed, so the logs decide who refreshed and who
    // adopted. On a StringArray, contains compares whole lines.
    const bool firstRefreshed = firstLogs.contains (refreshingLine);
    const auto& adopterLogs = firstRefreshed ? secondLogs : firstLogs;
    // EXPECT_NE on two bools is an exclusive or: it fails when both programs sent a refresh and
    // also when neither did.
    EXPECT_NE (firstRefreshed, secondLogs.contains (refreshingLine))
        << "exactly one program sent the refresh; the first's log:\n" << firstLogs.joinIntoString ("\n") << "\nthe second's:\n"
        << secondLogs.joinIntoString ("\n");
    EXPECT_TRUE (adopterLogs.contains (adoptedLine)) << adopterLogs.joinIntoString ("\n");

    StoredAuthData file;
    ASSERT_TRUE (loadAuthFile (file));
    EXPECT_EQ (file.refreshToken, renewedRefresh);
}

TEST_F (AuthCrossProcessTest, ProgramsStartingWithAnExpiringSessionShareOneRefresh)
{
    auto slow = StandinAnswer::json (200, renewedAnswer());
    slow.delayMs = 300;
    standin.script ("POST", refreshPath, { slow });

    StoredAuthData expiring;
    expiring.accessToken = firstAccess;
    expiring.refreshToken = firstRefresh;
    // expiryTime counts whole seconds, while currentTimeMillis counts milliseconds. The 100 s left
    // are under the 300 s margin, so a refresh is due at start.
    expiring.expiryTime = juce::Time::currentTimeMillis() / 1000 + 100;
    expiring.userEmail = "alice@example.test";
    ASSERT_TRUE (saveAuthFile (expiring));

    // Each constructor adopts the file and starts a background refresh.
    first->send ("start");
    second->send ("start");
    EXPECT_EQ (first->answer().at ("signedIn"), "1");
    EXPECT_EQ (second->answer().at ("signedIn"), "1");

    for (auto* peer : { first.get(), second.get() })
    {
        std::map<std::string, std::string> state;
        // At most 200 polls 25 ms apart, about 5 s plus the time the answers take. state lives
        // outside the loop so that the last poll is still there for the check after it.
        for (int i = 0; i < 200; ++i)
        {
            state = peer->ask ("state");
            if (state["token"] == renewedAccess)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (25));
        }
        EXPECT_EQ (state["token"], renewedAccess);
    }
    EXPECT_EQ (refreshRequests(), 1u);
    EXPECT_EQ (first->errors(), "") << "both programs had the cross-process lock";
    EXPECT_EQ (second->errors(), "");
}

TEST_F (AuthCrossProcessTest, SignOutInOneProgramIsAdoptedByTheOther)
{
    signInBoth (1000);
    // Growth is checked rather than an exact number: the sign-in has already raised the count, and
    // juce::ChangeBroadcaster may merge several changes into one callback.
    const auto changesBefore = second->ask ("state").at ("changes");

    EXPECT_EQ (first->ask ("signout").at ("signedIn"), "0");
    EXPECT_FALSE (authFileExists());

    EXPECT_EQ (second->ask ("tick").at ("signedIn"), "1") << "a missing file is not a sign-out for the timer";

    // Forced, because with 1000 s left an unforced refresh would return early with the token it
    // has.
    const auto refreshed = second->ask ("refresh 1");
    EXPECT_EQ (refreshed.at ("result"), "0");
    EXPECT_EQ (refreshed.at ("signedIn"), "0");
    EXPECT_EQ (refreshed.at ("token"), "");
    EXPECT_GT (std::stoi (refreshed.at ("changes")), std::stoi (changesBefore)) << "listeners hear of the sign-out";
    EXPECT_TRUE (second->logs().contains (
        "Auth: auth.dat is gone (signed out by another app) - adopting the sign-out, no refresh"));
    EXPECT_EQ (refreshRequests(), 0u);
}

TEST_F (AuthCrossProcessTest, AnotherUsersSignInIsAdoptedByTheOtherWithinOneTick)
{
    signInBoth (1000);
    const auto changesBefore = std::stoi (second->ask ("state").at ("changes"));

    first->ask (juce::String ("signin bob@example.test ") + bobAccess + " " + bobRefresh + " 1000");
    const auto ticked = second->ask ("tick");

    EXPECT_EQ (ticked.at ("email"), "bob@example.test");
    EXPECT_EQ (ticked.at ("token"), bobAccess);
    EXPECT_EQ (ticked.at ("signedIn"), "1");
    EXPECT_GT (std::stoi (ticked.at ("changes")), changesBefore);

    // Bob's token is fresh: neither the background refresh nor a caller sends anything.
    EXPECT_EQ (second->ask ("refresh 0").at ("result"), "1");
    EXPECT_EQ (refreshRequests(), 0u);
}

TEST_F (AuthCrossProcessTest, MessageThreadGivesUpAtOnceWhileAnotherProgramHoldsTheRefreshLock)
{
    // An accepted answer is ready although none should be fetched: a refresh sent by mistake would
    // then show in both the token and the request count.
    standin.script ("POST", refreshPath, { StandinAnswer::json (200, renewedAnswer()) });
    signInBoth (1000);
    first->ask ("offset 800");

    // The test process plays the other program. The lock is a local held until the test body ends,
    // so it covers each refresh-main below.
    NamedFileLock otherProgram (NamedFileLock::authRefreshLockName, 0, true);
    ASSERT_TRUE (otherProgram.isHeld());

    EXPECT_EQ (first->ask ("refresh-main 0").at ("result"), "1") << "the token has not expired yet";
    EXPECT_EQ (first->ask ("refresh-main 0").at ("token"), firstAccess);
    // offset replaces the earlier shift instead of adding to it: 1000 - 1100 puts the token 100 s
    // past its expiry.
    first->ask ("offset 1100");
    EXPECT_EQ (first->ask ("refresh-main 0").at ("result"), "0") << "an expired token is not handed out";
    EXPECT_EQ (refreshRequests(), 0u);

    const auto logs = first->logs();
    int warnings = 0;
    for (const auto& line : logs)
        warnings += line == "Auth: cross-process refresh lock not obtained - no refresh this time" ? 1 : 0;
    EXPECT_EQ (warnings, 3);

    const auto errors = first->errors();
    EXPECT_TRUE (errors.contains (lockStderrLine)) << errors;
    // Equal first and last positions mean a single occurrence. Both are -1 when the text is
    // absent, so the check above is needed as well.
    EXPECT_EQ (errors.indexOf (lockStderrLine), errors.lastIndexOf (lockStderrLine)) << "written once per process";
}
} // namespace
} // namespace RezovErizo::Wizard
