#pragma once

// The knob's side of the Wi-Fi code exchange, written from the message layout
// (transcripts, key derivation, seal) rather than through the host's helpers, with the
// faults a test can ask of it.

#include "common/knob/knob_wire_frame.h"
#include "knob/agent/knob_code_exchange.h"
#include "knob/agent/knob_crypto.h"
#include "knob/agent/knob_keyed_hash.h"
#include "knob/agent/knob_session_proofs.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
using Bytes = std::vector<uint8_t>;
using KnobHost::CodeExchange;
namespace Wire = KnobHost::Wire;
namespace Proofs = KnobHost::Proofs;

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

inline Bytes tag16 (const uint8_t* key, size_t keyLength, const Bytes& message)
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

} // namespace RezovErizo::Testing
