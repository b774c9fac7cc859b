#pragma once

#include <cstddef>
#include <cstdint>

namespace RezovErizo::KnobHost
{
/** Everything a knob session asks of this computer: the pairing store, the radio pairing
    window, the other links, randomness and key material. Sessions decide nothing about
    the computer's state themselves. Called on the knob engine thread only. A device id
    is 8 bytes; now is the engine's monotonic clock in ms. */
class Policy
{
public:
    virtual ~Policy() = default;

    virtual void randomBytes (uint8_t* out, size_t length) = 0;
    virtual const uint8_t* hostIdentity() = 0;
    virtual uint32_t hostRunId() = 0;
    virtual bool isKnown (const uint8_t* id) = 0;
    virtual void pairingProofFailed (const uint8_t* id) = 0;
    virtual bool knobKey (const uint8_t* id, uint8_t out[32]) = 0;
    virtual bool pairingClaimedByOther (const uint8_t* id, int64_t now) = 0;
    virtual bool hasRoomFor (const uint8_t* id, int64_t now) = 0;
    virtual bool pairingWindowOpen (int64_t now) = 0;
    virtual uint8_t linkBondFact (uint16_t link) = 0;
    virtual bool isEstablished (const uint8_t* id) = 0;
    virtual bool pairingInFlight() = 0;
    virtual bool holdDeliveredSecret (const uint8_t* id, const uint8_t secret[32], int64_t now) = 0;
    virtual bool resumeHeldSecret (const uint8_t* id, uint8_t out[32], int64_t now) = 0;
    virtual bool grantCarrierConsent (const uint8_t* id, uint8_t carrier, int64_t now) = 0;
    virtual bool grantCodeConsent (const uint8_t* id, uint8_t carrier, int64_t now) = 0;
    virtual bool x25519PublicKey (uint8_t out[32], const uint8_t priv[32]) = 0;
    virtual bool x25519SharedSecret (uint8_t out[32], const uint8_t priv[32], const uint8_t peer[32]) = 0;
    virtual bool hkdf (const uint8_t* ikm, size_t ikmLength, const uint8_t* salt, size_t saltLength, const uint8_t* info,
                       size_t infoLength, uint8_t* out, size_t outLength) = 0;
    virtual bool consentValid (const uint8_t* id, uint8_t carrier, int64_t now) = 0;
    virtual bool adopt (const uint8_t id[8], const uint8_t key[32], uint8_t carrier, int64_t now) = 0;
    virtual bool hmacTag (const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength, uint8_t out[16]) = 0;
};
} // namespace RezovErizo::KnobHost
