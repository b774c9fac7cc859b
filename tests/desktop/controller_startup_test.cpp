// The controller's start-up on a simulated machine with the hosted correction processor: the
// order and timings, the stored loader state, the hold stamp a previous run left, and the
// start-at-login entry with its quoted Exec line.

#include "controller_test_support.h"

#include "common/wizard_channel/wizard_channel_names.h"
#include "desktop/shell/login_agent.h"
#include "plugin/processor/rezoverizo_processor.h"

#include <regex>

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;

using StartupTest = ControllerFixture;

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
        EXPECT_EQ (c.engine.startCalls, 1);
        ASSERT_NE (c.wizardHold, nullptr);
        EXPECT_TRUE (c.deviceListVar.isObject());
        EXPECT_EQ ((juce::String) c.insertStatusVar["state"], "notApplied");
        EXPECT_TRUE (std::regex_match (c.startupTimings.toStdString(),
                                       std::regex (R"(^loader \d+ ms, devices \d+ ms, engine \d+ ms, midi \d+ ms$)")))
            << c.startupTimings;
        const auto timings = c.startupTimings;
        c.startup();
        EXPECT_TRUE (c.midi->running());
        EXPECT_EQ (c.engine.startCalls, 1);
        EXPECT_EQ (c.startupTimings, timings);
        c.stopTimer();
    });
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        bool checking = true;
        on ([&] (VasqController& c) { checking = c.updateStatus().checking; });
        return ! checking;
    }));
}

TEST_F (StartupTest, ALoaderStateThatIsNotBase64LeavesTheDefaultsAndReadyClear)
{
    juce::String stored;
    {
        // A real state of the processor, as an earlier run stored it.
        std::unique_ptr<RezovErizoProcessor> p;
        runOnMessageThread ([&] {
            p = std::make_unique<RezovErizoProcessor>();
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
        const auto text = textIn;
        const bool ready = readyIn;
        makeController(); // the previous controller saves its settings as it goes
        auto s = Settings::fresh();
        s.loaderState = text;
        ASSERT_TRUE (Settings::saveToFile (s, settingsFile));
        on ([&] (VasqController& c) {
            c.selfTestMode = true; // no update check, knob client or login check
            c.startup();
            c.stopTimer();
            EXPECT_EQ (c.loader.ready, ready);
            if (ready)
                EXPECT_EQ (c.loader.stateBase64(), stored);
            EXPECT_EQ (c.lastLoaderState, text);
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

    static juce::String stampText (const juce::String& v, const juce::String& holdId)
    {
        return R"({"v":)" + v + R"(,"hold_id":")" + holdId
               + R"(","wizard_pid":77,"wizard_start_epoch_ms":1,"started_epoch_ms":2,"removal_pending":false,"changed":{}})";
    }

    void SetUp() override
    {
        ControllerFixture::SetUp();
        settingsFile.getParentDirectory().createDirectory();
    }
};

TEST_F (StampTest, AnUnreadableStampIsLoggedAndDeleted)
{
    struct Case
    {
        const char* name;
        juce::String text;
        const char* error;
    };
    const Case cases[] = {
        { "v 2", stampText ("2", "h1"), "v: not 1" },
        { "65 characters", stampText ("1", juce::String::repeatedString ("a", 65)), "hold_id: missing" },
        { "a space", stampText ("1", "h 1"), "hold_id: missing" },
        { "not JSON", "{v:1", "not JSON" },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        HostLog::setRingCapacity (0);
        HostLog::setRingCapacity (100);
        writeStamp (k.text);
        on ([&] (VasqController& c) {
            c.createWizardHold();
            EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::free);
        });
        EXPECT_FALSE (stamp().exists());
        EXPECT_EQ (linesContaining ("wizard hold: unreadable stamp " + stamp().getFullPathName() + " (" + k.error), 1);
        EXPECT_EQ (linesContaining (") -- deleted"), 1);
    }
}

TEST_F (StampTest, AValidStampWithALiveLeaseKeepsTheEngineStoppedAndWithoutOneIsRestored)
{
    leaseHeld = true;
    writeStamp (stampText ("1", "hold-1"));
    on ([&] (VasqController& c) {
        c.selfTestMode = true;
        c.startup();
        c.stopTimer();
        EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::held);
        EXPECT_EQ (c.engine.startCalls, 0);
        EXPECT_FALSE (c.engine.running);
    });
    EXPECT_TRUE (stamp().existsAsFile());
    EXPECT_EQ (linesContaining ("wizard hold: stamp hold-1 (wizard pid 77) found at start, lease alive -> staying released"), 1);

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
    void writeAgent (const juce::String& exec)
    {
        agent().getParentDirectory().createDirectory();
        agent().replaceWithText ("[Desktop Entry]\nType=Application\nName=Tessaly Desktop\nExec=" + exec + "\n");
    }
    void start (bool selfTest)
    {
        on ([&] (VasqController& c) {
            c.selfTestMode = selfTest;
            c.executable = root.getChildFile ("bin/Tessaly Desktop");
            c.startup();
            c.stopTimer();
        });
    }
};

TEST_F (LoginAgentTest, TheEntryLivesInTheAutostartFolderAndItsExecIsQuoted)
{
    EXPECT_EQ (agent().getFullPathName(), root.getChildFile ("config/autostart/com.rezoverizo.vasq.desktop").getFullPathName());
    for (const juce::String program : { "/opt/Tessaly Desktop/vasq", "/tmp/a\"b$c`d\\e%f", "/tmp/100%u" })
    {
        SCOPED_TRACE (program);
        juce::String error;
        ASSERT_TRUE (installLoginAgent (juce::File (program), error)) << error;
        EXPECT_TRUE (loginAgentInstalled());
        EXPECT_EQ (loginagent::programOf (agent()), program);
    }
    EXPECT_EQ (loginagent::execLine ("/a b/%c", { "--background" }), "\"/a b/%%c\" --background");
    EXPECT_EQ (loginagent::execLine ("/x", { "a b" }), "\"/x\" \"a b\"");
    EXPECT_TRUE (agent().loadFileAsString().contains ("\nExec=\"/tmp/100%%u\" --background\n"));
    juce::String error;
    EXPECT_TRUE (removeLoginAgent (error));
    EXPECT_FALSE (loginAgentInstalled());
}

TEST_F (LoginAgentTest, AnExistingProgramIsKept)
{
    writeAgent ("/bin/sh --background");
    const auto before = agent().loadFileAsString();
    start (false);
    on ([&] (VasqController& c) { EXPECT_TRUE (c.settings.startOnLogin); });
    EXPECT_EQ (agent().loadFileAsString(), before);
}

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
    writeAgent ("\"\\\\<prog\" --background");
    const auto before = agent().loadFileAsString();
    start (false);
    on ([&] (VasqController& c) { EXPECT_FALSE (c.settings.startOnLogin); });
    EXPECT_EQ (agent().loadFileAsString(), before);
    EXPECT_EQ (linesContaining ("[autostart] LaunchAgent present but its program is unreadable -- left alone, shown off"), 1);
}

TEST_F (LoginAgentTest, ASelfTestReadsNothing)
{
    writeAgent ("\"/gone/vasq\" --background");
    const auto before = agent().loadFileAsString();
    auto s = Settings::fresh();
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

TEST_F (LoaderHooksTest, ATouchedParameterBecomesMidisLastTouchedTargetButTheHostsOwnEditsDoNot)
{
    on ([&] (VasqController& c) {
        c.selfTestMode = true;
        c.startup();
        c.stopTimer();
        EXPECT_EQ (c.midi->lastTouched, -1); // the start-up's own bypass edit is not a touch
        juce::RangedAudioParameter* volume = nullptr;
        for (auto* p : c.loader.getProcessor()->getParameters())
            if (auto* r = dynamic_cast<juce::RangedAudioParameter*> (p); r != nullptr && r->getParameterID() == "volume")
                volume = r;
        ASSERT_NE (volume, nullptr);
        EXPECT_EQ (c.midi->volumeParameter, volume);
        EXPECT_FLOAT_EQ (c.midi->volumeStart, volume->getNormalisableRange().start);
        volume->beginChangeGesture();
        volume->endChangeGesture();
        EXPECT_EQ (c.midi->lastTouched, *midi::findTarget ("volume"));
        c.loader.setBypass (true);
        EXPECT_EQ (c.midi->lastTouched, *midi::findTarget ("volume"));
        EXPECT_TRUE (c.loader.bypassed());
    });
    RezovErizo::Testing::flushMessages();
    on ([&] (VasqController& c) { EXPECT_EQ (c.midi->stateVar()["lastTouched"]["target"].toString(), "volume"); });
}

TEST_F (LoaderHooksTest, AUserEditOfTheMidiMappingsIsSavedAsSuch)
{
    on ([&] (VasqController& c) {
        c.started = true;
        auto* o = new juce::DynamicObject();
        juce::var mappings;
        mappings.append ("cc7->volume");
        o->setProperty ("mappings", mappings);
        c.midiPersist (juce::var (o));
        EXPECT_EQ (c.settings.midi["mappings"].size(), 1);
        EXPECT_EQ (Settings::loadFromFile (settingsFile).midi["mappings"].size(), 1);
        c.started = false;
    });
}
} // namespace

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;

using HoldHooksTest = ControllerFixture;

TEST_F (HoldHooksTest, AReleaseStopsTheEngineAndARestoreStartsItAgain)
{
    leaseHeld = true;
    const auto ask = [&] (const juce::String& line) {
        juce::String answer;
        on ([&] (VasqController& c) { c.wizardHold->handleRequest (line, [&] (const juce::String& reply) { answer = reply; }); });
        return juce::JSON::parse (answer);
    };
    on ([&] (VasqController& c) {
        c.createWizardHold();
        leaseHeld = false;
        c.timerCallback(); // the lease went before the wizard asked: free, and the engine starts
    });
    RezovErizo::Testing::flushMessages();
    leaseHeld = true;
    on ([&] (VasqController& c) {
        EXPECT_TRUE (c.engine.running);
        c.timerCallback();
        EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::leaseBlocked);
    });
    const auto lease = RezovErizo::leaseLockName ({});
    const auto released = ask (R"({"v":1,"id":"r1","op":"release","wizard_pid":4242,"wizard_start_epoch_ms":1,"lease":")" + lease + "\"}");
    ASSERT_TRUE ((bool) released["ok"]) << juce::JSON::toString (released);
    const auto holdId = released["hold_id"].toString();
    on ([&] (VasqController& c) {
        EXPECT_FALSE (c.engine.running);
        EXPECT_EQ (c.engine.stopCalls, 1);
        EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::held);
        c.attemptStart();
        EXPECT_EQ (c.engine.startCalls, 1);
    });
    EXPECT_TRUE (settingsFile.getSiblingFile ("wizard_hold.json").existsAsFile());

    const auto restored = ask (R"({"v":1,"id":"r2","op":"restore","hold_id":")" + holdId + "\"}");
    EXPECT_TRUE ((bool) restored["restarted"]);
    RezovErizo::Testing::flushMessages();
    on ([&] (VasqController& c) {
        EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::restoredUnderLease);
        EXPECT_EQ (c.engine.startCalls, 2);
        EXPECT_TRUE (c.engine.running);
    });
    EXPECT_FALSE (settingsFile.getSiblingFile ("wizard_hold.json").exists());
}
} // namespace
