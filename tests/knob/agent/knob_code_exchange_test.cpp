// The host's side of the Wi-Fi code exchange against a knob of the test's own, written
// from the message layout (transcripts, key derivation, seal) rather than through the
// host's helpers, with the knob's faults: a wrong code, a reflected value, frames out
// of turn and a forged seal.

#include "exchange_test_knob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

using namespace RezovErizo;
using namespace RezovErizo::KnobHost;

namespace
{
using Bytes = std::vector<uint8_t>;
using RezovErizo::Testing::Fault;
using RezovErizo::Testing::TestKnob;

/** The policy's primitives for real, and a counter for randomness. */
struct PrimitivesPolicy final : Policy
{
    // Counts up instead of drawing at random, so each run repeats byte for byte. A first 32-byte
    // draw gives 1 to 32 and the next begins at 33; after 255 the byte wraps to 0.
    uint8_t next = 1;
    std::array<uint8_t, 16> identity { 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF };
    bool withIdentity = true;

    void randomBytes (uint8_t* out, size_t length) override
    {
        for (size_t i = 0; i < length; ++i)
            out[i] = next++;
    }
    // Null stands for a host without an identity, which start must refuse.
    const uint8_t* hostIdentity() override { return withIdentity ? identity.data() : nullptr; }
    uint32_t hostRunId() override { return 1; }
    bool isKnown (const uint8_t*) override { return false; }
    void pairingProofFailed (const uint8_t*) override {}
    bool knobKey (const uint8_t*, uint8_t*) override { return false; }
    bool pairingClaimedByOther (const uint8_t*, int64_t) override { return false; }
    bool hasRoomFor (const uint8_t*, int64_t) override { return true; }
    bool pairingWindowOpen (int64_t) override { return true; }
    uint8_t linkBondFact (uint16_t) override { return 0; }
    bool isEstablished (const uint8_t*) override { return false; }
    bool pairingInFlight() override { return false; }
    bool holdDeliveredSecret (const uint8_t*, const uint8_t*, int64_t) override { return false; }
    bool resumeHeldSecret (const uint8_t*, uint8_t*, int64_t) override { return false; }
    bool grantCarrierConsent (const uint8_t*, uint8_t, int64_t) override { return false; }
    // Consent is granted here and found valid below, so a failed exchange in these tests does not
    // come from a refused consent.
    bool grantCodeConsent (const uint8_t*, uint8_t, int64_t) override { return true; }
    bool x25519PublicKey (uint8_t out[32], const uint8_t priv[32]) override
    {
        // The base point is u = 9 in little-endian order, the other 31 bytes zero.
        uint8_t base[32] { 9 };
        x25519 (out, priv, base);
        return true;
    }
    bool x25519SharedSecret (uint8_t out[32], const uint8_t priv[32], const uint8_t peer[32]) override
    {
        x25519 (out, priv, peer);
        // A low-order peer value gives 32 zero bytes whatever the private key is, so that result
        // is reported as a failure and not used as a secret.
        return std::any_of (out, out + 32, [] (uint8_t b) { return b != 0; });
    }
    bool hkdf (const uint8_t* ikm, size_t ikmLength, const uint8_t* salt, size_t saltLength, const uint8_t* info, size_t infoLength,
               uint8_t* out, size_t outLength) override
    {
        return hkdfSha256 (ikm, ikmLength, salt, saltLength, info, infoLength, out, outLength);
    }
    bool consentValid (const uint8_t*, uint8_t, int64_t) override { return true; }
    bool adopt (const uint8_t*, const uint8_t*, uint8_t, int64_t) override { return true; }
    bool hmacTag (const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength, uint8_t out[16]) override
    {
        uint8_t full[32];
        hmacSha256 (key, keyLength, message, messageLength, full);
        std::memcpy (out, full, 16);
        return true;
    }
};

struct Run
{
    CodeExchange::Outcome outcome = CodeExchange::Outcome::waiting;
    size_t hostCommits = 0;
    bool spent = false;
    std::array<uint8_t, 32> key {};
};

// Plays both sides on one thread: frames the host sends wait in a queue, the knob answers each in
// turn, and the answers go into onFrame, which may queue more. It ends when the outcome is settled
// or the queue is empty, so a silent knob leaves the outcome at waiting instead of hanging the
// test.
Run runExchange (uint16_t hostCode, TestKnob& knob)
{
    PrimitivesPolicy policy;
    // The round transcript covers the identity, so both sides must hold the same 16 bytes before
    // the first frame.
    knob.identity = policy.identity;
    CodeExchange exchange;
    std::deque<std::pair<uint8_t, Bytes>> fromHost;
    // Copies the body, since the frame is read later, and only queues it: answering from inside
    // send would call onFrame again before it had returned.
    const CodeExchange::Send send = [&] (uint8_t type, const uint8_t* body, size_t length) {
        fromHost.push_back ({ type, Bytes (body, body + length) });
        return true;
    };
    Run run;
    EXPECT_TRUE (exchange.start (hostCode, knob.id, 2, policy, send));
    Bytes hostValue;
    while (! fromHost.empty() && run.outcome == CodeExchange::Outcome::waiting)
    {
        // Taken by value, because pop_front destroys the element.
        const auto [type, body] = fromHost.front();
        fromHost.pop_front();
        run.hostCommits += type == Wire::COMMIT;
        // Kept across frames and set before the knob answers, so the knob has the host's latest
        // reveal at hand; empty until the first one.
        if (type == Wire::REVEAL)
            hostValue = body;
        for (const auto& [answerType, answerBody] : knob.answer (type, body, hostValue))
        {
            run.outcome = exchange.onFrame (answerType, answerBody.data(), policy, send);
            if (run.outcome != CodeExchange::Outcome::waiting)
                break;
        }
    }
    run.spent = exchange.spent();
    run.key = exchange.key();
    EXPECT_FALSE (exchange.running());
    return run;
}
} // namespace

TEST (KnobCodeExchange, TheRightCodeDeliversTheKnobsKeyAndEveryFaultFails)
{
    struct Case
    {
        const char* name;
        Fault fault;
        uint16_t knobCode;
        CodeExchange::Outcome outcome;
        size_t hostCommits; // how far it got
    };
    const uint16_t code = 0x1A5C & 0x1FFF; // 6748
    // The host sends one commit per code bit, lowest bit first, and 9999 needs 14 bits, so a full
    // exchange makes 14. A code wrong at bit 5 passes rounds 0 to 4 and fails in the sixth, after
    // 6 commits; 0 means it ended before the rounds.
    const Case cases[] = {
        { "the right code", Fault::none, code, CodeExchange::Outcome::delivered, 14 },
        { "a code differing at bit 5", Fault::none, uint16_t (code ^ (1 << 5)), CodeExchange::Outcome::failed, 6 },
        { "a code differing at bit 0", Fault::none, uint16_t (code ^ 1), CodeExchange::Outcome::failed, 1 },
        { "a reflected reveal", Fault::reflectReveal, code, CodeExchange::Outcome::failed, 1 },
        { "a commit out of turn", Fault::commitOutOfTurn, code, CodeExchange::Outcome::failed, 4 },
        { "a seal before the rounds", Fault::earlySeal, code, CodeExchange::Outcome::failed, 0 },
        { "a forged tag", Fault::badTag, code, CodeExchange::Outcome::failed, 14 },
        { "our own public key back", Fault::ownKeyBack, code, CodeExchange::Outcome::failed, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestKnob knob;
        knob.code = c.knobCode;
        knob.fault = c.fault;
        // No byte of this pattern is zero for i below 32, so it cannot be mistaken for the
        // all-zero key that a failure must leave.
        for (size_t i = 0; i < 32; ++i)
            knob.pairingKey[i] = static_cast<uint8_t> (0x5A ^ i);
        const auto run = runExchange (code, knob);
        EXPECT_EQ (run.outcome, c.outcome);
        EXPECT_EQ (run.hostCommits, c.hostCommits);
        if (c.outcome == CodeExchange::Outcome::delivered)
            EXPECT_EQ (run.key, knob.pairingKey);
        else
        {
            EXPECT_TRUE (run.spent) << "keys were made: the typed code is used up";
            EXPECT_EQ (run.key, (std::array<uint8_t, 32> {}));
        }
    }
}

TEST (KnobCodeExchange, NothingStartsWithoutAFourDigitCodeVersionTwoAndAnIdentity)
{
    PrimitivesPolicy policy;
    CodeExchange exchange;
    size_t sent = 0;
    const CodeExchange::Send send = [&] (uint8_t, const uint8_t*, size_t) { return ++sent > 0; };
    const std::array<uint8_t, 8> id { 1 };
    // 10000 would still fit in 14 bits, so the limit has to be on the value, not on the bit count.
    EXPECT_FALSE (exchange.start (10000, id, 2, policy, send));
    EXPECT_FALSE (exchange.start (1234, id, 3, policy, send));
    policy.withIdentity = false;
    EXPECT_FALSE (exchange.start (1234, id, 2, policy, send));
    EXPECT_FALSE (exchange.running());
    EXPECT_FALSE (exchange.spent()) << "a code that never started is not spent";
    EXPECT_EQ (sent, 0u);
    // The same object must still start after three refusals, so they may leave nothing behind in
    // it.
    policy.withIdentity = true;
    EXPECT_TRUE (exchange.start (9999, id, 2, policy, send));
    EXPECT_EQ (sent, 1u) << "the host's KEX";
    // Frames out of order before the knob's KEX fail the exchange.
    const uint8_t body[48] {};
    EXPECT_EQ (exchange.onFrame (Wire::REVEAL, body, policy, send), CodeExchange::Outcome::failed);
}

TEST (KnobCodeExchange, TheTranscriptIsItsLayoutAndRefusesWhatItCannotBuild)
{
    uint8_t out[CodeExchange::transcriptBytes];
    uint8_t a[32], b[32], n1[8], n2[8], id[8], identity[16];
    for (size_t i = 0; i < 32; ++i)
        a[i] = uint8_t (i), b[i] = uint8_t (0x40 + i);
    std::fill (n1, n1 + 8, 1);
    std::fill (n2, n2 + 8, 2);
    std::fill (id, id + 8, 3);
    std::fill (identity, identity + 16, 4);
    // 6 header bytes, two 32-byte keys, two 8-byte nonces, the 8-byte id and the 16-byte identity:
    // 6 + 64 + 16 + 8 + 16 = 110.
    ASSERT_EQ (CodeExchange::buildRoundTranscript (out, 2, Proofs::hostRole[0], 13, 1, a, b, n1, n2, id, identity), 110u);
    // The code bit closes the header with 0x80 set, so bit 1 appears as 0x81.
    EXPECT_EQ (Bytes (out, out + 6), (Bytes { Proofs::exchangeTranscriptTag[0], Proofs::exchangeTranscriptTag[1], 2, Proofs::hostRole[0], 13, 0x81 }));
    EXPECT_EQ (out[6 + 64 + 16 + 8], 4);
    // Rounds run from 0 to 13, and a length of 0 means refused: here for round 14, then for a role
    // that is neither side's, then for a missing key.
    EXPECT_EQ (CodeExchange::buildRoundTranscript (out, 2, Proofs::hostRole[0], 14, 1, a, b, n1, n2, id, identity), 0u);
    EXPECT_EQ (CodeExchange::buildRoundTranscript (out, 2, 0x00, 0, 1, a, b, n1, n2, id, identity), 0u);
    EXPECT_EQ (CodeExchange::buildRoundTranscript (out, 2, Proofs::knobRole[0], 0, 1, a, nullptr, n1, n2, id, identity), 0u);
}
