/*
 * Drives the engine one pass at a time: helpers build a local frame, inject it as a server event
 * and step the engine at a time held in `now`. Output is read back from the fake server's list of
 * sent frames, while engine state is copied out by a hook that runs inside the pass. That hook
 * also carries closures from the test into the engine. A knob must be remembered before establish
 * can prove it, because both sides rely on the same fixed key.
 */
#pragma once

// The engine on a fake local service and a clock of the test's own, with the simulated
// link child admitted on connection 5 and one instance registered on connection 1; the
// test plays the child's frames and reads what the engine sent.

#include "knob_engine_fixture.h"

#include "common/knob/knob_build_stamp.h"
#include "common/knob/knob_local_frame.h"
#include "common/knob/knob_wire_frame.h"
#include "exchange_test_knob.h"

namespace RezovErizo::Testing
{
using Id = KnobPairingState::Id;

// Takes two digits per byte and drops an odd last digit: "0a1b" gives 0x0a, 0x1b, and "0a1" gives
// only 0x0a. std::stoul throws on a pair that does not start as a number.
inline std::vector<uint8_t> hexBytes (const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back (static_cast<uint8_t> (std::stoul (hex.substr (i, 2), nullptr, 16)));
    return out;
}

inline KnobIpcServer::Event serverEvent (KnobIpcServer::EventKind kind, uint32_t id, std::vector<uint8_t> bytes = {}, int pid = 0)
{
    KnobIpcServer::Event e;
    e.kind = kind;
    e.connectionId = id;
    e.pid = pid;
    // Events made here always claim a verified peer; a test of an unverified one has to change
    // this field itself.
    e.peerVerified = true;
    e.bytes = std::move (bytes);
    return e;
}

/** What the engine thread holds of pairing, copied on each pass. */
struct AdmittedEngineView
{
    // Guards the fields below, which the engine's pass writes and the test reads.
    std::mutex lock;
    std::vector<KnobPairingState::ForgetNotice> notices;
    KnobPairingState::Window window;
    size_t records = 0;
    std::function<void (KnobEngine&, int64_t)> once;

    std::function<void (KnobEngine&, int64_t)> hook()
    {
        // The closure keeps a bare `this`, so the view has to outlive the engine that holds the
        // hook.
        return [this] (KnobEngine& e, int64_t now) {
            std::lock_guard<std::mutex> hold (lock);
            // The pending work runs before the copies are taken, so they already show its effects.
            // It runs with the lock held: work that calls this view's own accessors would lock the
            // same mutex twice.
            if (once)
            {
                once (e, now);
                once = nullptr;
            }
            notices = e.pairingState().forgetNoticesOwed;
            window = e.pairingState().window;
            records = e.store().records.size();
        };
    }
    void runOnEngine (std::function<void (KnobEngine&, int64_t)> work)
    {
        std::lock_guard<std::mutex> hold (lock);
        // There is one slot, so a second call before the next pass replaces the first closure.
        once = std::move (work);
    }
    std::vector<KnobPairingState::ForgetNotice> noticeList()
    {
        std::lock_guard<std::mutex> hold (lock);
        return notices;
    }
    KnobPairingState::Window pairingWindow()
    {
        std::lock_guard<std::mutex> hold (lock);
        return window;
    }
    size_t recordCount()
    {
        std::lock_guard<std::mutex> hold (lock);
        return records;
    }
};

/** The engine with the simulated link child admitted on connection 5 and an instance on
    connection 1, on a clock the test moves. */
struct AdmittedEngine
{
    // Declaration order matters: control is built from home, and f is destroyed before the view
    // its hook points into.
    TempHome home;
    LinkChildControl control { home.home() };
    AdmittedEngineView view;
    std::unique_ptr<EngineOnFakeClock> f;
    int64_t now = 0;
    // Keyed by link number alone, so the same number on two carriers would share one frame
    // sequence.
    std::map<uint16_t, KnobHost::WireEncoder> encoders;

    explicit AdmittedEngine()
    {
        f = std::make_unique<EngineOnFakeClock> (view.hook());
        LinkChildControl::Child child;
        // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor
        // cannot do that. The token copied below must decode to at least 16 bytes.
        EXPECT_TRUE (control.waitForChild (0, child));
        now = f->clock.load() + 1;
        f->step (now);
        f->server->inject (serverEvent (KnobIpcServer::EventKind::Opened, 5, {}, child.pid));
        // The hello is 16 token bytes followed by the child's pid, the same pid the Opened event
        // carries. Both events are queued before the step, so they are there for the same pass.
        uint8_t hello[20] {};
        const auto token = hexBytes (child.token);
        std::copy (token.begin(), token.begin() + 16, hello);
        LocalFrame::writeU32 (hello + 16, static_cast<uint32_t> (child.pid));
        f->server->inject (serverEvent (KnobIpcServer::EventKind::Data, 5, LocalFrame::makeFrame (LocalFrame::L_CHILD_HELLO, 0, hello, sizeof (hello))));
        f->step (now);
        uint8_t stamp[32] {};
        KnobBuildStamp::copyBuildStamp (std::string (KnobBuildStamp::thisBuild()), stamp);
        send (5, LocalFrame::makeFrame (LocalFrame::L_BUILD_STAMP, 0, stamp, sizeof (stamp)));

        registerInstance (1);
    }

    /** An instance on a connection; instance ids rise from 1 in registration order. */
    void registerInstance (uint32_t connection)
    {
        uint8_t reg[41] {};
        LocalFrame::writeU32 (reg, 4242);
        // Only queued here; the step inside send gives the engine its pass, with the Opened event
        // ahead of the registration.
        f->server->inject (serverEvent (KnobIpcServer::EventKind::Opened, connection, {}, 99));
        send (connection, LocalFrame::makeFrame (LocalFrame::L_REGISTER, 0, reg, sizeof (reg)));
    }
    void closeConnection (uint32_t connection)
    {
        f->server->inject (serverEvent (KnobIpcServer::EventKind::Closed, connection));
        advance (1);
    }

    void send (uint32_t connection, std::vector<uint8_t> bytes, int64_t advance = 1)
    {
        now += advance;
        // The clock moves before the frame is injected, so the engine handles it at the new time.
        f->clock.store (now);
        f->server->inject (serverEvent (KnobIpcServer::EventKind::Data, connection, std::move (bytes)));
        f->step (now);
    }
    void childFrame (uint8_t type, std::vector<uint8_t> payload, int64_t advance = 1)
    {
        send (5, LocalFrame::makeFrame (type, 0, payload.data(), payload.size()), advance);
    }
    // Connection 1 holds instance 1 because the constructor registers it first. If a test then
    // calls registerInstance (7), that instance gets id 2 and its frames need instanceFrameOn (7,
    // 2, ...).
    void instanceFrame (uint8_t type, std::vector<uint8_t> payload, int64_t advance = 1) { instanceFrameOn (1, 1, type, payload, advance); }
    void instanceFrameOn (uint32_t connection, uint32_t instance, uint8_t type, std::vector<uint8_t> payload, int64_t advance = 1)
    {
        send (connection, LocalFrame::makeFrame (type, instance, payload.data(), payload.size()), advance);
    }
    bool connectionClosed (uint32_t connection)
    {
        std::lock_guard<std::mutex> hold (f->server->lock);
        return std::find (f->server->closed.begin(), f->server->closed.end(), connection) != f->server->closed.end();
    }
    void advance (int64_t ms)
    {
        now += ms;
        f->step (now);
    }
    void onEngine (std::function<void (KnobEngine&, int64_t)> work)
    {
        // The work is only queued until advance gives the engine a pass to run it in.
        view.runOnEngine (std::move (work));
        advance (1);
    }

    /** Remembered knobs written to the store, each with a public Bluetooth address. */
    void remember (const std::vector<Id>& ids)
    {
        onEngine ([ids] (KnobEngine& e, int64_t) {
            for (const auto& id : ids)
            {
                KnobRecord record;
                record.id = id;
                record.key.fill (0x33);
                record.carrier = 1;
                record.hasAddress = true;
                // The tail comes from the id, so different knobs get different addresses: knobId
                // (3) gives A0 A1 A2 03 70 03.
                record.address = { 0xA0, 0xA1, 0xA2, id[5], id[6], id[7] };
                e.store().records.push_back (record);
            }
            ASSERT_TRUE (e.store().save());
        });
    }

    /** A HELLO from a knob on a link of a carrier; flags 0x40 lists hosts, 0x20 claims us. */
    void hello (uint8_t carrier, uint16_t link, const Id& id, uint32_t flags)
    {
        // The link number travels low byte first: 0x0102 is sent as 0x02, 0x01.
        childFrame (LocalFrame::L_CARRIER, { carrier, 1, uint8_t (link & 0xFF), uint8_t (link >> 8) });
        std::vector<uint8_t> body (28, 0);
        LocalFrame::writeU32 (body.data(), flags);
        std::copy (id.begin(), id.end(), body.begin() + 4);
        body[12] = 7;
        body[20] = 2;
        uint8_t wire[KnobHost::Wire::maxFrameBytes];
        // A fresh encoder, so this HELLO does not advance the sequence that wire() keeps for the
        // link.
        KnobHost::WireEncoder encoder;
        const auto length = encoder.encode (KnobHost::Wire::HELLO, body.data(), body.size(), wire);
        std::vector<uint8_t> payload { carrier, 1, uint8_t (link & 0xFF), uint8_t (link >> 8) };
        payload.insert (payload.end(), wire, wire + length);
        childFrame (LocalFrame::L_WIRE_RX, payload);
    }

    /** A device frame from the knob on a link, in that link's own frame sequence. */
    void wire (uint8_t carrier, uint16_t link, uint8_t type, const std::vector<uint8_t>& body)
    {
        uint8_t frame[KnobHost::Wire::maxFrameBytes];
        // The first use of a link creates its encoder; later frames must go through the same one
        // to continue its sequence.
        const auto length = encoders[link].encode (type, body.data(), body.size(), frame);
        std::vector<uint8_t> payload { carrier, 1, uint8_t (link & 0xFF), uint8_t (link >> 8) };
        payload.insert (payload.end(), frame, frame + length);
        childFrame (LocalFrame::L_WIRE_RX, payload);
    }

    std::vector<std::vector<uint8_t>> sent (uint32_t connection, uint8_t type)
    {
        std::lock_guard<std::mutex> hold (f->server->lock);
        std::vector<std::vector<uint8_t>> out;
        // The type is byte 2 of an 8-byte header, which is stripped from the result. This fixture
        // never clears the list, so results build up over the test.
        for (const auto& s : f->server->sent)
            if (s.connectionId == connection && s.bytes.size() >= 8 && s.bytes[2] == type)
                out.push_back (std::vector<uint8_t> (s.bytes.begin() + 8, s.bytes.end()));
        return out;
    }
    /** The L_LINK_CLOSE orders: carrier, reason, link, hold. */
    std::vector<std::array<int, 4>> closes()
    {
        std::vector<std::array<int, 4>> out;
        // Bytes 2 and 3 rebuild the link number: 0x02 and 0x01 give 2 | 256 = 258.
        for (const auto& c : sent (5, LocalFrame::L_LINK_CLOSE))
            out.push_back ({ c[0], c[1], c[2] | (c[3] << 8), c[4] });
        return out;
    }
    // Needs at least one mask frame sent already, since back() on an empty list is undefined.
    uint8_t lastMask() { return sent (5, LocalFrame::L_CARRIER_MASK).back()[0]; }
    size_t logged (const std::string& body)
    {
        const auto lines = f->logBodies();
        // Counts lines equal to the whole body; a line that merely contains it does not count.
        return static_cast<size_t> (std::count (lines.begin(), lines.end(), body));
    }
};

inline Id knobId (uint8_t n) { return { 0x11, 0x22, 0x33, 0x40, 0x50, n, 0x70, n }; }

/** A remembered knob (key 0x33 fill, as AdmittedEngine::remember writes it) that proves
    itself on a link; true once AUTHOK came back. */
inline bool establish (AdmittedEngine& b, uint8_t carrier, uint8_t link, const KnobPairingState::Id& id)
{
    b.childFrame (LocalFrame::L_CARRIER, { carrier, 1, link, 0 });
    const auto sendWire = [&] (uint8_t type, const std::vector<uint8_t>& body) { b.wire (carrier, link, type, body); };
    std::vector<uint8_t> hello (28, 0);
    hello[0] = 0x70;
    std::copy (id.begin(), id.end(), hello.begin() + 4);
    // Bytes 12 to 19 go into the proof below, so using the link number here makes the proof input
    // differ between links.
    hello[12] = link;
    hello[20] = 2;
    sendWire (KnobHost::Wire::HELLO, hello);
    const auto tx = b.sent (5, LocalFrame::L_WIRE_TX);
    // The payload has a 4-byte link prefix, then the wire frame with its type at byte 3. WELCOME
    // must be the latest frame sent; any later one makes this return false.
    if (tx.empty() || tx.back()[2] != link || tx.back()[4 + 3] != KnobHost::Wire::WELCOME)
        return false;
    // Skips the 4-byte prefix and 8-byte frame header and drops the 2-byte trailer. The slices
    // below need at least 32 bytes of body.
    const std::vector<uint8_t> welcome (tx.back().begin() + 12, tx.back().end() - 2);
    // The field order is part of the proof, because the HMAC covers these 44 bytes as one run: 4
    // of tag, version and role, 8 of id, 16 from the welcome, 8 from the hello and 8 more from the
    // welcome.
    std::vector<uint8_t> input { KnobHost::Proofs::proofTag[0], KnobHost::Proofs::proofTag[1], 2, KnobHost::Proofs::knobRole[0] };
    input.insert (input.end(), id.begin(), id.end());
    input.insert (input.end(), welcome.begin() + 8, welcome.begin() + 24);
    input.insert (input.end(), hello.begin() + 12, hello.begin() + 20);
    input.insert (input.end(), welcome.begin() + 24, welcome.begin() + 32);
    std::array<uint8_t, 32> key;
    key.fill (0x33);
    sendWire (KnobHost::Wire::AUTH, tag16 (key.data(), key.size(), input));
    const auto after = b.sent (5, LocalFrame::L_WIRE_TX);
    // Searches everything sent so far, so frames after AUTHOK do no harm; an AUTHOK from an
    // earlier run on the same link number would match too, so give each attempt its own number.
    return std::any_of (after.begin(), after.end(), [link] (const auto& f) { return f[2] == link && f[4 + 3] == KnobHost::Wire::AUTHOK; });
}

} // namespace RezovErizo::Testing
