// The wizard hold end to end: the controller with its engine on the simulated machine, the real
// wizard channel on its socket with the application's gate in front of the hold, and the wizard
// played by a Python process of its own that holds the lease with fcntl.lockf and sends its
// requests as a plain AF_UNIX client.

#include "controller_test_support.h"

#include "support/helper_process.h"

#include "common/wizard_channel/wizard_channel_names.h"
#include "desktop/audio/engine.h"
#include "desktop/controller/wizard_hold_hooks.h"

#include <regex>

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;
using RezovErizo::Testing::flushMessages;
using RezovErizo::Testing::HelperProcess;
using State = WizardHold::State;

class WizardHoldEndToEndTest : public ControllerFixture
{
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        ASSERT_TRUE (root.getChildFile ("run").createDirectory());
        ::setenv ("XDG_RUNTIME_DIR", root.getChildFile ("run").getFullPathName().toRawUTF8(), 1);
        socket = RezovErizo::wizardSocketPath ({});
        ASSERT_TRUE (socket.isNotEmpty());
        leaseFile = root.getChildFile ("config/RezovErizo/wizard.lease");
        ASSERT_TRUE (leaseFile.getParentDirectory().createDirectory());
        on ([] (VasqController& c) { c.leaseProbe = nullptr; }); // the real probe of the lease file
        wizard = std::make_unique<HelperProcess> ("/usr/bin/python3",
                                                  juce::StringArray { WIZARD_PEER, socket, leaseFile.getFullPathName() });
        channel = std::make_unique<WizardChannelPosix>();
        juce::String error;
        bool served = false;
        runOnMessageThread ([&] {
            served = channel->start (
                socket, [this] (const juce::String& line, wizardchannel::ReplyFn reply) { answerWizardRequest (controller.get(), line, reply); },
                error);
        });
        ASSERT_TRUE (served) << error;
    }

    void TearDown() override
    {
        runOnMessageThread ([this] { channel->stop(); });
        EXPECT_EQ (wizard->finish (30000), 0) << wizard->errorOutput();
        ControllerFixture::TearDown();
    }

    /** One request from the wizard process, its reply parsed (void when there was none). */
    juce::var ask (const juce::String& line)
    {
        const auto reply = wizard->request ("ask " + line, 90000);
        lastReply = reply;
        return juce::JSON::parse (reply);
    }

    juce::String release (const juce::String& id, const juce::String& lease = RezovErizo::leaseLockName ({}))
    {
        return R"({"v":1,"id":")" + id + R"(","op":"release","wizard_pid":4242,"wizard_start_epoch_ms":1700000000000,"lease":")"
             + lease + "\"}";
    }

    static juce::String restore (const juce::String& id, const juce::String& holdId)
    {
        return R"({"v":1,"id":")" + id + R"(","op":"restore","hold_id":")" + holdId + "\"}";
    }

    void tick()
    {
        on ([] (VasqController& c) { c.timerCallback(); });
        flushMessages(); // a restart the hold asked for runs through a posted call
    }

    State state()
    {
        State s = State::free;
        on ([&] (VasqController& c) { s = c.wizardHold->getState(); });
        return s;
    }

    bool engineRunning()
    {
        bool running = false;
        on ([&] (VasqController& c) { running = c.engine.state().running; });
        return running;
    }

    void startController()
    {
        on ([] (VasqController& c) {
            c.startup();
            c.stopTimer(); // the test ticks it
        });
        flushMessages();
    }

    juce::File stamp() const { return settingsFile.getSiblingFile ("wizard_hold.json"); }

    juce::String socket;
    juce::File leaseFile;
    std::unique_ptr<HelperProcess> wizard;
    std::unique_ptr<WizardChannelPosix> channel;
    juce::String lastReply;
};

TEST_F (WizardHoldEndToEndTest, ReleaseRestoreAndTheLeaseEndingAHold)
{
    startController();
    ASSERT_TRUE (engineRunning());

    // Without the lease nothing is released.
    auto refused = ask (release ("r0"));
    EXPECT_EQ (refused["error"].toString(), "bad_request") << lastReply;
    EXPECT_EQ (refused["detail"].toString(), "the Ondrel's lease is not held (take it before Release)");
    EXPECT_TRUE (engineRunning());

    ASSERT_EQ (wizard->request ("lock"), "locked");
    tick();
    EXPECT_EQ (state(), State::leaseBlocked);
    EXPECT_TRUE (engineRunning()); // a lease alone stops nothing

    // Another user's lease is refused even with the lease held.
    refused = ask (release ("r1", "RezovErizo.Wizard.lease.mallory"));
    EXPECT_EQ (refused["detail"].toString(), "lease: not this user's Ondrel lease") << lastReply;

    const auto released = ask (release ("r2"));
    ASSERT_TRUE ((bool) released["ok"]) << lastReply;
    EXPECT_EQ (released["id"].toString(), "r2");
    const auto holdId = released["hold_id"].toString();
    EXPECT_EQ (wizard->request ("uuid4 " + holdId), "yes") << holdId;
    EXPECT_TRUE ((bool) released["changed"]["engine_was_running"]);
    EXPECT_EQ (released["changed"]["mode"].toString(), systemAudioModeName (Settings::fresh().systemAudio.mode));
    EXPECT_FALSE (engineRunning());
    EXPECT_EQ (state(), State::held);
    EXPECT_EQ (linesContaining ("[engine] stop: released for the Ondrel (sink, sources, keep-alive, shuttle, tap / aggregate, PipeWire node)"), 1);

    // The stamp: one compact line ending in CR LF, naming the hold.
    ASSERT_TRUE (stamp().existsAsFile());
    const auto text = stamp().loadFileAsString();
    EXPECT_TRUE (text.endsWith ("}\r\n")) << text;
    EXPECT_EQ (text.indexOfChar ('\n'), text.length() - 1);
    // No blank after a separator outside the strings (a device's label may hold ": ").
    const auto bare = juce::String (std::regex_replace (text.toStdString(), std::regex (R"("(\\.|[^"\\])*")"), "\"\""));
    EXPECT_FALSE (bare.contains (": ") || bare.contains (", ")) << text;
    const auto stored = juce::JSON::parse (text);
    EXPECT_EQ (stored["hold_id"].toString(), holdId);
    EXPECT_EQ ((int) stored["wizard_pid"], 4242);
    EXPECT_EQ (juce::JSON::toString (stored["changed"], true), juce::JSON::toString (released["changed"], true));

    // A repeat answers the same hold.
    const auto again = ask (release ("r3"));
    EXPECT_EQ (again["hold_id"].toString(), holdId);
    EXPECT_EQ (juce::JSON::toString (again["changed"], true), juce::JSON::toString (released["changed"], true));

    const auto status = ask (R"({"v":1,"id":"s1","op":"status"})");
    EXPECT_TRUE ((bool) status["held"]);
    EXPECT_EQ (status["hold_id"].toString(), holdId);
    EXPECT_EQ ((int) status["wizard_pid"], 4242);
    EXPECT_FALSE ((bool) status["engine_running"]);

    // The page's insert actions wait for the wizard.
    on ([] (VasqController& c) { EXPECT_EQ (c.insertAction ("repair")["error"].toString(), "Close the Ondrel first."); });

    // The host would restart for a settings change or a device change: the hold wins, said once each.
    on ([] (VasqController& c) {
        for (int i = 0; i < 2; ++i)
        {
            auto edits = juce::var (new juce::DynamicObject());
            edits.getDynamicObject()->setProperty ("preferredSampleRate", i == 0 ? 44100 : 48000); // rates the device has
            c.setSettings (edits);
        }
    });
    tick();
    EXPECT_EQ (linesContaining ("wizard hold: a settings change is held until the Ondrel is done (hold wins)"), 1);
    EXPECT_FALSE (engineRunning());

    // Restore under the lease: the engine comes back; a second restore undoes nothing.
    auto restored = ask (restore ("x1", holdId));
    EXPECT_TRUE ((bool) restored["ok"]) << lastReply;
    EXPECT_TRUE ((bool) restored["restarted"]);
    flushMessages();
    EXPECT_EQ (state(), State::restoredUnderLease);
    EXPECT_FALSE (stamp().exists());
    EXPECT_TRUE (engineRunning());
    EXPECT_EQ (linesContaining ("[engine] restart: the Ondrel's hold ended"), 1);
    restored = ask (restore ("x2", holdId));
    EXPECT_TRUE ((bool) restored["ok"]);
    EXPECT_FALSE ((bool) restored["restarted"]);

    // A new hold, then the wizard goes: the stamp is deleted and the engine restarts by itself.
    const auto second = ask (release ("r4"));
    ASSERT_TRUE ((bool) second["ok"]) << lastReply;
    EXPECT_NE (second["hold_id"].toString(), holdId);
    EXPECT_FALSE (engineRunning());
    ASSERT_TRUE (stamp().existsAsFile());
    ASSERT_EQ (wizard->request ("unlock"), "unlocked");
    tick();
    EXPECT_EQ (state(), State::free);
    EXPECT_FALSE (stamp().exists());
    EXPECT_TRUE (engineRunning());
    EXPECT_EQ (linesContaining ("wizard hold: held -> free (lease lost)"), 1);
}

TEST_F (WizardHoldEndToEndTest, AStartUnderAHeldLeaseStaysBlockedUntilTheWizardGoes)
{
    ASSERT_EQ (wizard->request ("lock"), "locked");
    startController();
    EXPECT_EQ (state(), State::leaseBlocked);
    EXPECT_FALSE (engineRunning());
    EXPECT_EQ (linesContaining ("wizard hold: the Ondrel's lease is alive at start -- the engine does not start until it ends"), 1);
    const auto status = ask (R"({"v":1,"id":"s1","op":"status"})");
    EXPECT_TRUE ((bool) status["lease_blocked"]) << lastReply;
    EXPECT_FALSE ((bool) status["held"]);

    ASSERT_EQ (wizard->request ("unlock"), "unlocked");
    tick();
    EXPECT_EQ (state(), State::free);
    EXPECT_TRUE (engineRunning());
}

TEST_F (WizardHoldEndToEndTest, UnreadableStampsAreDeletedAtStart)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        { R"({"v":2,"hold_id":"h-1","wizard_pid":7,"changed":{}})", "v: not 1" },
        { R"({"v":1.0,"hold_id":"h-1","wizard_pid":7,"changed":{}})", "v: not 1" },
        { R"({"v":1,"wizard_pid":7,"changed":{}})", "hold_id: missing" },
    };
    ASSERT_EQ (wizard->request ("lock"), "locked");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        ASSERT_TRUE (stamp().getParentDirectory().createDirectory());
        ASSERT_TRUE (stamp().replaceWithText (c.text));
        makeController();
        on ([] (VasqController& ctl) { ctl.leaseProbe = nullptr; });
        startController();
        EXPECT_FALSE (stamp().exists());
        EXPECT_EQ (linesContaining ("wizard hold: unreadable stamp " + stamp().getFullPathName() + " (" + c.error + ") -- deleted"), 1);
        HostLog::resetForTests();
        HostLog::setRingCapacity (2000);
    }
}

TEST_F (WizardHoldEndToEndTest, RequestsBeforeTheHoldExistsAndWhileQuittingAreRefused)
{
    const juce::String line = R"({"v":1,"id":"q1","op":"status"})";
    auto reply = ask (line); // the controller has not started: no hold yet
    EXPECT_EQ (lastReply, R"({"v":1,"id":"q1","ok":false,"error":"internal","detail":"Tessaly Desktop is starting"})");

    startController();
    reply = ask (line);
    EXPECT_EQ (lastReply, R"({"v":1,"id":"q1","ok":true,"held":false,"hold_id":"","wizard_pid":0,"lease_blocked":false,"engine_running":true,"insert_busy":false})");

    on ([] (VasqController& c) { c.shutdownController(); });
    reply = ask (line);
    EXPECT_EQ (lastReply, R"({"v":1,"id":"q1","ok":false,"error":"internal","detail":"Tessaly Desktop is quitting"})");
    runOnMessageThread ([this] { controller.reset(); });
    reply = ask (line);
    EXPECT_EQ (lastReply, R"({"v":1,"id":"q1","ok":false,"error":"internal","detail":"Tessaly Desktop is quitting"})");
}
} // namespace
