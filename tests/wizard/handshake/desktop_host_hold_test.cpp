// The desktop host's owed hold at start-up (status, then restore) and the restore at exit, with a
// scripted desktop host and real record files.

#include "support/message_thread.h"
#include "support/scripted_handshake.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/wizard_channel_standin.h"

#include "common/wizard_channel/wizard_channel_names.h"

#include "wizard/handshake/desktop_host_hold.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::OwedRestoreRecord;
using Wizard::ReleaseHandshakeSession;
using Outcome = ScriptedHandshake::Outcome;
using HoldState = Wizard::VasqHandshakeSession::HoldState;

// Puts a session into a chosen state, runs either the start-up recovery or the exit restore, and
// judges the result by three traces: the log lines, whether the owed file is still there, and the
// requests the host received. A request made by the recovery runs on the session's pool, so those
// tests wait for a log line or a call count before they look at the rest. The exit restore has
// finished when it returns, so its results are read at once. The recovery tests pass this fixed
// time as the present, which makes a record's age exact to the millisecond.
constexpr std::int64_t now = 1800000000000;

// The session and the test share the log through the sink, which captures this fixture. Members
// are destroyed in reverse order, so lines and mutex go before session does. A job still logging
// at that point would write into dead members, which is why TearDown stops the jobs and takes the
// sink away first. The home is declared first so that it outlasts the session whose file lies in
// it.
class DesktopHostHoldTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        session.owedPath = home.home().getChildFile ("lib/vasq-restore-owed.json");
        // The sink can be called from a pool thread while the test thread reads, so both sides
        // take the mutex.
        session.logSink = [this] (const juce::String& line) {
            const std::lock_guard<std::mutex> lock (mutex);
            lines.add (line);
        };
    }

    void TearDown() override
    {
        // The order matters: the flag tells running jobs that the session is ending, then the pool
        // is given up to 30 seconds to stop them, and then messages they posted are delivered
        // while the sink still works. The sink is cleared last.
        session.exitingFlag->store (true);
        // The pool can be null here, because an exit whose job outlives the bound moves it to
        // retiredPool.
        if (session.pool != nullptr)
            session.pool->removeAllJobs (true, 30000);
        flushMessages();
        session.logSink = {};
    }

    // Needed between the cases of a loop, since the session and its log carry on from one case to
    // the next and a line from an earlier case would satisfy a later wait.
    void clearLines()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        lines.clear();
    }

    // The record names pid 4242 and a start one second before the written time, so it reads as the
    // work of some other run. A failed ASSERT leaves this helper but not the calling test.
    void writeRecord (std::int64_t writtenEpochMs, const juce::String& holdId = "hold-7")
    {
        OwedRestoreRecord record;
        record.holdId = holdId;
        record.wizardPid = 4242;
        record.wizardStartEpochMs = writtenEpochMs - 1000;
        record.writtenEpochMs = writtenEpochMs;
        ASSERT_TRUE (Wizard::writeOwedRestoreRecord (session.owedPath, record));
    }

    // Returns a copy made under the lock, so the caller can walk through it while jobs go on
    // logging.
    juce::StringArray loggedLines() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return lines;
    }

    // Polls for up to 30 seconds and returns false if the line has not come by then. The whole
    // line must match, not a part of it.
    bool logged (const juce::String& line) const
    {
        return waitUntil ([&] { return loggedLines().contains (line); }, 30000);
    }

    TempHome home;
    ReleaseHandshakeSession session;
    mutable std::mutex mutex;
    juce::StringArray lines;
};

// Freshness is decided from the written time against the time passed in. At seven days the written
// time is 1800000000000 - 604800000 = 1799395200000 and the record still counts; one millisecond
// older and it is dropped. A negative age counts as fresh, so a clock that was set back does not
// lose an owed hold.
TEST_F (DesktopHostHoldTest, OwedRecordAtStartUpByAge)
{
    struct AgeCase
    {
        std::int64_t ageMs;
        bool recovered;
    };
    constexpr std::int64_t dayMs = 86400000;
    const AgeCase cases[] = {
        { 0, true },
        { 7 * dayMs, true }, // exactly seven days: still fresh
        { 7 * dayMs + 1, false },
        { 8 * dayMs, false },
        { -5000, true }, // written "later" than now: a clock set back
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.ageMs));
        // A status that times out proves nothing about the hold, so the record has to survive it.
        // Each case gets its own host, and so its own call count.
        ScriptedHandshake host ({ { Outcome::timed_out, 0 } }); // keeps the record
        session.setCaller (host.caller());
        clearLines();
        writeRecord (now - c.ageMs);
        session.startRecovery (now);
        if (c.recovered)
        {
            EXPECT_TRUE (logged ("Vasq handshake: owed record found (hold_id=hold-7, wizard_pid=4242) - asking Vasq for its hold"));
            EXPECT_TRUE (logged ("Vasq handshake: Status -> timed_out no reply within 15000 ms - owed record kept"));
            ASSERT_EQ (host.calls().size(), 1u);
            EXPECT_EQ (host.calls()[0].request.op, HandshakeRequest::Op::status);
            // Accepts 16001 to 17000, so up to 999 ms may already be gone from 17000 when the
            // request is made. This is a different figure from the 15000 ms in the log line, which
            // concerns the reply.
            EXPECT_GT (host.calls()[0].timeoutMs, 16000);
            EXPECT_LE (host.calls()[0].timeoutMs, 17000);
            EXPECT_TRUE (session.owedPath.existsAsFile());
        }
        else
        {
            // Read without waiting: an expired record must be logged and deleted before
            // startRecovery returns, and no request may follow.
            EXPECT_EQ (loggedLines(), juce::StringArray ("Vasq handshake: owed record older than 7 days - deleted"));
            EXPECT_FALSE (session.owedPath.exists());
            EXPECT_TRUE (host.calls().empty());
        }
    }
}

// Each case scripts the answer to the status request and, where one follows, to the restore. A
// restore that was answered, even with an error, or that found no host settles the debt and
// deletes the record. A lost restore or a refused status leaves the outcome open, so the record
// stays for a later start.
TEST_F (DesktopHostHoldTest, RecoveryAsksForTheHoldAndRestoresIt)
{
    using Step = ScriptedHandshake::Step;
    struct Case
    {
        const char* name;
        std::vector<Step> script;
        juce::StringArray expected; // after "owed record found"
        bool recordKept;
        // One when the status answer ends the matter, two when a restore follows it.
        int calls;
    };
    // Offset from our own pid so that the two cannot be equal. The line about a previous run is
    // expected for this pid, but not for our own pid or for 0.
    const auto other = (std::int64_t) ::getpid() + 100000;
    const auto mine = (std::int64_t) ::getpid();
    // An answer that arrives but says no. It is used for both requests with opposite effect: as a
    // reply to the restore it deletes the record, as a reply to the status it keeps it.
    auto refusal = ScriptedHandshake::accepting();
    refusal.ok = false;
    refusal.error = VasqWizard::WizardReply::Error::unsupported;
    auto notHeld = ScriptedHandshake::accepting();
    notHeld.held = false;
    const Case cases[] = {
        { "held by an earlier run", { { Outcome::replied, 0, ScriptedHandshake::heldFor ("vasq-hold-3", other) }, { Outcome::replied, 0 } },
          { "Vasq handshake: Vasq is held for wizard pid " + juce::String (other) + " (a previous run) - restoring",
            "Vasq handshake: Restore -> replied restarted=true - owed record deleted" }, false, 2 },
        { "held for this very run", { { Outcome::replied, 0, ScriptedHandshake::heldFor ("vasq-hold-3", mine) }, { Outcome::replied, 0, refusal } },
          { "Vasq handshake: Restore -> replied error=unsupported - owed record deleted" }, false, 2 },
        { "restore not served", { { Outcome::replied, 0, ScriptedHandshake::heldFor ("vasq-hold-3", 0) }, { Outcome::not_serving, 0 } },
          { "Vasq handshake: Restore -> not_serving - owed record deleted" }, false, 2 },
        { "restore lost", { { Outcome::replied, 0, ScriptedHandshake::heldFor ("vasq-hold-3", 0) }, { Outcome::transport_error, 0 } },
          { "Vasq handshake: Restore -> transport_error  - owed record kept" }, true, 2 },
        { "not held", { { Outcome::replied, 0, notHeld } }, { "Vasq handshake: Status -> replied (not held) - owed record deleted" }, false, 1 },
        { "no host", { { Outcome::not_serving, 0 } }, { "Vasq handshake: Status -> not_serving (not held) - owed record deleted" }, false, 1 },
        { "status refused", { { Outcome::replied, 0, refusal } }, { "Vasq handshake: Status -> replied  - owed record kept" }, true, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedHandshake host (c.script);
        session.setCaller (host.caller());
        writeRecord (now);
        clearLines();
        session.startRecovery (now);
        // Waiting for the last expected line means that the earlier ones are in the log too, so
        // the count and the order can be checked without further waits.
        ASSERT_TRUE (logged (c.expected[c.expected.size() - 1]));
        const auto seen = loggedLines();
        // The extra line is the leading "owed record found", which is why the comparison below
        // starts at index 1.
        ASSERT_EQ (seen.size(), c.expected.size() + 1) << seen.joinIntoString ("\n");
        for (int i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ (seen[i + 1], c.expected[i]);
        // Checked as soon as the last line shows up, so the file must be deleted before the line
        // that reports it is logged.
        EXPECT_EQ (session.owedPath.existsAsFile(), c.recordKept);
        ASSERT_EQ ((int) host.calls().size(), c.calls);
        if (c.calls == 2)
        {
            // The hold the host reports is restored, not the one in the file.
            EXPECT_EQ (host.calls()[1].request.op, HandshakeRequest::Op::restore);
            EXPECT_EQ (host.calls()[1].request.hold_id, "vasq-hold-3");
            // The restore goes out under this process's pid, not under the 4242 that stands in the
            // file.
            EXPECT_EQ (host.calls()[1].request.wizard_pid, mine);
            EXPECT_LE (host.calls()[0].timeoutMs + 0, 17000);
        }
        session.owedPath.deleteFile();
    }
}

// The recovery may delete just the record it started from. Here the file is replaced while the
// status request is out: the restore is still sent, but the newer record must outlive it.
TEST_F (DesktopHostHoldTest, RecoveryLeavesARecordThisRunWroteMeanwhile)
{
    // The 300 ms delay on the status reply is the window in which the test replaces the file.
    ScriptedHandshake host ({ { Outcome::replied, 300, ScriptedHandshake::heldFor ("vasq-hold-3", 0) }, { Outcome::replied, 0 } });
    session.setCaller (host.caller());
    writeRecord (now);
    session.startRecovery (now);
    // The replacement has to wait until the status request is out. Written sooner, it could be
    // taken for the record the recovery started from.
    ASSERT_TRUE (waitUntil ([&] { return host.calls().size() == 1u; }, 30000));
    writeRecord (now + 5); // this run's own provisional record, written while the status is out
    EXPECT_TRUE (logged ("Vasq handshake: Restore -> replied restarted=true - the owed file now holds this run's record: left alone"));
    const auto kept = Wizard::readOwedRestoreRecord (session.owedPath);
    ASSERT_TRUE (kept.has_value());
    // Both records carry the same hold id and pid, so the written time is what tells them apart.
    EXPECT_EQ (kept->writtenEpochMs, now + 5);
}

// A record is accepted whole or not at all: a wrong version, a missing field or a pid given as
// text makes it unreadable, and it is deleted without asking the host. A folder at the path is not
// a record and must be left alone.
TEST_F (DesktopHostHoldTest, UnusableRecordsAtStartUp)
{
    struct FileCase
    {
        const char* name;
        std::function<void (const juce::File&)> make;
        const char* line; // nullptr: nothing logged, the path left as it is
    };
    const FileCase cases[] = {
        { "not json", [] (const juce::File& f) { f.replaceWithText ("{hold_id"); }, "Vasq handshake: owed record unreadable - deleted" },
        { "version 2", [] (const juce::File& f) {
              f.replaceWithText (R"({"v":2,"hold_id":"h","wizard_pid":1,"wizard_start_epoch_ms":2,"written_epoch_ms":3})"); },
          "Vasq handshake: owed record unreadable - deleted" },
        { "no written time", [] (const juce::File& f) { f.replaceWithText (R"({"v":1,"hold_id":"h","wizard_pid":1,"wizard_start_epoch_ms":2})"); },
          "Vasq handshake: owed record unreadable - deleted" },
        { "text pid", [] (const juce::File& f) {
              f.replaceWithText (R"({"v":1,"hold_id":"h","wizard_pid":"1","wizard_start_epoch_ms":2,"written_epoch_ms":3})"); },
          "Vasq handshake: owed record unreadable - deleted" },
        { "a folder", [] (const juce::File& f) { f.createDirectory(); }, nullptr },
        { "missing", [] (const juce::File&) {}, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearLines();
        const auto file = session.owedPath;
        // The cases write to the path directly, so its folder has to exist first.
        file.getParentDirectory().createDirectory();
        c.make (file);
        // Noted before the recovery runs, so that one check serves both silent cases: the folder
        // must still be a folder, and the missing path must not have become one.
        const bool folder = file.isDirectory();
        session.startRecovery (now);
        if (c.line != nullptr)
        {
            EXPECT_EQ (loggedLines(), juce::StringArray (c.line));
            EXPECT_FALSE (file.exists());
        }
        else
        {
            EXPECT_TRUE (loggedLines().isEmpty());
            EXPECT_EQ (file.isDirectory(), folder);
        }
        // Clears the folder case too; otherwise the "missing" case after it would find that folder
        // at the path.
        file.deleteRecursively();
    }
}

// At exit a reply or an absent host settles the hold, while a timeout or an unusable reply keeps
// the record for the next start. The third case answers after 60000 ms against a bound of 300 ms,
// so it ends as timed_out.
TEST_F (DesktopHostHoldTest, RestoreAtExit)
{
    struct ExitCase
    {
        ScriptedHandshake::Step answer;
        const char* line;
        bool recordKept;
    };
    const ExitCase cases[] = {
        { { Outcome::replied, 0 }, "Vasq handshake: exit Restore -> replied - owed record deleted", false },
        { { Outcome::not_serving, 0 }, "Vasq handshake: exit Restore -> not_serving - owed record deleted", false },
        { { Outcome::replied, 60000 }, "Vasq handshake: exit Restore -> timed_out - owed record kept for the next start", true },
        { { Outcome::bad_reply, 0 }, "Vasq handshake: exit Restore -> bad_reply - owed record kept for the next start", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        // A new session for each case, because the exit leaves it in shutDown with the exiting
        // flag set.
        ReleaseHandshakeSession exiting;
        exiting.owedPath = session.owedPath;
        exiting.shutdownBoundMs = 300;
        std::mutex exitMutex;
        juce::StringArray exitLines;
        exiting.logSink = [&] (const juce::String& line) {
            const std::lock_guard<std::mutex> lock (exitMutex);
            exitLines.add (line);
        };
        ScriptedHandshake host ({ c.answer });
        exiting.setCaller (host.caller());
        writeRecord (now, "hold-9");
        exiting.holdState = HoldState::held;
        exiting.heldHoldId = "hold-9";

        Wizard::restoreHoldAtExit (exiting);

        EXPECT_EQ (exitLines, juce::StringArray (c.line));
        EXPECT_EQ (exiting.owedPath.existsAsFile(), c.recordKept);
        EXPECT_EQ (exiting.holdState, HoldState::shutDown);
        EXPECT_TRUE (exiting.exitingFlag->load());
        ASSERT_EQ (host.calls().size(), 1u);
        EXPECT_EQ (host.calls()[0].request.hold_id, "hold-9");
        EXPECT_EQ (host.calls()[0].request.wizard_pid, (std::int64_t) ::getpid());
        EXPECT_TRUE (host.calls()[0].request.id.startsWith ("w" + juce::String (::getpid()) + "-"));
        EXPECT_GT (host.calls()[0].timeoutMs, 0);
        // The request may use no more than the exit's whole bound, here 300 ms.
        EXPECT_LE (host.calls()[0].timeoutMs, 300);
        // exitLines and exitMutex are declared after the session and so are destroyed before it;
        // the sink that refers to them has to go first.
        exiting.logSink = {};
    }
}

TEST_F (DesktopHostHoldTest, ExitWithoutAHeldOrOwedHoldSendsNothing)
{
    ScriptedHandshake host ({ { Outcome::replied, 0 } });
    session.setCaller (host.caller());
    session.holdState = HoldState::notNeeded;
    session.heldHoldId = "stale"; // not held: the state says so
    Wizard::restoreHoldAtExit (session);
    EXPECT_TRUE (host.calls().empty());
    EXPECT_TRUE (loggedLines().isEmpty());
}

// With no hold marked as held, the id comes from restoreHoldId. The restore is logged before the
// lease is released, and the settled id is cleared so that it is not owed twice.
TEST_F (DesktopHostHoldTest, ExitRestoresTheOwedHoldAndReleasesTheLease)
{
    ScriptedHandshake host ({ { Outcome::replied, 0 } });
    session.setCaller (host.caller());
    session.restoreHoldId = "owed-1"; // a flow-exit Restore that never settled
    // Any open descriptor will do for the lease; -1 afterwards shows that it was given up.
    session.lease.fd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE (session.lease.fd, 0);
    Wizard::restoreHoldAtExit (session);
    EXPECT_EQ (loggedLines(), juce::StringArray ({ "Vasq handshake: exit Restore -> replied - owed record deleted",
                                                   "Vasq handshake: lease released" }));
    EXPECT_EQ (session.lease.fd, -1);
    EXPECT_TRUE (session.restoreHoldId.isEmpty());
    ASSERT_EQ (host.calls().size(), 1u);
    EXPECT_EQ (host.calls()[0].request.hold_id, "owed-1");
}

TEST_F (DesktopHostHoldTest, AJobThatOutlivesTheBoundIsParkedAndTheRestoreSkipped)
{
    // The recovery's request to a host that never answers holds the pool past the bound.
    ScriptedHandshake host ({ { Outcome::replied, 60000 } });
    session.setCaller (host.caller());
    session.shutdownBoundMs = 200;
    writeRecord (now);
    session.startRecovery (now);
    ASSERT_TRUE (waitUntil ([&] { return host.calls().size() == 1; }, 30000));
    session.shutdownBoundMs = 0;         // spent at once: nothing is waited for
    session.restoreHoldId = "vasq-hold-7"; // a flow-exit Restore that never settled

    Wizard::restoreHoldAtExit (session);

    // The pool is handed over rather than destroyed, since its job is still running and destroying
    // it would mean waiting for that job.
    EXPECT_EQ (session.pool, nullptr);
    EXPECT_NE (session.retiredPool, nullptr);
    const auto exitLines = loggedLines();
    EXPECT_TRUE (exitLines.contains ("Vasq handshake: a Vasq request did not stop within the shutdown bound - not waited for"));
    EXPECT_TRUE (exitLines.contains ("Vasq handshake: exit Restore skipped: the shutdown bound is spent - owed record kept for the next start"));
    EXPECT_TRUE (session.owedPath.existsAsFile());
    // Still just the recovery's status request: with no time left, the exit restore is not even
    // attempted.
    EXPECT_EQ (host.calls().size(), 1u);
}

TEST_F (DesktopHostHoldTest, ExitAgainstASilentHostEndsWithinTheBound)
{
    // A real socket whose host reads the request and never answers; the Release in flight is
    // cancelled by the exit, the exit Restore runs out of the time that is left.
    Testing::WizardChannelStandIn host (wizardSocketPath ({}).toStdString(),
                                        [] (const std::string&) { return Testing::WizardChannelStandIn::Reply { Testing::WizardChannelStandIn::Delivery::silent, {} }; });
    ASSERT_TRUE (host.start()) << host.error();
    // Replaces the lock probe, as no process holds a live lock in this test.
    session.hostProbe = [] { return Wizard::HostPresence::running; };
    writeRecord (now, "vasq-hold-4");
    session.holdState = HoldState::held;
    session.heldHoldId = "vasq-hold-4";
    session.lease.fd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    Wizard::restoreHoldAtExit (session);
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;
    EXPECT_EQ (loggedLines(), juce::StringArray ({ "Vasq handshake: exit Restore -> timed_out - owed record kept for the next start",
                                                   "Vasq handshake: lease released" }));
    // The session keeps its default bound here. The lower limit shows that the exit really used
    // its time, with 100 ms of slack below 3000.
    EXPECT_GE (elapsed, 2900.0);
    EXPECT_LT (elapsed, 3000.0 + 5000.0); // about the bound; generous for a loaded machine
    EXPECT_TRUE (session.owedPath.existsAsFile());
    // The host did receive the restore, though the exit timed out; without a reply the result is
    // unknown and the record stays.
    ASSERT_EQ (host.requestLines().size(), 1u);
    EXPECT_NE (host.requestLines()[0].find ("\"op\":\"restore\",\"hold_id\":\"vasq-hold-4\""), std::string::npos);
    host.stop();
}

// The table's position is the enumerator's value, so reordering Outcome without the names fails
// here. Values past the end, such as 8 and 255, fall back to transport_error instead of reading
// beyond the names.
TEST (VasqOutcomeNames, InOrderAndOutOfRange)
{
    const char* names[] = { "replied", "not_serving", "connect_failed", "timed_out", "untrusted_server", "bad_reply",
                            "transport_error", "cancelled" };
    for (int i = 0; i < 8; ++i)
        EXPECT_STREQ (ReleaseHandshakeSession::outcomeName ((Outcome) i), names[i]);
    EXPECT_STREQ (ReleaseHandshakeSession::outcomeName ((Outcome) 8), "transport_error");
    EXPECT_STREQ (ReleaseHandshakeSession::outcomeName ((Outcome) 255), "transport_error");
}
} // namespace
