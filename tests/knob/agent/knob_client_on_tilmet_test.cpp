// The plug-in's own knob client against the real Tilmet program: registration, who the
// knob drives as instances come, ask and release, the status record, a frame that
// breaks its rule closing the channel, after which the client registers again, and the
// turns of simulated USB knobs (tests/support/simulated_usb_knobs.py, through a copy of
// Tilmet with the simulated link child) reaching the client.

#include "common/knob/knob_local_frame.h"
#include "plugin/knob/knob_client.h"
#include "support/helper_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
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
} // namespace RezovErizo
