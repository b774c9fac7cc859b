// The link child's Bluetooth adapter report on the engine: this computer's address,
// traced only when it changes; and when the engine asks the child to try a knob over
// Bluetooth now.

#include "exchange_test_knob.h"
#include "knob_admitted_engine.h"

using namespace RezovErizo;
using namespace RezovErizo::Testing;

// The counts in each row are running totals, because one engine takes the reports in order; a row
// moved or removed changes what the later rows must expect. The third row differs from the second
// only in its seventh byte, and that alone brings a second address trace.
TEST (KnobBluetoothReports, TheAdapterAddressIsTracedOnlyWhenItChanges)
{
    AdmittedEngine b;
    const std::string address = "knob: bluetooth: this computer's adapter address is ";
    const std::string off = "knob: bluetooth: this computer's Bluetooth radio is off or absent";
    struct Case
    {
        std::vector<uint8_t> report;
        size_t addressTraces, offTraces;
    };
    const Case cases[] = {
        { { 1, 2, 3, 4, 5, 6, 0, 0 }, 1, 0 },
        { { 1, 2, 3, 4, 5, 6, 0, 0 }, 1, 0 }, // the same again: nothing
        { { 1, 2, 3, 4, 5, 6, 1, 0 }, 2, 0 }, // now random
        { { 0, 0, 0, 0, 0, 0, 0, 0 }, 2, 1 },
        { { 0, 0, 0, 0, 0, 0, 0, 0 }, 2, 1 },
        { { 0, 0, 0, 0, 0, 0, 1, 0 }, 2, 1 }, // random with no address: dropped
    };
    for (const auto& c : cases)
    {
        b.childFrame (LocalFrame::L_BLE_ADAPTER, c.report);
        EXPECT_EQ (b.f->countTraces (address), c.addressTraces);
        EXPECT_EQ (b.f->countTraces (off), c.offTraces);
    }
}

TEST (KnobBluetoothReports, ARetryNowGoesOutOnlyForABondedKnobNotConnectedOverBluetooth)
{
    AdmittedEngine b;
    const auto id = knobId (1);
    b.remember ({ id });
    // The result is read as soon as onEngine returns, so this relies on the callback having run by
    // then. Only force varies between the calls.
    const auto ask = [&b, &id] (bool force) {
        bool sent = false;
        b.onEngine ([&] (KnobEngine& e, int64_t now) { sent = e.askBluetoothRetryNow (id, "a test", now, 0, force); });
        return sent;
    };
    // Asked with force, so the refusal shows that forcing does not get past the bond check.
    EXPECT_FALSE (ask (true)) << "not bonded";
    // Sets the flag on every record, true only where the id matches, so no other record stays
    // bonded.
    b.onEngine ([&id] (KnobEngine& e, int64_t) {
        for (auto& r : e.store().records)
            r.bonded = r.id == id;
    });
    // No adapter report has reached this engine yet, and that counts as a radio that is off, even
    // for a forced request.
    EXPECT_FALSE (ask (true)) << "the radio is off";
    // A report with a nonzero address is the only change between the refusal above and the
    // unforced request granted below.
    b.childFrame (LocalFrame::L_BLE_ADAPTER, { 1, 2, 3, 4, 5, 6, 0, 0 });
    EXPECT_TRUE (ask (false));
    const auto orders = b.sent (5, LocalFrame::L_BLE_RETRY_NOW);
    ASSERT_EQ (orders.size(), 1u);
    EXPECT_EQ (orders[0], (std::vector<uint8_t> { 0x40, 0x50, 1, 0xA0, 0xA1, 0xA2, 1, 0x70, 1, 0 })) << "the stored address as it is";

    // Authenticated over Bluetooth: it is connected already.
    b.childFrame (LocalFrame::L_CARRIER, { 2, 1, 7, 0 });
    // One encoder makes both frames below, so that the sequence number runs on from HELLO to AUTH
    // as it would on one link.
    KnobHost::WireEncoder encoder;
    const auto sendWire = [&] (uint8_t type, const std::vector<uint8_t>& body) {
        uint8_t frame[KnobHost::Wire::maxFrameBytes];
        const auto length = encoder.encode (type, body.data(), body.size(), frame);
        // The prefix names the same carrier and link as the L_CARRIER frame that brought the link
        // up: carrier 2, link 7 with its low byte first.
        std::vector<uint8_t> payload { 2, 1, 7, 0 };
        payload.insert (payload.end(), frame, frame + length);
        b.childFrame (LocalFrame::L_WIRE_RX, payload);
    };
    // The id goes in from offset 4 and the nonce fills offsets 12 to 19. The same nonce goes into
    // the proof below, so the two must stay equal.
    std::vector<uint8_t> hello (28, 0);
    hello[0] = 0x70;
    std::copy (id.begin(), id.end(), hello.begin() + 4);
    const std::array<uint8_t, 8> nonce { 5, 5, 5, 5, 5, 5, 5, 5 };
    std::copy (nonce.begin(), nonce.end(), hello.begin() + 12);
    hello[20] = 2;
    sendWire (KnobHost::Wire::HELLO, hello);
    const auto tx = b.sent (5, LocalFrame::L_WIRE_TX);
    ASSERT_FALSE (tx.empty());
    // Keeps only the WELCOME body: the 4 link bytes and the 8 bytes of frame header in front go,
    // and so do the 2 bytes that trail the body. The offsets used below count from there.
    const std::vector<uint8_t> welcome (tx.back().begin() + 12, tx.back().end() - 2);
    // The proof's input, in the order the engine must also use: tag, the byte 2, role, knob id,
    // bytes 8 to 23 of the WELCOME body, the knob's nonce, then bytes 24 to 31. Any other order
    // gives another tag and no AUTHOK.
    std::vector<uint8_t> input { KnobHost::Proofs::proofTag[0], KnobHost::Proofs::proofTag[1], 2, KnobHost::Proofs::knobRole[0] };
    input.insert (input.end(), id.begin(), id.end());
    input.insert (input.end(), welcome.begin() + 8, welcome.begin() + 24);
    input.insert (input.end(), nonce.begin(), nonce.end());
    input.insert (input.end(), welcome.begin() + 24, welcome.begin() + 32);
    std::array<uint8_t, 32> key;
    key.fill (0x33);
    sendWire (KnobHost::Wire::AUTH, tag16 (key.data(), key.size(), input));
    // Searched whole, not just at its end, since other frames may follow AUTHOK.
    const auto after = b.sent (5, LocalFrame::L_WIRE_TX);
    ASSERT_TRUE (std::any_of (after.begin(), after.end(), [] (const auto& f) { return f[2] == 7 && f[4 + 3] == KnobHost::Wire::AUTHOK; }));
    // Even a forced request is refused once the knob is authenticated over Bluetooth.
    EXPECT_FALSE (ask (true));
    // The recorder keeps earlier frames, so the one order counted here is the one granted above.
    EXPECT_EQ (b.sent (5, LocalFrame::L_BLE_RETRY_NOW).size(), 1u);
}

TEST (KnobBluetoothReports, ARetryNowYieldsToAKnobServedOverWifiUnlessForced)
{
    struct Case
    {
        const char* name;
        uint8_t preference;   // TRANSPORT_PREF from the knob
        size_t passesWithout; // complete passes that did not see it after it was seen free
        bool force;
        bool sent;
        bool onReappearance; // asked by the engine itself when the knob was first seen free
    };
    // The last two rows fix the boundary: a knob missed by two passes still holds the request
    // back, one missed by three no longer does.
    const Case cases[] = {
        { "seen on Wi-Fi, which it prefers", 2, 0, false, false, false },
        { "seen on Wi-Fi, which it prefers, forced", 2, 0, true, true, false },
        { "seen on Wi-Fi, preferring Bluetooth", 1, 0, false, true, true },
        { "two passes without it: still seen", 2, 2, false, false, false },
        { "three passes without it: gone", 2, 3, false, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AdmittedEngine b;
        const auto id = knobId (1);
        b.remember ({ id });
        b.onEngine ([] (KnobEngine& e, int64_t) { e.store().records[0].bonded = true; });
        b.childFrame (LocalFrame::L_BLE_ADAPTER, { 1, 2, 3, 4, 5, 6, 0, 0 });
        // Admitted over USB, so the knob is not connected over Bluetooth and can still send its
        // preference over this link.
        ASSERT_TRUE (establish (b, 3, 4, id));
        b.wire (3, 4, KnobHost::Wire::TRANSPORT_PREF, { c.preference });
        b.childFrame (LocalFrame::L_WIFI_STATE, { 0x40, 0x50, 1, 0, 0, 0, 0, 0, 0, 0 });
        // This first pass follows the state report and so counts as having seen the knob. Only the
        // passes in the loop below come without a new report: three of them make four sightings in
        // all, but three misses.
        b.childFrame (LocalFrame::L_WIFI_SIGHTING, { 0, 0, 1, 0 });
        for (size_t n = 0; n < c.passesWithout; ++n)
            b.childFrame (LocalFrame::L_WIFI_SIGHTING, { 0, 0, 1, 0 });
        uint8_t advertised = 0, preference = 0;
        b.onEngine ([&] (KnobEngine& e, int64_t) {
            for (const auto& [key, record] : e.wifiDialTable().records())
                if (record.deviceId == id)
                    advertised = record.advertisedState, preference = record.transportPreference;
        });
        // Also proves that the loop found the record: every case prefers 1 or 2, while a missing
        // record would leave 0, which the next check alone could take for a free knob.
        EXPECT_EQ (preference, c.preference);
        // The third miss turns the state from 0 to 254.
        EXPECT_EQ (advertised, c.passesWithout >= 3 ? 254 : 0);
        // Checked before the test asks for itself, so that an order the engine gave on its own is
        // not mistaken for the test's.
        const size_t automatic = c.onReappearance ? 1 : 0;
        EXPECT_EQ (b.sent (5, LocalFrame::L_BLE_RETRY_NOW).size(), automatic);
        EXPECT_EQ (b.f->countTraces ("knob: bluetooth: the knob reappeared free on the network "), automatic);
        bool sent = false;
        b.onEngine ([&] (KnobEngine& e, int64_t now) { sent = e.askBluetoothRetryNow (id, "a test", now, 0, c.force); });
        EXPECT_EQ (sent, c.sent);
        const auto orders = b.sent (5, LocalFrame::L_BLE_RETRY_NOW);
        // The totals add up: the knob that prefers Bluetooth has 1 automatic order and 1 asked
        // for, so 2, and the forced case has 0 and 1.
        ASSERT_EQ (orders.size(), automatic + (c.sent ? 1 : 0));
        for (const auto& order : orders)
            EXPECT_EQ (order, (std::vector<uint8_t> { 0x40, 0x50, 1, 0xA0, 0xA1, 0xA2, 1, 0x70, 1, 0 })) << "the stored address as it is";
    }
}

TEST (KnobBluetoothReports, ABondFactCountsOnlyBeforeItsLinksUpEdge)
{
    struct Case
    {
        const char* name;
        bool beforeUp;
        uint8_t welcome; // WELCOME result to an unknown knob while no window is open
    };
    for (const auto& c : { Case { "before the up edge: a bond made just now", true, 0 }, Case { "after the up edge", false, 2 } })
    {
        SCOPED_TRACE (c.name);
        // A new engine for each case, so that a bond fact from one cannot count in the next.
        AdmittedEngine b;
        const auto bond = [&b] { b.childFrame (LocalFrame::L_BLE_BOND, { 12, 0, 2, 0 }); };
        if (c.beforeUp)
            bond();
        b.childFrame (LocalFrame::L_CARRIER, { 2, 1, 12, 0 });
        if (! c.beforeUp)
            bond();
        // Id 9 was never remembered here, so the WELCOME result depends on the bond fact alone.
        b.hello (2, 12, knobId (9), 0x40);
        std::vector<uint8_t> welcome;
        for (const auto& f : b.sent (5, LocalFrame::L_WIRE_TX))
            if (f[2] == 12 && f[4 + 3] == KnobHost::Wire::WELCOME)
                welcome.assign (f.begin() + 12, f.end() - 2);
        // Guards the read at index 33, and also fails when no WELCOME came, since the vector then
        // stays empty.
        ASSERT_EQ (welcome.size(), 36u);
        EXPECT_EQ (welcome[33], c.welcome);
        // A late bond fact leaves one trace, a timely one none.
        EXPECT_EQ (b.f->countTraces ("knob: bluetooth: a bond fact for link 12 did not precede its up edge "), c.beforeUp ? 0u : 1u);
    }
}
