// The host's side of the Wi-Fi code exchange against a knob of the test's own, written
// from the message layout (transcripts, key derivation, seal) rather than through the
// host's helpers, with the knob's faults: a wrong code, a reflected value, frames out
// of turn and a forged seal.

#include "knob/agent/knob_code_exchange.h"
#include "knob/agent/knob_crypto.h"
#include "knob/agent/knob_keyed_hash.h"
#include "knob/agent/knob_session_proofs.h"

#include "common/knob/knob_wire_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

using namespace RezovErizo;
using namespace RezovErizo::KnobHost;

namespace
{
using Bytes = std::vector<uint8_t>;

/** The policy's primitives for real, and a counter for randomness. */
struct PrimitivesPolicy final : Policy
{
    uint8_t next = 1;
    std::array<uint8_t, 16> identity { 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF };
    bool withIdentity = true;

    void randomBytes (uint8_t* out, size_t length) override
    {
        for (size_t i = 0; i < length; ++i)
            out[i] = next++;
    }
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
    bool grantCodeConsent (const uint8_t*, uint8_t, int64_t) override { return true; }
    bool x25519PublicKey (uint8_t out[32], const uint8_t priv[32]) override
    {
        uint8_t base[32] { 9 };
        x25519 (out, priv, base);
        return true;
    }
    bool x25519SharedSecret (uint8_t out[32], const uint8_t priv[32], const uint8_t peer[32]) override
    {
        x25519 (out, priv, peer);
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

enum class Fault
{
    none,
    wrongCode,       // the knob holds another code
    reflectReveal,   // it hands back the host's own value
    commitOutOfTurn, // a second COMMIT before the host's REVEAL
    earlySeal,       // SEALED_SECRET right after its KEX
    badTag,          // one flipped bit in the seal's tag
    ownKeyBack,      // its KEX carries the host's public key
};

Bytes tag16 (const uint8_t* key, size_t keyLength, const Bytes& message)
{
    uint8_t full[32];
    hmacSha256 (key, keyLength, message.data(), message.size(), full);
    return Bytes (full, full + 16);
}

/** The knob's side, built from the layout: KEX (public key, nonce), per round COMMIT of
    HMAC(value, transcript) then REVEAL of the value, then SEALED_SECRET. */
struct TestKnob
{
    uint16_t code = 0;
    Fault fault = Fault::none;
    std::array<uint8_t, 8> id { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
    std::array<uint8_t, 16> identity {};
    std::array<uint8_t, 32> pairingKey {};
    std::array<uint8_t, 32> priv {}, pub {}, hostPub {};
    std::array<uint8_t, 8> nonce {}, hostNonce {};
    Bytes value;
    uint8_t round = 0;

    Bytes transcript (uint8_t role) const
    {
        Bytes t { Proofs::exchangeTranscriptTag[0], Proofs::exchangeTranscriptTag[1], 2, role, round, uint8_t (0x80 + ((code >> round) & 1)) };
        for (const auto* part : { &hostPub, &pub })
            t.insert (t.end(), part->begin(), part->end());
        t.insert (t.end(), hostNonce.begin(), hostNonce.end());
        t.insert (t.end(), nonce.begin(), nonce.end());
        t.insert (t.end(), id.begin(), id.end());
        t.insert (t.end(), identity.begin(), identity.end());
        return t;
    }

    /** The knob's answers to one host frame. */
    std::vector<std::pair<uint8_t, Bytes>> answer (uint8_t type, const Bytes& body, const Bytes& hostValue)
    {
        std::vector<std::pair<uint8_t, Bytes>> out;
        if (type == Wire::KEX)
        {
            std::copy (body.begin(), body.begin() + 32, hostPub.begin());
            std::copy (body.begin() + 32, body.end(), hostNonce.begin());
            priv.fill (0x42);
            uint8_t base[32] { 9 };
            x25519 (pub.data(), priv.data(), base);
            nonce = { 9, 8, 7, 6, 5, 4, 3, 2 };
            Bytes kex (fault == Fault::ownKeyBack ? hostPub.begin() : pub.begin(), fault == Fault::ownKeyBack ? hostPub.end() : pub.end());
            kex.insert (kex.end(), nonce.begin(), nonce.end());
            out.push_back ({ Wire::KEX, kex });
            if (fault == Fault::earlySeal)
                out.push_back ({ Wire::SEALED_SECRET, Bytes (48, 0) });
        }
        else if (type == Wire::COMMIT)
        {
            value.assign (16, uint8_t (0xA0 + round));
            out.push_back ({ Wire::COMMIT, tag16 (value.data(), value.size(), transcript (Proofs::knobRole[0])) });
            if (fault == Fault::commitOutOfTurn && round == 3)
                out.push_back ({ Wire::COMMIT, out.back().second });
        }
        else if (type == Wire::REVEAL)
        {
            out.push_back ({ Wire::REVEAL, fault == Fault::reflectReveal ? hostValue : value });
            if (++round == CodeExchange::rounds)
                out.push_back ({ Wire::SEALED_SECRET, seal() });
        }
        return out;
    }

    Bytes seal()
    {
        uint8_t shared[32];
        x25519 (shared, priv.data(), hostPub.data());
        Bytes salt (hostNonce.begin(), hostNonce.end());
        salt.insert (salt.end(), nonce.begin(), nonce.end());
        Bytes info (Proofs::exchangeLabel, Proofs::exchangeLabel + 18);
        info.insert (info.end(), id.begin(), id.end());
        info.insert (info.end(), identity.begin(), identity.end());
        uint8_t keys[64];
        hkdfSha256 (shared, 32, salt.data(), salt.size(), info.data(), info.size(), keys, 64);
        Bytes sealed (32);
        for (size_t i = 0; i < 32; ++i)
            sealed[i] = static_cast<uint8_t> (pairingKey[i] ^ keys[i]);
        Bytes input { Proofs::sealTag[0], Proofs::sealTag[1], 2 };
        for (const auto* part : { &hostPub, &pub })
            input.insert (input.end(), part->begin(), part->end());
        input.insert (input.end(), hostNonce.begin(), hostNonce.end());
        input.insert (input.end(), nonce.begin(), nonce.end());
        input.insert (input.end(), id.begin(), id.end());
        input.insert (input.end(), identity.begin(), identity.end());
        input.insert (input.end(), sealed.begin(), sealed.end());
        auto tag = tag16 (keys + 32, 32, input);
        if (fault == Fault::badTag)
            tag[5] ^= 0x10;
        sealed.insert (sealed.end(), tag.begin(), tag.end());
        return sealed;
    }
};

struct Run
{
    CodeExchange::Outcome outcome = CodeExchange::Outcome::waiting;
    size_t hostCommits = 0;
    bool spent = false;
    std::array<uint8_t, 32> key {};
};

Run runExchange (uint16_t hostCode, TestKnob& knob)
{
    PrimitivesPolicy policy;
    knob.identity = policy.identity;
    CodeExchange exchange;
    std::deque<std::pair<uint8_t, Bytes>> fromHost;
    const CodeExchange::Send send = [&] (uint8_t type, const uint8_t* body, size_t length) {
        fromHost.push_back ({ type, Bytes (body, body + length) });
        return true;
    };
    Run run;
    EXPECT_TRUE (exchange.start (hostCode, knob.id, 2, policy, send));
    Bytes hostValue;
    while (! fromHost.empty() && run.outcome == CodeExchange::Outcome::waiting)
    {
        const auto [type, body] = fromHost.front();
        fromHost.pop_front();
        run.hostCommits += type == Wire::COMMIT;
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
    EXPECT_FALSE (exchange.start (10000, id, 2, policy, send));
    EXPECT_FALSE (exchange.start (1234, id, 3, policy, send));
    policy.withIdentity = false;
    EXPECT_FALSE (exchange.start (1234, id, 2, policy, send));
    EXPECT_FALSE (exchange.running());
    EXPECT_FALSE (exchange.spent()) << "a code that never started is not spent";
    EXPECT_EQ (sent, 0u);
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
    ASSERT_EQ (CodeExchange::buildRoundTranscript (out, 2, Proofs::hostRole[0], 13, 1, a, b, n1, n2, id, identity), 110u);
    EXPECT_EQ (Bytes (out, out + 6), (Bytes { Proofs::exchangeTranscriptTag[0], Proofs::exchangeTranscriptTag[1], 2, Proofs::hostRole[0], 13, 0x81 }));
    EXPECT_EQ (out[6 + 64 + 16 + 8], 4);
    EXPECT_EQ (CodeExchange::buildRoundTranscript (out, 2, Proofs::hostRole[0], 14, 1, a, b, n1, n2, id, identity), 0u);
    EXPECT_EQ (CodeExchange::buildRoundTranscript (out, 2, 0x00, 0, 1, a, b, n1, n2, id, identity), 0u);
    EXPECT_EQ (CodeExchange::buildRoundTranscript (out, 2, Proofs::knobRole[0], 0, 1, a, nullptr, n1, n2, id, identity), 0u);
}
