// The host's side of the Wi-Fi code exchange: X25519 agreement, 14 commit-and-reveal
// rounds over the code's bits, then the knob's sealed pairing key. Commitments and the
// seal's tag are compared in constant time, so that a knob cannot learn from timing how
// much of a forged value was right.

#include "knob/agent/knob_code_exchange.h"

#include "common/knob/knob_wire_frame.h"
#include "knob/agent/knob_session_proofs.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace RezovErizo::KnobHost
{
namespace
{
// Goes through OPENSSL_cleanse because a plain fill of a buffer that is not read again may be
// dropped by the compiler.
template <size_t N>
void wipe (std::array<uint8_t, N>& bytes) noexcept
{
    OPENSSL_cleanse (bytes.data(), N);
}

// Used for X25519 public keys, where 32 zero bytes mean no usable key.
template <size_t N>
bool allZero (const std::array<uint8_t, N>& bytes) noexcept
{
    return std::all_of (bytes.begin(), bytes.end(), [] (uint8_t b) { return b == 0; });
}

// start() refuses other versions; the accepted one is bound into each round's transcript and into
// the seal's input.
constexpr uint8_t kExchangeVersion = 2;
} // namespace

CodeExchange::~CodeExchange() { clear(); }

// Leaves spentCode alone, so fail() can set it afterwards and start() has to reset it. version,
// device and identity also stay, and start() overwrites them before they are used again.
void CodeExchange::clear() noexcept
{
    active = keysMade = kexSent = false;
    phase = makeKeys;
    step = hostCommit;
    round = 0;
    code = 0;
    wipe (privateKey);
    wipe (shared);
    wipe (pad);
    wipe (tagKey);
    wipe (ownValue);
    wipe (ownCommit);
    wipe (peerCommit);
    wipe (deliveredKey);
    hostPublic.fill (0);
    knobPublic.fill (0);
    hostNonce.fill (0);
    knobNonce.fill (0);
}

// Fixed layout with no length fields: 2 tag + 4 head + 32 + 32 keys + 8 + 8 nonces + 8 device + 16
// identity = 110 bytes, so out must have room for transcriptBytes. Both sides must build it byte
// for byte alike, or no commitment will match.
size_t CodeExchange::buildRoundTranscript (uint8_t* out, uint8_t wireVersion, uint8_t role, uint8_t r, uint8_t bit,
                                           const uint8_t* hostPublicKey, const uint8_t* knobPublicKey, const uint8_t* hostExchangeNonce,
                                           const uint8_t* knobExchangeNonce, const uint8_t* deviceId, const uint8_t* hostIdentity)
{
    if (out == nullptr || hostPublicKey == nullptr || knobPublicKey == nullptr || hostExchangeNonce == nullptr
        || knobExchangeNonce == nullptr || deviceId == nullptr || hostIdentity == nullptr)
        return 0;
    if ((role != Proofs::hostRole[0] && role != Proofs::knobRole[0]) || r >= rounds)
        return 0;
    uint8_t* at = out;
    const auto put = [&at] (const uint8_t* bytes, size_t n) {
        std::memcpy (at, bytes, n);
        at += n;
    };
    put (Proofs::exchangeTranscriptTag, 2);
    // The bit travels as 0x80 or 0x81. With role and round beside it, a commitment made by one
    // side or in one round does not fit the other side or another round.
    const uint8_t head[4] = { wireVersion, role, r, uint8_t ((bit & 1) + 0x80) };
    put (head, 4);
    put (hostPublicKey, 32);
    put (knobPublicKey, 32);
    put (hostExchangeNonce, 8);
    put (knobExchangeNonce, 8);
    put (deviceId, 8);
    put (hostIdentity, 16);
    return static_cast<size_t> (at - out);
}

// The commitment is an HMAC keyed with the side's random 16-byte value, over a transcript that
// holds the current bit of the code.
bool CodeExchange::commitment (uint8_t role, const uint8_t* value, Policy& policy, uint8_t out[16]) const
{
    uint8_t transcript[transcriptBytes];
    // Lowest bit first: code 1234 is binary 10011010010, so round 0 proves 0 and round 1 proves 1.
    // 14 bits reach 16383, which covers 9999.
    const uint8_t bit = static_cast<uint8_t> ((code >> round) & 1);
    if (buildRoundTranscript (transcript, version, role, round, bit, hostPublic.data(), knobPublic.data(), hostNonce.data(),
                              knobNonce.data(), device.data(), identity.data())
        != transcriptBytes)
        return false;
    return policy.hmacTag (value, 16, transcript, sizeof (transcript), out);
}

// The checks come after clear(), so a refused start still ends and wipes an earlier exchange. True
// means the exchange was begun; advance()'s outcome is not passed on, and running() and spent()
// show a failure in its first steps.
bool CodeExchange::start (uint16_t armedCode, const std::array<uint8_t, 8>& deviceId, uint8_t wireVersion, Policy& policy,
                          const Send& send)
{
    clear();
    spentCode = false;
    const uint8_t* hostIdentity = policy.hostIdentity();
    if (hostIdentity == nullptr || wireVersion != kExchangeVersion || armedCode > 9999)
        return false;
    active = true;
    version = wireVersion;
    code = armedCode;
    device = deviceId;
    std::memcpy (identity.data(), hostIdentity, identity.size());
    advance (policy, send);
    return true;
}

// keysMade is read before clear() resets it. A failure after the keys were made marks the code as
// spent, one before that does not.
CodeExchange::Outcome CodeExchange::fail() noexcept
{
    const bool made = keysMade;
    clear();
    spentCode = made;
    phase = failedPhase;
    return Outcome::failed;
}

// Runs the phases until the knob has to answer: a break goes round the loop into the next phase, a
// return hands control back until onFrame() moves phase or step on.
CodeExchange::Outcome CodeExchange::advance (Policy& policy, const Send& send)
{
    for (;;)
    {
        switch (phase)
        {
            case makeKeys:
                policy.randomBytes (privateKey.data(), privateKey.size());
                policy.randomBytes (hostNonce.data(), hostNonce.size());
                // Set before the public key is checked, so a failure there already counts the code
                // as spent.
                keysMade = true;
                if (! policy.x25519PublicKey (hostPublic.data(), privateKey.data()) || allZero (hostPublic))
                    return fail();
                phase = sendKex;
                break;
            case sendKex:
            {
                if (kexSent)
                    return Outcome::waiting;
                uint8_t body[40];
                std::memcpy (body, hostPublic.data(), 32);
                std::memcpy (body + 32, hostNonce.data(), 8);
                if (! send (Wire::KEX, body, sizeof (body)))
                    return fail();
                kexSent = true;
                return Outcome::waiting;
            }
            case agree:
                if (! policy.x25519SharedSecret (shared.data(), privateKey.data(), knobPublic.data()))
                    return fail();
                // The private key has no use after the agreement, so it does not stay in memory
                // through the rounds.
                wipe (privateKey);
                round = 0;
                step = hostCommit;
                phase = inRounds;
                break;
            case inRounds:
                // ++round after the 14th good reveal makes this 14, and the exchange moves on to
                // the seal's keys.
                if (round == rounds)
                {
                    phase = derive;
                    break;
                }
                if (step == hostCommit)
                {
                    // A fresh value for each round: the previous one was revealed to the knob and
                    // can hide nothing any more.
                    policy.randomBytes (ownValue.data(), ownValue.size());
                    if (! commitment (Proofs::hostRole[0], ownValue.data(), policy, ownCommit.data())
                        || ! send (Wire::COMMIT, ownCommit.data(), ownCommit.size()))
                        return fail();
                    step = awaitCommit;
                }
                else if (step == hostReveal)
                {
                    // Reached only once the knob's COMMIT is stored, so the knob is bound to its
                    // bit before it sees the value that opens the host's commitment.
                    if (! send (Wire::REVEAL, ownValue.data(), ownValue.size()))
                        return fail();
                    step = awaitReveal;
                }
                return Outcome::waiting;
            case derive:
            {
                // The salt is both nonces, host first; info is 18 label + 8 device + 16 identity =
                // 42 bytes. The 64 derived bytes split into pad (first 32) and tagKey (last 32).
                uint8_t salt[16];
                std::memcpy (salt, hostNonce.data(), 8);
                std::memcpy (salt + 8, knobNonce.data(), 8);
                uint8_t info[42];
                std::memcpy (info, Proofs::exchangeLabel, 18);
                std::memcpy (info + 18, device.data(), 8);
                std::memcpy (info + 26, identity.data(), 16);
                uint8_t keys[64];
                const bool derived = policy.hkdf (shared.data(), shared.size(), salt, sizeof (salt), info, sizeof (info), keys, sizeof (keys));
                std::memcpy (pad.data(), keys, 32);
                std::memcpy (tagKey.data(), keys + 32, 32);
                // The stack copy and the shared secret are wiped before the result is looked at,
                // so the failure path leaves neither behind; fail() then wipes pad and tagKey.
                OPENSSL_cleanse (keys, sizeof (keys));
                wipe (shared);
                if (! derived)
                    return fail();
                phase = awaitSeal;
                return Outcome::waiting;
            }
            case awaitSeal: return Outcome::waiting;
            default: return Outcome::failed;
        }
    }
}

// body comes without a length, so the caller must pass a full one: 40 bytes for KEX, 16 for COMMIT
// and REVEAL, 48 for SEALED_SECRET. A frame out of turn ends the exchange through fail().
CodeExchange::Outcome CodeExchange::onFrame (uint8_t type, const uint8_t* body, Policy& policy, const Send& send)
{
    // A frame after the end changes nothing, so spent() and key() keep their answers.
    if (! active)
        return Outcome::failed;
    switch (type)
    {
        case Wire::KEX:
        {
            if (phase != sendKex || ! kexSent)
                return fail();
            std::array<uint8_t, 32> peer;
            std::memcpy (peer.data(), body, 32);
            // Refuses a zero key and the host's own key sent back.
            if (allZero (peer) || peer == hostPublic)
                return fail();
            knobPublic = peer;
            std::memcpy (knobNonce.data(), body + 32, 8);
            phase = agree;
            return advance (policy, send);
        }
        case Wire::COMMIT:
            if (phase != inRounds || step != awaitCommit)
                return fail();
            std::memcpy (peerCommit.data(), body, 16);
            step = hostReveal;
            return advance (policy, send);
        case Wire::REVEAL:
        {
            if (phase != inRounds || step != awaitReveal)
                return fail();
            // A knob that hands our own value back has proven nothing (reflection).
            if (CRYPTO_memcmp (body, ownValue.data(), 16) == 0)
                return fail();
            uint8_t expected[16];
            // The knob's commitment is rebuilt from its revealed value, the knob's role and the
            // host's own bit, so it equals the stored one only when both codes agree at this bit.
            const bool made = commitment (Proofs::knobRole[0], body, policy, expected);
            const bool same = made && CRYPTO_memcmp (expected, peerCommit.data(), 16) == 0;
            OPENSSL_cleanse (expected, sizeof (expected));
            if (! same)
                return fail(); // the codes differ at this bit
            wipe (ownValue);
            wipe (ownCommit);
            wipe (peerCommit);
            ++round;
            step = hostCommit;
            return advance (policy, send);
        }
        case Wire::SEALED_SECRET:
        {
            if (phase != awaitSeal)
                return fail();
            // 2 tag + 1 version + 32 + 32 keys + 8 + 8 nonces + 8 device + 16 identity + 32 sealed
            // bytes = 139. The tag covers the still sealed key, so it is checked before anything
            // is unsealed.
            uint8_t input[sealInputBytes];
            uint8_t* at = input;
            const auto put = [&at] (const uint8_t* bytes, size_t n) {
                std::memcpy (at, bytes, n);
                at += n;
            };
            put (Proofs::sealTag, 2);
            put (&version, 1);
            put (hostPublic.data(), 32);
            put (knobPublic.data(), 32);
            put (hostNonce.data(), 8);
            put (knobNonce.data(), 8);
            put (device.data(), 8);
            put (identity.data(), 16);
            put (body, 32);
            uint8_t tag[16];
            const bool made = policy.hmacTag (tagKey.data(), tagKey.size(), input, sizeof (input), tag);
            const bool same = made && CRYPTO_memcmp (tag, body + 32, 16) == 0;
            OPENSSL_cleanse (tag, sizeof (tag));
            if (! same)
                return fail();
            std::array<uint8_t, 32> key;
            for (size_t i = 0; i < 32; ++i)
                key[i] = static_cast<uint8_t> (body[i] ^ pad[i]);
            // Must come before deliveredKey is set, since clear() wipes that too. It also drops
            // active, so running() is false once the key is delivered.
            clear();
            deliveredKey = key;
            wipe (key);
            phase = done;
            return Outcome::delivered;
        }
        default: return fail();
    }
}
} // namespace RezovErizo::KnobHost
