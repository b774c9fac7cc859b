// The peer link adapter over a stub peer carrier: link ids and bond facts, closes and
// holds, adapter and radio frames, and the orders that carry a Bluetooth address; then
// over the real Bluetooth carrier on a simulated radio.
#include "knob/link/knob_ble_link.h"
#include "knob/link/knob_peer_link_adapter.h"

#include "common/knob/knob_local_frame.h"
#include "support/simulated_ble_radio.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace RezovErizo;
using Bytes = std::vector<uint8_t>;

namespace
{
// Turns the adapter's reports into text lines under one lock, so a test can compare content and
// order together even when reports come from several threads. Received data is noted by its
// length, and log lines are discarded.
class JournalSink : public OrskelSink
{
public:
    uint16_t allocateLinkId (int) override
    {
        std::lock_guard<std::mutex> hold (mutex);
        // Ids count up from 1, which makes the expected lines predictable; 0 means that no link
        // was granted.
        return refuse ? 0 : ++lastId;
    }
    void linkEdge (int carrier, uint16_t linkId, bool up) override
    {
        add ("edge " + std::to_string (carrier) + " " + std::to_string (linkId) + (up ? " up" : " down"));
        // Runs after the line is stored and with the lock released, so the callback may use the
        // sink or the carrier without a deadlock.
        if (! up && onLinkDown)
            onLinkDown();
    }
    void received (int carrier, uint16_t linkId, const uint8_t*, size_t length, uint8_t) override
    {
        add ("rx " + std::to_string (carrier) + " " + std::to_string (linkId) + " " + std::to_string (length));
    }
    void carrierNote (int, uint8_t kind, bool, uint16_t, const char*) override { add ("note " + std::to_string (kind)); }
    // Payload bytes are written in decimal: type 50 with 1, 0, 0, 0 becomes "local 50 1 0 0 0".
    void sendLocal (uint8_t type, const uint8_t* payload, size_t length) override
    {
        std::string line = "local " + std::to_string (type);
        for (size_t i = 0; i < length; ++i)
            line += " " + std::to_string (payload[i]);
        add (line);
    }
    void log (int, const char*) override {}

    /** Runs as a link goes down (the adapter's stop reports its links before it waits
        for a send). */
    std::function<void()> onLinkDown;

    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> hold (mutex);
        return lines;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold (mutex);
        lines.clear();
    }
    bool refuse = false;

private:
    void add (const std::string& line)
    {
        std::lock_guard<std::mutex> hold (mutex);
        lines.push_back (line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    uint16_t lastId = 0;
};

/** A peer carrier whose usable peers the test sets; it records what reaches it. */
class StubPeerCarrier : public KnobTransport
{
public:
    const char* name() const override { return "ble"; }
    // The number 2 in the expected edge and rx lines is this id.
    int carrierId() const override { return 2; }
    bool start() override { return true; }
    /** Stopping ends a send held inside the carrier, as a real carrier's stop does. */
    void stop() override
    {
        // The line is stored before held sends are released, so the "sent" of a send that was
        // still inside follows "stop" in the journal.
        add ("stop");
        setSendsHeld (false);
    }
    bool hasLiveLink() const override { return ! usable.empty(); }
    const char* statusWord() const override { return "up"; }
    /** A send stays inside the carrier while sends are held. */
    bool sendToPeer (const std::string&, const uint8_t*, size_t) override
    {
        // "send" is noted on entry and "sent" on leaving, so the journal shows whether a stop came
        // while the send was inside.
        add ("send");
        {
            std::unique_lock<std::mutex> hold (gateMutex);
            // The condition is checked before sleeping: a send passes at once when nothing is
            // held, and a release that came earlier is not missed.
            gate.wait (hold, [this] { return ! holdSends; });
        }
        add ("sent");
        return true;
    }
    void setSendsHeld (bool held)
    {
        {
            std::lock_guard<std::mutex> hold (gateMutex);
            holdSends = held;
        }
        gate.notify_all();
    }
    void listPeers (std::vector<std::string>& keys) const override
    {
        // Appends to the caller's list and does not clear it.
        std::lock_guard<std::mutex> hold (mutex);
        keys.insert (keys.end(), usable.begin(), usable.end());
    }
    void setPairingWindow (bool) override {}
    void requestRadioPower() override {}
    void dropRefusedPeer (const std::string& key) override { add ("dropRefused " + key); }
    void dropForgottenPeer (const std::string& key) override { add ("dropForgotten " + key); }
    void setAllowlist (const uint8_t (*)[3], size_t count) override { add ("allowlist " + std::to_string (count)); }
    void forgetPairing (uint64_t address) override { add ("forget " + hex (address)); }
    void retryNow (uint64_t address) override { add ("retry " + hex (address)); }
    void pairNow (uint64_t address, uint32_t passkey, uint16_t windowMs) override
    {
        add ("pair " + hex (address) + " " + std::to_string (passkey) + " " + std::to_string (windowMs));
    }
    // Fixed at 0, so the bond frames expected below hold zeros after the link id.
    uint8_t bondState (const std::string&) override { return 0; }

    // Changes what listPeers returns and tells the adapter nothing. The test has to follow it with
    // onPeerState, tick or another call that makes the adapter look.
    void setUsable (std::vector<std::string> keys)
    {
        std::lock_guard<std::mutex> hold (mutex);
        usable = std::move (keys);
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> hold (mutex);
        return journal;
    }

private:
    static std::string hex (uint64_t value)
    {
        char text[20];
        // Twelve digits cover a 48-bit address and keep its leading zeros.
        std::snprintf (text, sizeof (text), "%012llx", static_cast<unsigned long long> (value));
        return text;
    }
    void add (const std::string& line)
    {
        std::lock_guard<std::mutex> hold (mutex);
        journal.push_back (line);
    }
    mutable std::mutex mutex;
    std::vector<std::string> usable;
    std::vector<std::string> journal;
    std::mutex gateMutex;
    std::condition_variable gate;
    bool holdSends = false;
};

class PeerLinkAdapter : public ::testing::Test
{
protected:
    PeerLinkAdapter()
        : adapter (sink, [this] (KnobTransportSink&) { return stub = new StubPeerCarrier(); },
                   [this] { return clockMs.load(); }, {})
    {
    }

    JournalSink sink;
    // Borrowed: the factory hands the object to the adapter, and the test keeps this pointer just
    // to steer and read it.
    StubPeerCarrier* stub = nullptr;
    // Stays at 1000 in these tests; later moments are passed to tick directly. Atomic, so that a
    // read from another thread is allowed.
    std::atomic<long long> clockMs { 1000 };
    // Declared last, because its constructor takes the sink and a factory that writes stub. Were
    // stub declared after it, the null initialiser would overwrite a pointer set during
    // construction. It is also destroyed first, while the sink still exists.
    KnobPeerLinkAdapter adapter;
};

const std::string keyA = "0A000000-0000-4000-8000-00000000000A";
// Link id 1, low byte first, then two zeros.
const std::string bond1 = "local 50 1 0 0 0";
// Six address bytes and two more, all zero: the frame for an adapter whose address is not known.
const std::string zeroAdapter = "local 52 0 0 0 0 0 0 0 0";
} // namespace

TEST_F (PeerLinkAdapter, AUsablePeerGetsOneLinkIdWithItsBondFactFirst)
{
    ASSERT_TRUE (adapter.start());
    // Removes the zero adapter frame that start reports.
    sink.clear();
    adapter.onPeerState (2, keyA, true);
    // Neither the repeated report nor the tick may open a second link for the same peer.
    adapter.onPeerState (2, keyA, true);
    stub->setUsable ({ keyA });
    adapter.tick (1000);
    EXPECT_EQ (sink.all(), (std::vector<std::string> { bond1, "edge 2 1 up" }));
    std::vector<uint16_t> links;
    adapter.listLinks (links);
    EXPECT_EQ (links, std::vector<uint16_t> { 1 });

    const uint8_t bytes[3] { 1, 2, 3 };
    adapter.onPeerData (2, keyA, bytes, 3, 1);
    // This key has no link, so its bytes leave no line and the last one is still that of keyA.
    adapter.onPeerData (2, "other", bytes, 3, 1);
    EXPECT_EQ (sink.all().back(), "rx 2 1 3");
}

TEST_F (PeerLinkAdapter, ClosingWithHoldZeroReopensUnderANewId)
{
    adapter.start();
    stub->setUsable ({ keyA });
    adapter.onPeerState (2, keyA, true);
    sink.clear();
    // The carrier still lists keyA and there is no hold, so one call gives all three lines: link 1
    // down, the bond fact of link 2, link 2 up. The old id is not used again.
    adapter.closeLink (1, 0);
    EXPECT_EQ (sink.all(), (std::vector<std::string> { "edge 2 1 down", "local 50 2 0 0 0", "edge 2 2 up" }));
}

TEST_F (PeerLinkAdapter, ARefusedLinkIsHeldAndTheCarrierAskedToDropIt)
{
    adapter.start();
    stub->setUsable ({ keyA });
    adapter.onPeerState (2, keyA, true);
    sink.clear();
    // Closed at clock 1000 with hold 2, which lasts 750 ms here: the tick at 1749 is still too
    // early and the one at 1750 opens link 2.
    adapter.closeRefusedLink (1, 2);
    EXPECT_EQ (stub->calls().back(), "dropRefused " + keyA);
    // The peer goes away and returns during the hold, which must not shorten it.
    adapter.onPeerState (2, keyA, false);
    stub->setUsable ({});
    adapter.tick (1100);
    stub->setUsable ({ keyA });
    adapter.onPeerState (2, keyA, true);
    adapter.tick (1749);
    EXPECT_EQ (sink.all(), std::vector<std::string> { "edge 2 1 down" });
    adapter.tick (1750);
    EXPECT_EQ (sink.all().back(), "edge 2 2 up");
}

TEST_F (PeerLinkAdapter, AdapterAndRadioFrames)
{
    ASSERT_TRUE (adapter.start());
    EXPECT_EQ (sink.all(), std::vector<std::string> { zeroAdapter });
    adapter.onAdapterAddress (2, 0xAABBCCDDEEFFull, true);
    adapter.onAdapterAddress (2, 0xAABBCCDDEEFFull, true);
    // The start frame and one for the address; the identical second report added none.
    EXPECT_EQ (sink.all().size(), 2u);
    // The address goes out high byte first (0xAA is 170, 0xFF is 255), unlike link ids, then the
    // flag as 1 and a zero.
    EXPECT_EQ (sink.all().back(), "local 52 170 187 204 221 238 255 1 0");
    adapter.stop();
    EXPECT_EQ (sink.all().back(), zeroAdapter);
    sink.clear();
    // A second start reports the zero adapter again, although stop has just done so.
    ASSERT_TRUE (adapter.start());
    EXPECT_EQ (sink.all(), std::vector<std::string> { zeroAdapter });

    sink.clear();
    // Codes 1 and 5 produce a frame each, while 0 and 6 produce none.
    for (uint8_t code : { 0, 1, 5, 6 })
        adapter.onRadioAnswer (2, 1, code);
    EXPECT_EQ (sink.all(), (std::vector<std::string> { "local 54 1 1 0 0", "local 54 1 5 0 0" }));
}

TEST_F (PeerLinkAdapter, AddressOrdersReachThePeerCarrierUnchanged)
{
    // Three id bytes, the address high byte first, then the passkey and the window low byte first:
    // 40 E2 01 00 is 0x0001E240 = 123456, and 30 75 is 0x7530 = 30000.
    const uint8_t order[15] { 1, 2, 3, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x40, 0xE2, 0x01, 0x00, 0x30, 0x75 };
    adapter.forgetBluetoothPairing (order);
    adapter.retryBluetoothNow (order);
    adapter.pairBluetoothNow (order);
    // The first byte is the count. The 12 given here reaches the carrier as 10.
    const uint8_t list[] { 12, 1, 2, 3 };
    adapter.setAllowlist (list);
    EXPECT_EQ (stub->calls(), (std::vector<std::string> { "forget aabbccddeeff", "retry aabbccddeeff",
                                                          "pair aabbccddeeff 123456 30000", "allowlist 10" }));
}

TEST_F (PeerLinkAdapter, ReportsAfterStopChangeNothing)
{
    adapter.start();
    stub->setUsable ({ keyA });
    adapter.onPeerState (2, keyA, true);
    adapter.stop();
    // Cleared after stop, so the link's own down edge is out of the way and a line from the late
    // report would stand alone.
    sink.clear();
    adapter.onPeerState (2, keyA, false);
    EXPECT_TRUE (sink.all().empty());
}

// Stop and a send into the peer carrier exclude each other: stop waits for a send inside
// the carrier, and past its bound stops the carrier anyway and says why.
TEST (PeerLinkAdapterStop, WaitsForASendInsideTheCarrierWithinItsBound)
{
    struct Case
    {
        const char* name;
        bool sendEndsAsStopBegins;
        // The carrier's whole journal in order; the place of "stop" relative to "sent" tells the
        // two cases apart.
        std::vector<std::string> calls;
        bool logged;
    };
    const std::vector<Case> cases {
        { "a send that ends", true, { "send", "sent", "stop" }, false },
        { "a send that stays inside until the carrier stops", false, { "send", "stop", "sent" }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        JournalSink sink;
        StubPeerCarrier* stub = nullptr;
        // Declared before the adapter, as the log callback refers to both the mutex and the list
        // for as long as the adapter lives.
        std::mutex logMutex;
        std::vector<std::string> logged;
        KnobPeerLinkAdapter adapter (sink, [&stub] (KnobTransportSink&) { return stub = new StubPeerCarrier(); },
                                     [] { return 1000LL; }, [&] (const char* line) {
                                         std::lock_guard<std::mutex> hold (logMutex);
                                         logged.push_back (line);
                                     });
        ASSERT_TRUE (adapter.start());
        stub->setUsable ({ keyA });
        adapter.onPeerState (2, keyA, true);
        stub->setSendsHeld (true);
        // In the first case the link's down edge releases the send, so stop finds the carrier
        // empty within its bound. In the second, the send stays until the stub's own stop releases
        // it.
        if (c.sendEndsAsStopBegins)
            sink.onLinkDown = [stub] { stub->setSendsHeld (false); };
        const uint8_t bytes[3] { 1, 2, 3 };
        // Returns although the carrier holds the send, because the link's sender thread is the one
        // that waits inside.
        ASSERT_TRUE (adapter.send (1, bytes, sizeof (bytes)));
        // The first journal line is "send", so from here on the send is known to be inside the
        // carrier. Stopping earlier could miss the overlap under test.
        ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return ! stub->calls().empty(); }));
        adapter.stop(); // joins the link's sender
        EXPECT_EQ (stub->calls(), c.calls);
        std::lock_guard<std::mutex> hold (logMutex);
        EXPECT_EQ (logged.size(), c.logged ? 1u : 0u);
        // The size check above does not end the test, so the list is checked again before its
        // first line is read.
        if (c.logged && ! logged.empty())
            EXPECT_NE (logged[0].find ("stopping a carrier with a send still inside it"), std::string::npos) << logged[0];
    }
}

TEST (PeerLinkAdapterOverBle, TheSimulatedKnobsFramesArriveOnCarrierTwo)
{
    Testing::TempHome home;
    Testing::SimulatedBleRadio radio;
    Testing::SimulatedBleRadio::Knob knob;
    knob.id = keyA;
    radio.addKnob (knob);
    JournalSink sink;
    KnobPeerLinkAdapter adapter (
        sink,
        [&] (KnobTransportSink& peerSink) {
            return new KnobBleLinkMac (peerSink, radio.factory(), home.home().getChildFile ("orskel_ble_proven.txt"));
        },
        [] { return 0LL; }, {});
    // One entry, the id 1, 2, 3. It is set before start, so the carrier has it from the beginning.
    const uint8_t list[] { 1, 1, 2, 3 };
    adapter.setAllowlist (list);
    ASSERT_TRUE (adapter.start());
    ASSERT_TRUE (Testing::waitUntil ([&] { return adapter.hasLiveLink(); }));
    // Gives the adapter a chance to turn the live peer into a link before the links are listed; 0
    // matches its clock.
    adapter.tick (0);
    std::vector<uint16_t> links;
    adapter.listLinks (links);
    ASSERT_EQ (links.size(), 1u);
    // Twenty bytes of value 5; the length is what the rx line below shows.
    radio.notify (keyA, Bytes (20, 5));
    ASSERT_TRUE (Testing::waitUntil ([&] {
        const auto lines = sink.all();
        return std::find (lines.begin(), lines.end(), "rx 2 " + std::to_string (links[0]) + " 20") != lines.end();
    }));
    const Bytes frame (30, 9);
    ASSERT_TRUE (adapter.send (links[0], frame.data(), frame.size()));
    // The send is finished on another thread, so the write is awaited. The 30 bytes must reach the
    // radio as one write, unchanged.
    ASSERT_TRUE (Testing::waitUntil ([&] { return radio.knob (keyA).writes.size() == 1; }));
    EXPECT_EQ (radio.knob (keyA).writes[0], frame);
    adapter.stop();
}
