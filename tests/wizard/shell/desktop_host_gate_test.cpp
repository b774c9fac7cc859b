// The measurement flow's hold of the desktop host and the gate in front of device opens, with the
// process's handshake session answering by script, the real device layer over a simulated world, the
// lease taken against other processes and the release-failure note on real files.

#include "device_selection_fixture.h"

#include "support/helper_process.h"
#include "support/scripted_handshake.h"
#include "support/wait_until.h"

#include "common/signin/auth_file.h"
#include "wizard/handshake/owed_restore_record.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/session_devices.h"

#include <fstream>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Controller = Wizard::WebWizardController;
using HoldState = Wizard::VasqHandshakeSession::HoldState;
using Wizard::HostPresence;
using Wizard::ReleaseHandshakeSession;

// The tests compare this text with exact equality against the gate's refusal, the message of the
// "failed" event and the error of a refused select, so a change of one character in the product
// text has to be made here too.
const juce::String defaultRefusal = "Your audio devices cannot be released, please restart the computer and try again. "
                                    "If the problem persists, please contact support";
// Passed to beginVasqGate as plain numbers. The surface decides whether a refused open pushes a
// "failed" state of its own: selection does, recovery does not.
constexpr int surfaceSelection = 0, surfaceRecovery = 3;

// The handshake session is one instance for the whole process, so whatever a test sets on it would
// reach the next test. begin() and TearDown() therefore both reset it, and the session is touched
// on the message thread throughout, while the test thread reads copies or waits for log lines and
// page events.
class DesktopHostGateTest : public DeviceSelectionNativesTest
{
protected:
    // Call this first in each test. It starts the page over the standard simulated world, then
    // resets the session and points it at the real record path and at this fixture's log.
    HeadlessWizardController& begin()
    {
        auto& page = start (standardWorld());
        runOnMessageThread ([this] {
            auto& s = session();
            resetHandshakeSession (s);
            // Path and sink are set after the reset so that the reset cannot overwrite them.
            s.owedPath = Wizard::owedRestoreRecordFile();
            s.logSink = [this] (const juce::String& line) {
                // The sink runs on whichever thread logs, while sessionLogged() reads from the
                // test thread, so both sides take the lock.
                const std::lock_guard<std::mutex> lock (linesMutex);
                sessionLines.add (line);
            };
        });
        return page;
    }

    void TearDown() override
    {
        // A test that ended before begin() has no harness, and then there is nothing to reset.
        if (harness != nullptr)
            runOnMessageThread ([] {
                // The sink captures this fixture and the session outlives it, so the sink has to
                // go before the fixture does. This happens ahead of the base TearDown().
                resetHandshakeSession (session());
                session().logSink = {};
            });
        DeviceSelectionNativesTest::TearDown();
    }

    static ReleaseHandshakeSession& session() { return ReleaseHandshakeSession::instance(); }

    // Probe and answerer are set in one turn of the message thread, so no flow entry can see a
    // running host without the script that answers for it. Call it again after
    // resetHandshakeSession, as the looping tests do.
    void hostRunning (ScriptedRelease& script)
    {
        runOnMessageThread ([&] {
            session().hostProbe = [] { return HostPresence::running; };
            session().setReleaseAnswerer (script.answerer());
        });
    }

    // Enters the flow through the controller, as the page would. The page number turns up again in
    // the log line of the entry and as entry_page in the failure note.
    void enterFlow (int page = 13)
    {
        onController ([page] (Controller& c) { ControllerProbe::enterVasqFlow (c, page); });
    }

    // Lists the states pushed to the page, oldest first, since the start or the last
    // clearScripts(). Tests that loop clear the scripts so that the list covers one round.
    juce::StringArray holdStates() const
    {
        juce::StringArray states;
        for (const auto& event : harness->events ("onVasqHoldState"))
            states.add (event["state"].toString());
        return states;
    }

    // Matches a whole line, not a part of it, so expected texts have to be complete, with hold id
    // and lease name included.
    bool sessionLogged (const juce::String& line) const
    {
        const std::lock_guard<std::mutex> lock (linesMutex);
        return sessionLines.contains (line);
    }

    // Copies the state out on the message thread, because the session changes it there.
    HoldState holdState()
    {
        HoldState state {};
        runOnMessageThread ([&] { state = session().holdState; });
        return state;
    }

    // The note of failed releases lies beside the owed restore record, so its folder follows
    // wherever that record's path leads.
    juce::File markerFile()
    {
        juce::File file;
        runOnMessageThread ([&] { file = Wizard::owedRestoreRecordFile().getSiblingFile ("vasq-release-failed.json"); });
        return file;
    }

    // Mutable because sessionLogged() is const and still has to lock.
    mutable std::mutex linesMutex;
    juce::StringArray sessionLines;
};

// An answerer is installed although no host is present, so the zero requests show that the flow
// decided by the probe alone and did not merely fail to find someone to ask.
TEST_F (DesktopHostGateTest, WithoutADesktopHostTheFlowNeedsNoHold)
{
    auto& page = begin();
    ScriptedRelease script ({ ScriptedRelease::held() });
    runOnMessageThread ([&] { session().setReleaseAnswerer (script.answerer()); }); // the probe answers absent
    enterFlow();
    // Read without waiting: with no host to ask, both states are out by the time enterFlow()
    // returns.
    EXPECT_EQ (holdStates(), juce::StringArray ({ "pending", "complete" }));
    EXPECT_EQ (holdState(), HoldState::notNeeded);
    EXPECT_EQ (script.requests(), 0);
    // The lease is taken even though no hold is needed.
    EXPECT_TRUE (sessionLogged ("Vasq handshake: lease taken (" + Wizard::leaseLockName ({}) + ")"));
    EXPECT_EQ (page.linesStartingWith ("WebWizard: measurement flow entered at page 13 - holding Tessaly Desktop (silent)"), 1);

    // A later open goes through at once.
    EXPECT_TRUE ((bool) select ("uidA")["success"]);
    EXPECT_EQ (page.linesStartingWith ("WebWizard: the open waits for Tessaly Desktop's answer"), 0);
    EXPECT_FALSE (markerFile().exists());
}

TEST_F (DesktopHostGateTest, ASecondEntryJoinsTheRequestInFlight)
{
    begin();
    // With true as second argument the script keeps its answer back until answerOne(), which
    // leaves the first request in flight while the second entry arrives.
    ScriptedRelease script ({ ScriptedRelease::held ("hold-42") }, true);
    hostRunning (script);
    enterFlow (13);
    enterFlow (16);
    // The request goes out on another thread, hence the wait. A second request could still follow
    // later, so the count is checked again after the answer.
    ASSERT_TRUE (waitUntil ([&] { return script.requests() == 1; }, 30000));
    EXPECT_TRUE (sessionLogged ("Vasq handshake: Vasq is running - sending Release"));
    script.answerOne();
    ASSERT_TRUE (waitUntil ([&] { return holdStates().contains ("complete"); }, 30000));
    runOnMessageThread ([] {}); // the answer's turn is over
    // One request; both entries heard its answer, only the newer one acted on it.
    EXPECT_EQ (script.requests(), 1);
    EXPECT_EQ (holdStates(), juce::StringArray ({ "pending", "pending", "complete" }));
    EXPECT_EQ (holdState(), HoldState::held);
    runOnMessageThread ([] {
        const auto owed = Wizard::readOwedRestoreRecord (session().owedPath);
        // ASSERT_TRUE inside the lambda leaves just the lambda, which is enough to keep the lines
        // below from reading an empty optional.
        ASSERT_TRUE (owed.has_value());
        EXPECT_EQ (owed->holdId, "hold-42");
        EXPECT_EQ (owed->changed["mode"].toString(), "engine_stopped");
    });
}

// Drives the gate directly, once per surface, while the hold's request is unanswered. The open has
// to stay undecided until the answer and then be refused with the text the page shows.
TEST_F (DesktopHostGateTest, AnOpenWaitsForTheHoldAndIsRefusedWhenItFails)
{
    auto& page = begin();
    struct Case
    {
        int surface;
        int failedPushes; // the hold's own and, unless it is the automatic reopen, the refused open's
    };
    for (const auto& c : { Case { surfaceSelection, 2 }, Case { surfaceRecovery, 1 } })
    {
        SCOPED_TRACE (c.surface);
        // Without this the first case's failed hold would still be in the session, and the second
        // case would not start from a fresh request.
        runOnMessageThread ([] { resetHandshakeSession (session()); });
        ScriptedRelease script ({ ScriptedRelease::failedWith (ScriptedRelease::Outcome::connect_failed, "connect failed (errno 13)") }, true);
        hostRunning (script);
        page.clearScripts();
        enterFlow();
        bool proceeded = false;
        juce::String refusal;
        onController ([&] (Controller& ctl) {
            // Both callbacks write to locals by reference and run later on the message thread, so
            // the test may not leave this scope before the answer has been handled.
            ControllerProbe::beginVasqGate (ctl, c.surface, [&] { proceeded = true; }, [&] (const juce::String& text) { refusal = text; });
        });
        EXPECT_TRUE (page.logLines().contains ("WebWizard: the open waits for Tessaly Desktop's answer to the flow's hold"));
        // An empty refusal shows that the gate is waiting: the answer has not been given yet, so
        // neither callback has a reason to run.
        EXPECT_TRUE (refusal.isEmpty());
        script.answerOne();
        ASSERT_TRUE (waitUntil ([&] { return holdStates().contains ("failed"); }, 30000));
        // An empty turn on the message thread. It returns after the turn that pushed "failed" is
        // over, so the callbacks have finished before their results are read.
        runOnMessageThread ([] {});
        EXPECT_FALSE (proceeded);
        EXPECT_EQ (refusal, defaultRefusal);
        // Selection gives "pending, failed, failed", so 3 - 1 = 2. Recovery gives "pending,
        // failed", so 2 - 1 = 1.
        EXPECT_EQ (holdStates().size() - 1, c.failedPushes); // after "pending"
        for (const auto& event : page.events ("onVasqHoldState"))
            if (event["state"] == "failed")
                EXPECT_EQ (event["message"].toString(), defaultRefusal);
    }

    // A failure without an answer or a mode.
    const auto lines = page.logLines();
    const auto failedLine = std::find_if (lines.begin(), lines.end(), [] (const juce::String& l) { return l.startsWith ("WebWizard: vasq_release_failed reason="); });
    ASSERT_NE (failedLine, lines.end());
    // The script's connect_failed is reported as no_channel; the log line and the marker share
    // that word.
    EXPECT_TRUE (failedLine->startsWith ("WebWizard: vasq_release_failed reason=no_channel platform=Mac OSX "));
    EXPECT_TRUE (failedLine->contains (" vasq_mode=unreported vasq_answered=false uptime_s="));
    EXPECT_TRUE (failedLine->endsWith (" entry_page=13"));
    // Two, one for each surface: the log lines survive the clearScripts() between the cases.
    EXPECT_EQ (page.linesStartingWith ("WebWizard: Tessaly Desktop did not release the audio device - the open is refused"), 2);
    const auto marker = juce::JSON::parse (markerFile().loadFileAsString());
    EXPECT_EQ (marker["reason"].toString(), "no_channel");
    // The same missing mode is written as "unreported" in the log line but as an empty string in
    // the marker.
    EXPECT_EQ (marker["vasq_mode"].toString(), "");
}

// Two opens wait at the gate when the answer comes. The older one must get neither callback, and
// the newer one exactly one, whether the hold succeeds or fails.
TEST_F (DesktopHostGateTest, OnlyTheNewestWaitingOpenIsDecided)
{
    auto& page = begin();
    for (const bool ok : { true, false })
    {
        SCOPED_TRACE (ok);
        runOnMessageThread ([] { resetHandshakeSession (session()); });
        page.clearScripts();
        ScriptedRelease script ({ ok ? ScriptedRelease::held() : ScriptedRelease::failedWith (ScriptedRelease::Outcome::untrusted_server) }, true);
        hostRunning (script);
        enterFlow();
        int firstRan = 0, secondProceeded = 0, secondRefused = 0;
        onController ([&] (Controller& c) {
            // Both callbacks of the first open raise the same counter, so a zero at the end rules
            // out proceeding and refusing alike. Both opens are made in one turn, so the answer
            // cannot fall between them.
            ControllerProbe::beginVasqGate (c, surfaceSelection, [&] { ++firstRan; }, [&] (const juce::String&) { ++firstRan; });
            ControllerProbe::beginVasqGate (c, surfaceSelection, [&] { ++secondProceeded; }, [&] (const juce::String& text) {
                ++secondRefused;
                EXPECT_EQ (text, defaultRefusal);
            });
        });
        script.answerOne();
        ASSERT_TRUE (waitUntil ([&] { return holdStates().contains (ok ? "complete" : "failed"); }, 30000));
        runOnMessageThread ([] {});
        EXPECT_EQ (firstRan, 0);
        // For ok the second open ends with 1 proceeded and 0 refused, for a failure with 0 and 1,
        // so it is decided once and not twice.
        EXPECT_EQ (secondProceeded, ok ? 1 : 0);
        EXPECT_EQ (secondRefused, ok ? 0 : 1);
    }
}

// After a failed hold the gate asks the probe again at each open. An unknown presence counts like
// a running host, and an open passes once the host is known to be gone.
TEST_F (DesktopHostGateTest, AFailedHoldRefusesOpensUntilTheHostHasQuit)
{
    auto& page = begin();
    struct Case
    {
        HostPresence presence;
        bool proceeds;
    };
    for (const auto& c : { Case { HostPresence::running, false }, Case { HostPresence::unknown, false }, Case { HostPresence::notRunning, true } })
    {
        page.clearScripts();
        runOnMessageThread ([&] {
            // The failed state is set directly, so no Release is scripted and the outcome depends
            // on the probe alone.
            session().holdState = HoldState::failed;
            // The case is captured by value because the probe stays installed after this pass of
            // the loop.
            session().hostProbe = [c] { return c.presence; };
        });
        const auto result = select ("uidA");
        EXPECT_EQ ((bool) result["success"], c.proceeds) << (int) c.presence;
        // The page hears "failed" exactly when the open is refused, so an open that passes must
        // not push it.
        EXPECT_EQ (holdStates().contains ("failed"), ! c.proceeds);
        if (! c.proceeds)
            EXPECT_EQ (result["error"].toString(), defaultRefusal);
    }
}

// The waiting reopen is set up by hand in the controller's state, with no device actually lost. A
// new open then has to clear both recovery flags, log the takeover and push the rate state to the
// page.
TEST_F (DesktopHostGateTest, ANewOpenSupersedesALostReopenWaitingAtTheGate)
{
    auto& page = begin();
    onController ([] (Controller& c) {
        // With both numbers at 5 the reopen is the current one at the gate. The new open moves on
        // from that number, which is how the old reopen is known to be outdated.
        ControllerProbe::deviceState (c).holdGeneration = 5;
        auto& recovery = ControllerProbe::recovery (c);
        recovery.reopenPending = true;
        recovery.reopenHoldGeneration = 5; // waits under the gate serial before this open
        ControllerProbe::recovery (c).deviceRestartUnderWay = true;
    });
    page.clearScripts();
    EXPECT_TRUE ((bool) select ("uidA")["success"]);
    EXPECT_EQ (page.linesStartingWith ("WebWizard: a lost-device reopen waiting on Tessaly Desktop was superseded"), 1);
    EXPECT_FALSE (page.events ("onSessionRateState").empty());
    onController ([] (Controller& c) {
        EXPECT_FALSE (ControllerProbe::recovery (c).reopenPending);
        EXPECT_FALSE (ControllerProbe::recovery (c).deviceRestartUnderWay);
    });
}

TEST_F (DesktopHostGateTest, FailedHoldsAreNotedUntilTheNextSuccess)
{
    auto& page = begin();
    // Four answers used in order, one per entry: three different failures for the note to collect,
    // then the success that closes it.
    ScriptedRelease script ({ ScriptedRelease::failedWith (ScriptedRelease::Outcome::connect_failed),
                              ScriptedRelease::refused (ScriptedRelease::Error::insert_remove_failed, "the insert stayed", "engine_busy"),
                              ScriptedRelease::failedWith (ScriptedRelease::Outcome::untrusted_server), ScriptedRelease::held() });
    hostRunning (script);
    std::int64_t firstFailureMs = 0;
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        // Taken just before the entry, so the first attempt's value is a lower bound for the time
        // written in the note.
        const auto before = juce::Time::currentTimeMillis();
        if (attempt == 1)
            firstFailureMs = before;
        enterFlow (attempt == 1 ? 13 : 16);
        // Joined into one string so that the failure has to follow directly on this attempt's own
        // "pending".
        ASSERT_TRUE (waitUntil ([&] { return holdStates().joinIntoString (",").endsWith ("pending,failed"); }, 30000));
        runOnMessageThread ([] {});
        page.clearScripts();
    }
    const auto marker = juce::JSON::parse (markerFile().loadFileAsString());
    const auto* failures = marker["failures"].getArray();
    ASSERT_NE (failures, nullptr);
    ASSERT_EQ (failures->size(), 3);
    EXPECT_EQ ((*failures)[0]["reason"].toString(), "no_channel");
    // A refusal by the host itself is noted as "nack:" plus the error's name, while failures to
    // reach or accept the host have words of their own, as in the entries before and after.
    EXPECT_EQ ((*failures)[1]["reason"].toString(), "nack:insert_remove_failed");
    EXPECT_EQ ((*failures)[2]["reason"].toString(), "untrusted");
    EXPECT_EQ ((*failures)[1]["vasq_mode"].toString(), "engine_busy");
    EXPECT_EQ ((int) (*failures)[1]["entry_page"], 16);
    EXPECT_EQ ((int) marker["failures_count"], 3);
    // The time of first writing stays that of failure 1 while failures 2 and 3 are added.
    EXPECT_EQ ((juce::int64) marker["first_written_epoch_ms"], (juce::int64) (*failures)[0]["at_epoch_ms"]);
    EXPECT_GE ((juce::int64) marker["first_written_epoch_ms"], firstFailureMs);
    double uptime = 0.0;
    std::ifstream ("/proc/uptime") >> uptime;
    // The third failure was noted moments before this reading of the system's uptime, so the two
    // may differ by up to 2 seconds.
    EXPECT_NEAR ((double) (juce::int64) (*failures)[2]["uptime_s"], uptime, 2.0);
    EXPECT_TRUE (marker["platform"].toString().startsWith ("Mac OSX "));

    enterFlow();
    ASSERT_TRUE (waitUntil ([&] { return holdStates().contains ("complete"); }, 30000));
    runOnMessageThread ([] {});
    const auto lines = page.logLines();
    const auto recovered = std::find_if (lines.begin(), lines.end(), [] (const juce::String& l) { return l.startsWith ("WebWizard: vasq_release_recovered "); });
    ASSERT_NE (recovered, lines.end());
    EXPECT_TRUE (recovered->startsWith ("WebWizard: vasq_release_recovered vasq_released=true rebooted=false note="));
    // The path is everything after "note=", so it has to stay the last field on the line; a path
    // with blanks then still comes through whole.
    const juce::File note (recovered->fromFirstOccurrenceOf ("note=", false, false));
    EXPECT_TRUE (note.existsAsFile()) << *recovered;
    EXPECT_TRUE (note.loadFileAsString().contains ("\nState: recovered\n"));
    // On success the marker goes and the recovered note remains, so a later failure starts a new
    // list.
    EXPECT_FALSE (markerFile().exists());
}

// The lease is taken if possible, but failing to get it must not block the flow: the states still
// run from "pending" to "complete".
TEST_F (DesktopHostGateTest, TheLeaseHeldElsewhereDoesNotStopTheHold)
{
    auto& page = begin();
    juce::File folder;
    runOnMessageThread ([&] { folder = Wizard::sharedAppSupportFolder(); });
    folder.createDirectory();
    // A separate process is needed because fcntl record locks belong to a process: a second lock
    // from within this one would not conflict. The helper prints once it has the lock and then
    // blocks on its input, so it holds the lock until finish().
    HelperProcess holder ("/usr/bin/python3",
                          { "-c",
                            "import fcntl, os, sys\nfd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
                            "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\nprint('held', flush=True)\nsys.stdin.readline()\n",
                            folder.getChildFile ("wizard.lease").getFullPathName() });
    // Waiting for this line makes sure the lock is in place before the flow tries to take it.
    ASSERT_EQ (holder.readLine (30000), "held");

    enterFlow();
    EXPECT_TRUE (sessionLogged ("Vasq handshake: lease NOT taken: another process holds the lease"));
    EXPECT_EQ (holdStates(), juce::StringArray ({ "pending", "complete" }));
    holder.finish();

    // The next entry tries again; a test tag names a file of its own.
    runOnMessageThread ([] { session().lease.testTag = "T1"; });
    enterFlow();
    EXPECT_TRUE (sessionLogged ("Vasq handshake: lease taken (" + Wizard::leaseLockName ("T1") + ")"));
    EXPECT_TRUE (folder.getChildFile ("wizard_tT1.lease").existsAsFile());
    page.clearScripts();
}
// Two rounds: leaving with a confirmed hold, and leaving while the Release is unanswered. Releases
// and Restores are scripted apart, so the calls of each can be counted on their own.
TEST_F (DesktopHostGateTest, LeavingTheFlowGivesTheHoldAndThenTheLeaseBack)
{
    auto& page = begin();
    ScriptedRelease release ({ ScriptedRelease::held ("hold-7") }, true);
    ScriptedHandshake restore ({ { ScriptedHandshake::Outcome::replied, 0 } });
    hostRunning (release);
    runOnMessageThread ([&] { session().setCaller (restore.caller()); });
    const auto leaseHeld = [] {
        bool held = false;
        runOnMessageThread ([&] { held = session().lease.isHeld(); });
        return held;
    };

    // Held, then left: the Restore goes out, the owed record goes, the lease follows.
    enterFlow();
    release.answerOne();
    ASSERT_TRUE (waitUntil ([&] { return holdStates().contains ("complete"); }, 30000));
    ASSERT_TRUE (leaseHeld());
    runOnMessageThread ([] { EXPECT_TRUE (session().owedPath.existsAsFile()); });
    runOnMessageThread ([] { session().releaseForFlowExit(); });
    EXPECT_TRUE (sessionLogged ("Vasq handshake: flow exit: Restore(hold-7) queued"));
    // The lease is the last thing given back, so once this line is there the Restore's result can
    // be checked without another wait.
    ASSERT_TRUE (waitUntil ([&] { return sessionLogged ("Vasq handshake: lease released (flow exit)"); }, 30000));
    EXPECT_TRUE (sessionLogged ("Vasq handshake: flow exit Restore -> replied - owed record deleted"));
    ASSERT_EQ (restore.calls().size(), 1u);
    EXPECT_EQ (restore.calls()[0].request.hold_id, "hold-7");
    EXPECT_EQ (restore.calls()[0].request.op, HandshakeRequest::Op::restore);
    EXPECT_FALSE (leaseHeld());
    runOnMessageThread ([] { EXPECT_FALSE (session().owedPath.exists()); });

    // Left while the Release is still out: nothing to restore, and its late answer is dropped.
    page.clearScripts();
    enterFlow();
    // The second entry has to send a Release of its own; leaving before it is out would not test
    // an answer that comes too late.
    ASSERT_TRUE (waitUntil ([&] { return release.requests() == 2; }, 30000));
    runOnMessageThread ([] { session().releaseForFlowExit(); });
    EXPECT_TRUE (sessionLogged ("Vasq handshake: flow exit: nothing held to restore (a Release still in flight is superseded; Vasq ends it when the lease goes)"));
    release.answerOne();
    ASSERT_TRUE (waitUntil ([&] { return ! leaseHeld(); }, 30000));
    runOnMessageThread ([] {});
    EXPECT_EQ (holdState(), HoldState::idle);
    // The late answer must not push "complete", because the flow that asked has ended.
    EXPECT_EQ (holdStates(), juce::StringArray ({ "pending" }));
    // Still the one Restore of the first round.
    EXPECT_EQ (restore.calls().size(), 1u);
}
} // namespace
