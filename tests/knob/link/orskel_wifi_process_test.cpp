// The Orskel program on the host side of two network namespaces, started by the stand-in
// Tilmet: Tilmet switches the Wi-Fi carrier on, names the knob it knows and orders a dial;
// on the knob side a responder of the test's own answers the multicast query and node's
// ws serves the knob's WebSocket.
#include "common/knob/knob_local_frame.h"
#include "support/fake_tilmet.h"
#include "support/helper_process.h"
#include "support/knob_network_namespaces.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <random>

using namespace RezovErizo;
using RezovErizo::Testing::KnobNetworkNamespaces;
using RezovErizo::Testing::waitUntil;
using Bytes = std::vector<uint8_t>;

TEST (OrskelWifiProcess, TilmetsDialReachesAKnobAcrossTheNamespacesAndBytesGoBothWays)
{
    // A machine without the needed rights or tools skips the test instead of failing it.
    // GTEST_SKIP returns from the test at once.
    if (const auto reason = KnobNetworkNamespaces::unavailableReason(); ! reason.empty())
        GTEST_SKIP() << reason;
    KnobNetworkNamespaces namespaces;
    std::string error;
    if (! namespaces.up (error))
        GTEST_SKIP() << "this machine cannot make the test's network: " << error;
    // Has to come before Orskel is started: a child process inherits the network namespace of the
    // process that forks it.
    ASSERT_TRUE (namespaces.enterHost());

    Testing::HelperProcess server ("/usr/sbin/ip", juce::StringArray { "netns", "exec", juce::String (namespaces.knobNamespace()),
                                                                      "env", "NODE_PATH=/usr/share/nodejs", "node",
                                                                      WS_ECHO_SERVER_SCRIPT, KnobNetworkNamespaces::knobAddress });
    // The server prints the port it listens on as its first line, and the responder below is given
    // that port to announce. That is why the server starts first.
    const auto port = server.readLine (15000).trim();
    // An empty string also passes containsOnly, so the second check catches a server that printed
    // nothing in time.
    ASSERT_TRUE (port.containsOnly ("0123456789") && port.isNotEmpty()) << port;
    Testing::HelperProcess responder ("/usr/sbin/ip", juce::StringArray { "netns", "exec", juce::String (namespaces.knobNamespace()),
                                                                         "/usr/bin/python3", REZOVERIZO_TEST_SUPPORT_DIR "/knob_mdns_responder.py",
                                                                         KnobNetworkNamespaces::knobAddress, port });
    // Waiting for this word keeps the carrier's query from going out before anyone can answer it.
    ASSERT_EQ (responder.readLine (15000).trim(), "ready");

    Testing::TempHome home;
    Testing::FakeTilmet tilmet;
    ASSERT_TRUE (tilmet.isListening()) << tilmet.error();
    const auto token = Testing::FakeTilmet::randomToken();
    Testing::LinkChild child (ORSKEL_PATH); // forked here, so in the host namespace
    ASSERT_TRUE (child.isRunning());
    // Registered before the token is written, so that the hello finds its record.
    tilmet.expectChild (token, child.pid());
    ASSERT_TRUE (child.writeInput (token.data(), token.size()));
    ASSERT_TRUE (waitUntil ([&] { return ! tilmet.framesOfType (LocalFrame::L_LINKS).empty(); }, 60000));

    const uint8_t mask[4] = { 10, 0, 0, 0 }; // USB and Wi-Fi
    ASSERT_TRUE (tilmet.sendFrame (LocalFrame::makeFrame (LocalFrame::L_CARRIER_MASK, 0, mask, 4)));
    // A count of one, low byte first, then the three-byte id of the knob that the dial below names
    // again.
    const uint8_t keep[5] = { 1, 0, 0xA1, 0xB2, 0xC3 };
    ASSERT_TRUE (tilmet.sendFrame (LocalFrame::makeFrame (LocalFrame::L_LINK_KEEP, 0, keep, 5)));
    ASSERT_TRUE (waitUntil ([&] { return ! tilmet.framesOfType (LocalFrame::L_WIFI_STATE).empty(); }, 20000))
        << "the knob was heard through the carrier's query";

    // The last two bytes are the order number 5, low byte first; the result repeats it in its
    // bytes 4 and 5.
    const uint8_t dial[8] = { 0xA1, 0xB2, 0xC3, 1, 0, 0, 5, 0 };
    ASSERT_TRUE (tilmet.sendFrame (LocalFrame::makeFrame (LocalFrame::L_WIFI_DIAL, 0, dial, 8)));
    ASSERT_TRUE (waitUntil ([&] { return ! tilmet.framesOfType (LocalFrame::L_WIFI_DIAL_RESULT).empty(); }, 20000));
    const auto result = tilmet.framesOfType (LocalFrame::L_WIFI_DIAL_RESULT)[0];
    const Bytes payload (result.begin() + 8, result.end());
    ASSERT_EQ (payload.size(), 8u);
    // Knob id, outcome 1 and order 5 are fixed. Orskel picks the link id in the last two bytes, so
    // that one is only checked for not being 0.
    EXPECT_EQ (Bytes (payload.begin(), payload.begin() + 6), (Bytes { 0xA1, 0xB2, 0xC3, 1, 5, 0 }));
    const uint16_t link = static_cast<uint16_t> (payload[6] | (payload[7] << 8));
    // An ASSERT, because the bytes sent below are addressed to this link.
    ASSERT_NE (link, 0);

    // one L_WIRE_TX becomes one binary frame; the knob's echo comes back as L_WIRE_RX
    const uint8_t tx[7] = { 1, 0, static_cast<uint8_t> (link & 0xFF), static_cast<uint8_t> (link >> 8), 'k', 'n', 'b' };
    ASSERT_TRUE (tilmet.sendFrame (LocalFrame::makeFrame (LocalFrame::L_WIRE_TX, 0, tx, sizeof (tx))));
    ASSERT_TRUE (waitUntil ([&] {
        // Comparing just the last three bytes keeps the check independent of what precedes the
        // data, and the size test keeps the iterator inside the frame.
        for (auto& frame : tilmet.framesOfType (LocalFrame::L_WIRE_RX))
            if (frame.size() >= 3 && std::string (frame.end() - 3, frame.end()) == "knb")
                return true;
        return false;
    }, 20000));
    // Closing the channel while relaying is a normal end, hence exit code 0. The responder and the
    // server are killed only after Orskel is gone.
    tilmet.closeConnections();
    EXPECT_EQ (child.waitForExit (60000), 0);
    responder.killHard();
    server.killHard();
}
