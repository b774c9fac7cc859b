// Tessaly Desktop itself and Ondrel's release handshake in two processes: the host runs a tagged
// self-test (its wizard channel on the test socket), a wizard peer takes the lease and runs the
// real handshake session with the same tag. Release, status, the host's hold stamp and log,
// restore; then a peer killed while holding leaves its owed record, which the next peer's
// recovery restores, and the window's close button ends the host. Runs on a display (the host
// opens its window).

#include "support/helper_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include "platform/runtime_folder.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo::Testing;

class VasqHandshakeTwoProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The window-state atoms a window manager would make, before the host looks them up.
        ASSERT_EQ (runTool ({ "manage", "-" }), 0);
        settings = home.home().getChildFile ("vasq/settings.json");
        juce::StringPairArray environment;
        environment.set ("VELKO_VASQ_DEBUG_LOG", "1");
        host = std::make_unique<HelperProcess> (
            TESSALY_DESKTOP,
            juce::StringArray { "--selftest", "120", "--wizard-test-tag", "T1", "--settings", settings.getFullPathName(), "--no-tray" },
            environment);
        socket = juce::File (juce::String::fromUTF8 (RezovErizo::Platform::runtimeFolderPath().c_str()))
                     .getChildFile ("velko_vasq_wizard_tT1.sock");
        ASSERT_TRUE (waitUntil ([&] { return socket.exists(); }, 120000)) << host->errorOutput();
    }

    static int runTool (const juce::StringArray& arguments)
    {
        juce::ChildProcess tool;
        juce::StringArray command { X_WINDOW_TOOL };
        command.addArray (arguments);
        if (! tool.start (command, 0) || ! tool.waitForProcessToFinish (30000))
            return -1;
        return (int) tool.getExitCode();
    }

    std::unique_ptr<HelperProcess> startPeer()
    {
        auto peer = std::make_unique<HelperProcess> (WIZARD_HANDSHAKE_PEER, juce::StringArray { "T1" });
        EXPECT_EQ (peer->readLine (30000), "ready") << peer->errorOutput();
        return peer;
    }

    bool hostLogged (const juce::String& text) const
    {
        return settings.getSiblingFile ("host.log").loadFileAsString().contains (text);
    }

    TempHome home;
    juce::File settings;
    juce::File socket;
    std::unique_ptr<HelperProcess> host;
};

TEST_F (VasqHandshakeTwoProcessTest, ReleaseStatusRestoreAndARestoreAfterACrash)
{
    const auto stamp = settings.getSiblingFile ("wizard_hold.json");
    {
        auto peer = startPeer();
        EXPECT_EQ (peer->request ("logged lease taken (RezovErizo.Wizard.lease."), "yes") << peer->errorOutput();

        const auto held = peer->request ("hold", 120000);
        ASSERT_TRUE (held.startsWith ("ok ")) << held << "\n"
                                              << peer->errorOutput();
        const auto holdId = held.fromFirstOccurrenceOf ("ok ", false, false);
        EXPECT_EQ (peer->request ("logged Release -> replied ok hold_id=" + holdId + " -> gate released"), "yes")
            << peer->errorOutput();
        EXPECT_EQ (peer->request ("status", 30000), "held " + holdId + " " + peer->request ("pid"));
        EXPECT_TRUE (stamp.existsAsFile());
        // The host stops its engine on its message thread after it has replied.
        EXPECT_TRUE (waitUntil ([&] {
            return hostLogged ("[engine] stop: released for the Ondrel (sink, sources, keep-alive, shuttle, tap / aggregate, PipeWire node)");
        }, 60000));

        EXPECT_EQ (peer->request ("restore"), "sent");
        EXPECT_TRUE (waitUntil ([&] { return ! stamp.exists(); }, 60000)) << peer->errorOutput();
        EXPECT_TRUE (waitUntil ([&] { return peer->request ("logged lease released (flow exit)") == "yes"; }, 60000))
            << peer->errorOutput();
        peer->send ("quit");
        EXPECT_EQ (peer->finish (30000), 0);
    }

    // A peer that dies while it holds the devices. Its lease goes with it: the host restores by
    // itself once it sees the lease gone, unless the next peer has taken the lease first, and
    // then the next one restores for it. Which comes first is the machine's to say.
    std::int64_t deadPid = 0;
    {
        auto peer = startPeer();
        const auto held = peer->request ("hold", 120000);
        ASSERT_TRUE (held.startsWith ("ok ")) << held << "\n"
                                              << peer->errorOutput();
        deadPid = peer->request ("pid").getLargeIntValue();
        // The owed record is on disk before the peer dies. Once it is dead the host may restore
        // at its next tick, before this thread looks again on a busy machine.
        EXPECT_TRUE (stamp.existsAsFile());
        peer->killHard();
    }
    auto next = startPeer();
    EXPECT_EQ (next->request ("recover"), "started");
    EXPECT_TRUE (waitUntil (
        [&] {
            return next->request ("logged Vasq is held for wizard pid " + juce::String (deadPid) + " (a previous run) - restoring")
                    == "yes"
                || (next->request ("logged Status -> replied (not held)") == "yes"
                    && hostLogged ("wizard hold: lease gone (held -> "));
        },
        60000))
        << next->errorOutput();
    EXPECT_TRUE (waitUntil ([&] { return ! stamp.exists(); }, 60000)) << next->errorOutput();
    next->send ("quit");
    EXPECT_EQ (next->finish (30000), 0);

    // Without a tray the window's close button quits; the socket goes with the host.
    EXPECT_TRUE (waitUntil (
        [&] {
            runTool ({ "close", "Tessaly Desktop" });
            return ! socket.exists();
        },
        120000));
    EXPECT_EQ (host->finish (120000), 0) << host->errorOutput();
    EXPECT_FALSE (socket.exists());
}
} // namespace
