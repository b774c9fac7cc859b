// The plug-in's own knob client against the real Tilmet program: registration, who the
// knob drives as instances come, ask and release, the status record, a frame that
// breaks its rule closing the channel, after which the client registers again, and the
// turns of simulated USB knobs (tests/support/simulated_usb_knobs.py, through a copy of
// Tilmet with the simulated link child) reaching the client; and a crashed Tilmet
// started again through launchctl by the instance's start decision when its panel asks.

#include "common/knob/knob_local_frame.h"
#include "platform/launchctl/agent_file.h"
#include "platform/launchctl/loaded_agents.h"
#include "platform/runtime_folder.h"
#include "plugin/knob/knob_client.h"
#include "plugin/knob/tilmet_launch_ledger.h"
#include "plugin/knob/tilmet_start.h"
#include "support/helper_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace juce::detail
{
// JUCE's own queue pump on Linux: runs the posted launch results on this thread.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace RezovErizo
{
namespace
{
using Testing::waitUntil;

/** Tilmet started as its own process in the test's home (no link child beside it). */
struct TilmetProgram
{
    pid_t pid = -1;

    TilmetProgram()
    {
        char* const argv[] = { const_cast<char*> (TILMET_PROGRAM), nullptr };
        if (::posix_spawn (&pid, TILMET_PROGRAM, nullptr, nullptr, argv, environ) != 0)
            pid = -1;
    }
    ~TilmetProgram()
    {
        if (pid <= 0)
            return;
        ::kill (pid, SIGTERM);
        int status = 0;
        if (! waitUntil ([&] { return ::waitpid (pid, &status, WNOHANG) == pid; }, 15000))
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
        }
    }
};

/** One plug-in instance: the real client, its events kept as they come. */
struct Instance
{
    std::mutex mutex;
    std::vector<KnobEvent> events;
    std::atomic<int> failedConnects { 0 }; // the tries the client logs ("no channel")
    KnobClient client;

    explicit Instance (const juce::String& name)
        : client (name, [this] (const juce::String& line) { failedConnects += line.contains ("no channel") ? 1 : 0; }, [] {})
    {
        client.start();
    }

    std::vector<KnobEvent> all()
    {
        std::lock_guard<std::mutex> hold (mutex);
        KnobEvent event;
        while (client.popEvent (event))
            events.push_back (event);
        return events;
    }
    /** The last event of a kind, waiting until one that satisfies check has come. */
    bool lastIs (KnobEventKind kind, const std::function<bool (const KnobEvent&)>& check, int timeoutMs = 20000)
    {
        return waitUntil ([&] {
            const auto seen = all();
            for (auto it = seen.rbegin(); it != seen.rend(); ++it)
                if (it->kind == kind)
                    return check (*it);
            return false;
        }, timeoutMs);
    }
    bool targetIs (uint8_t value)
    {
        return lastIs (KnobEventKind::target, [&] (const KnobEvent& e) { return e.isTarget == value; });
    }
    size_t count (KnobEventKind kind)
    {
        const auto seen = all();
        return static_cast<size_t> (std::count_if (seen.begin(), seen.end(), [&] (const KnobEvent& e) { return e.kind == kind; }));
    }
};
} // namespace

TEST (KnobClientOnTilmet, TheKnobDrivesALoneInstanceThenOnlyTheOneThatAsked)
{
    Testing::TempHome home;
    TilmetProgram tilmet;
    ASSERT_GT (tilmet.pid, 0);

    Instance a ("Host A");
    ASSERT_TRUE (waitUntil ([&] { return a.client.isRegistered(); }, 30000));
    EXPECT_TRUE (a.targetIs (1)) << "a lone instance is driven at once";
    EXPECT_TRUE (a.lastIs (KnobEventKind::status, [] (const KnobEvent& e) {
        return e.statusState == 0 && e.statusDriver == 1 && e.statusBit6 == 1;
    })) << "no knob, the lone instance driven, no link child beside this Tilmet";
    EXPECT_TRUE (waitUntil ([&] { return a.count (KnobEventKind::knobRow) >= 1; })) << "the whole (empty) knob list";

    Instance b ("Host B");
    ASSERT_TRUE (waitUntil ([&] { return b.client.isRegistered(); }, 30000));
    EXPECT_NE (b.client.getInstanceId(), a.client.getInstanceId());
    EXPECT_TRUE (a.targetIs (0));
    EXPECT_TRUE (b.targetIs (0)) << "two instances: neither is driven until one asks";
    EXPECT_TRUE (b.lastIs (KnobEventKind::status, [] (const KnobEvent& e) { return e.statusDriver == 2; }));

    a.client.setWantsKnob (true);
    EXPECT_TRUE (a.targetIs (1));
    b.client.setWantsKnob (true);
    EXPECT_TRUE (b.targetIs (1)) << "the later asker takes the knob";
    EXPECT_TRUE (a.targetIs (0));
    b.client.setWantsKnob (false);
    EXPECT_TRUE (b.targetIs (0)) << "a release leaves no instance driven";
    EXPECT_TRUE (b.lastIs (KnobEventKind::status, [] (const KnobEvent& e) { return e.statusDriver == 2; }));
    EXPECT_TRUE (a.targetIs (0));
}

TEST (KnobClientOnTilmet, AFrameThatBreaksItsRuleClosesTheChannelAndTheClientRegistersAgain)
{
    Testing::TempHome home;
    TilmetProgram tilmet;
    ASSERT_GT (tilmet.pid, 0);
    Instance a ("Host A");
    ASSERT_TRUE (waitUntil ([&] { return a.client.isRegistered(); }, 30000));
    const auto first = a.client.getInstanceId();

    const uint8_t fine[8] = { 0, 0, 255, 10, 0, 0, 0, 0 };
    ASSERT_TRUE (a.client.sendFrame (LocalFrame::L_SNAPSHOTS, fine, sizeof (fine)));
    const uint8_t slotThreeOfThree[8] = { 0x07, 0, 3, 10, 0, 0, 0, 0 };
    ASSERT_TRUE (a.client.sendFrame (LocalFrame::L_SNAPSHOTS, slotThreeOfThree, sizeof (slotThreeOfThree)));
    EXPECT_TRUE (waitUntil ([&] { return a.count (KnobEventKind::channelDown) == 1; })) << "the helper closed the channel";
    // The client comes back after its reconnect delay, with a new instance id.
    EXPECT_TRUE (waitUntil ([&] { return a.client.isRegistered() && a.client.getInstanceId() != first; }, 60000));
}

TEST (KnobClientOnTilmet, TurnsOfTheChosenUsbKnobReachTheDrivenClientOnly)
{
    Testing::TempHome home;
    Testing::HelperProcess knobs ("/usr/bin/python3", { KNOB_USB_KNOBS, TILMET_COPY, KNOB_PROOFS_DIR, KNOB_SUPPORT_DIR });
    ASSERT_EQ (knobs.readLine (60000), "ready") << knobs.errorOutput();

    Instance a ("Host A");
    ASSERT_TRUE (waitUntil ([&] { return a.client.isRegistered(); }, 30000));
    ASSERT_TRUE (a.targetIs (1));
    const auto namesKnob = [&] (uint8_t n) {
        return a.lastIs (KnobEventKind::status, [n] (const KnobEvent& e) {
            const uint8_t id[8] = { 0xAB, 0, 0xCD, 0, 0, 0, n, n };
            return e.statusDetail == 3 && std::equal (id, id + 8, e.statusDeviceId);
        });
    };
    const auto turns = [] (Instance& i) {
        std::vector<KnobEvent> out;
        for (const auto& e : i.all())
            if (e.kind == KnobEventKind::knobInput)
                out.push_back (e);
        return out;
    };
    const auto sequenceOf = [] (const juce::String& answer) { return answer.fromFirstOccurrenceOf ("sent ", false, false).getIntValue(); };

    ASSERT_EQ (knobs.request ("adopt 1", 30000), "adopted");
    ASSERT_TRUE (namesKnob (1)) << "the knob adopted over USB is the chosen one";
    // A merged -600 arrives as 0xFDA8, with the knob's word, the second delta and the
    // INPUT's sequence (the client registers feature bit 2).
    const auto first = knobs.request ("input 1 -600 7 16909060");
    ASSERT_TRUE (waitUntil ([&] { return ! turns (a).empty(); })) << first;
    auto turn = turns (a).front();
    EXPECT_EQ (turn.inputA, 0x01020304u);
    EXPECT_EQ (turn.inputB, 0x0007FDA8u);
    EXPECT_EQ (turn.inputHasId, 1);
    EXPECT_EQ (turn.inputId, sequenceOf (first));

    // A second knob adopted takes over: the first one, no longer active, drives nothing.
    ASSERT_EQ (knobs.request ("adopt 2", 30000), "adopted");
    ASSERT_TRUE (namesKnob (2));
    knobs.request ("input 1 3 0 1");
    ASSERT_EQ (knobs.request ("sync 1"), "synced");
    const auto second = knobs.request ("input 2 4 0 2");
    ASSERT_TRUE (waitUntil ([&] { return turns (a).size() == 2; })) << "the chosen knob's turn did not arrive";
    turn = turns (a).back();
    EXPECT_EQ (turn.inputB, 4u) << "the turn of the knob that is not active was relayed";
    EXPECT_EQ (turn.inputId, sequenceOf (second));

    // Two instances and neither asked: no instance is driven and the turn goes nowhere.
    Instance b ("Host B");
    ASSERT_TRUE (waitUntil ([&] { return b.client.isRegistered(); }, 30000));
    ASSERT_TRUE (a.targetIs (0) && b.targetIs (0));
    knobs.request ("input 2 5 0 3");
    ASSERT_EQ (knobs.request ("sync 2"), "synced");
    EXPECT_EQ (turns (a).size(), 2u);
    EXPECT_TRUE (turns (b).empty());

    EXPECT_EQ (knobs.finish (30000), 0) << "a knob dropped a frame from the helper\n"
                                        << knobs.errorOutput();
}

namespace
{
using KnobPlugin::TilmetStart;
using KnobPlugin::TilmetStartState;

/** The real launcher run at once on the caller's thread, counting the attempts asked. */
struct CountingLauncher final : TilmetStart::Launcher
{
    std::atomic<int>& launches;
    juce::String& lastMessage;
    CountingLauncher (std::atomic<int>& counter, juce::String& message) : launches (counter), lastMessage (message) {}
    bool startLaunch (Completion onResult) override
    {
        ++launches;
        TilmetLauncher::Config config;
        config.user.effective = 1000; // not refused as root, whatever runs the tests
        const auto result = TilmetLauncher::launch (config);
        lastMessage = result.message;
        onResult (result);
        return true;
    }
};

/** One plug-in instance as the host runs it: its knob client and its start decision,
    stepped on this (message) thread with the launch results delivered here. The agent
    file names the build's Tilmet; launchctl is the build's launchd stand-in. */
struct StartedInstance
{
    std::atomic<int> launches { 0 };
    juce::String lastLaunchMessage;
    Instance instance { "Host A" };
    TilmetLaunchLedger ledger;
    KnobPlugin::TilmetStartLink link;
    std::unique_ptr<TilmetStart> start;
    Platform::LoadedAgents agents { Platform::runtimeSubfolderPath ("agents") };

    StartedInstance()
    {
        juce::MessageManager::getInstance();
        link.client = &instance.client;
        start = std::make_unique<TilmetStart> (link, 0, std::make_unique<CountingLauncher> (launches, lastLaunchMessage), ledger);
    }
    ~StartedInstance()
    {
        start.reset();
        if (const auto pid = tilmetPid(); pid > 0)
        {
            ::kill (pid, SIGTERM);
            waitUntil ([&] { return tilmetPid() == 0; }, 15000);
        }
    }
    pid_t tilmetPid() const { return agents.runningPid (TilmetLauncher::kDefaultLabel); }
    /** Steps the decision and runs what was posted, until done or the bound. */
    bool stepUntil (const std::function<bool()>& done, int timeoutMs = 30000)
    {
        return waitUntil ([&] {
            while (juce::detail::dispatchNextMessageOnSystemQueue (true)) {}
            start->step (juce::Time::getMillisecondCounterHiRes());
            return done();
        }, timeoutMs);
    }
    const TilmetStartState& state() const { return start->state(); }
    /** What the decision and the launcher did, for a failure's message. */
    std::string said() const
    {
        return "launches " + std::to_string (launches.load()) + ", phase " + std::to_string (state().phase) + " detail "
               + std::to_string (state().detail) + " reason " + std::to_string (state().reason) + ", client status "
               + std::to_string (instance.client.getStatus()) + ", last launch: " + lastLaunchMessage.toStdString();
    }
};
} // namespace

// A Tilmet that crashed (SIGKILL: its socket file and pid record left behind) is started again by
// the next showing of the knob panel and by the page's start request, within the
// attempt's deadline; while no panel asks, nothing starts it.
TEST (KnobClientOnTilmet, TheCrashedHelperIsBroughtBackByThePanelOnly)
{
    Testing::TempHome home;
    ::setenv (TilmetLauncher::kLaunchctlPathVariable, LAUNCHCTL_STANDIN, 1);
    const auto agentFile = home.home().getChildFile (".config/autostart/com.rezoverizo.tilmet.desktop");
    ASSERT_TRUE (agentFile.getParentDirectory().createDirectory());
    ASSERT_TRUE (agentFile.replaceWithText (Platform::AgentFile::entryText ("Tilmet", { TILMET_PROGRAM })));

    enum class Ask { panelShownAgain, startRequest };
    for (const auto ask : { Ask::panelShownAgain, Ask::startRequest })
    {
        SCOPED_TRACE (ask == Ask::panelShownAgain ? "the panel shown again" : "the page's start request");
        StartedInstance host;
        host.link.panelShown = true;
        host.link.editorSerial = 1;
        ASSERT_TRUE (host.stepUntil ([&] { return host.instance.client.isRegistered(); }))
            << "the panel's first showing starts Tilmet: " << host.said();
        ASSERT_EQ (host.launches.load(), 1);
        const auto first = host.tilmetPid();
        ASSERT_GT (first, 0);
        const auto connects = host.instance.client.getConnects();

        ASSERT_EQ (::kill (first, SIGKILL), 0);
        ASSERT_TRUE (host.stepUntil ([&] {
            return host.instance.client.getChannelDowns() == connects && host.instance.client.isTilmetNotRunning()
                   && host.state().phase == TilmetStartState::failed;
        })) << "the crash is seen: the channel down, the helper not running: " << host.said();
        EXPECT_EQ (host.state().detail, TilmetStartState::stoppedSoon) << "it ran for less than ten seconds";
        // The client tries to reach it again a few times while the panel stays open, and the
        // decision is stepped all the while. On a loaded machine a try's line can come late;
        // what this checks is that no step starts the helper meanwhile.
        for (int failed = 0; failed < 3; ++failed)
        {
            const int before = host.instance.failedConnects.load();
            host.instance.client.retryNow(); // a try logged afresh
            host.stepUntil ([&] { return host.instance.failedConnects.load() > before || host.launches.load() > 1; });
        }
        EXPECT_EQ (host.launches.load(), 1) << "nothing starts the helper while no panel asks";
        EXPECT_EQ (host.tilmetPid(), 0);

        const auto attemptBefore = host.state().attempt;
        const std::int64_t askedAt = juce::Time::getMillisecondCounterHiRes();
        if (ask == Ask::panelShownAgain)
        {
            host.link.panelShown = false;
            host.start->step (juce::Time::getMillisecondCounterHiRes());
            host.link.panelShown = true;
            host.start->step (juce::Time::getMillisecondCounterHiRes());
        }
        else
        {
            host.start->userStart (juce::Time::getMillisecondCounterHiRes());
        }
        // Within five seconds of the first launch, the request waits those out.
        ASSERT_TRUE (host.stepUntil ([&] { return host.launches.load() == 2; })) << host.said();
        EXPECT_NE (host.state().attempt, attemptBefore);
        EXPECT_GE (host.state().lastLaunch, askedAt) << "the relaunch follows the request";
        ASSERT_TRUE (host.stepUntil ([&] {
            return host.instance.client.isRegistered() || host.state().phase == TilmetStartState::failed;
        }, 60000));
        EXPECT_TRUE (host.instance.client.isRegistered()) << "back before the attempt's deadline: " << host.said();
        EXPECT_EQ (host.state().phase, TilmetStartState::connected);
        EXPECT_GT (host.tilmetPid(), 0);
        EXPECT_NE (host.tilmetPid(), first);
    }
    ::unsetenv (TilmetLauncher::kLaunchctlPathVariable);
}

namespace
{
/** No session runtime folder, and the shared temporary folder's $TMPDIR/rezoverizo-<uid>
    taken first: by another user's open folder where this test runs as root (it can give the
    folder away), else by a file. TMPDIR is put back afterwards. */
struct TakenTemporaryRuntimeName
{
    explicit TakenTemporaryRuntimeName (const juce::File& home)
    {
        const auto tmp = home.getChildFile ("tmp");
        tmp.createDirectory();
        ::unsetenv ("XDG_RUNTIME_DIR");
        ::setenv ("TMPDIR", tmp.getFullPathName().toRawUTF8(), 1);
        path = tmp.getFullPathName().toStdString() + "/rezoverizo-" + std::to_string (::geteuid());
        if (::geteuid() == 0)
            taken = ::mkdir (path.c_str(), 0777) == 0 && ::chmod (path.c_str(), 0777) == 0 && ::chown (path.c_str(), 54321, 54321) == 0;
        else
            taken = juce::File (path).replaceWithText ("taken");
    }
    ~TakenTemporaryRuntimeName() { ::unsetenv ("TMPDIR"); }

    std::string path;
    bool taken = false;
};
} // namespace

TEST (KnobClientOnTilmet, WithTheTemporaryRuntimeNameTakenTheClientReachesTilmetInTheHomesFolder)
{
    Testing::TempHome home;
    const TakenTemporaryRuntimeName name (home.home());
    ASSERT_TRUE (name.taken);

    TilmetProgram tilmet;
    ASSERT_GT (tilmet.pid, 0);
    Instance a ("Host A");
    ASSERT_TRUE (waitUntil ([&] { return a.client.isRegistered(); }, 30000)) << "the client did not reach Tilmet";
    EXPECT_TRUE (a.targetIs (1));
    const auto folder = home.home().getChildFile (".cache/RezovErizo/run");
    EXPECT_EQ (juce::String (Platform::runtimeFolderPath()), folder.getFullPathName());
    struct stat info
    {};
    ASSERT_EQ (::lstat (folder.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 07777, 0700u);
    EXPECT_TRUE (folder.getChildFile ("tilmet.sock").exists()) << "Tilmet's single-instance socket is in the home's folder";
}

TEST (KnobClientOnTilmet, WithNoRuntimeFolderAtAllTilmetSaysWhyInOneLineAndEndsWithAFailure)
{
    Testing::TempHome home;
    const TakenTemporaryRuntimeName name (home.home());
    ASSERT_TRUE (name.taken);
    // The home's cache folder cannot hold one either: a file stands where its folder would be.
    ASSERT_TRUE (home.home().getChildFile (".cache").createDirectory());
    ASSERT_TRUE (home.home().getChildFile (".cache/RezovErizo").replaceWithText ("not a folder"));

    Testing::HelperProcess tilmet (TILMET_PROGRAM);
    ASSERT_TRUE (tilmet.isRunning());
    EXPECT_EQ (tilmet.finish (60000), 1) << tilmet.errorOutput();
    EXPECT_EQ (tilmet.terminatingSignal(), 0);
    const auto said = tilmet.errorOutput().trimEnd();
    EXPECT_TRUE (said.startsWith ("Tilmet: cannot serve: no private runtime folder: ")) << said;
    EXPECT_TRUE (said.contains (juce::String (name.path))) << said;
    EXPECT_TRUE (said.contains (home.home().getChildFile (".cache/RezovErizo").getFullPathName() + " is not a folder of this user")) << said;
    EXPECT_FALSE (said.containsChar ('\n')) << "one line: " << said;
}
} // namespace RezovErizo
