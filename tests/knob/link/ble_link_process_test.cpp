// The Bluetooth carrier in the link process, behind its peer link adapter, against the
// stand-in Tilmet on the real local channel: a simulated knob's frames reach Tilmet as
// wire frames of carrier 2, and Tilmet's answer reaches the knob as one write.
#include "knob/link/knob_ble_link.h"
#include "knob/link/knob_peer_link_adapter.h"
#include "knob/link/link_process.h"

#include "common/knob/knob_build_stamp.h"
#include "common/knob/knob_local_frame.h"
#include "support/fake_tilmet.h"
#include "support/simulated_ble_radio.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <unistd.h>

using namespace RezovErizo;
using namespace RezovErizo::Orskel;
using RezovErizo::Testing::waitUntil;

TEST (OrskelBleLinkProcess, ASimulatedKnobsFramesArriveAsWireRxOnCarrierTwo)
{
    Testing::TempHome home;
    Testing::SimulatedBleRadio radio;
    Testing::SimulatedBleRadio::Knob knob;
    knob.id = "0A000000-0000-4000-8000-00000000000A";
    knob.systemConnected = true; // the system holds it connected: asked for without a scan
    radio.addKnob (knob);

    Testing::FakeTilmet::Token token {};
    // Gives the token sixteen different bytes, 0x50 to 0x5F, so a shifted or shortened copy would
    // not match it.
    for (size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<uint8_t> (0x50 + i);
    int pipeFds[2];
    ASSERT_EQ (::pipe (pipeFds), 0);
    LinkProcessSetup setup;
    setup.tokenFd = pipeFds[0];
    setup.stamp = KnobBuildStamp::thisBuild();
    setup.clock = [] {
        return static_cast<int64_t> (std::chrono::duration_cast<std::chrono::milliseconds> (
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    setup.sleep = [] (int64_t ms) { std::this_thread::sleep_for (std::chrono::milliseconds (ms)); };
    setup.parentPid = [] { return static_cast<pid_t> (1000); };
    // Fills the Bluetooth entry alone, although the mask sent later also names USB. The lambdas
    // capture radio, home, setup by reference. Those locals are declared before exit, whose
    // destructor waits for the std::async thread, so they outlive every use.
    setup.buildCarriers = [&] (CarrierTable& table, Sink& sink) {
        table.entries[CarrierTable::bleEntry] = std::make_unique<KnobPeerLinkAdapter> (
            sink,
            [&] (KnobTransportSink& peerSink) {
                return new KnobBleLinkMac (peerSink, radio.factory(), home.home().getChildFile ("orskel_ble_proven.txt"));
            },
            setup.clock, [] (const char*) {});
    };

    Testing::FakeTilmet tilmet;
    // The link process runs on a thread of this test, so the child Tilmet must expect has the
    // test's own pid. Both this and the token written to the pipe are in place before that thread
    // starts.
    tilmet.expectChild (token, ::getpid());
    ASSERT_EQ (::write (pipeFds[1], token.data(), token.size()), 16);
    auto exit = std::async (std::launch::async, [&] { return runLinkProcess (setup); });

    uint8_t mask[4] { 12, 0, 0, 0 }; // Bluetooth LE and USB
    ASSERT_TRUE (waitUntil ([&] { return ! tilmet.framesOfType (LocalFrame::L_CHILD_HELLO).empty(); }, 30000));
    ASSERT_TRUE (tilmet.sendFrame (LocalFrame::makeFrame (LocalFrame::L_CARRIER_MASK, 0, mask, sizeof (mask))));
    // An edge frame is an 8-byte header and 4 bytes of payload: the carrier at 8, the up flag at
    // 9, the link id at 10 and 11. The wait ends at the first edge that says carrier 2 is up.
    ASSERT_TRUE (waitUntil ([&] {
        for (auto& edge : tilmet.framesOfType (LocalFrame::L_CARRIER))
            if (edge.size() == 12 && edge[8] == 2 && edge[9] == 1)
                return true;
        return false;
    }, 30000));
    uint16_t link = 0;
    for (auto& edge : tilmet.framesOfType (LocalFrame::L_CARRIER))
        if (edge.size() == 12 && edge[8] == 2 && edge[9] == 1)
            link = LocalFrame::readU16 (edge.data() + 10);
    // Checked without a wait, so the bond frame must have arrived by the time the link edge is
    // seen.
    EXPECT_FALSE (tilmet.framesOfType (LocalFrame::L_BLE_BOND).empty());

    radio.notify (knob.id, { 0x51, 0x4B, 0x02, 0x07 });
    ASSERT_TRUE (waitUntil ([&] { return ! tilmet.framesOfType (LocalFrame::L_WIRE_RX).empty(); }, 30000));
    const auto rx = tilmet.framesOfType (LocalFrame::L_WIRE_RX)[0];
    // Eight bytes of header, four that name the carrier and link, then the four bytes the knob
    // sent, which therefore begin at index 12.
    ASSERT_EQ (rx.size(), 8u + 4u + 4u);
    EXPECT_EQ (rx[8], 2);
    EXPECT_EQ (LocalFrame::readU16 (rx.data() + 10), link);
    EXPECT_EQ (rx[12], 0x51);

    // The same four-byte address goes in front of the answer, the link id low byte first: link
    // 0x0102 would be sent as 02 01. The write checked below holds 10 20 alone, so the address
    // must be stripped before the radio.
    const uint8_t answer[] = { 2, 0, static_cast<uint8_t> (link & 0xFF), static_cast<uint8_t> (link >> 8), 0x10, 0x20 };
    ASSERT_TRUE (tilmet.sendFrame (LocalFrame::makeFrame (LocalFrame::L_WIRE_TX, 0, answer, sizeof (answer))));
    ASSERT_TRUE (waitUntil ([&] { return radio.knob (knob.id).writes.size() == 1; }, 30000));
    EXPECT_EQ (radio.knob (knob.id).writes[0], (std::vector<uint8_t> { 0x10, 0x20 }));

    // Closing Tilmet's side is what ends runLinkProcess here. The bounded wait comes before get(),
    // which would block without limit if the loop kept running.
    tilmet.closeConnections();
    ASSERT_EQ (exit.wait_for (std::chrono::seconds (60)), std::future_status::ready);
    EXPECT_EQ (exit.get(), exitNormally);
    ::close (pipeFds[1]);
    ::close (pipeFds[0]);
}
