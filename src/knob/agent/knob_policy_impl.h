/*
 * Connects the abstract policy that knob sessions consult to one engine, so session code depends
 * on the interface and not on KnobEngine. A session calls these methods while it handles a frame
 * or a deadline, and results come back through the return value and the out buffers. For a key
 * delivered by SECRET the order is grantCarrierConsent, then consentValid once AUTH has proven the
 * key, then adopt.
 */
#pragma once

#include "knob/agent/knob_engine.h"
#include "knob/agent/knob_policy.h"

namespace RezovErizo
{
/** The helper's one Policy: answers the sessions from the engine's pairing store and
    pairing facts. Holds only a reference to its engine, which owns it and outlives it.
    Engine thread only. */
class KnobEngine::PolicyImpl final : public KnobHost::Policy
{
public:
    explicit PolicyImpl (KnobEngine& owner) : engine (owner) {}

    void randomBytes (uint8_t* out, size_t length) override;
    // A null answer leaves the identity bytes of WELCOME zero and makes the session's proof tags
    // fail.
    const uint8_t* hostIdentity() override;
    uint32_t hostRunId() override;
    bool isKnown (const uint8_t* id) override;
    // Sessions report this for a known knob without an established session, on Bluetooth LE or
    // USB, that claims to be bound but fails its proof.
    void pairingProofFailed (const uint8_t* id) override;
    bool knobKey (const uint8_t* id, uint8_t out[32]) override;
    bool pairingClaimedByOther (const uint8_t* id, int64_t now) override;
    bool hasRoomFor (const uint8_t* id, int64_t now) override;
    bool pairingWindowOpen (int64_t now) override;
    uint8_t linkBondFact (uint16_t link) override;
    bool isEstablished (const uint8_t* id) override;
    bool pairingInFlight() override;
    bool holdDeliveredSecret (const uint8_t* id, const uint8_t secret[32], int64_t now) override;
    bool resumeHeldSecret (const uint8_t* id, uint8_t out[32], int64_t now) override;
    bool grantCarrierConsent (const uint8_t* id, uint8_t carrier, int64_t now) override;
    bool grantCodeConsent (const uint8_t* id, uint8_t carrier, int64_t now) override;
    bool x25519PublicKey (uint8_t out[32], const uint8_t priv[32]) override;
    bool x25519SharedSecret (uint8_t out[32], const uint8_t priv[32], const uint8_t peer[32]) override;
    bool hkdf (const uint8_t* ikm, size_t ikmLength, const uint8_t* salt, size_t saltLength, const uint8_t* info,
               size_t infoLength, uint8_t* out, size_t outLength) override;
    // Asked again right before adopt, because consent is tied to a time.
    bool consentValid (const uint8_t* id, uint8_t carrier, int64_t now) override;
    bool adopt (const uint8_t id[8], const uint8_t key[32], uint8_t carrier, int64_t now) override;
    bool hmacTag (const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength, uint8_t out[16]) override;

    /** Wipes the held pairing secret and lets it go. */
    void clearHeldSecret();

private:
    void setClaimAndConsent (const uint8_t* id, uint8_t carrier, bool byCode, int64_t now);
    X25519Function ladder() const;

    KnobEngine& engine;
};
} // namespace RezovErizo
