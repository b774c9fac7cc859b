// The controller's start-up on a simulated machine with the hosted correction processor: the
// order and timings, the stored loader state, the hold stamp a previous run left, and the
// start-at-login entry with its quoted Exec line.

#include "controller_test_support.h"

#include "common/wizard_channel/wizard_channel_names.h"
#include "desktop/audio/engine.h"
#include "desktop/shell/login_agent.h"
#include "plugin/processor/rezoverizo_processor.h"

#include <regex>

#include <unistd.h>

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;

using StartupTest = ControllerFixture;

// The second startup() has to return without redoing any work: the attempt count and the timings
// text taken after the first run must both be unchanged after it.
TEST_F (StartupTest, RunsOnceAndReportsItsPhaseTimings)
{
    on ([&] (VasqController& c) {
        c.startup();
        EXPECT_TRUE (c.started);
        EXPECT_TRUE (c.isTimerRunning());
        EXPECT_NE (c.loader.getProcessor(), nullptr);
        EXPECT_TRUE (c.loader.ready);
        EXPECT_EQ (c.midi->processor, c.loader.getProcessor());
        EXPECT_TRUE (c.midi->running());
        EXPECT_TRUE (c.midiStarted);
        EXPECT_FALSE (c.midiApplying);
        EXPECT_EQ (c.startAttempts, 1);
        ASSERT_NE (c.wizardHold, nullptr);
        EXPECT_TRUE (c.deviceListVar.isObject());
        EXPECT_EQ ((juce::String) c.insertStatusVar["state"], "notApplied");
        // The pattern fixes the phase order as well as the format, so "loader 12 ms, devices 3 ms,
        // engine 40 ms, midi 1 ms" matches, while a missing, renamed or reordered phase does not.
        EXPECT_TRUE (std::regex_match (c.startupTimings.toStdString(),
                                       std::regex (R"(^loader \d+ ms, devices \d+ ms, engine \d+ ms, midi \d+ ms$)")))
            << c.startupTimings;
        const auto timings = c.startupTimings;
        c.startup();
        EXPECT_TRUE (c.midi->running());
        EXPECT_EQ (c.startAttempts, 1);
        EXPECT_EQ (c.startupTimings, timings);
        c.stopTimer();
    });
    // The start also sets off an update check that finishes later. The test polls until it is
    // over, entering on() anew each time instead of blocking inside a single call.
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        bool checking = true;
        on ([&] (VasqController& c) { checking = c.updateStatus().checking; });
        return ! checking;
    }));
}

// Runs the same start with a state that cannot be decoded and with a real one. In both cases the
// stored text must survive; only the ready flag and the restored processor state differ.
TEST_F (StartupTest, ALoaderStateThatIsNotBase64LeavesTheDefaultsAndReadyClear)
{
    juce::String stored;
    {
        // A real state of the processor, as an earlier run stored it.
        std::unique_ptr<RezovErizoProcessor> p;
        // The processor is created, used and destroyed inside this one call. Without the reset()
        // at its end, the unique_ptr would destroy it on the test's own thread when the block
        // closes.
        runOnMessageThread ([&] {
            p = std::make_unique<RezovErizoProcessor>();
            // Moves the first parameter to a normalised 0.25, a quarter of its 0 to 1 range,
            // before the state is taken.
            if (auto* volume = dynamic_cast<juce::RangedAudioParameter*> (p->getParameters()[0]))
                volume->setValueNotifyingHost (0.25f);
            juce::MemoryBlock block;
            p->getStateInformation (block);
            stored = juce::Base64::toBase64 (block.getData(), block.getSize());
            p.reset();
        });
    }
    ASSERT_TRUE (stored.isNotEmpty());

    for (const auto& [textIn, readyIn] : { std::pair { juce::String ("not base64 at all!"), false }, std::pair { stored, true } })
    {
        // Plain copies, because a C++17 lambda cannot capture structured bindings and the one
        // below needs both values.
        const auto text = textIn;
        const bool ready = readyIn;
        makeController(); // the previous controller saves its settings as it goes
        auto s = Settings::fresh();
        s.loaderState = text;
        // Written after makeController(), whose outgoing controller would otherwise save over it,
        // and before startup(), so that the start works from this text.
        ASSERT_TRUE (Settings::saveToFile (s, settingsFile));
        on ([&] (VasqController& c) {
            c.selfTestMode = true; // no update check, knob client or login check
            c.startup();
            // With the timer stopped, the only ticks from here on are the ones the loop below
            // makes by hand.
            c.stopTimer();
            EXPECT_EQ (c.loader.ready, ready);
            if (ready)
                EXPECT_EQ (c.loader.stateBase64(), stored);
            // The text is remembered as the last loader state even when it was refused.
            EXPECT_EQ (c.lastLoaderState, text);
            // Gives the periodic save 120 ticks in which to replace the stored text with the
            // loader's current state, which after a refused text would be the defaults.
            for (int i = 0; i < 120; ++i)
                c.timerCallback();
            EXPECT_EQ (c.settings.loaderState, text); // never overwritten by the periodic save
        });
    }
}

//==============================================================================
class StampTest : public ControllerFixture
{
protected:
    void writeStamp (const juce::String& text) { settingsFile.getSiblingFile ("wizard_hold.json").replaceWithText (text); }
    juce::File stamp() const { return settingsFile.getSiblingFile ("wizard_hold.json"); }

    // Builds a stamp in which only the version and the hold id vary. Both are pasted in without
    // escaping, v as a bare JSON number and holdId between quotes. The wizard pid 77 is fixed here
    // and expected again in a log line further down.
    static juce::String stampText (const juce::String& v, const juce::String& holdId)
    {
        return R"({"v":)" + v + R"(,"hold_id":")" + holdId
               + R"(","wizard_pid":77,"wizard_start_epoch_ms":1,"started_epoch_ms":2,"removal_pending":false,"changed":{}})";
    }

    void SetUp() override
    {
        ControllerFixture::SetUp();
        // replaceWithText() does not create folders, so the settings folder has to exist before a
        // test can put a stamp in it.
        settingsFile.getParentDirectory().createDirectory();
    }
};

// A stamp that cannot be used must not block the start: it is logged with its reason, deleted, and
// the hold begins as free.
TEST_F (StampTest, AnUnreadableStampIsLoggedAndDeleted)
{
    struct Case
    {
        const char* name;
        juce::String text;
        const char* error;
    };
    // An id that is present but malformed is reported as "missing" too: 65 characters and an
    // embedded space both give that text. The errors are compared as the start of the bracketed
    // reason, so further detail may follow them in the log.
    const Case cases[] = {
        { "v 2", stampText ("2", "h1"), "v: not 1" },
        { "65 characters", stampText ("1", juce::String::repeatedString ("a", 65)), "hold_id: missing" },
        { "a space", stampText ("1", "h 1"), "hold_id: missing" },
        { "not JSON", "{v:1", "not JSON" },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        // Shrinking the ring to 0 and growing it again empties it, so the counts of exactly 1
        // below cover this case alone and not the lines of earlier ones.
        HostLog::setRingCapacity (0);
        HostLog::setRingCapacity (100);
        writeStamp (k.text);
        on ([&] (VasqController& c) {
            // Called directly instead of through startup(), so that only the handling of the stamp
            // runs.
            c.createWizardHold();
            EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::free);
        });
        EXPECT_FALSE (stamp().exists());
        EXPECT_EQ (linesContaining ("wizard hold: unreadable stamp " + stamp().getFullPathName() + " (" + k.error), 1);
        EXPECT_EQ (linesContaining (") -- deleted"), 1);
    }
}

// The same stamp is met twice. While the lease is held, the controller takes over the hold and
// does not start the engine; once the lease is gone, the next controller drops the stamp and is
// free.
TEST_F (StampTest, AValidStampWithALiveLeaseKeepsTheEngineStoppedAndWithoutOneIsRestored)
{
    leaseHeld = true;
    writeStamp (stampText ("1", "hold-1"));
    on ([&] (VasqController& c) {
        c.selfTestMode = true;
        c.startup();
        c.stopTimer();
        EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::held);
        // The count stays 0, so the start was never tried, which is stronger than an engine that
        // tried and failed.
        EXPECT_EQ (c.startAttempts, 0);
        EXPECT_FALSE (c.engine.state().running);
    });
    EXPECT_TRUE (stamp().existsAsFile());
    EXPECT_EQ (linesContaining ("wizard hold: stamp hold-1 (wizard pid 77) found at start, lease alive -> staying released"), 1);

    // The first controller left its stamp on disk, so the new one finds that same file with the
    // lease now gone.
    leaseHeld = false;
    makeController();
    on ([&] (VasqController& c) {
        c.createWizardHold();
        EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::free);
    });
    EXPECT_FALSE (stamp().exists());
}

//==============================================================================
class LoginAgentTest : public ControllerFixture
{
protected:
    juce::File agent() const { return loginagent::agentFile(); }
    /** An entry an earlier run installed: written, then registered with launchctl. */
    void writeAgent (const juce::String& exec)
    {
        agent().getParentDirectory().createDirectory();
        // exec goes in exactly as given, so callers supply any quoting themselves and can also
        // write lines that the installer would not produce.
        agent().replaceWithText ("[Desktop Entry]\nType=Application\nName=Tessaly Desktop\nExec=" + exec + "\n");
        runLaunchctl ({ "bootstrap", "gui/" + juce::String ((int) ::getuid()), agent().getFullPathName() });
    }
    void start (bool selfTest)
    {
        on ([&] (VasqController& c) {
            c.selfTestMode = selfTest;
            // Set before startup(), because a rewritten entry points at this path.
            c.executable = root.getChildFile ("bin/Tessaly Desktop");
            c.startup();
            c.stopTimer();
        });
    }
    /** desktop-file-validate's complaints about the entry; empty when it accepts it. */
    juce::String validatorSays() const
    {
        juce::ChildProcess validator;
        if (! validator.start (juce::StringArray { "desktop-file-validate", agent().getFullPathName() }))
            return "desktop-file-validate did not start";
        // Reads to the end of the output before waiting: a child that fills the pipe while nobody
        // reads it would never exit.
        const auto said = validator.readAllProcessOutput();
        validator.waitForProcessToFinish (30000);
        // Text printed with exit code 0 is returned as well, so a mere warning also fails a
        // comparison with the empty string.
        return validator.getExitCode() == 0 ? said : "exit " + juce::String (validator.getExitCode()) + ": " + said;
    }
};

TEST_F (LoginAgentTest, TheEntryLivesInTheAutostartFolderAndItsExecIsQuoted)
{
    EXPECT_EQ (agent().getFullPathName(), root.getChildFile ("config/autostart/com.rezoverizo.vasq.desktop").getFullPathName());
    EXPECT_EQ (launchAgentTarget(), "gui/" + juce::String ((int) ::getuid()) + "/com.rezoverizo.vasq");
    // The paths cover a space, the characters that need a backslash inside a quoted Exec word
    // (quote, dollar, backquote, backslash), percent signs that would read as field codes, other
    // shell and markup characters, and UTF-8.
    for (const juce::String& program : juce::StringArray { "/opt/Tessaly Desktop/vasq", "/tmp/a\"b$c`d\\e%f", "/tmp/100%u", "/tmp/x&y<z>'w;#=[]",
                                                           juce::String::fromUTF8 ("/opt/T\xc3\xa9ssaly/vasq") })
    {
        SCOPED_TRACE (program);
        juce::String error;
        ASSERT_TRUE (installLoginAgent (juce::File (program), error)) << error;
        EXPECT_TRUE (loginAgentInstalled());
        // Reading the program back must undo the quoting exactly, or a later start would look for
        // a path that does not exist.
        EXPECT_EQ (loginagent::programOf (agent()), program);
        EXPECT_TRUE (agent().loadFileAsString().contains ("\nIcon=com.rezoverizo.TessalyDesktop\n"));
        EXPECT_EQ (validatorSays(), "") << agent().loadFileAsString();
    }
    // The percent sign is doubled because a single %c in an Exec line is a field code that the
    // desktop expands. The plain argument --background stays unquoted.
    EXPECT_EQ (loginagent::execLine ("/a b/%c", { "--background" }), "\"/a b/%%c\" --background");
    // The program is quoted even when it has no space; an argument is quoted here because "a b"
    // would otherwise split into two words.
    EXPECT_EQ (loginagent::execLine ("/x", { "a b" }), "\"/x\" \"a b\"");
    juce::String error;
    EXPECT_TRUE (removeLoginAgent (error));
    EXPECT_FALSE (agent().exists());
    EXPECT_FALSE (loginAgentInstalled());
    EXPECT_NE (runLaunchctl ({ "print", launchAgentTarget() }), 0); // booted out
}

TEST_F (LoginAgentTest, PathsThatCannotBeOneExecWordAreRefusedAndWriteNothing)
{
    struct Case
    {
        juce::String program;
        juce::String error;
    };
    // A line break would end the Exec line and turn the rest into a key of its own; the carriage
    // return and the tab are refused with the same message. The last two paths are refused for
    // their location and get advice on what to do instead.
    const Case cases[] = {
        { "/tmp/vasq\nX-Injected=1", "could not write " + agent().getFullPathName() },
        { "/tmp/vasq\r--evil", "could not write " + agent().getFullPathName() },
        { "/tmp/va\tsq", "could not write " + agent().getFullPathName() },
        { "/private/var/folders/xy/T/vasq",
          "Move Tessaly Desktop to the Applications folder first (it is running from a temporary, translocated location)." },
        { "/Users/a/AppTranslocation/vasq",
          "Move Tessaly Desktop to the Applications folder first (it is running from a temporary, translocated location)." },
    };
    for (const auto& c : cases)
    {
        juce::String error;
        EXPECT_FALSE (installLoginAgent (juce::File (c.program), error)) << c.program;
        EXPECT_EQ (error, c.error);
        // A refusal must come before anything is written, so no partial entry remains for the next
        // login.
        EXPECT_FALSE (agent().exists()) << c.program;
        EXPECT_FALSE (loginAgentInstalled());
    }
}

TEST_F (LoginAgentTest, LaunchctlIsAskedInTheOrderLaunchdNeeds)
{
    // A launchctl that answers from a plan and records its calls.
    const auto dir = root.getChildFile ("fake-launchctl");
    ASSERT_TRUE (dir.createDirectory());
    ::setenv ("FAKE_LAUNCHCTL_DIR", dir.getFullPathName().toRawUTF8(), 1);
    ::setenv ("REZOVERIZO_LAUNCHCTL_PATH", FAKE_LAUNCHCTL, 1);
    const auto target = launchAgentTarget();
    const auto domain = "gui/" + juce::String ((int) ::getuid());
    // The plan can report this pid as the service's own, which makes the test process look like
    // the program that launchd started.
    const auto ownPid = juce::String ((int) ::getpid());

    // One run of install or remove: the planned answers, the entry file before and after, and the
    // exact calls expected.
    struct Case
    {
        const char* name;
        juce::String plan;
        bool fileBefore;
        bool install; // else remove
        bool result;
        juce::String error;
        bool fileAfter;
        juce::StringArray calls;
    };
    // A plan line holds a subcommand, its exit code and optional output. In "bootstrap 5
    // Bootstrap failed: ..." the call exits with 5, and the message is trimmed before it goes into
    // the error. "print 113" plays a service that launchctl does not know. "pid = 4242" is another
    // process and gets booted out; with our own pid the bootout is skipped, since it would end the
    // very process doing the removal.
    const Case cases[] = {
        { "known already: no enable, no bootstrap", "print 0", false, true, true, "", true, { "print " + target } },
        { "new: enable, then bootstrap", "print 113\nbootstrap 0", false, true, true, "", true, { "print " + target, "enable " + target, "bootstrap " + domain + " " + agent().getFullPathName() } },
        { "refused bootstrap leaves no file", "print 113\nbootstrap 5    Bootstrap failed: 5: Input/output error   ", false, true, false, "Couldn't register the login item: Bootstrap failed: 5: Input/output error", false, { "print " + target, "enable " + target, "bootstrap " + domain + " " + agent().getFullPathName() } },
        { "remove boots out another process", "print 0 pid = 4242", true, false, true, "", false, { "print " + target, "bootout " + target } },
        { "remove never boots out itself", "print 0 pid = " + ownPid, true, false, true, "", false, { "print " + target } },
        { "remove without a file still asks", "print 0 pid = 0", false, false, true, "", false, { "print " + target, "bootout " + target } },
        { "remove of an unknown service", "print 113", true, false, true, "", false, { "print " + target } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        dir.getChildFile ("calls").deleteFile();
        ASSERT_TRUE (dir.getChildFile ("plan").replaceWithText (c.plan + "\n"));
        // Cases that install successfully leave their entry behind, so each case starts without
        // one unless it asks for it.
        agent().deleteFile();
        if (c.fileBefore)
        {
            agent().getParentDirectory().createDirectory();
            ASSERT_TRUE (agent().replaceWithText (loginagent::entryText ("/opt/vasq")));
        }
        juce::String error;
        const bool result = c.install ? installLoginAgent (juce::File ("/opt/vasq"), error) : removeLoginAgent (error);
        EXPECT_EQ (result, c.result);
        EXPECT_EQ (error, c.error);
        EXPECT_EQ (agent().existsAsFile(), c.fileAfter);
        // trimEnd() drops the final line break, which could otherwise show up as an extra empty
        // call.
        auto calls = juce::StringArray::fromLines (dir.getChildFile ("calls").loadFileAsString().trimEnd());
        // Comparing the joined text checks the number and the order of the calls at once and shows
        // both lists when they differ.
        EXPECT_EQ (calls.joinIntoString ("|"), c.calls.joinIntoString ("|"));
    }

    // An entry on disk that launchd does not know reads as not installed.
    ASSERT_TRUE (dir.getChildFile ("plan").replaceWithText ("print 113\n"));
    agent().getParentDirectory().createDirectory();
    ASSERT_TRUE (agent().replaceWithText (loginagent::entryText ("/opt/vasq")));
    EXPECT_FALSE (loginAgentInstalled());
    ASSERT_TRUE (dir.getChildFile ("plan").replaceWithText ("print 0\n"));
    EXPECT_TRUE (loginAgentInstalled());
    // launchctl still answers 0 here, so the missing file alone turns the result to false:
    // installed means both on disk and known to launchd.
    agent().deleteFile();
    EXPECT_FALSE (loginAgentInstalled());
    ::setenv ("REZOVERIZO_LAUNCHCTL_PATH", LAUNCHCTL_STANDIN, 1);
}

// /bin/sh exists but is not the running executable, so an entry for another working program counts
// as start at login and is not redirected.
TEST_F (LoginAgentTest, AnExistingProgramIsKept)
{
    writeAgent ("/bin/sh --background");
    const auto before = agent().loadFileAsString();
    start (false);
    on ([&] (VasqController& c) { EXPECT_TRUE (c.settings.startOnLogin); });
    EXPECT_EQ (agent().loadFileAsString(), before);
}

// The quoted path leads to a file that does not exist, so the start replaces the entry with one
// for c.executable and still reports start at login as on.
TEST_F (LoginAgentTest, AMissingProgramIsRewrittenForTheRunningExecutable)
{
    writeAgent ("\"/gone/Tessaly Desktop\" --background");
    start (false);
    on ([&] (VasqController& c) {
        EXPECT_TRUE (c.settings.startOnLogin);
        EXPECT_TRUE (c.autostartError.isEmpty());
    });
    EXPECT_EQ (loginagent::programOf (agent()), root.getChildFile ("bin/Tessaly Desktop").getFullPathName());
}

TEST_F (LoginAgentTest, AProgramThatDoesNotStartWithASlashIsLeftAloneAndShownOff)
{
    // On disk this reads Exec="\\<prog" --background, whose program is not an absolute path. It
    // can be neither looked up nor taken for a missing program, so the entry is not rewritten.
    writeAgent ("\"\\\\<prog\" --background");
    const auto before = agent().loadFileAsString();
    start (false);
    on ([&] (VasqController& c) { EXPECT_FALSE (c.settings.startOnLogin); });
    EXPECT_EQ (agent().loadFileAsString(), before);
    EXPECT_EQ (linesContaining ("[autostart] LaunchAgent present but its program is unreadable -- left alone, shown off"), 1);
}

TEST_F (LoginAgentTest, ASelfTestReadsNothing)
{
    // A normal start would rewrite this entry because its program is gone, so an unchanged file
    // shows that the self-test stayed away from it.
    writeAgent ("\"/gone/vasq\" --background");
    const auto before = agent().loadFileAsString();
    auto s = Settings::fresh();
    // Stored as off while an entry is installed, so a start that looked at the entry would show up
    // as the setting turning on.
    s.startOnLogin = false;
    ASSERT_TRUE (Settings::saveToFile (s, settingsFile));
    start (true);
    on ([&] (VasqController& c) { EXPECT_FALSE (c.settings.startOnLogin); });
    EXPECT_EQ (agent().loadFileAsString(), before);
    EXPECT_EQ (linesContaining ("[autostart]"), 0);
}
} // namespace

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;

using LoaderHooksTest = ControllerFixture;

// Only a user's gesture may move the last-touched target, which is what a MIDI mapping would be
// learned for. Bypass edits made by the controller itself have to leave it alone.
TEST_F (LoaderHooksTest, ATouchedParameterBecomesMidisLastTouchedTargetButTheHostsOwnEditsDoNot)
{
    on ([&] (VasqController& c) {
        c.selfTestMode = true;
        c.startup();
        c.stopTimer();
        EXPECT_EQ (c.midi->lastTouched, -1); // the start-up's own bypass edit is not a touch
        juce::RangedAudioParameter* volume = nullptr;
        // Looks the parameter up by its ID, so the test does not depend on the order in which the
        // processor lists its parameters.
        for (auto* p : c.loader.getProcessor()->getParameters())
            if (auto* r = dynamic_cast<juce::RangedAudioParameter*> (p); r != nullptr && r->getParameterID() == "volume")
                volume = r;
        ASSERT_NE (volume, nullptr);
        EXPECT_EQ (c.midi->volumeParameter, volume);
        EXPECT_FLOAT_EQ (c.midi->volumeStart, volume->getNormalisableRange().start);
        // An empty gesture is enough: the touch is recorded although the value never changes.
        volume->beginChangeGesture();
        volume->endChangeGesture();
        EXPECT_EQ (c.midi->lastTouched, *midi::findTarget ("volume"));
        c.loader.setBypass (true);
        EXPECT_EQ (c.midi->lastTouched, *midi::findTarget ("volume"));
        EXPECT_TRUE (c.loader.bypassed());
    });
    // Lets messages that are already queued run before the reported state is read.
    RezovErizo::Testing::flushMessages();
    on ([&] (VasqController& c) { EXPECT_EQ (c.midi->stateVar()["lastTouched"]["target"].toString(), "volume"); });
}

TEST_F (LoaderHooksTest, AUserEditOfTheMidiMappingsIsSavedAsSuch)
{
    on ([&] (VasqController& c) {
        // Set by hand because startup() is not run here, and cleared again at the end so that the
        // controller does not go away marked as started.
        c.started = true;
        // The juce::var made from it below takes a counted reference, so the object is freed with
        // the last var and needs no delete.
        auto* o = new juce::DynamicObject();
        juce::var mappings;
        // append() turns the empty var into an array, so the size checked below is 1.
        mappings.append ("cc7->volume");
        o->setProperty ("mappings", mappings);
        c.midiPersist (juce::var (o));
        EXPECT_EQ (c.settings.midi["mappings"].size(), 1);
        // Reads the file back as well, because the edit has to be on disk as soon as midiPersist()
        // returns.
        EXPECT_EQ (Settings::loadFromFile (settingsFile).midi["mappings"].size(), 1);
        c.started = false;
    });
}
} // namespace

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;

using HoldHooksTest = StartingControllerFixture;

// Follows one hold from start to finish: blocked by the lease, free, blocked again with the engine
// running, held after the release, and restored while the lease is still held. startAttempts goes
// 0, 1, 1, 2 on the way.
TEST_F (HoldHooksTest, AReleaseStopsTheEngineAndARestoreStartsItAgain)
{
    leaseHeld = true;
    // Sends one JSON request line and returns the parsed reply. The reply is stored in a local, so
    // handleRequest() has to answer before on() returns.
    const auto ask = [&] (const juce::String& line) {
        juce::String answer;
        on ([&] (VasqController& c) { c.wizardHold->handleRequest (line, [&] (const juce::String& reply) { answer = reply; }); });
        return juce::JSON::parse (answer);
    };
    on ([&] (VasqController& c) {
        c.startup(); // the lease is held: blocked, no engine
        c.stopTimer();
        EXPECT_EQ (c.startAttempts, 0);
        leaseHeld = false;
        c.timerCallback(); // the lease went before the wizard asked: free, and the engine starts
    });
    // The start requested by the tick finishes through queued messages, so they must run before
    // the engine is expected to be up.
    RezovErizo::Testing::flushMessages();
    leaseHeld = true;
    on ([&] (VasqController& c) {
        EXPECT_TRUE (c.engine.state().running);
        c.timerCallback();
        // A lease that appears while the engine runs only changes the state; the engine is stopped
        // by the release request that follows.
        EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::leaseBlocked);
    });
    const auto lease = RezovErizo::leaseLockName ({});
    const auto released = ask (R"({"v":1,"id":"r1","op":"release","wizard_pid":4242,"wizard_start_epoch_ms":1,"lease":")" + lease + "\"}");
    ASSERT_TRUE ((bool) released["ok"]) << juce::JSON::toString (released);
    // The restore must quote this id, which ties it to the hold that the release created.
    const auto holdId = released["hold_id"].toString();
    on ([&] (VasqController& c) {
        EXPECT_FALSE (c.engine.state().running);
        EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::held);
        // An attempt during the hold is turned away before it is counted, so the total stays at
        // the 1 from the earlier tick.
        c.attemptStart();
        EXPECT_EQ (c.startAttempts, 1);
    });
    EXPECT_TRUE (settingsFile.getSiblingFile ("wizard_hold.json").existsAsFile());

    const auto restored = ask (R"({"v":1,"id":"r2","op":"restore","hold_id":")" + holdId + "\"}");
    EXPECT_TRUE ((bool) restored["restarted"]);
    RezovErizo::Testing::flushMessages();
    on ([&] (VasqController& c) {
        // The lease is still held, so the hold does not return to free; the separate state lets
        // the engine run even so.
        EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::restoredUnderLease);
        EXPECT_EQ (c.startAttempts, 2);
        EXPECT_TRUE (c.engine.state().running);
    });
    // The stamp goes with the restore; if it stayed, the next start would take the hold for one
    // still in force.
    EXPECT_FALSE (settingsFile.getSiblingFile ("wizard_hold.json").exists());
}
} // namespace
