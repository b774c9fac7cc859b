// The release handshake session against a stand-in desktop host on the real wizard socket: the
// gate each answer leads to, the busy polls, the re-check of a host that refused, the owed record
// around a Release, the waiters, the flow exit and the exit restore.

#include "support/helper_process.h"
#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/wizard_channel_standin.h"

#include "common/wizard_channel/wizard_channel_names.h"
#include "wizard/handshake/release_handshake_session.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::HostPresence;
using Wizard::ReleaseHandshakeSession;
using HoldState = Wizard::VasqHandshakeSession::HoldState;
using Outcome = Wizard::VasqHandshakeSession::Outcome;
using Delivery = WizardChannelStandIn::Delivery;

// Spelled out here and not taken from the session, so a change to the wording the user sees has to
// be made in both places.
const juce::String failureText = "Your audio devices cannot be released, please restart the computer and try again. "
                                 "If the problem persists, please contact support";

// Finds the op by plain text search, without parsing. It relies on the compact form with no space
// after the colon and gives an empty string for a line with none of the three ops.
std::string opOf (const std::string& line)
{
    for (const char* op : { "release", "restore", "status" })
        if (line.find (std::string ("\"op\":\"") + op + "\"") != std::string::npos)
            return op;
    return {};
}

// The session belongs to the message thread, so the tests reach it only inside runOnMessageThread.
// What its callbacks record is read from the test thread and is therefore guarded by the mutex,
// which the helpers below take for the length of one copy.
class ReleaseHandshakeSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runOnMessageThread ([this] {
            session = std::make_unique<ReleaseHandshakeSession>();
            // The probe answers from an atomic that the test sets, so a host can appear to quit at
            // a chosen moment, whichever thread asks.
            session->hostProbe = [this] { return presence.load(); };
            session->logSink = [this] (const juce::String& line) {
                const std::lock_guard<std::mutex> lock (mutex);
                lines.add (line);
            };
            session->onBusyChanged = [this] (bool busy) {
                const std::lock_guard<std::mutex> lock (mutex);
                busyChanges.push_back (busy);
            };
        });
    }

    void TearDown() override
    {
        // A test without a host has no server. Where there is one it stops first, because its
        // handler uses this fixture. The session is then destroyed on its own thread, and messages
        // still queued are run while the fields their callbacks may reach still exist.
        if (server != nullptr)
            server->stop();
        runOnMessageThread ([this] { session.reset(); });
        flushMessages();
    }

    /** The host, answering each request line by op with the given reply members. */
    WizardChannelStandIn& host (std::function<std::string (const std::string& op, int nth)> rest)
    {
        server = std::make_unique<WizardChannelStandIn> (wizardSocketPath ({}).toStdString(), [this, rest] (const std::string& line) {
            const auto op = opOf (line);
            // Requests are numbered from 1 for each op separately, so the first status is number 1
            // even after a release.
            const int nth = ++seen[op];
            const auto members = rest (op, nth);
            // No members means no answer: the request counts as received and shows up in
            // requestsOf, but the session waits in vain.
            if (members.empty())
                return WizardChannelStandIn::Reply { Delivery::silent, {} };
            return WizardChannelStandIn::Reply { Delivery::whole, WizardChannelStandIn::replyTo (line, members) };
        });
        // This is an EXPECT because the ASSERT macros return without a value, which a function
        // returning a reference cannot do.
        EXPECT_TRUE (server->start()) << server->error();
        return *server;
    }

    /** requestHold with a waiter that records its outcome, `times` times in one turn of the
        message thread (so that later calls join the attempt the first one starts). */
    void requestHold (int times = 1)
    {
        runOnMessageThread ([this, times] {
            for (int i = 0; i < times; ++i)
                session->requestHold ([this] (Outcome outcome) {
                    const std::lock_guard<std::mutex> lock (mutex);
                    outcomes.push_back (outcome);
                });
        });
    }

    // runOnMessageThread comes back only after the function has run, so the local it writes to is
    // still alive and already set when it is returned.
    HoldState state()
    {
        HoldState s {};
        runOnMessageThread ([&] { s = session->holdState; });
        return s;
    }

    juce::StringArray loggedLines() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return lines;
    }
    // Waits for one complete line, prefix included; a line that merely contains the text does not
    // count. The wait ends as soon as the line is there, so the long limit costs time only when a
    // test fails.
    bool logged (const juce::String& line, int timeoutMs = 30000) const
    {
        return waitUntil ([&] { return loggedLines().contains ("Vasq handshake: " + line); }, timeoutMs);
    }
    std::vector<Outcome> outcomesSoFar() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return outcomes;
    }
    // Counts the outcomes gathered since the list was last cleared, not those of the latest
    // request. A test that asks again must clear the list or pass a higher count, or this returns
    // at once.
    bool settled (std::size_t count = 1) const
    {
        return waitUntil ([&] { return outcomesSoFar().size() >= count; }, 30000);
    }
    // Gives the matching requests in the order the server lists them. The server is used without a
    // null check, so host() must have been called first.
    std::vector<std::string> requestsOf (const std::string& op) const
    {
        std::vector<std::string> found;
        for (const auto& line : server->requestLines())
            if (opOf (line) == op)
                found.push_back (line);
        return found;
    }
    juce::File owedFile()
    {
        juce::File file;
        runOnMessageThread ([&] { file = session->owedPath; });
        return file;
    }

    // Members are destroyed in reverse order, so the temporary home outlives the session and the
    // server that work inside it.
    TempHome home;
    std::atomic<HostPresence> presence { HostPresence::running };
    std::unique_ptr<ReleaseHandshakeSession> session;
    std::unique_ptr<WizardChannelStandIn> server;
    // Destroyed before the server, whose handler counts in it; stopping the server in TearDown is
    // what keeps that order harmless.
    std::map<std::string, int> seen;
    mutable std::mutex mutex;
    juce::StringArray lines;
    std::vector<bool> busyChanges;
    std::vector<Outcome> outcomes;
};

TEST_F (ReleaseHandshakeSessionTest, WithoutAHostTheGateIsAbsentAtOnceAndSilently)
{
    presence = HostPresence::notRunning;
    requestHold();
    ASSERT_EQ (outcomesSoFar().size(), 1u); // settled within the call
    // With no host there is nothing to release, and the waiter is told so as a success: it may go
    // on just as after an accepted Release.
    EXPECT_TRUE (outcomesSoFar()[0].ok);
    EXPECT_EQ (state(), HoldState::notNeeded);
    EXPECT_TRUE (loggedLines().isEmpty());
    EXPECT_FALSE (owedFile().exists());
}

TEST_F (ReleaseHandshakeSessionTest, AnAcceptedReleaseReleasesTheGateAndOwesTheHold)
{
    // Only a release gets an answer; another op would meet silence.
    host ([] (const std::string& op, int) {
        return op == "release" ? std::string (",\"ok\":true,\"hold_id\":\"vasq-hold-5\",\"changed\":{\"engine_was_running\":true,\"mode\":\"tap\","
                                              "\"devices\":[\"out-1\"],\"mac_rate_restored\":null}")
                               : std::string();
    });
    requestHold (2); // a second party joins the attempt under way
    ASSERT_TRUE (settled (2));
    EXPECT_TRUE (logged ("Vasq is running - sending Release"));
    EXPECT_TRUE (logged ("Release -> replied ok hold_id=vasq-hold-5 -> gate released"));
    EXPECT_EQ (state(), HoldState::held);
    for (const auto& outcome : outcomesSoFar())
    {
        EXPECT_TRUE (outcome.ok);
        EXPECT_TRUE (outcome.answered);
        EXPECT_TRUE (outcome.message.isEmpty() && outcome.reason.isEmpty());
    }
    const auto releases = requestsOf ("release");
    // Two waiters were served, yet one request went out: joining an attempt adds a waiter, not a
    // second Release.
    ASSERT_EQ (releases.size(), 1u);
    const auto pid = std::to_string (::getpid());
    // The comma after the pid matters: without it, pid 12 would also be found in 123. The closing
    // brace in the next check pins the last members in the same way.
    EXPECT_NE (releases[0].find ("\"wizard_pid\":" + pid + ","), std::string::npos);
    EXPECT_NE (releases[0].find ("\"lease\":\"" + leaseLockName ({}).toStdString() + "\",\"remove_inserts\":false}"), std::string::npos);

    // The record now carries the hold id from the reply, where an attempt without a reply leaves
    // it empty.
    const auto record = Wizard::readOwedRestoreRecord (owedFile());
    ASSERT_TRUE (record.has_value());
    EXPECT_EQ (record->holdId, "vasq-hold-5");
    EXPECT_EQ (record->wizardPid, (std::int64_t) ::getpid());
    EXPECT_EQ (record->changed["mode"].toString(), "tap");
    EXPECT_TRUE (record->changed["mac_rate_restored"].isVoid());
    // The copy in memory has to match the file: deleteOwedIfOurs compares the pid and both times,
    // and would leave the record in place if they differed. An ASSERT that fails in here leaves
    // the lambda only, not the test.
    runOnMessageThread ([&] {
        ASSERT_TRUE (session->owedCopy.has_value());
        EXPECT_TRUE (session->owedCopy->isSameCopy (*record));
        EXPECT_EQ (session->heldHoldId, "vasq-hold-5");
    });

    // Held: a new request is settled at once, without a request.
    requestHold();
    // Two outcomes from before plus this one make three, and they are counted without waiting
    // because a held gate answers within the call.
    EXPECT_EQ (outcomesSoFar().size(), 3u);
    EXPECT_EQ (requestsOf ("release").size(), 1u);
}

TEST_F (ReleaseHandshakeSessionTest, ABusyHostIsPolledUntilItIsFree)
{
    // The script leads through four requests: release 1 is busy, status 1 still reports busy,
    // status 2 reports free, and release 2 is accepted. This gives the two of each counted below.
    host ([] (const std::string& op, int nth) {
        if (op == "release")
            return nth == 1 ? std::string (",\"ok\":false,\"error\":\"busy\",\"detail\":\"an insert action is running in Tessaly Desktop\"")
                            : std::string (",\"ok\":true,\"hold_id\":\"vasq-hold-6\",\"changed\":{}");
        return std::string (",\"ok\":true,\"held\":false,\"insert_busy\":") + (nth == 1 ? "true" : "false");
    });
    runOnMessageThread ([&] { session->busyPollIntervalMs = 300; }); // the polls' pace, not their logic
    requestHold();
    ASSERT_TRUE (settled());
    EXPECT_TRUE (logged ("Release -> busy (an insert action is running in Vasq) - waiting, asking again every 300 ms"));
    EXPECT_TRUE (logged ("Vasq no longer reports busy (or does not say) - sending Release again"));
    EXPECT_TRUE (logged ("Release -> replied ok hold_id=vasq-hold-6 -> gate released"));
    EXPECT_TRUE (outcomesSoFar()[0].ok);
    EXPECT_EQ (requestsOf ("status").size(), 2u);
    EXPECT_EQ (requestsOf ("release").size(), 2u);
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Busy is reported when it starts and when it ends; the polls in between add no further
        // calls.
        EXPECT_EQ (busyChanges, (std::vector<bool> { true, false }));
    }
    runOnMessageThread ([&] { EXPECT_EQ (session->generation, 2); });
}

TEST_F (ReleaseHandshakeSessionTest, ARefusalIsReCheckedThenSettles)
{
    struct Case
    {
        const char* name;
        bool hostQuits;
    };
    // Both rounds use the same fixture and session, so whatever the first leaves behind has to be
    // reset before the second.
    for (const auto& c : { Case { "stays", false }, Case { "quits", true } })
    {
        SCOPED_TRACE (c.name);
        presence = HostPresence::running;
        host ([] (const std::string&, int) { return std::string (",\"ok\":false,\"error\":\"unsupported\",\"detail\":\"no such thing\""); });
        runOnMessageThread ([&] {
            session->holdState = HoldState::idle;
            const std::lock_guard<std::mutex> lock (mutex);
            // Old entries would satisfy the waits below at once: the first round's outcome would
            // end settled(), and its re-check line is the same text that the second round waits
            // for.
            outcomes.clear();
            lines.clear();
        });
        requestHold();
        // The host may quit only once the re-check has begun. If it were gone before the request,
        // the gate would be absent without a Release being sent, and the refusal would not be
        // tested.
        ASSERT_TRUE (logged ("Release -> error=unsupported no such thing - re-checking whether Tessaly Desktop is still running"));
        // The clock starts when the test has seen the line, a little after the re-check itself
        // started, so the measured time can come out shorter than the real window.
        const auto checkedAt = juce::Time::getMillisecondCounterHiRes();
        if (c.hostQuits)
            presence = HostPresence::notRunning;
        ASSERT_TRUE (settled());
        const auto outcome = outcomesSoFar()[0];
        if (c.hostQuits)
        {
            EXPECT_TRUE (logged ("Release -> not_serving Tessaly Desktop quit after refusing -> gate absent"));
            EXPECT_EQ (state(), HoldState::notNeeded);
            EXPECT_TRUE (outcome.ok);
        }
        else
        {
            EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - checkedAt, 1900.0); // the re-check ran its window
            EXPECT_TRUE (logged ("Release -> replied error=unsupported no such thing -> gate refused"));
            EXPECT_EQ (state(), HoldState::failed);
            EXPECT_FALSE (outcome.ok);
            // The reason is built from the error word in the reply, while the message is the fixed
            // text for the user; the host's own detail appears in the log line only.
            EXPECT_EQ (outcome.reason, "nack:unsupported");
            EXPECT_EQ (outcome.message, failureText);
            EXPECT_TRUE (outcome.answered);
        }
        EXPECT_FALSE (owedFile().exists()); // a refusal leaves nothing owed
        // The next round's server binds the same socket path, so this one has to be gone first.
        // The counters are cleared after that, when no handler uses them any more, and numbering
        // starts at 1 again.
        server->stop();
        server.reset();
        seen.clear();
    }
}

TEST_F (ReleaseHandshakeSessionTest, ChannelFailuresKeepOrDropTheOwedRecordByWhatTheHostMayHaveDone)
{
    // Connect failure: nobody can have acted: no re-check, no record.
    presence = HostPresence::running; // but no socket
    // A short budget keeps the wait for a socket that never appears brief.
    runOnMessageThread ([&] { session->releaseBudgetMs = 300; });
    requestHold();
    ASSERT_TRUE (settled());
    EXPECT_EQ (outcomesSoFar()[0].reason, "no_channel");
    EXPECT_FALSE (outcomesSoFar()[0].answered);
    EXPECT_TRUE (logged ("Release -> connect_failed Vasq runs but its socket did not accept within the connect bound -> gate refused"));
    EXPECT_FALSE (owedFile().exists());

    // A silent host: the request may have been acted on: re-checked, then refused, record kept.
    host ([] (const std::string&, int) { return std::string(); });
    runOnMessageThread ([&] {
        session->releaseBudgetMs = 2000;
        const std::lock_guard<std::mutex> lock (mutex);
        // Without this, settled() would return at once with the connect failure from the first
        // half.
        outcomes.clear();
    });
    // The state is not reset this time: a gate that was refused can be asked again, and the new
    // request starts a fresh attempt.
    requestHold();
    ASSERT_TRUE (settled());
    EXPECT_TRUE (logged ("Release -> timed_out no reply within 15000 ms - re-checking whether Tessaly Desktop is still running"));
    EXPECT_EQ (outcomesSoFar()[0].reason, "timeout");
    EXPECT_EQ (state(), HoldState::failed);
    const auto record = Wizard::readOwedRestoreRecord (owedFile());
    ASSERT_TRUE (record.has_value());
    // The hold id comes with the reply, so a record kept after silence cannot name one.
    EXPECT_TRUE (record->holdId.isEmpty()); // the provisional record of the attempt
}

TEST_F (ReleaseHandshakeSessionTest, LeavingTheFlowRestoresAndThenReleasesTheLease)
{
    host ([] (const std::string& op, int) {
        return op == "release" ? std::string (",\"ok\":true,\"hold_id\":\"vasq-hold-8\",\"changed\":{}") : std::string (",\"ok\":true,\"restarted\":true");
    });
    runOnMessageThread ([&] { session->takeLease (home.home().getChildFile ("shared")); });
    EXPECT_TRUE (logged ("lease taken (" + leaseLockName ({}) + ")"));
    runOnMessageThread ([&] { session->takeLease (home.home().getChildFile ("shared")); });
    // The lease is already held, so LeaseLock reports success without opening anything, and the
    // session has no news to log.
    EXPECT_EQ (loggedLines().size(), 1); // a second take logs nothing

    requestHold();
    ASSERT_TRUE (settled());
    runOnMessageThread ([&] { session->releaseForFlowExit(); });
    EXPECT_TRUE (logged ("flow exit: Restore(vasq-hold-8) queued"));
    EXPECT_TRUE (logged ("flow exit Restore -> replied - owed record deleted"));
    EXPECT_TRUE (logged ("lease released (flow exit)"));
    // The calls above have waited for both lines, so neither index can be -1. The order matters
    // because the host ends a hold by itself once the lease goes, so the Restore has to be
    // answered while the lease is still held.
    const auto lines = loggedLines();
    EXPECT_LT (lines.indexOf ("Vasq handshake: flow exit Restore -> replied - owed record deleted"),
               lines.indexOf ("Vasq handshake: lease released (flow exit)"));
    EXPECT_FALSE (owedFile().exists());
    const auto restores = requestsOf ("restore");
    ASSERT_EQ (restores.size(), 1u);
    EXPECT_NE (restores[0].find ("\"hold_id\":\"vasq-hold-8\",\"wizard_pid\":" + std::to_string (::getpid()) + "}"), std::string::npos);
    // The gate returns to idle, not to notNeeded, so a later request would ask the host afresh.
    EXPECT_EQ (state(), HoldState::idle);
    runOnMessageThread ([&] {
        EXPECT_FALSE (session->lease.isHeld());
        EXPECT_TRUE (session->restoreHoldId.isEmpty());
    });
}

TEST_F (ReleaseHandshakeSessionTest, ALeaseHeldElsewhereIsReportedAndTheReleaseStillGoes)
{
    const auto folder = home.home().getChildFile ("shared");
    folder.createDirectory();
    HelperProcess holder ("/usr/bin/python3", { "-c",
                                                "import fcntl, os, sys\nfd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
                                                "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\nprint('held', flush=True)\nsys.stdin.readline()\n",
                                                folder.getChildFile ("wizard.lease").getFullPathName() });
    // The lease must find the lock already taken, so the test goes on only after the holder
    // reports it.
    ASSERT_EQ (holder.readLine (30000), "held");
    host ([] (const std::string&, int) { return std::string (",\"ok\":true,\"hold_id\":\"vasq-hold-2\",\"changed\":{}"); });

    const auto start = juce::Time::getMillisecondCounterHiRes();
    runOnMessageThread ([&] { session->takeLease (folder); });
    // LeaseLock retries until its deadline, and the call blocks for that long before the failure
    // is logged.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, 1000.0);
    EXPECT_TRUE (logged ("lease NOT taken: another process holds the lease"));
    // A lease that was not taken is reported but does not stop the handshake: the Release is sent
    // and the gate ends up held.
    requestHold();
    ASSERT_TRUE (settled());
    EXPECT_EQ (requestsOf ("release").size(), 1u);
    EXPECT_EQ (state(), HoldState::held);
    runOnMessageThread ([&] { EXPECT_FALSE (session->lease.isHeld()); });
    // The holder lives until the checks are done, so the lease cannot become free halfway through.
    holder.finish();
}

TEST_F (ReleaseHandshakeSessionTest, LeavingWhileAskingDropsTheWaitersAndTheLateAnswer)
{
    host ([] (const std::string& op, int) { return op == "release" ? std::string() : std::string (",\"ok\":true,\"restarted\":false"); });
    // The Release is never answered, so this budget decides how long its job keeps the pool
    // occupied and the test waiting.
    runOnMessageThread ([&] { session->releaseBudgetMs = 1500; });
    requestHold();
    // Leaving is tested with the Release truly in flight, so the test first waits until the host
    // has received it. No reply means no hold id, and so no Restore to send.
    ASSERT_TRUE (waitUntil ([&] { return requestsOf ("release").size() == 1u; }, 30000));
    runOnMessageThread ([&] { session->releaseForFlowExit(); });
    EXPECT_TRUE (logged ("flow exit: nothing held to restore (a Release still in flight is superseded; Vasq ends it when the lease goes)"));
    // The job behind the Release settles the flow exit; the Release's own result is dropped.
    ASSERT_TRUE (waitUntil ([&] {
        int jobs = 1;
        runOnMessageThread ([&] { jobs = session->pool->getNumJobs(); });
        return jobs == 0;
    }, 30000));
    // An empty pool shows that the jobs have ended, not that results they posted to the message
    // thread have been handled. Running the queue, and then one more turn, gives a late answer its
    // chance to arrive before the checks that nothing came of it.
    flushMessages();
    runOnMessageThread ([] {});
    // The waiters are dropped without being called; they do not receive a failure either.
    EXPECT_TRUE (outcomesSoFar().empty());
    EXPECT_EQ (state(), HoldState::idle);
    EXPECT_TRUE (requestsOf ("restore").empty());
    // The prefix covers any result of the Release, whether a reply, a refusal or a timeout, so
    // even a late timeout must not be logged.
    for (const auto& line : loggedLines())
        EXPECT_FALSE (line.startsWith ("Vasq handshake: Release -> ")) << line;
}
} // namespace
