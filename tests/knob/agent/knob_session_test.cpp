// The knob session on its own, with a policy of the test's making: the HELLO decision on
// every carrier, the version relation, the proofs in both directions, a key delivered
// over USB, the input credit and the deadlines.

#include "common/knob/knob_wire_frame.h"
#include "knob/agent/knob_crypto.h"
#include "knob/agent/knob_keyed_hash.h"
#include "knob/agent/knob_session.h"
#include "knob/agent/knob_session_proofs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <juce_core/juce_core.h>
#include <cstring>
#include <vector>

namespace RezovErizo::KnobHost
{
namespace
{
using Id = std::array<uint8_t, 8>;
// The id that TestKnob takes by default. The other one serves only to play a second knob on a link
// that already belongs to the first, and the two differ in every byte.
constexpr Id kKnob { 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80 };
constexpr Id kOtherKnob { 1, 2, 3, 4, 5, 6, 7, 8 };

// Answers the session from plain fields, so a test sets a fact first and feeds the frame that
// depends on it afterwards. The id and time arguments are ignored when answering: one set of facts
// holds for every knob and never expires by itself. The vectors record what the session asked for.
struct ScriptedPolicy final : Policy
{
    std::array<uint8_t, 16> identity { 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF };
    bool known = false;
    std::array<uint8_t, 32> key {};
    bool windowOpen = false;
    // The refused Bluetooth row of the HELLO table depends on this 0 together with windowOpen
    // being false; setting either by default would change what that row tests.
    uint8_t bondFact = 0;
    bool room = true;
    bool claimedByOther = false;
    bool consent = false;
    bool establishedElsewhere = false;
    std::vector<Id> forgotten;
    std::vector<std::array<uint8_t, 32>> adopted;
    uint8_t nextRandom = 0x33;

    // Fills the whole buffer with one value and steps it for the next call: the first call gives
    // all 0x33, the second all 0x34. Runs stay repeatable while successive nonces still differ.
    void randomBytes (uint8_t* out, size_t length) override { std::memset (out, nextRandom++, length); }
    const uint8_t* hostIdentity() override { return identity.data(); }
    uint32_t hostRunId() override { return 0x01020304; }
    bool isKnown (const uint8_t*) override { return known; }
    // Keeps a copy of the id and also drops the binding, so a later knobKey fails just as it would
    // for a knob that was never paired.
    void pairingProofFailed (const uint8_t* id) override
    {
        Id copy;
        std::memcpy (copy.data(), id, 8);
        forgotten.push_back (copy);
        known = false;
    }
    // Leaves out untouched when the knob is unknown; the return value alone says whether a key was
    // written.
    bool knobKey (const uint8_t*, uint8_t out[32]) override
    {
        if (! known)
            return false;
        std::memcpy (out, key.data(), 32);
        return true;
    }
    bool pairingClaimedByOther (const uint8_t*, int64_t) override { return claimedByOther; }
    bool hasRoomFor (const uint8_t*, int64_t) override { return room; }
    bool pairingWindowOpen (int64_t) override { return windowOpen; }
    uint8_t linkBondFact (uint16_t) override { return bondFact; }
    bool isEstablished (const uint8_t*) override { return establishedElsewhere; }
    bool pairingInFlight() override { return false; }
    // Filled even when the hold is refused, since acceptHolds sets only the answer. An empty
    // vector therefore proves that no hold was asked for at all.
    std::vector<std::array<uint8_t, 32>> heldSecrets; // the holds asked for, in order
    bool acceptHolds = false;
    std::optional<std::array<uint8_t, 32>> heldSecret; // what resumeHeldSecret hands out once
    bool holdDeliveredSecret (const uint8_t*, const uint8_t* secret, int64_t) override
    {
        std::array<uint8_t, 32> copy;
        std::memcpy (copy.data(), secret, 32);
        heldSecrets.push_back (copy);
        return acceptHolds;
    }
    // Hands the secret out once and then clears it, so a second HELLO in the same test finds
    // nothing to resume.
    bool resumeHeldSecret (const uint8_t*, uint8_t* out, int64_t) override
    {
        if (! heldSecret)
            return false;
        std::memcpy (out, heldSecret->data(), 32);
        heldSecret.reset();
        return true;
    }
    // Consent given here is what consentValid reports from then on. It has no time limit in this
    // policy, whatever time is passed in.
    bool grantCarrierConsent (const uint8_t*, uint8_t, int64_t) override
    {
        consent = true;
        return true;
    }
    bool grantCodeConsent (const uint8_t*, uint8_t, int64_t) override { return false; }
    bool x25519PublicKey (uint8_t* out, const uint8_t* priv) override
    {
        // The X25519 base point is u = 9 in little-endian order, so 9 goes in the first byte and
        // the other 31 are zero. Multiplying it by the private key gives the public key.
        uint8_t base[32] { 9 };
        x25519 (out, priv, base);
        return true;
    }
    // With this and hkdf failing, a code exchange can begin here but cannot arrive at a key. The
    // tests look only at how the exchange starts.
    bool x25519SharedSecret (uint8_t*, const uint8_t*, const uint8_t*) override { return false; }
    bool hkdf (const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*, size_t) override { return false; }
    bool consentValid (const uint8_t*, uint8_t, int64_t) override { return consent; }
    // Besides recording the key, makes it the one knobKey returns, so the session can look it up
    // again straight after adopting it.
    bool adopt (const uint8_t*, const uint8_t k[32], uint8_t, int64_t) override
    {
        std::array<uint8_t, 32> copy;
        std::memcpy (copy.data(), k, 32);
        adopted.push_back (copy);
        known = true;
        key = copy;
        return true;
    }
    // HMAC-SHA-256 cut to its first 16 bytes. TestKnob::tag cuts in the same way, and both must
    // stay alike or no proof would match.
    bool hmacTag (const uint8_t* k, size_t kl, const uint8_t* m, size_t ml, uint8_t out[16]) override
    {
        uint8_t full[32];
        hmacSha256 (k, kl, m, ml, full);
        std::memcpy (out, full, 16);
        return true;
    }
};

/** The knob's side, as far as these tests need it. */
struct TestKnob
{
    // Carries its state from one frame to the next, so all frames of a knob go through this one
    // encoder, in the order they are fed.
    WireEncoder encoder;
    Id id = kKnob;
    std::array<uint8_t, 8> nonce { 9, 9, 9, 9, 9, 9, 9, 9 };
    // All zeros until helloWelcomed copies the value out of the WELCOME. A proof computed before
    // that covers the wrong nonce.
    std::array<uint8_t, 8> hostNonce {};

    std::vector<uint8_t> frame (uint8_t type, const std::vector<uint8_t>& body)
    {
        // Encodes into a buffer of the largest frame size, then shrinks it to the length that
        // encode returns.
        std::vector<uint8_t> out (Wire::maxFrameBytes);
        out.resize (encoder.encode (type, body.data(), body.size(), out.data()));
        return out;
    }

    // Builds the 28-byte body by hand: flags in bytes 0 to 3, the id from 4, the nonce from 12,
    // the version in byte 20 and the second version byte in 25. The rest stays zero.
    std::vector<uint8_t> hello (uint32_t flags, uint8_t version = 2, uint8_t second = 0)
    {
        std::vector<uint8_t> body (28, 0);
        // Lowest byte first: flags 0x20 become 20 00 00 00.
        for (int i = 0; i < 4; ++i)
            body[size_t (i)] = uint8_t (flags >> (8 * i));
        std::memcpy (body.data() + 4, id.data(), 8);
        std::memcpy (body.data() + 12, nonce.data(), 8);
        body[20] = version;
        body[25] = second;
        // A HELLO begins a new sequence, so the encoder has to start over before this frame is
        // encoded, not after it.
        encoder.restart();
        std::vector<uint8_t> out (Wire::maxFrameBytes);
        out.resize (encoder.encode (Wire::HELLO, body.data(), body.size(), out.data()));
        out[2] = version; // HELLO may carry the knob's own version in its header
        // Changing the header after encoding makes the checksum stale. It is computed again over
        // everything but its own two bytes and stored low byte first; otherwise a version test
        // would really be testing a bad checksum.
        const auto crc = Wire::crc16 (out.data(), out.size() - 2);
        out[out.size() - 2] = uint8_t (crc & 0xFF);
        out[out.size() - 1] = uint8_t (crc >> 8);
        return out;
    }

    // Rebuilds the proof independently of the session, over 44 bytes: 4 of prefix, 8 of id, 16 of
    // host identity and 8 for each nonce. The order has to match the session's. The role byte
    // separates the two directions, so one side's proof does not pass for the other's.
    std::array<uint8_t, 16> tag (const std::array<uint8_t, 32>& key, uint8_t role, const std::array<uint8_t, 16>& identity) const
    {
        std::vector<uint8_t> input { Proofs::proofTag[0], Proofs::proofTag[1], 2, role };
        input.insert (input.end(), id.begin(), id.end());
        input.insert (input.end(), identity.begin(), identity.end());
        input.insert (input.end(), nonce.begin(), nonce.end());
        input.insert (input.end(), hostNonce.begin(), hostNonce.end());
        uint8_t full[32];
        hmacSha256 (key.data(), 32, input.data(), input.size(), full);
        std::array<uint8_t, 16> out;
        std::memcpy (out.data(), full, 16);
        return out;
    }
};

// One session with its policy, its knob and everything it has put out. Time moves only when a test
// changes now, and out is never cleared, so tests that care about a single step remember the size
// of a list beforehand and look from there.
struct SessionFixture
{
    ScriptedPolicy policy;
    TestKnob knob;
    Session session;
    Out out;
    int64_t now = 1000;

    // The carrier is 1 for Wi-Fi, 2 for Bluetooth and 3 for USB, as the case tables below name
    // them. Starting here means that a test's first action can already be a HELLO.
    explicit SessionFixture (uint8_t carrier) : session (carrier, 7) { session.start (now, out); }

    // Hands over the bytes in one piece at the current time. Passing false for activeKnob plays a
    // session that is not the one whose input counts.
    void feed (const std::vector<uint8_t>& bytes, bool activeKnob = true)
    {
        session.onWireBytes (bytes.data(), bytes.size(), true, activeKnob, now, policy, out);
    }

    /** The last frame the session sent, decoded (type, body). */
    std::pair<uint8_t, std::vector<uint8_t>> lastSent() const
    {
        // Byte 3 of a frame is its type, byte 5 the length of its body, and the body starts at
        // byte 8. At least one frame must have been sent, because back() on an empty list is
        // undefined.
        const auto& f = out.wireFrames.back();
        return { f.bytes[3], std::vector<uint8_t> (f.bytes.begin() + 8, f.bytes.begin() + 8 + f.bytes[5]) };
    }

    uint8_t welcomeResult() const
    {
        const auto [type, body] = lastSent();
        // 0 means accepted, so a last frame that is no WELCOME gives 0xFF instead of something
        // that could pass for a result.
        return type == Wire::WELCOME ? body[33] : 0xFF;
    }

    size_t countEvents (uint8_t kind) const
    {
        return size_t (std::count_if (out.events.begin(), out.events.end(), [kind] (const Out::Event& e) { return e.kind == kind; }));
    }

    // Plays the HELLO and keeps the host's nonce, bytes 24 to 31 of the WELCOME, for later proofs.
    // A failed ASSERT leaves only this helper, not the test that called it, so the failures that
    // follow in the test may be mere consequences.
    void helloWelcomed (uint32_t flags)
    {
        feed (knob.hello (flags));
        const auto [type, body] = lastSent();
        ASSERT_EQ (type, Wire::WELCOME);
        ASSERT_EQ (body[33], 0);
        std::memcpy (knob.hostNonce.data(), body.data() + 24, 8);
    }

    // Needs helloWelcomed first, because the proof covers the host nonce. It uses the policy's own
    // key, so the policy must be known and hold that key for the proof to succeed.
    void authenticate()
    {
        const auto tag = knob.tag (policy.key, Proofs::knobRole[0], policy.identity);
        feed (knob.frame (Wire::AUTH, std::vector<uint8_t> (tag.begin(), tag.end())));
    }
};

// One row of the HELLO table. The result is expected twice: in the WELCOME and, when it is not 0,
// as the reason for closing.
struct HelloCase
{
    const char* name;
    uint8_t carrier;
    uint32_t flags;
    bool known;
    uint8_t version, second;
    uint8_t result;
    uint32_t relation;
};

TEST (KnobSession, TheHelloDecisionFollowsCarrierBindingAndVersions)
{
    // A knob that claims to be bound but is unknown gets 2 on every carrier. One that claims
    // nothing is welcome on USB and Wi-Fi, while Bluetooth wants more. A version mismatch gives 1
    // whether the knob is known or not: second byte 1 under version 2 sets relation 1, version 3
    // sets relation 2 whatever its second byte.
    const HelloCase cases[] = {
        { "unknown on Bluetooth, window closed, no fresh bond", 2, 0, false, 2, 0, 2, 0 },
        { "unknown on USB", 3, 0, false, 2, 0, 0, 0 },
        { "unknown on Wi-Fi", 1, 0, false, 2, 0, 0, 0 },
        { "unknown claiming bound on Bluetooth", 2, 0x20, false, 2, 0, 2, 0 },
        { "unknown claiming bound on USB", 3, 0x20, false, 2, 0, 2, 0 },
        { "unknown claiming bound on Wi-Fi", 1, 0x20, false, 2, 0, 2, 0 },
        { "remembered claiming bound on Bluetooth", 2, 0x20, true, 2, 0, 0, 0 },
        { "version 2 with second byte 1", 3, 0, true, 2, 1, 1, 1 },
        { "version 3", 3, 0, true, 3, 0, 1, 2 },
        { "version 3 with second byte 2", 3, 0, false, 3, 2, 1, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new session and policy for each row, so that a refusal in one cannot influence the
        // next.
        SessionFixture f (c.carrier);
        f.policy.known = c.known;
        f.feed (f.knob.hello (c.flags, c.version, c.second));
        EXPECT_EQ (f.welcomeResult(), c.result);
        EXPECT_EQ (f.session.versionRelation(), c.relation);
        if (c.result == 0)
        {
            EXPECT_EQ (f.session.phase(), Session::active);
            EXPECT_EQ (f.countEvents (2), 1u);
        }
        else
        {
            // A refusal still answers with a WELCOME; then the session closes, and its last event
            // repeats the same reason.
            EXPECT_EQ (f.session.phase(), Session::closed);
            EXPECT_EQ (f.session.closeReason(), c.result);
            ASSERT_EQ (f.out.events.back().kind, 3);
            EXPECT_EQ (f.out.events.back().reason, c.result);
        }
    }
}

TEST (KnobSession, AKeyDeliveredOverUsbIsAdoptedAndTheHostProvesIt)
{
    SessionFixture f (3);
    f.helloWelcomed (0);
    std::array<uint8_t, 32> key;
    // Bytes 0x40 to 0x5F, all different, so a key that arrived shifted or in another order would
    // not compare equal.
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t (0x40 + i);
    f.feed (f.knob.frame (Wire::SECRET, std::vector<uint8_t> (key.begin(), key.end())));
    // The delivery is reported at once, before the knob has proved that it holds the key itself.
    EXPECT_EQ (f.countEvents (4), 1u);
    f.policy.key = key; // what the knob proves with
    const auto tag = f.knob.tag (key, Proofs::knobRole[0], f.policy.identity);
    f.feed (f.knob.frame (Wire::AUTH, std::vector<uint8_t> (tag.begin(), tag.end())));

    ASSERT_EQ (f.policy.adopted.size(), 1u);
    EXPECT_EQ (f.policy.adopted[0], key);
    EXPECT_TRUE (f.session.isEstablished());
    const auto [type, body] = f.lastSent();
    ASSERT_EQ (type, Wire::AUTHOK);
    // The same key, id and nonces as in the knob's proof, but with the host's role. The whole body
    // is compared, so AUTHOK must carry these 16 bytes and nothing more.
    const auto expected = f.knob.tag (key, Proofs::hostRole[0], f.policy.identity);
    EXPECT_EQ (std::vector<uint8_t> (expected.begin(), expected.end()), body);
    EXPECT_EQ (f.countEvents (8), 1u);
}

// The host knows a key of 0x11 bytes and the knob proves with 0x12. The pairing is dropped only if
// the knob claimed to be bound, the carrier is USB or Bluetooth and no other link of that knob is
// established. Each row that keeps it breaks one of these conditions.
TEST (KnobSession, AWrongProofForgetsOnlyWherePairingNeedsNoCode)
{
    struct Case
    {
        const char* name;
        uint8_t carrier;
        uint32_t flags;
        bool establishedElsewhere;
        bool forgotten;
    } cases[] = {
        { "USB, claimed bound", 3, 0x20, false, true },
        { "Bluetooth, claimed bound", 2, 0x20, false, true },
        { "Wi-Fi, claimed bound", 1, 0x20, false, false },
        { "USB, not claiming bound", 3, 0, false, false },
        { "USB, established on another link", 3, 0x20, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SessionFixture f (c.carrier);
        f.policy.known = true;
        f.policy.key.fill (0x11);
        f.policy.establishedElsewhere = c.establishedElsewhere;
        f.helloWelcomed (c.flags);
        std::array<uint8_t, 32> wrong;
        wrong.fill (0x12);
        const auto tag = f.knob.tag (wrong, Proofs::knobRole[0], f.policy.identity);
        f.feed (f.knob.frame (Wire::AUTH, std::vector<uint8_t> (tag.begin(), tag.end())));
        EXPECT_EQ (f.policy.forgotten.size(), c.forgotten ? 1u : 0u);
        EXPECT_EQ (f.session.phase(), Session::closed);
        // The session closes with reason 2 in every row; forgetting the pairing is a separate
        // decision on top of that.
        EXPECT_EQ (f.session.closeReason(), 2);
        EXPECT_EQ (f.lastSent().first, Wire::WELCOME); // no AUTHOK went out
    }
}

TEST (KnobSession, AHundredAndFiftyInputsAtOneInstantGiveAHundredEventsAndMergeTheRest)
{
    SessionFixture f (3);
    f.policy.known = true;
    f.policy.key.fill (0x21);
    f.helloWelcomed (0x20);
    f.authenticate();
    ASSERT_TRUE (f.session.isEstablished());
    // The clock stands still, so no credit comes back during the loop. The first 100 frames carry
    // +1. The other 50 carry F4 FF, which is 0xFFF4 or -12 as a signed 16-bit value, low byte
    // first.
    for (int i = 0; i < 150; ++i)
        f.feed (f.knob.frame (Wire::INPUT, { 0, 0, 0, 0, uint8_t (i < 100 ? 1 : 0xF4), uint8_t (i < 100 ? 0 : 0xFF), 0, 0 }));
    EXPECT_EQ (f.countEvents (10), 100u);
    EXPECT_EQ (f.session.counters().merged, 50u);

    // 10 ms refill one credit: the 50 merged -12 steps leave as one clamped event.
    f.now += 10;
    f.session.checkDeadlines (f.now, f.policy, f.out);
    ASSERT_EQ (f.countEvents (10), 101u);
    // 50 times -12 is -600: the one event holds the sum of all the merged steps, so none of the
    // movement is lost.
    EXPECT_EQ (f.out.events.back().delta1, -600);
}

TEST (KnobSession, InputFromASessionThatIsNotActiveCountsOther)
{
    SessionFixture f (3);
    f.policy.known = true;
    f.policy.key.fill (0x21);
    f.helloWelcomed (0x20);
    f.authenticate();
    // Compared as a difference, so the test does not depend on what the handshake may have counted
    // already.
    const auto before = f.session.counters().other;
    f.feed (f.knob.frame (Wire::INPUT, { 0, 0, 0, 0, 1, 0, 0, 0 }), false);
    EXPECT_EQ (f.countEvents (10), 0u);
    EXPECT_EQ (f.session.counters().other, before + 1);
}

TEST (KnobSession, SilenceAndAStalledHandshakeEndAtFiveSeconds)
{
    {
        SessionFixture f (3);
        f.policy.known = true;
        f.policy.key.fill (0x21);
        f.helloWelcomed (0x20);
        f.authenticate();
        // The knob was last heard at 1000, so the deadlines are checked at 5999 and at 6000. The
        // count is taken after both, which also shows that the end is reported once and not at
        // each check.
        for (const int64_t step : { int64_t (4999), int64_t (1) })
        {
            f.now += step;
            // Pings keep going out but an unanswered knob stays silent.
            f.session.checkDeadlines (f.now, f.policy, f.out);
        }
        EXPECT_EQ (f.countEvents (13), 1u);
        EXPECT_EQ (f.out.events.back().deviceId, kKnob);
        // The session waits for another HELLO instead of closing, so the knob can come back on the
        // same link.
        EXPECT_EQ (f.session.phase(), Session::waitingForHello);
    }
    {
        SessionFixture f (3);
        // Welcomed but never authenticated. The HELLO came at 1000: at 5999 nothing has ended yet,
        // at 6000 the handshake has, with an event of its own kind rather than the one for
        // silence.
        f.helloWelcomed (0);
        f.now += 4999;
        f.session.checkDeadlines (f.now, f.policy, f.out);
        EXPECT_EQ (f.countEvents (12), 0u);
        f.now += 1;
        f.session.checkDeadlines (f.now, f.policy, f.out);
        EXPECT_EQ (f.countEvents (12), 1u);
        EXPECT_EQ (f.session.phase(), Session::waitingForHello);
    }
}

TEST (KnobSession, ASecondHelloNamingAnotherKnobChangesNothing)
{
    SessionFixture f (3);
    f.helloWelcomed (0);
    const auto frames = f.out.wireFrames.size();
    const auto serial = f.session.serial();
    // Only the id changes; the link and the session stay the same. The host sends no answer and
    // keeps its serial, and the single trace is an event naming both knobs.
    f.knob.id = kOtherKnob;
    f.feed (f.knob.hello (0));
    EXPECT_EQ (f.out.wireFrames.size(), frames);
    EXPECT_EQ (f.session.serial(), serial);
    ASSERT_EQ (f.out.events.back().kind, 22);
    EXPECT_EQ (f.out.events.back().deviceId, kKnob);
    EXPECT_EQ (f.out.events.back().otherDeviceId, kOtherKnob);
}

TEST (KnobSession, AWiFiHelloWithACodeArmedStartsTheExchangeAtOnce)
{
    struct Case
    {
        const char* name;
        uint8_t carrier;
        // 0xFFFF stands for no code. Codes go up to 9999, so 10000 is a value that was armed but
        // cannot be used, which is reported as a failed start instead of being passed over.
        uint16_t armed;
        uint32_t flags;
        std::vector<uint8_t> frames; // what the HELLO sends back, in order
        std::vector<uint8_t> events; // of the exchange (5 started, 6 not) and the close (3)
        uint8_t codeSpent;
    };
    const Case cases[] = {
        { "a code armed", 1, 1234, 0, { Wire::WELCOME, Wire::KEX }, { 5 }, 0 },
        { "no code armed: the pairing window offers it later", 1, 0xFFFF, 0, { Wire::WELCOME }, {}, 0 },
        { "a code above 9999", 1, 10000, 0, { Wire::WELCOME }, { 6 }, 0 },
        { "a knob that says it is bound", 1, 1234, 0x20, { Wire::WELCOME }, { 3 }, 0 },
        { "over USB", 3, 1234, 0, { Wire::WELCOME }, {}, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SessionFixture f (c.carrier);
        // Must come before the HELLO, since it is the HELLO that decides whether the exchange
        // starts.
        f.session.armPairingCode (c.armed);
        const auto framesBefore = f.out.wireFrames.size();
        f.feed (f.knob.hello (c.flags));
        std::vector<uint8_t> types;
        for (size_t i = framesBefore; i < f.out.wireFrames.size(); ++i)
            types.push_back (f.out.wireFrames[i].bytes[3]);
        EXPECT_EQ (types, c.frames);
        std::vector<uint8_t> kinds;
        // Other kinds are left out, such as the kind 2 of an accepted HELLO. The bound row yields
        // only the 3 because the policy does not know the knob: its claim is refused before the
        // armed code matters.
        for (const auto& e : f.out.events)
            if (e.kind == 3 || e.kind == 5 || e.kind == 6)
                kinds.push_back (e.kind);
        EXPECT_EQ (kinds, c.events);
        EXPECT_EQ (f.session.codeExchangeInFlight(), c.events == std::vector<uint8_t> { 5 });
        // Relies on the 6 being the very last event of all, since codeSpent is read from back().
        // The expected 0 means that a start which failed has not used the code up.
        if (! kinds.empty() && kinds.back() == 6)
            EXPECT_EQ (f.out.events.back().codeSpent, c.codeSpent);
    }
}

TEST (KnobSession, AKeyResumedFromAHoldIsNotHeldAgainByTheNextHello)
{
    SessionFixture f (1);
    // The policy would accept a hold, so a session that wrongly asked for one would not be stopped
    // by a refusal.
    f.policy.acceptHolds = true;
    std::array<uint8_t, 32> secret {};
    secret.fill (0x5A);
    f.policy.heldSecret = secret;
    f.helloWelcomed (0);
    // The first HELLO took the secret from the policy, so the session has a key without running an
    // exchange.
    ASSERT_TRUE (f.session.holdsResumedKey());
    EXPECT_FALSE (f.session.codeExchangeInFlight());

    // The knob starts over before its AUTH: the resumed key is spent, not put on hold
    // again, and no held key comes back for the new handshake.
    const auto eventsBefore = f.out.events.size();
    f.feed (f.knob.hello (0));
    EXPECT_TRUE (f.policy.heldSecrets.empty());
    EXPECT_FALSE (f.session.holdsResumedKey());
    // Searches only what the second HELLO added, so an earlier event of this kind could not
    // satisfy the check.
    const auto spent = std::find_if (f.out.events.begin() + long (eventsBefore), f.out.events.end(),
                                     [] (const Out::Event& e) { return e.kind == 6; });
    ASSERT_NE (spent, f.out.events.end());
    EXPECT_EQ (spent->codeSpent, 1);
}

TEST (KnobSession, AFrameOfAnotherVersionWhileHandshakingIsRefused)
{
    SessionFixture f (3);
    f.helloWelcomed (0);
    auto input = f.knob.frame (Wire::INPUT, std::vector<uint8_t> (8, 0));
    // The frame is sound except for its version byte, and its checksum is renewed to match. What
    // gets refused is therefore the version, with a second WELCOME carrying result 1 although the
    // HELLO itself had been accepted.
    input[2] = 3;
    const auto crc = Wire::crc16 (input.data(), input.size() - 2);
    input[input.size() - 2] = uint8_t (crc & 0xFF);
    input[input.size() - 1] = uint8_t (crc >> 8);
    f.feed (input);
    EXPECT_EQ (f.welcomeResult(), 1);
    ASSERT_EQ (f.countEvents (14), 1u);
    EXPECT_EQ (f.session.closeReason(), 1);
}

TEST (KnobSession, PongsThatDoNotAnswerThePingAreIgnoredAndTheRingKeepsAHundred)
{
    SessionFixture f (3);
    f.policy.known = true;
    f.policy.key.fill (0x21);
    f.helloWelcomed (0x20);
    f.authenticate();
    const auto otherBefore = f.session.counters().other;
    // A PONG returns the first four bytes of the PING in its own bytes 4 to 7. The 1, 2, 3, 4 here
    // answer no PING, so there is no round trip event, and the frame is not counted under other
    // either.
    f.feed (f.knob.frame (Wire::PONG, { 0, 0, 0, 0, 1, 2, 3, 4 }));
    EXPECT_EQ (f.countEvents (15), 0u);
    EXPECT_EQ (f.session.counters().other, otherBefore);
    for (int i = 0; i < 101; ++i)
    {
        // Five seconds is also the limit for silence, so the knob's own PING has to arrive before
        // the deadlines are checked, or the session would end instead of sending its PING.
        f.now += 5000;
        f.feed (f.knob.frame (Wire::PING, std::vector<uint8_t> (8, 0))); // keeps it alive
        f.session.checkDeadlines (f.now, f.policy, f.out);
        const auto [type, body] = f.lastSent();
        ASSERT_EQ (type, Wire::PING);
        // Each answer takes one millisecond longer than the one before, giving round trips of 1 to
        // 101 ms. The 101st lands in slot 0 of the ring.
        f.now += uint32_t (i + 1);
        f.feed (f.knob.frame (Wire::PONG, { 0, 0, 0, 0, body[0], body[1], body[2], body[3] }));
    }
    ASSERT_EQ (f.session.roundTrips().size(), 100u);
    EXPECT_EQ (f.session.roundTrips()[0], 101u); // the oldest (1 ms) was overwritten
}
// The firmware transfer on an established session.

std::shared_ptr<const FirmwareImage> patternImage (size_t size)
{
    auto image = std::make_shared<FirmwareImage>();
    // Gives 3, 10, 17 and so on. As 7 is odd, the pattern repeats only after 256 bytes, so a chunk
    // of 32 taken from a nearby wrong offset would show.
    for (size_t i = 0; i < size; ++i)
        image->bytes.push_back (uint8_t (i * 7 + 3));
    image->build = 9;
    image->keyId = 0xE7;
    // Not a hash of the bytes, only a recognisable run from 0xD0 to 0xDF that can be found again
    // in the offer.
    for (uint8_t i = 0; i < 16; ++i)
        image->digest[i] = uint8_t (0xD0 + i);
    return image;
}

// Adds an established USB session and the knob's side of the transfer. The transfer tests start
// from here and move only the transfer and the clock.
struct TransferFixture : SessionFixture
{
    TransferFixture() : SessionFixture (3)
    {
        policy.known = true;
        policy.key.fill (0x21);
        helloWelcomed (0x30);
        authenticate();
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor. A failure here is recorded and the test still runs on.
        EXPECT_TRUE (session.isEstablished());
    }

    /** The bodies of the frames of one type sent since index from. */
    std::vector<std::vector<uint8_t>> sent (uint8_t type, size_t from = 0) const
    {
        std::vector<std::vector<uint8_t>> bodies;
        for (size_t i = from; i < out.wireFrames.size(); ++i)
            if (out.wireFrames[i].bytes[3] == type)
            {
                const auto& f = out.wireFrames[i];
                bodies.emplace_back (f.bytes.begin() + 8, f.bytes.begin() + 8 + f.bytes[5]);
            }
        return bodies;
    }
    // The first four bytes of each data body are its offset in the image, lowest byte first; the
    // chunk itself follows them.
    std::vector<uint32_t> dataOffsets (size_t from) const
    {
        std::vector<uint32_t> offsets;
        for (const auto& body : sent (Wire::OTA_DATA, from))
            offsets.push_back (uint32_t (body[0] | body[1] << 8 | body[2] << 16 | body[3] << 24));
        return offsets;
    }

    // The window is a number of chunks and chunk is their size in bytes, so a window of 4 with
    // chunks of 32 allows 128 bytes at a time.
    void ready (uint8_t status, uint8_t window, uint8_t chunk = 32) { feed (knob.frame (Wire::OTA_READY, { status, window, chunk, 0, 0, 0, 0, 0 })); }
    // Acknowledges everything below offset. It travels lowest byte first: 384 goes out as 80 01 00
    // 00.
    void ack (uint32_t offset, uint8_t kind = 0, uint8_t code = 0)
    {
        feed (knob.frame (Wire::OTA_ACK, { uint8_t (offset), uint8_t (offset >> 8), uint8_t (offset >> 16), uint8_t (offset >> 24), kind, code, 0, 0 }));
    }
    void result (uint8_t value, uint8_t code = 0) { feed (knob.frame (Wire::OTA_RESULT, { value, 0, code, 0 })); }
    // Any test that runs longer than five seconds needs this, or the silence deadline would end
    // the session before the transfer's own deadlines are reached.
    void ping() { feed (knob.frame (Wire::PING, std::vector<uint8_t> (8, 0))); }

    const Out::Event& lastEvent() const { return out.events.back(); }
};

TEST (KnobFirmwareTransfer, AHundredByteImageGoesAsFourPaddedChunksThatRebuildTheFile)
{
    TransferFixture f;
    const auto image = patternImage (100);
    const auto from = f.out.wireFrames.size();
    ASSERT_TRUE (f.session.offerFirmware (image, f.now, f.out));
    const auto offer = f.sent (Wire::OTA_OFFER, from);
    ASSERT_EQ (offer.size(), 1u);
    // Size 100 and build 9 take four bytes each, lowest first. The digest fills bytes 8 to 23 and
    // the key id is in byte 25, 28 bytes in all.
    const std::vector<uint8_t> expectedOffer { 100, 0, 0, 0, 9, 0, 0, 0, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
                                               0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0x00, 0xE7, 0, 0 };
    EXPECT_EQ (offer[0], expectedOffer);
    EXPECT_EQ (f.session.firmwareTransfer().state, FirmwareTransfer::offered);

    f.ready (0, 8);
    EXPECT_EQ (f.lastEvent().kind, 17);
    EXPECT_EQ (f.lastEvent().firmwarePercent, 0);
    // The window would allow eight chunks, but 100 bytes need only four: three full ones and a
    // last one with 4 bytes of the file and 28 zeros.
    EXPECT_EQ (f.dataOffsets (from), (std::vector<uint32_t> { 0, 32, 64, 96 }));

    // What the knob receives, written out and compared with the image file by cmp.
    std::vector<uint8_t> received;
    for (const auto& body : f.sent (Wire::OTA_DATA, from))
        received.insert (received.end(), body.begin() + 4, body.end());
    ASSERT_EQ (received.size(), 128u);
    EXPECT_TRUE (std::all_of (received.begin() + 100, received.end(), [] (uint8_t b) { return b == 0; }));
    // Only the first 100 received bytes go into the copy. The padding is no part of the file, and
    // the size in the offer is what tells the two apart.
    const juce::TemporaryFile original, copy;
    ASSERT_TRUE (original.getFile().replaceWithData (image->bytes.data(), image->bytes.size()));
    ASSERT_TRUE (copy.getFile().replaceWithData (received.data(), 100));
    EXPECT_EQ (std::system (("cmp -s '" + original.getFile().getFullPathName() + "' '" + copy.getFile().getFullPathName() + "'").toRawUTF8()), 0);

    // The last acknowledgement names the image size, 100, and not the padded 128. It is the one
    // offset that need not be a multiple of 32.
    f.ack (100);
    EXPECT_EQ (f.session.firmwareTransfer().state, FirmwareTransfer::awaitingResult);
    EXPECT_EQ (f.lastEvent().kind, 17);
    EXPECT_EQ (f.lastEvent().firmwarePercent, 100);
    f.result (2);
    EXPECT_EQ (f.session.firmwareTransfer().state, FirmwareTransfer::done);
    // The session lets go of the image once the transfer is over.
    EXPECT_EQ (f.session.firmwareTransfer().image, nullptr);
    EXPECT_EQ (f.lastEvent().kind, 20);
    EXPECT_EQ (f.lastEvent().firmwareFlag, 1);
}

TEST (KnobFirmwareTransfer, BrokenRulesAndTheKnobsErrorsEndTheTransfer)
{
    struct Case
    {
        const char* name;
        std::function<void (TransferFixture&)> knob;
        uint8_t kind, code, state;
    };
    // A window of 8 has put 256 bytes out by then. So 48 is off the chunk grid and 384 is past
    // what was sent; both give 0x81, as does an unknown kind. Errors that the knob reports keep
    // its own code, 5 and 6 here. A second READY changes nothing, so the last event is still the
    // 17 of the start.
    const Case cases[] = {
        { "ack 48", [] (TransferFixture& f) { f.ack (48); }, 19, 0x81, FirmwareTransfer::failed },
        { "ack past what was sent", [] (TransferFixture& f) { f.ack (384); }, 19, 0x81, FirmwareTransfer::failed },
        { "ack of another kind", [] (TransferFixture& f) { f.ack (32, 2); }, 19, 0x81, FirmwareTransfer::failed },
        { "ack with an error", [] (TransferFixture& f) { f.ack (32, 1, 5); }, 19, 5, FirmwareTransfer::failed },
        { "result failed", [] (TransferFixture& f) { f.result (3, 6); }, 19, 6, FirmwareTransfer::failed },
        { "a second ready with chunk 16", [] (TransferFixture& f) { f.ready (0, 4, 16); }, 17, 0, FirmwareTransfer::transferring },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TransferFixture f;
        ASSERT_TRUE (f.session.offerFirmware (patternImage (1000), f.now, f.out));
        f.ready (0, 8);
        c.knob (f);
        EXPECT_EQ (f.lastEvent().kind, c.kind);
        EXPECT_EQ (f.lastEvent().firmwareCode, c.code);
        EXPECT_EQ (f.session.firmwareTransfer().state, c.state);
    }

    struct ReadyCase
    {
        uint8_t status, window, chunk, kind, code, state;
    };
    // With status 0 the window must be 1 to 8 and the chunk 32; anything else fails with 0x81.
    // Another status is a refusal that passes the status on as its code, and it is judged first: 6
    // with window 0 and chunk 0 is refused, not failed.
    const ReadyCase readies[] = {
        { 0, 4, 16, 19, 0x81, FirmwareTransfer::failed },  { 0, 0, 32, 19, 0x81, FirmwareTransfer::failed },
        { 0, 9, 32, 19, 0x81, FirmwareTransfer::failed },  { 3, 4, 32, 18, 3, FirmwareTransfer::refused },
        { 6, 0, 0, 18, 6, FirmwareTransfer::refused },     { 0, 1, 32, 17, 0, FirmwareTransfer::transferring },
    };
    for (const auto& c : readies)
    {
        SCOPED_TRACE ("ready " + std::to_string (c.status) + "/" + std::to_string (c.window) + "/" + std::to_string (c.chunk));
        TransferFixture f;
        ASSERT_TRUE (f.session.offerFirmware (patternImage (1000), f.now, f.out));
        f.ready (c.status, c.window, c.chunk);
        EXPECT_EQ (f.lastEvent().kind, c.kind);
        EXPECT_EQ (f.lastEvent().firmwareCode, c.code);
        EXPECT_EQ (f.session.firmwareTransfer().state, c.state);
        // The image is held only while the transfer runs, and both a refusal and a failure release
        // it.
        EXPECT_EQ (f.session.firmwareTransfer().image != nullptr, c.state == FirmwareTransfer::transferring);
    }
}

TEST (KnobFirmwareTransfer, ARepeatedAckResendsOnceAndAStallResendsAfterASecond)
{
    TransferFixture f;
    ASSERT_TRUE (f.session.offerFirmware (patternImage (1000), f.now, f.out));
    f.ready (0, 4);
    auto from = f.out.wireFrames.size();
    f.ack (64);
    // An acknowledgement that moves forward sends a full window from its offset, so 64 and 96 go
    // out again although the first window had carried them.
    EXPECT_EQ (f.dataOffsets (from), (std::vector<uint32_t> { 64, 96, 128, 160 }));
    // 64 of 1000 bytes is 6.4 percent, rounded down.
    EXPECT_EQ (f.lastEvent().firmwarePercent, 6);
    from = f.out.wireFrames.size();
    f.now += 300;
    // The same offset a second time brings the window again at once, without waiting for the
    // timer. This works once per stall: the next repeat below sends nothing.
    f.ack (64);
    EXPECT_EQ (f.dataOffsets (from), (std::vector<uint32_t> { 64, 96, 128, 160 }));
    EXPECT_EQ (f.session.firmwareTransfer().fastResends, 1u);
    from = f.out.wireFrames.size();
    f.ack (64);
    f.ack (32); // below the acknowledged offset: ignored
    f.now += 999; // counted from the last window, the fast resend
    f.session.checkDeadlines (f.now, f.policy, f.out);
    EXPECT_TRUE (f.dataOffsets (from).empty());
    // The fast resend was at 1300 and the clock now shows 2299, so the timed one is due at 2300.
    // Had the timer run from the first window of this offset, it would have fired at 2000.
    EXPECT_EQ (f.session.nextDeadline(), f.now + 1);
    f.now += 1;
    f.session.checkDeadlines (f.now, f.policy, f.out);
    EXPECT_EQ (f.dataOffsets (from), (std::vector<uint32_t> { 64, 96, 128, 160 }));
    EXPECT_EQ (f.session.firmwareTransfer().timedResends, 1u);
    EXPECT_EQ (f.session.firmwareTransfer().state, FirmwareTransfer::transferring);
    // The timed resend re-arms the fast one.
    from = f.out.wireFrames.size();
    f.ack (64);
    EXPECT_EQ (f.dataOffsets (from).size(), 4u);
    EXPECT_EQ (f.session.firmwareTransfer().fastResends, 2u);
}

TEST (KnobFirmwareTransfer, WatchdogsFailAKnobThatStopsAnswering)
{
    {
        SCOPED_TRACE ("no answer to the offer");
        TransferFixture f;
        ASSERT_TRUE (f.session.offerFirmware (patternImage (1000), f.now, f.out));
        // A PING every second keeps the link alive, so it is the unanswered offer that fails after
        // ten seconds, with 0x80, and not the session.
        for (int i = 0; i < 10; ++i)
        {
            f.now += 1000;
            f.ping();
            f.session.checkDeadlines (f.now, f.policy, f.out);
        }
        EXPECT_EQ (f.lastEvent().kind, 19);
        EXPECT_EQ (f.lastEvent().firmwareCode, 0x80);
    }
    {
        SCOPED_TRACE ("no progress for ten seconds");
        TransferFixture f;
        ASSERT_TRUE (f.session.offerFirmware (patternImage (1000), f.now, f.out));
        f.ready (0, 2);
        f.ack (32);
        for (int i = 0; i < 10; ++i)
        {
            f.now += 1000;
            f.ping();
            f.session.checkDeadlines (f.now, f.policy, f.out);
        }
        // The timer resends after each of the first nine seconds. In the tenth the watchdog ends
        // the transfer instead of resending, hence 9 and not 10.
        EXPECT_EQ (f.session.firmwareTransfer().timedResends, 9u);
        EXPECT_EQ (f.lastEvent().kind, 19);
        EXPECT_EQ (f.lastEvent().firmwareCode, 0x80);
        // 32 of 1000 bytes is 3.2 percent: the failure still reports how far the knob had got.
        EXPECT_EQ (f.lastEvent().firmwarePercent, 3);
    }
    {
        SCOPED_TRACE ("no result thirty seconds after the last ack");
        TransferFixture f;
        ASSERT_TRUE (f.session.offerFirmware (patternImage (64), f.now, f.out));
        f.ready (0, 2);
        // Result 1 takes the place of the final acknowledgement: no ACK is sent here, and the
        // session moves on to waiting for the outcome all the same.
        f.result (1); // the knob says it has everything
        EXPECT_EQ (f.session.firmwareTransfer().state, FirmwareTransfer::awaitingResult);
        for (int i = 0; i < 29; ++i)
        {
            f.now += 1000;
            f.ping();
            f.session.checkDeadlines (f.now, f.policy, f.out);
        }
        EXPECT_EQ (f.session.firmwareTransfer().state, FirmwareTransfer::awaitingResult);
        // Thirty seconds after the result arrived. No PING is needed for this step, as the last
        // one is only a second old.
        f.now += 1000;
        f.session.checkDeadlines (f.now, f.policy, f.out);
        EXPECT_EQ (f.lastEvent().kind, 19);
        EXPECT_EQ (f.lastEvent().firmwareCode, 0x80);
    }
}

// However the session ends, the transfer's own event 21 comes first and the event for the
// session's end or restart follows it. The flag and the percentage tell an interrupted transfer
// from one where only the final result was missing.
TEST (KnobFirmwareTransfer, ASessionThatEndsReportsWhetherTheKnobHadEverything)
{
    struct Case
    {
        const char* name;
        bool everything;
        std::function<void (TransferFixture&)> end;
        uint8_t after; // the event after kind 21, 0 for none
    };
    const Case cases[] = {
        { "closed mid-transfer", false, [] (TransferFixture& f) { f.session.close (2, f.out); }, 3 },
        { "closed after the last ack", true, [] (TransferFixture& f) { f.session.close (2, f.out); }, 3 },
        { "a new HELLO mid-transfer", false, [] (TransferFixture& f) { f.feed (f.knob.hello (0x30)); }, 2 },
        { "silence after the last ack", true,
          [] (TransferFixture& f) {
              f.now += 5000;
              f.session.checkDeadlines (f.now, f.policy, f.out);
          },
          13 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TransferFixture f;
        ASSERT_TRUE (f.session.offerFirmware (patternImage (64), f.now, f.out));
        f.ready (0, 2);
        // The image is 64 bytes, so this acknowledges all of it. Without it both chunks are on
        // their way but count as 0 percent.
        if (c.everything)
            f.ack (64);
        auto from = f.out.events.size();
        c.end (f);
        while (from < f.out.events.size() && f.out.events[from].kind == 9) // a HELLO restarts the sequence first
            ++from;
        // Stops the test here if an event is missing, because the lines below read two entries
        // from this index.
        ASSERT_GE (f.out.events.size(), from + 2);
        EXPECT_EQ (f.out.events[from].kind, 21);
        EXPECT_EQ (f.out.events[from].firmwareFlag, c.everything ? 1 : 0);
        EXPECT_EQ (f.out.events[from].firmwarePercent, c.everything ? 100 : 0);
        EXPECT_EQ (f.out.events[from + 1].kind, c.after);
        // The state goes back to none and not to failed: the end of the session cleared the
        // transfer, and event 21 is what reports it.
        EXPECT_EQ (f.session.firmwareTransfer().state, FirmwareTransfer::none);
    }
}
} // namespace
} // namespace RezovErizo::KnobHost
