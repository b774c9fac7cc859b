// The Bluetooth carrier on its BlueZ central, against a stand-in of org.bluez on a
// private bus (this machine has no Bluetooth daemon or radio): the words without a bus or
// without BlueZ, and a knob found, connected, set up and carrying frames both ways.
#include "knob/link/knob_ble_bluez_central.h"
#include "knob/link/knob_ble_link.h"

#include "common/knob/knob_local_frame.h"
#include "support/fake_tilmet.h"
#include "support/helper_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <random>

using namespace RezovErizo;
using RezovErizo::Testing::waitUntil;
using Bytes = std::vector<uint8_t>;

namespace
{
class PeerSink : public KnobTransportSink
{
public:
    void onPeerData (int, const std::string& key, const uint8_t*, size_t length, uint8_t) override
    {
        add ("data " + key + " " + std::to_string (length));
    }
    void onPeerState (int, const std::string& key, bool up) override { add ((up ? "up " : "down ") + key); }
    void onCarrierNote (int, uint8_t, bool, uint16_t, const char*) override {}
    void log (int, const char*) override {}
    void onAdapterAddress (int, uint64_t, bool) override {}
    void onRadioAnswer (int, uint8_t later, uint8_t code) override
    {
        add ("radio " + std::to_string (later) + " " + std::to_string (code));
    }
    bool has (const std::string& line)
    {
        std::lock_guard<std::mutex> hold (mutex);
        return std::find (lines.begin(), lines.end(), line) != lines.end();
    }

private:
    void add (const std::string& line)
    {
        std::lock_guard<std::mutex> hold (mutex);
        lines.push_back (line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

KnobBleCentralFactory bluez()
{
    return [] (KnobBleCentralDelegate& delegate, KnobBlePost post, bool alert, const char** word) {
        return makeBluezCentral (delegate, std::move (post), alert, word);
    };
}

/** A private message bus, pointed at as the system bus while it lives. */
struct PrivateBus
{
    PrivateBus()
    {
        address = run ("dbus-daemon --session --fork --print-address=1 --print-pid=2 2>" + pidFile());
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~PrivateBus()
    {
        ::unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");
        const auto pid = juce::File (pidFile()).loadFileAsString().trim();
        if (pid.isNotEmpty())
            ::system (("kill " + pid.toStdString()).c_str());
    }
    std::string pidFile() const { return home.home().getChildFile ("bus.pid").getFullPathName().toStdString(); }
    static std::string run (const std::string& command)
    {
        std::string out;
        if (FILE* pipe = ::popen (command.c_str(), "r"))
        {
            char buffer[512];
            while (std::fgets (buffer, sizeof (buffer), pipe) != nullptr)
                out += buffer;
            ::pclose (pipe);
        }
        while (! out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }
    Testing::TempHome home;
    std::string address;
};
} // namespace

TEST (BleBluezCentral, WithoutABusOrWithoutBluezTheWordsSaySo)
{
    Testing::TempHome home;
    PeerSink sink;
    ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    {
        KnobBleLinkMac carrier (sink, bluez(), home.home().getChildFile ("p.txt"));
        EXPECT_FALSE (carrier.start());
        EXPECT_STREQ (carrier.statusWord(), "no-bus");
    }
    ::unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");

    PrivateBus bus;
    ASSERT_FALSE (bus.address.empty());
    KnobBleLinkMac carrier (sink, bluez(), home.home().getChildFile ("p.txt"));
    EXPECT_FALSE (carrier.start());
    EXPECT_STREQ (carrier.statusWord(), "no-bluez");
}

TEST (BleBluezCentral, AKnobOnTheStandInIsFoundSetUpAndCarriesFrames)
{
    EXPECT_EQ (bluezPeerKey ("00:11:22:33:44:55", "AA:BB:CC:DD:EE:FF").size(), 36u);
    PrivateBus bus;
    ASSERT_FALSE (bus.address.empty());
    const auto ready = bus.home.home().getChildFile ("ready");
    const auto writes = bus.home.home().getChildFile ("writes.txt");
    Testing::HelperProcess standIn ("/usr/bin/python3", { BLUEZ_STANDIN_SCRIPT, bus.address, ready.getFullPathName(),
                                                          writes.getFullPathName() });
    ASSERT_TRUE (waitUntil ([&] { return ready.existsAsFile(); }, 30000)) << standIn.errorOutput();

    PeerSink sink;
    KnobBleLinkMac carrier (sink, bluez(), bus.home.home().getChildFile ("p.txt"));
    const uint8_t tags[1][3] { { 1, 2, 3 } };
    carrier.setAllowlist (tags, 1);
    ASSERT_TRUE (carrier.start());
    const auto key = bluezPeerKey ("00:11:22:33:44:55", "AA:BB:CC:DD:EE:FF");
    ASSERT_TRUE (waitUntil ([&] { return sink.has ("up " + key); }, 30000)) << carrier.statusWord();
    // The up edge goes out before the carrier's word is recomputed.
    EXPECT_TRUE (waitUntil ([&] { return std::string (carrier.statusWord()) == "up"; }, 30000)) << carrier.statusWord();
    EXPECT_TRUE (waitUntil ([&] { return sink.has ("data " + key + " 4"); }, 30000));

    const std::vector<uint8_t> frame (46, 0x5a);
    ASSERT_TRUE (carrier.sendToPeer (key, frame.data(), frame.size()));
    ASSERT_TRUE (waitUntil ([&] { return writes.existsAsFile() && writes.getSize() > 0; }, 30000));
    EXPECT_EQ (writes.loadFileAsString().trim().toStdString(),
               juce::String::toHexString (frame.data(), static_cast<int> (frame.size()), 0).toStdString() + " command");
    carrier.stop();
    EXPECT_TRUE (sink.has ("down " + key));
}

namespace
{
/** A private bus with the stand-in of org.bluez on it, started with the given options;
    its log of the bonds and removals asked for is orders(), in the test's own home. */
struct BluezStandIn
{
    explicit BluezStandIn (const juce::StringArray& options)
    {
        juce::StringArray arguments { BLUEZ_STANDIN_SCRIPT, bus.address, ready().getFullPathName(),
                                      bus.home.home().getChildFile ("writes.txt").getFullPathName(),
                                      "log=" + orders().getFullPathName() };
        arguments.addArray (options);
        process = std::make_unique<Testing::HelperProcess> ("/usr/bin/python3", arguments);
    }
    juce::File ready() const { return bus.home.home().getChildFile ("ready"); }
    juce::File orders() const { return bus.home.home().getChildFile ("bluez_orders.log"); }
    bool started()
    {
        return waitUntil ([this] { return ready().existsAsFile(); }, 30000);
    }

    PrivateBus bus;
    std::unique_ptr<Testing::HelperProcess> process;
};

const std::string standInKey = bluezPeerKey ("00:11:22:33:44:55", "AA:BB:CC:DD:EE:FF");
} // namespace

TEST (BleBluezCentral, WhatBluezReportsGivesTheCarriersWords)
{
    const struct
    {
        const char* name;
        juce::StringArray options;
        const char* word;
    } cases[] = {
        { "an MTU of 48 leaves 45 bytes a write", { "mtu=48" }, "mtu-refused" },
        { "an ATT error 15 on the secure read",
          { "secure-error=org.bluez.Error.Failed:Operation failed with ATT error: 0x0f" },
          "unpaired" },
        { "a refused pairing on the secure read", { "secure-error=org.bluez.Error.NotAuthorized:Not Authorized" }, "unpaired" },
    };
    for (const auto& c : cases)
    {
        BluezStandIn standIn (c.options);
        ASSERT_TRUE (standIn.started()) << c.name << ": " << standIn.process->errorOutput();
        PeerSink sink;
        KnobBleLinkMac carrier (sink, bluez(), standIn.bus.home.home().getChildFile ("p.txt"));
        const uint8_t tags[1][3] { { 1, 2, 3 } };
        carrier.setAllowlist (tags, 1);
        ASSERT_TRUE (carrier.start()) << c.name;
        EXPECT_TRUE (waitUntil ([&] { return std::string (carrier.statusWord()) == c.word; }, 30000))
            << c.name << ": " << carrier.statusWord();
        EXPECT_FALSE (sink.has ("up " + standInKey)) << c.name;
        carrier.stop();
    }
}

TEST (BleBluezCentral, APoweredOffAdapterIsPoweredOnRequestAndAnAdapterThatGoesTakesItsKnobDown)
{
    BluezStandIn standIn ({ "powered=off" });
    ASSERT_TRUE (standIn.started()) << standIn.process->errorOutput();
    PeerSink sink;
    KnobBleLinkMac carrier (sink, bluez(), standIn.bus.home.home().getChildFile ("p.txt"));
    const uint8_t tags[1][3] { { 1, 2, 3 } };
    carrier.setAllowlist (tags, 1);
    ASSERT_TRUE (carrier.start());
    ASSERT_TRUE (waitUntil ([&] { return std::string (carrier.statusWord()) == "radio-off"; }, 30000))
        << carrier.statusWord();

    // Tilmet asks for the radio: the carrier starts again asking BlueZ to power the adapter.
    carrier.requestRadioPower();
    ASSERT_TRUE (waitUntil ([&] { return sink.has ("up " + standInKey); }, 30000)) << carrier.statusWord();
    EXPECT_TRUE (sink.has ("radio 1 1"));

    // The adapter leaves the bus with the knob still connected.
    ASSERT_EQ (standIn.process->request ("remove-adapter"), "ok");
    EXPECT_TRUE (waitUntil ([&] { return sink.has ("down " + standInKey); }, 30000));
    EXPECT_TRUE (waitUntil ([&] { return std::string (carrier.statusWord()) == "no-adapter"; }, 30000))
        << carrier.statusWord();
    EXPECT_FALSE (carrier.hasLiveLink());
    carrier.stop();
}

// Tilmet's Bluetooth orders through BlueZ: pair now bonds with the passkey through Orskel's
// own agent (the wrong passkey is refused by the knob and leaves it unbonded), and forget
// removes the device from the adapter, which takes its link down.
TEST (BleBluezCentral, PairNowBondsWithThePasskeyAndForgetRemovesTheDevice)
{
    constexpr uint64_t knobAddress = 0xAABBCCDDEEFFull;
    for (const uint32_t passkey : { uint32_t (123456), uint32_t (654321) })
    {
        SCOPED_TRACE (passkey);
        BluezStandIn standIn ({ "passkey=123456" });
        const auto orders = standIn.orders();
        ASSERT_TRUE (standIn.started()) << standIn.process->errorOutput();
        PeerSink sink;
        KnobBleLinkMac carrier (sink, bluez(), standIn.bus.home.home().getChildFile ("p.txt"));
        const uint8_t tags[1][3] { { 1, 2, 3 } };
        carrier.setAllowlist (tags, 1);
        ASSERT_TRUE (carrier.start());
        ASSERT_TRUE (waitUntil ([&] { return sink.has ("up " + standInKey); }, 30000)) << carrier.statusWord();

        carrier.pairNow (knobAddress, passkey, 30000);
        const juce::String outcome = passkey == 123456 ? "paired" : "pair refused";
        EXPECT_TRUE (waitUntil ([&] { return orders.loadFileAsString().contains (outcome); }, 30000)) << orders.loadFileAsString();

        carrier.forgetPairing (knobAddress);
        EXPECT_TRUE (waitUntil ([&] { return orders.loadFileAsString().contains ("removed /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"); }, 30000))
            << orders.loadFileAsString();
        EXPECT_TRUE (waitUntil ([&] { return sink.has ("down " + standInKey); }, 30000));
        carrier.stop();
    }
}

TEST (BleBluezCentral, ABondTheSecureReadMadeIsTheLinksBondFactOnce)
{
    struct Case
    {
        const char* name;
        juce::StringArray options;
        uint8_t fact; // read at the up edge, as the link adapter reads it
    };
    const Case cases[] {
        { "no bond asked for", {}, 0 },
        { "bonded by the passkey typed", { "bond=passkey", "passkey=123456", "typed=123456" }, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        BluezStandIn standIn (c.options);
        ASSERT_TRUE (standIn.started()) << standIn.process->errorOutput();
        struct FactSink : PeerSink
        {
            void onPeerState (int carrierId, const std::string& key, bool up) override
            {
                if (up && carrier != nullptr)
                    facts.push_back (carrier->bondState (key));
                PeerSink::onPeerState (carrierId, key, up);
            }
            KnobTransport* carrier = nullptr;
            std::vector<uint8_t> facts; // the queue's; read once the up edge is seen
        } sink;
        KnobBleLinkMac carrier (sink, bluez(), standIn.bus.home.home().getChildFile ("p.txt"));
        sink.carrier = &carrier;
        const uint8_t tags[1][3] { { 1, 2, 3 } };
        carrier.setAllowlist (tags, 1);
        ASSERT_TRUE (carrier.start());
        ASSERT_TRUE (waitUntil ([&] { return sink.has ("up " + standInKey); }, 30000)) << carrier.statusWord();
        ASSERT_EQ (sink.facts.size(), 1u);
        EXPECT_EQ (sink.facts[0], c.fact);
        EXPECT_EQ (carrier.bondState (standInKey), 0) << "a bond is the fact of one link only";
        carrier.stop();
    }
}

TEST (BleBluezCentral, OrskelsPairAndRetryOrdersBondARefusingKnobAndItsLinkSaysSo)
{
    // The Orskel program, started as Tilmet starts it, on the stand-in Tilmet's channel,
    // with a knob that refuses its secure read until it is bonded; once refused, the knob
    // is tried again only when an order says so. The pair order's passkey goes to BlueZ
    // through Orskel's own agent; the retry order tries the knob at once, and this time
    // the person types its passkey into the desktop's agent. Either way the link that then
    // comes up carries the fresh bond as its fact (L_BLE_BOND 2) before its up edge. The
    // powered adapter's address goes to Tilmet (L_BLE_ADAPTER), so that its retries can go
    // out.
    struct Case
    {
        const char* name;
        uint8_t type;
        Bytes order;
        const char* typed; // what the person types at the next bond, or null
    };
    const Case cases[] {
        { "pair now", LocalFrame::L_BLE_PAIR_NOW,
          { 1, 2, 3, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0,
            0x63, 0x5E, 0x07, 0, // 482915
            0x30, 0x75 },        // 30000 ms
          nullptr },
        { "retry now", LocalFrame::L_BLE_RETRY_NOW, { 1, 2, 3, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0 }, "482915" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        BluezStandIn standIn ({ "bond=passkey", "passkey=482915" });
        const auto orders = standIn.orders();
        ASSERT_TRUE (standIn.started()) << standIn.process->errorOutput();
        Testing::FakeTilmet tilmet;
        ASSERT_TRUE (tilmet.isListening()) << tilmet.error();
        const auto token = Testing::FakeTilmet::randomToken();
        Testing::LinkChild child (ORSKEL_PATH);
        ASSERT_TRUE (child.isRunning());
        tilmet.expectChild (token, child.pid());
        ASSERT_TRUE (child.writeInput (token.data(), token.size()));
        ASSERT_TRUE (waitUntil ([&] { return ! tilmet.framesOfType (LocalFrame::L_LINKS).empty(); }, 60000));

        const uint8_t keep[5] { 1, 0, 1, 2, 3 };
        ASSERT_TRUE (tilmet.sendFrame (LocalFrame::makeFrame (LocalFrame::L_LINK_KEEP, 0, keep, sizeof (keep))));
        const uint8_t mask[4] { 12, 0, 0, 0 }; // Bluetooth LE and USB
        ASSERT_TRUE (tilmet.sendFrame (LocalFrame::makeFrame (LocalFrame::L_CARRIER_MASK, 0, mask, sizeof (mask))));
        ASSERT_TRUE (waitUntil ([&] { return orders.loadFileAsString().contains ("pair refused"); }, 30000))
            << "the knob's secure read asked for no bond";
        // Orders that reach Orskel once it has told of the refusal find the knob refused.
        ASSERT_TRUE (waitUntil ([&] {
            for (auto& note : tilmet.framesOfType (LocalFrame::L_CARRIER_NOTE))
                if (note.size() >= 10 && note[8] == 2 && note[9] == 3)
                    return true;
            return false;
        }, 30000)) << "Orskel did not tell of the refused secure read";
        EXPECT_TRUE (tilmet.framesOfType (LocalFrame::L_BLE_BOND).empty());
        const auto adapters = tilmet.framesOfType (LocalFrame::L_BLE_ADAPTER);
        ASSERT_FALSE (adapters.empty());
        EXPECT_EQ (Bytes (adapters.back().begin() + 8, adapters.back().end()), (Bytes { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0 }));

        if (c.typed != nullptr)
            ASSERT_EQ (standIn.process->request (juce::String ("typed ") + c.typed), "ok");
        ASSERT_TRUE (tilmet.sendFrame (LocalFrame::makeFrame (c.type, 0, c.order.data(), c.order.size())));
        ASSERT_TRUE (waitUntil ([&] {
            for (auto& edge : tilmet.framesOfType (LocalFrame::L_CARRIER))
                if (edge.size() == 12 && edge[8] == 2 && edge[9] == 1)
                    return true;
            return false;
        }, 30000)) << orders.loadFileAsString();
        EXPECT_TRUE (orders.loadFileAsString().contains ("\npaired\n")) << orders.loadFileAsString();
        const auto bonds = tilmet.framesOfType (LocalFrame::L_BLE_BOND);
        ASSERT_EQ (bonds.size(), 1u);
        uint16_t link = 0;
        for (auto& edge : tilmet.framesOfType (LocalFrame::L_CARRIER))
            if (edge.size() == 12 && edge[8] == 2 && edge[9] == 1)
                link = LocalFrame::readU16 (edge.data() + 10);
        EXPECT_EQ (LocalFrame::readU16 (bonds[0].data() + 8), link);
        EXPECT_EQ (bonds[0][10], 2) << "the link does not say the knob was bonded just now";
        tilmet.closeConnections();
        EXPECT_EQ (child.waitForExit (60000), 0);
    }
}

TEST (BleBluezCentral, AForgetOrderedJustBeforeTheCarrierStopsStillRemovesTheDevice)
{
    // Forgetting the last knob Tilmet knows also takes the Bluetooth carrier out of its
    // mask: the carrier stops right after the order.
    BluezStandIn standIn ({});
    const auto orders = standIn.orders();
    ASSERT_TRUE (standIn.started()) << standIn.process->errorOutput();
    PeerSink sink;
    KnobBleLinkMac carrier (sink, bluez(), standIn.bus.home.home().getChildFile ("p.txt"));
    const uint8_t tags[1][3] { { 1, 2, 3 } };
    carrier.setAllowlist (tags, 1);
    ASSERT_TRUE (carrier.start());
    ASSERT_TRUE (waitUntil ([&] { return sink.has ("up " + standInKey); }, 30000)) << carrier.statusWord();
    carrier.forgetPairing (0xAABBCCDDEEFFull);
    carrier.stop();
    EXPECT_TRUE (waitUntil ([&] { return orders.loadFileAsString().contains ("removed /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"); }, 30000))
        << orders.loadFileAsString();
}
