// The desktop host's owed hold at start-up and the restore at exit, with a scripted
// desktop host and real record files.

#include "support/scripted_handshake.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include "wizard/shell/desktop_host_hold.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::OwedRestoreRecord;
using Wizard::VasqHandshakeStandIn;
using Outcome = VasqHandshakeStandIn::Outcome;

// Handed to recoverOwedHold as the current time, so a record's age is exact and does not depend on
// the real clock.
constexpr std::int64_t now = 1800000000000;

// Each test has a session of its own and a record file below a temporary home. Requests run on the
// session's pool, so log lines can arrive from another thread and are waited for through logged().
class DesktopHostHoldTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        session.owedRecordFile = home.home().getChildFile ("lib/vasq-restore-owed.json");
        session.setLogFunction ([this] (const juce::String& line) {
            const std::lock_guard<std::mutex> lock (mutex);
            lines.add (line);
        });
    }

    // Members are destroyed in reverse order, so lines and mutex go before session. Without this
    // the session could log into members that no longer exist.
    void TearDown() override { session.setLogFunction ({}); }

    // The process id and the hold id come back in the log line and in the request, which shows
    // that both were read from the file and not taken from the running process.
    void writeRecord (std::int64_t writtenEpochMs, const juce::String& holdId = "hold-7")
    {
        OwedRestoreRecord record;
        record.holdId = holdId;
        record.wizardPid = 4242;
        record.wizardStartEpochMs = writtenEpochMs - 1000;
        record.writtenEpochMs = writtenEpochMs;
        ASSERT_TRUE (Wizard::writeOwedRestoreRecord (session.owedRecordFile, record));
    }

    juce::StringArray loggedLines() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return lines;
    }

    // Waits for the line, as it may come from the pool. To show that a line is absent, use
    // loggedLines() instead, or the check takes the full 30 seconds.
    bool logged (const juce::String& line) const
    {
        return waitUntil ([&] { return loggedLines().contains (line); }, 30000);
    }

    TempHome home;
    VasqHandshakeStandIn session;
    mutable std::mutex mutex;
    juce::StringArray lines;
};

TEST_F (DesktopHostHoldTest, OwedRecordAtStartUp)
{
    struct AgeCase
    {
        std::int64_t ageMs;
        bool recovered;
    };
    // The limit itself still counts as valid: an age of maxAgeMs is recovered, 1 ms more is
    // deleted. An age of -5000 puts the written time 5 seconds after now and must not be mistaken
    // for an old record.
    const AgeCase cases[] = {
        { 0, true },
        { OwedRestoreRecord::maxAgeMs, true },
        { OwedRestoreRecord::maxAgeMs + 1, false },
        { -5000, true }, // written "later" than now: a clock set back
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.ageMs));
        ScriptedHandshake host ({ { Outcome::timedOut, 0 } }); // keeps the record
        session.setCaller (host.caller());
        {
            const std::lock_guard<std::mutex> lock (mutex);
            lines.clear();
        }
        writeRecord (now - c.ageMs);
        Wizard::recoverOwedHold (session, now);
        if (c.recovered)
        {
            EXPECT_TRUE (logged ("Vasq handshake: owed record found (hold_id=hold-7, wizard_pid=4242) - asking Vasq for its hold"));
            // This line ends the request, so the calls and the record can be examined after it
            // without a further wait.
            EXPECT_TRUE (logged ("Vasq handshake: startup Restore -> timed_out - owed record kept for the next start"));
            ASSERT_EQ (host.calls().size(), 1u);
            EXPECT_EQ (host.calls()[0].request.holdId, "hold-7");
            EXPECT_EQ (host.calls()[0].request.wizardPid, 4242);
            EXPECT_TRUE (session.owedRecordFile.existsAsFile());
            // A failed attempt leaves the id in the session as well as in the file, so the hold is
            // still known to be owed.
            EXPECT_EQ (session.owedHoldId(), "hold-7");
        }
        else
        {
            // Read at once: a record that is too old is dropped within the call itself, with no
            // request to the host.
            EXPECT_EQ (loggedLines(), juce::StringArray ("Vasq handshake: owed record older than 7 days - deleted"));
            EXPECT_FALSE (session.owedRecordFile.exists());
            EXPECT_TRUE (host.calls().empty());
        }
        // The session is shared by all the cases, so the id kept by a timed-out Restore is cleared
        // before the next one.
        session.setOwedHoldId ({});
    }
}

// A host that does not serve the request settles the debt just as a reply does; in both cases
// nothing is left to ask for at the next start.
TEST_F (DesktopHostHoldTest, RecoveryThatReachesTheHostDeletesTheRecord)
{
    for (const auto outcome : { Outcome::replied, Outcome::notServing })
    {
        ScriptedHandshake host ({ { outcome, 0 } });
        session.setCaller (host.caller());
        writeRecord (now);
        Wizard::recoverOwedHold (session, now);
        EXPECT_TRUE (logged (juce::String ("Vasq handshake: startup Restore -> ")
                             + VasqHandshakeStandIn::outcomeName ((int) outcome) + " - owed record deleted"));
        // File and id are waited for separately from the log line, so the test does not depend on
        // which of them changes first.
        EXPECT_TRUE (waitUntil ([&] { return ! session.owedRecordFile.exists() && session.owedHoldId().isEmpty(); }, 30000));
    }
}

TEST_F (DesktopHostHoldTest, UnusableRecordsAtStartUp)
{
    struct FileCase
    {
        const char* name;
        std::function<void (const juce::File&)> make;
        // Compared as the complete log of the case, so an additional line fails the test too.
        const char* line; // nullptr: nothing logged, the path left as it is
    };
    const FileCase cases[] = {
        { "not json", [] (const juce::File& f) { f.replaceWithText ("{hold_id"); }, "Vasq handshake: owed record unreadable - deleted" },
        { "no written time", [] (const juce::File& f) { f.replaceWithText (R"({"hold_id":"h","wizard_pid":1,"wizard_start_epoch_ms":2})"); },
          "Vasq handshake: owed record unreadable - deleted" },
        { "text pid", [] (const juce::File& f) {
              // A number written as text is not converted; the whole record counts as unreadable.
              f.replaceWithText (R"({"hold_id":"h","wizard_pid":"1","wizard_start_epoch_ms":2,"written_epoch_ms":3})"); },
          "Vasq handshake: owed record unreadable - deleted" },
        { "empty hold", [] (const juce::File& f) {
              f.replaceWithText (R"({"hold_id":"","wizard_pid":1,"wizard_start_epoch_ms":2,"written_epoch_ms":3})"); },
          "Vasq handshake: owed record unreadable - deleted" },
        { "a folder", [] (const juce::File& f) { f.createDirectory(); }, nullptr },
        { "missing", [] (const juce::File&) {}, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        {
            const std::lock_guard<std::mutex> lock (mutex);
            lines.clear();
        }
        const auto file = session.owedRecordFile;
        file.getParentDirectory().createDirectory();
        c.make (file);
        // Noted before the call so that the check can compare: the folder must still be one
        // afterwards, and for the missing file none may have been made.
        const bool folder = file.isDirectory();
        Wizard::recoverOwedHold (session, now);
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
        // Removes the folder case too, so that the next case finds the path empty.
        file.deleteRecursively();
    }
}

TEST_F (DesktopHostHoldTest, RestoreAtExit)
{
    struct ExitCase
    {
        // The answer and its delay in milliseconds. A delay of 60000 against the bound of 300 set
        // below cannot arrive in time and ends as timed_out.
        ScriptedHandshake::Step answer;
        const char* line;
        bool recordKept;
    };
    const ExitCase cases[] = {
        { { Outcome::replied, 0 }, "Vasq handshake: exit Restore -> replied - owed record deleted", false },
        { { Outcome::notServing, 0 }, "Vasq handshake: exit Restore -> not_serving - owed record deleted", false },
        { { Outcome::replied, 60000 }, "Vasq handshake: exit Restore -> timed_out - owed record kept for the next start", true },
        { { Outcome::badReply, 0 }, "Vasq handshake: exit Restore -> bad_reply - owed record kept for the next start", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        // Each case needs a new session, because the exit leaves it shut down with its cancel flag
        // set.
        VasqHandshakeStandIn exiting;
        exiting.owedRecordFile = session.owedRecordFile;
        exiting.shutdownBoundMs = 300;
        std::mutex exitMutex;
        juce::StringArray exitLines;
        exiting.setLogFunction ([&] (const juce::String& line) {
            const std::lock_guard<std::mutex> lock (exitMutex);
            exitLines.add (line);
        });
        ScriptedHandshake host ({ c.answer });
        exiting.setCaller (host.caller());
        writeRecord (now, "hold-9");
        // State and id are set by hand to stand for a hold taken earlier. The exit goes by the
        // state, so the id alone would not be enough.
        exiting.holdState = VasqHandshakeStandIn::State::held;
        exiting.currentHoldId = "hold-9";

        Wizard::restoreHoldAtExit (exiting);

        // Read without the lock or a wait, because restoreHoldAtExit returns only after the
        // Restore has been decided.
        EXPECT_EQ (exitLines, juce::StringArray (c.line));
        EXPECT_EQ (exiting.owedRecordFile.existsAsFile(), c.recordKept);
        EXPECT_EQ (exiting.holdState, VasqHandshakeStandIn::State::shutDown);
        EXPECT_TRUE (exiting.cancelFlag->load());
        ASSERT_EQ (host.calls().size(), 1u);
        EXPECT_EQ (host.calls()[0].request.holdId, "hold-9");
        // For a hold of its own the session sends this process's id, not the 4242 in the record
        // file.
        EXPECT_EQ (host.calls()[0].request.wizardPid, (std::int64_t) ::getpid());
        EXPECT_TRUE (host.calls()[0].request.id.startsWith ("w" + juce::String (::getpid()) + "-"));
        EXPECT_GT (host.calls()[0].timeoutMs, 0);
        // The request may use at most what is left of the shutdown bound, so its timeout lies
        // between 1 and 300 ms.
        EXPECT_LE (host.calls()[0].timeoutMs, 300);
        // The sink refers to exitMutex and exitLines, which are destroyed before the session
        // declared above them.
        exiting.setLogFunction ({});
    }
}

TEST_F (DesktopHostHoldTest, ExitWithoutAHeldOrOwedHoldSendsNothing)
{
    ScriptedHandshake host ({ { Outcome::replied, 0 } });
    session.setCaller (host.caller());
    session.holdState = VasqHandshakeStandIn::State::notNeeded;
    session.currentHoldId = "stale"; // not held: the state says so
    Wizard::restoreHoldAtExit (session);
    EXPECT_TRUE (host.calls().empty());
    EXPECT_TRUE (loggedLines().isEmpty());
}

// No hold is held here; an owed id in the session is enough for the exit to send a Restore.
TEST_F (DesktopHostHoldTest, ExitRestoresTheOwedHoldAndReleasesTheLease)
{
    ScriptedHandshake host ({ { Outcome::replied, 0 } });
    session.setCaller (host.caller());
    session.setOwedHoldId ("owed-1");
    // Any real descriptor will do, since the test checks that it is given up and reset to -1, not
    // that it carries a lock.
    session.lease.fd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE (session.lease.fd, 0);
    Wizard::restoreHoldAtExit (session);
    // The order matters: the Restore is finished before the lease is released.
    EXPECT_EQ (loggedLines(), juce::StringArray ({ "Vasq handshake: exit Restore -> replied - owed record deleted",
                                                   "Vasq handshake: lease released" }));
    EXPECT_EQ (session.lease.fd, -1);
    EXPECT_TRUE (session.owedHoldId().isEmpty());
}

TEST_F (DesktopHostHoldTest, AJobThatOutlivesTheBoundIsParkedAndTheRestoreSkipped)
{
    // The recovery's request to a host that never answers holds the pool past the bound.
    ScriptedHandshake host ({ { Outcome::replied, 60000 } });
    session.setCaller (host.caller());
    session.shutdownBoundMs = 200;
    writeRecord (now);
    Wizard::recoverOwedHold (session, now);
    // The recovery's request must already be running, or the exit would find an idle pool and
    // nothing to park.
    ASSERT_TRUE (waitUntil ([&] { return host.calls().size() == 1; }, 30000));
    session.shutdownBoundMs = 0; // spent at once: nothing is waited for

    Wizard::restoreHoldAtExit (session);

    // The pool with its running job is moved aside, so the exit can return although the job has
    // not ended.
    EXPECT_EQ (session.pool, nullptr);
    EXPECT_NE (session.parkedPool, nullptr);
    const auto exitLines = loggedLines();
    EXPECT_TRUE (exitLines.contains ("Vasq handshake: a Vasq request did not stop within the shutdown bound - not waited for"));
    EXPECT_TRUE (exitLines.contains ("Vasq handshake: exit Restore skipped: the shutdown bound is spent - owed record kept for the next start"));
    EXPECT_TRUE (session.owedRecordFile.existsAsFile());
    // The one call is the recovery's. The exit sent none, and the record kept above lets the next
    // start try again.
    EXPECT_EQ (host.calls().size(), 1u);
}

TEST (VasqOutcomeNames, InOrderAndOutOfRange)
{
    const char* names[] = { "replied", "not_serving", "connect_failed", "timed_out", "untrusted_server", "bad_reply",
                            "transport_error", "cancelled" };
    for (int i = 0; i < 8; ++i)
        EXPECT_STREQ (VasqHandshakeStandIn::outcomeName (i), names[i]);
    // Indices beyond either end give the name of entry 6, so a number outside the list still
    // yields a usable string.
    EXPECT_STREQ (VasqHandshakeStandIn::outcomeName (8), "transport_error");
    EXPECT_STREQ (VasqHandshakeStandIn::outcomeName (-1), "transport_error");
}
} // namespace
