// The plug-in's own knob client against the real Tilmet program: registration, who the
// knob drives as instances come, ask and release, the status record, and a frame that
// breaks its rule closing the channel, after which the client registers again.

#include "common/knob/knob_local_frame.h"
#include "plugin/knob/knob_client.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
    KnobClient client;

    explicit Instance (const juce::String& name) : client (name, [] (const juce::String&) {}, [] {}) { client.start(); }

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
} // namespace RezovErizo
