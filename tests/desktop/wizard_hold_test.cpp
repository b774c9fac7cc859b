// The wizard hold on real files: release, status and restore through the request handler, the
// stamp file and what a start-up finds in it, the lease watch, held-back restarts, and the lease
// probe against a lock held by another process.

#include "desktop/wizard_hold/wizard_hold.h"

#include "common/text/strict_json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using namespace velko::vasq;
using State = WizardHold::State;

// The fixture's hooks and releaseLine's default both use this string, so a plain releaseLine()
// passes the hold's check of the lease name. ReleaseRefusals passes another name to fail it.
const juce::String leaseName = "RezovErizo.Wizard.lease.alice";

// Builds one release request by joining text. Both arguments go in unescaped, so neither may hold
// a quote or a backslash. The closing brace has to stay the only "}" in the line, because
// ReleaseRefusals replaces "}" to append a field.
juce::String releaseLine (const juce::String& id = "r1", const juce::String& leaseText = leaseName)
{
    return R"({"v":1,"id":")" + id + R"(","op":"release","wizard_pid":4242,"wizard_start_epoch_ms":1700000000000,"lease":")"
           + leaseText + "\"}";
}

// The hooks capture this fixture and read leaseHeld, engineRunning and insertBusy when they are
// called, so a test changes the hold's surroundings by setting a flag between two calls. The hold
// is the last member and is therefore destroyed first, while the fields its hooks refer to still
// exist.
class WizardHoldTest : public ::testing::Test
{
protected:
    void TearDown() override { folder.deleteRecursively(); }

    // Each call replaces the previous hold, so a reference returned earlier dangles. Flags,
    // counters, log lines and the stamp file stay as they were, which lets a second call stand for
    // a new run that meets the old run's stamp.
    WizardHold& makeHold()
    {
        WizardHold::Hooks hooks;
        hooks.leaseName = leaseName;
        hooks.probeLease = [this] { return leaseHeld ? LeaseProbe::held : LeaseProbe::free; };
        hooks.engineRunning = [this] { return engineRunning; };
        hooks.insertActionBusy = [this] { return insertBusy; };
        // Only counts. engineRunning stays as the release left it, so a test that needs a running
        // engine again sets the flag itself.
        hooks.restart = [this] { ++restarts; };
        hooks.stateChanged = [this] { ++stateChanges; };
        hooks.log = [this] (const juce::String& line) { lines.add (line); };
        // engineWasRunning has to be read before the flag is cleared at the end. In the other
        // order the release would log an engine that was not running, and the round trip checks
        // for "engine was running".
        hooks.releaseFacts = [this] {
            ReleaseFacts facts;
            facts.engineWasRunning = engineRunning;
            facts.mode = "linuxPipeWire";
            facts.sinkLabel = "Speakers";
            // The empty label must not count as a device: the round trip expects two devices and
            // the log text "Speakers, Mic".
            facts.sourceLabels = { "Speakers", "Mic", "" };
            facts.outputRate = { "uid-out", 44100.0, 48000.0, 44100.0 };
            facts.inputRate = { "uid-in", 48000.0, 48000.0, 48000.0 }; // never changed: not recorded
            engineRunning = false;
            return facts;
        };
        hold = std::make_unique<WizardHold> (stampFile(), hooks);
        return *hold;
    }

    // The callback writes to locals of this method, so the hold has to answer before handleRequest
    // returns. The counter catches a request that gets no answer or two.
    juce::var ask (const juce::String& line)
    {
        juce::String answer;
        int calls = 0;
        hold->handleRequest (line, [&] (const juce::String& reply) {
            answer = reply;
            ++calls;
        });
        EXPECT_EQ (calls, 1) << line;
        return RezovErizo::parseStrictJsonOrVoid (answer);
    }

    // Nothing in the fixture creates the Vasq folder, so a release also has to create the stamp's
    // parent folder.
    juce::File stampFile() const { return folder.getChildFile ("Vasq").getChildFile ("wizard_hold.json"); }

    // createTempFile only picks an unused name and creates nothing, so tests that need the folder
    // itself create it first.
    juce::File folder = juce::File::createTempFile ("wizardhold");
    bool leaseHeld = true, engineRunning = true, insertBusy = false;
    int restarts = 0, stateChanges = 0;
    juce::StringArray lines;
    std::unique_ptr<WizardHold> hold;
};

TEST_F (WizardHoldTest, ReleaseStatusRestoreRoundTrip)
{
    auto& h = makeHold();
    const auto released = ask (releaseLine());
    ASSERT_TRUE ((bool) released["ok"]) << juce::JSON::toString (released);
    const auto holdId = released["hold_id"].toString();
    // 36 is the length of a UUID written with dashes: 32 hex digits and 4 dashes.
    EXPECT_EQ (holdId.length(), 36);
    EXPECT_EQ (released["changed"]["devices"].size(), 2);
    // The output rates were 44100, 48000 and 44100, and "from" has to be the middle one. The input
    // rates are all 48000, so their entry must be absent.
    EXPECT_EQ ((double) released["changed"]["mac_rate_restored"]["from"], 48000.0);
    EXPECT_TRUE (released["changed"]["mac_in_rate_restored"].isVoid());
    EXPECT_EQ (h.getState(), State::held);
    EXPECT_TRUE (lines.contains ("wizard hold: free -> held (release)"));
    EXPECT_TRUE (lines.contains ("wizard release: held " + holdId
                                 + " for wizard pid 4242 (engine was running, devices: Speakers, Mic)"));

    // The stamp: one compact line ending in CR LF.
    ASSERT_TRUE (stampFile().existsAsFile());
    const auto text = stampFile().loadFileAsString();
    // Compares raw text and not parsed JSON, so the order of the fields and the lack of spaces are
    // part of what is checked.
    EXPECT_TRUE (text.startsWith (R"({"v":1,"hold_id":")" + holdId + R"(","wizard_pid":4242,"wizard_start_epoch_ms":1700000000000,"started_epoch_ms":)"));
    EXPECT_TRUE (text.endsWith ("}\r\n"));
    EXPECT_EQ (h.lastSaveStatus(), "ok");

    const auto status = ask (R"({"v":1,"id":"s1","op":"status"})");
    EXPECT_TRUE ((bool) status["held"]);
    EXPECT_EQ (status["hold_id"].toString(), holdId);
    EXPECT_EQ ((int) status["wizard_pid"], 4242);
    EXPECT_FALSE ((bool) status["engine_running"]);

    // A second release while held answers the same hold.
    const auto again = ask (releaseLine ("r2"));
    EXPECT_EQ (again["hold_id"].toString(), holdId);

    // A restore with an unknown id must change nothing. If it ended the hold, the engine would
    // start while the wizard still works, and the restore with the real id below would find no
    // hold.
    const auto stale = ask (R"({"v":1,"id":"x1","op":"restore","hold_id":"not-it"})");
    EXPECT_FALSE ((bool) stale["restarted"]);
    EXPECT_EQ (h.getState(), State::held);

    const auto restored = ask (R"({"v":1,"id":"x2","op":"restore","hold_id":")" + holdId + "\"}");
    EXPECT_TRUE ((bool) restored["ok"]);
    EXPECT_TRUE ((bool) restored["restarted"]);
    // The lease is still held here, so the hold ends in a state of its own and not in free.
    EXPECT_EQ (h.getState(), State::restoredUnderLease);
    EXPECT_FALSE (stampFile().exists());
    EXPECT_EQ (restarts, 1);
}

TEST_F (WizardHoldTest, ReleaseRefusals)
{
    struct Case
    {
        juce::String line;
        bool lease, busy;
        const char* error;
        const char* detail;
    };
    // Each case breaks one condition and keeps the others good, so the expected error can come
    // from that condition alone. The first one, for example, has the lease held and no insert
    // action running, and only the name is wrong.
    const Case cases[] = {
        { releaseLine ("r1", "RezovErizo.Wizard.lease.mallory"), true, false, "bad_request", "lease: not this user's Ondrel lease" },
        { releaseLine().replace ("}", ",\"remove_inserts\":true}"), true, false, "unsupported",
          "remove_inserts: the APO insert exists on Windows only" },
        { releaseLine(), false, false, "bad_request", "the Ondrel's lease is not held (take it before Release)" },
        { releaseLine(), true, true, "busy", "an insert action is running in Tessaly Desktop" },
        { R"({"v":2,"id":"r1","op":"release"})", true, false, "version", "protocol version 2 (this side speaks 1)" },
        { R"({"v":1,"id":"r1","op":"halt"})", true, false, "bad_request", "op: unknown (release | restore | status)" },
    };
    for (const auto& c : cases)
    {
        leaseHeld = c.lease;
        insertBusy = c.busy;
        // A new hold for each case keeps state from leaking into the next one. The log lines are
        // not cleared, so the checks after the loop can still find those of the first and fifth
        // cases.
        auto& h = makeHold();
        const auto reply = ask (c.line);
        EXPECT_FALSE ((bool) reply["ok"]) << c.line;
        EXPECT_EQ (reply["id"].toString(), "r1");
        EXPECT_EQ (reply["error"].toString(), c.error) << c.line;
        EXPECT_EQ (reply["detail"].toString(), c.detail) << c.line;
        EXPECT_NE (h.getState(), State::held);
        EXPECT_FALSE (stampFile().exists());
    }
    EXPECT_TRUE (lines.contains ("wizard release refused: lease RezovErizo.Wizard.lease.mallory != " + leaseName));
    EXPECT_TRUE (lines.contains ("wizard request refused: version (protocol version 2 (this side speaks 1))"));
}

TEST_F (WizardHoldTest, AFailedStampWriteKeepsTheHoldAndWhatWasThere)
{
    // A folder in the stamp's place cannot be replaced, whoever runs the test.
    auto& h = makeHold();
    // Creating the child also creates its parents, which turns wizard_hold.json into a folder that
    // is not empty.
    ASSERT_TRUE (stampFile().getChildFile ("old").create().wasOk());
    const auto reply = ask (releaseLine());
    EXPECT_TRUE ((bool) reply["ok"]);
    EXPECT_EQ (h.getState(), State::held);
    // The reply stays ok although nothing was written. Only the save status and the log line tell
    // of the failure.
    EXPECT_EQ (h.lastSaveStatus(), "saveFailed");
    EXPECT_TRUE (stampFile().getChildFile ("old").existsAsFile());
    EXPECT_TRUE (lines.contains ("wizard hold: could not write " + stampFile().getFullPathName()
                                 + " (the hold is in force; a Vasq restart would not see it)"));
}

TEST_F (WizardHoldTest, TheLeaseWatchEndsAHoldByItself)
{
    auto& h = makeHold();
    // With the lease held and no release yet, the watch moves free to leaseBlocked. The release
    // that follows has to be accepted from that state too.
    h.watchLease();
    EXPECT_EQ (h.getState(), State::leaseBlocked);
    EXPECT_TRUE (lines.contains ("wizard hold: lease alive (free -> leaseBlocked)"));
    ask (releaseLine());
    ASSERT_TRUE (stampFile().existsAsFile());
    // While the lease is alive the watch must leave a hold alone and not turn it into
    // leaseBlocked.
    h.watchLease();
    EXPECT_EQ (h.getState(), State::held);

    leaseHeld = false;
    h.watchLease();
    EXPECT_EQ (h.getState(), State::free);
    EXPECT_FALSE (stampFile().exists());
    // Losing the lease has to do the work of a restore: one restart, the stamp file deleted and
    // the stamp in memory emptied.
    EXPECT_EQ (restarts, 1);
    EXPECT_TRUE (h.getStamp().holdId.isEmpty());
    EXPECT_TRUE (lines.contains ("wizard hold: held -> free (lease lost)"));

    // A blocked start whose engine already runs is not restarted.
    leaseHeld = true;
    // Goes from free to leaseBlocked again. The engine flag is then set by hand, so the end of the
    // lease finds a running engine and the count stays at 1.
    h.watchLease();
    engineRunning = true;
    leaseHeld = false;
    h.watchLease();
    EXPECT_EQ (restarts, 1);
}

TEST_F (WizardHoldTest, RestartsAreHeldBackAndSaidOncePerReasonAndHold)
{
    auto& h = makeHold();
    h.holdRestart (WizardHold::deviceChange);
    EXPECT_TRUE (lines.isEmpty()); // nothing held while free
    ask (releaseLine());
    // The release writes lines of its own, and the check below compares the whole list.
    lines.clear();
    // Three rounds with two reasons make six calls, and only two lines may come out, one for each
    // reason.
    for (int i = 0; i < 3; ++i)
    {
        h.holdRestart (WizardHold::deviceChange);
        h.holdRestart (WizardHold::settingsChange);
    }
    EXPECT_EQ (lines, juce::StringArray ({ "wizard hold: a device change is held until the Ondrel is done (hold wins)",
                                           "wizard hold: a settings change is held until the Ondrel is done (hold wins)" }));
    EXPECT_EQ (h.getState(), State::held);
    EXPECT_FALSE (h.getStamp().holdId.isEmpty()); // holding back keeps the hold
    EXPECT_EQ (restarts, 0);
}

TEST_F (WizardHoldTest, AStartUpReadsTheStampLeftByAnEarlierRun)
{
    struct Case
    {
        const char* name;
        juce::String text;
        bool lease;
        State state;
        const char* logged;
        bool fileStays;
    };
    const juce::String good = R"({"v":1,"hold_id":"h-1","wizard_pid":77,"changed":{}})";
    // The broken stamps are all tried with the lease alive, so a hold that accepted one would show
    // up as held. Each is expected to end in free with its file deleted.
    const Case cases[] = {
        { "lease alive", good, true, State::held, "wizard hold: stamp h-1 (wizard pid 77) found at start, lease alive -> staying released", true },
        { "lease gone", good, false, State::free, "wizard hold: stamp h-1 (wizard pid 77) found at start, lease gone -> restoring", false },
        { "v 2", R"({"v":2,"hold_id":"h-1","wizard_pid":77,"changed":{}})", true, State::free, "(v: not 1) -- deleted", false },
        { "long id", R"({"v":1,"hold_id":")" + juce::String::repeatedString ("h", 65) + R"(","wizard_pid":7,"changed":{}})",
          true, State::free, "(hold_id: missing) -- deleted", false },
        { "spaced id", R"({"v":1,"hold_id":"h 1","wizard_pid":7,"changed":{}})", true, State::free, "(hold_id: missing) -- deleted", false },
        { "no pid", R"({"v":1,"hold_id":"h-1","changed":{}})", true, State::free, "(wizard_pid: missing) -- deleted", false },
        { "bad changed", R"({"v":1,"hold_id":"h-1","wizard_pid":7,"changed":[]})", true, State::free,
          "(changed: not an object) -- deleted", false },
        { "not json", "{", true, State::free, "(not JSON: ", false },
    };
    for (const auto& c : cases)
    {
        lines.clear();
        leaseHeld = c.lease;
        ASSERT_TRUE (stampFile().getParentDirectory().createDirectory());
        ASSERT_TRUE (stampFile().replaceWithText (c.text));
        auto& h = makeHold();
        h.loadHoldFile();
        EXPECT_EQ (h.getState(), c.state) << c.name;
        EXPECT_EQ (stampFile().exists(), c.fileStays) << c.name;
        // Looks for a part of the log, since some expected texts are fragments: "(not JSON: "
        // stops before the parser's own words.
        EXPECT_TRUE (lines.joinIntoString ("\n").contains (c.logged)) << c.name << ":\n" << lines.joinIntoString ("\n");
        if (c.state == State::held)
        {
            EXPECT_EQ (h.getStamp().holdId, "h-1");
            const auto status = ask (R"({"v":1,"id":"s","op":"status"})");
            EXPECT_EQ (status["hold_id"].toString(), "h-1");
        }
        // The "lease alive" case leaves its file in place. The last part of this test needs a
        // start with no stamp at all.
        stampFile().deleteFile();
    }
    EXPECT_EQ (restarts, 0); // the engine has not started yet: nothing to restart

    lines.clear();
    leaseHeld = true;
    makeHold().loadHoldFile();
    EXPECT_EQ (hold->getState(), State::leaseBlocked);
    EXPECT_TRUE (lines.contains ("wizard hold: the Ondrel's lease is alive at start -- the engine does not start until it ends"));
}

TEST_F (WizardHoldTest, TheLeaseProbeSeesALockHeldByAnotherProcess)
{
    // The name gets "_t" plus the suffix, so "t7" gives wizard_tt7.lease, and an empty suffix
    // gives plain wizard.lease.
    const auto file = wizardLeaseFile (folder, "t7");
    EXPECT_EQ (file.getFileName(), "wizard_tt7.lease");
    EXPECT_EQ (wizardLeaseFile (folder, {}).getFileName(), "wizard.lease");
    EXPECT_EQ (probeWizardLease (file), LeaseProbe::free); // no file: no wizard
    EXPECT_FALSE (file.exists());                          // and the probe made none

    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (file.create().wasOk());
    EXPECT_EQ (probeWizardLease (file), LeaseProbe::free);

    // F_GETLK does not see this process's own lock: only another process's lock holds the lease.
    {
        const int own = ::open (file.getFullPathName().toRawUTF8(), O_RDWR);
        struct flock lock
        {};
        // The struct starts zeroed, so l_start and l_len are 0, and a length of 0 locks from the
        // start to the end of the file, however long it is.
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ (::fcntl (own, F_SETLK, &lock), 0);
        EXPECT_EQ (probeWizardLease (file), LeaseProbe::free);
        ::close (own);
    }

    // toParent carries one byte that says whether the child got the lock. toChild carries no data:
    // closing its write end tells the child to exit.
    int toParent[2], toChild[2];
    ASSERT_EQ (::pipe (toParent), 0);
    ASSERT_EQ (::pipe (toChild), 0);
    const auto child = ::fork();
    ASSERT_GE (child, 0);
    // The child leaves through _exit, so it never returns into the test runner and runs none of
    // the parent's destructors, such as those that clean up the shared folder.
    if (child == 0)
    {
        ::close (toChild[1]); // so the parent's close ends the wait below
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        const char ok = (fd >= 0 && ::fcntl (fd, F_SETLK, &lock) == 0) ? 'y' : 'n';
        [[maybe_unused]] auto w = ::write (toParent[1], &ok, 1);
        char done;
        // Blocks until the parent closes its end, then returns 0. The descriptor stays open
        // meanwhile, and with it the lock.
        [[maybe_unused]] auto r = ::read (toChild[0], &done, 1);
        ::_exit (0);
    }
    char ok = 0;
    // Waits until the child has tried to lock. Without this the probe could run first and find the
    // lease free.
    ASSERT_EQ (::read (toParent[0], &ok, 1), 1);
    ASSERT_EQ (ok, 'y');
    EXPECT_EQ (probeWizardLease (file), LeaseProbe::held);
    ::close (toChild[1]);
    // The child has to be reaped before the last probe, because its lock is only sure to be gone
    // once the process has ended.
    int status = 0;
    ::waitpid (child, &status, 0);
    EXPECT_EQ (probeWizardLease (file), LeaseProbe::free);
    for (int fd : { toParent[0], toParent[1], toChild[0] })
        ::close (fd);
}
} // namespace
