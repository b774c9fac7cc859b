#pragma once

#include "knob/agent/knob_pairing_policy_host.h"
#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_pairing_store.h"
#include "knob/agent/knob_policy.h"

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** The knob pairing of this computer: the pairing store (the remembered knobs and this
    computer's identity), the facts beside it (claim, consent, held secret, last adoption,
    the radio window's state, what each live link is) and the host run id of this
    construction, with the one Policy that answers the knob sessions from them.

    Threads: set up by the engine's constructor (store folders, identity, load, run id)
    before the engine thread starts; afterwards engine thread only. It takes no lock: only
    the engine thread touches the store and the facts. The engine's other collaborators
    read and write the facts through their host views (KnobEngine::store() and
    pairingState()). */
class KnobPairingPolicy final : public KnobHost::Policy
{
public:
    explicit KnobPairingPolicy (KnobPairingPolicyHost& host) : host (host) {}

    KnobPairingStore& store() noexcept { return pairingStore; }
    const KnobPairingStore& store() const noexcept { return pairingStore; }
    KnobPairingState& facts() noexcept { return pairing; }
    const KnobPairingState& facts() const noexcept { return pairing; }

    /** The random number of this construction, drawn once before the thread starts. */
    void setRunId (uint32_t id) noexcept { runId = id; }
    uint32_t runIdOfThisHost() const noexcept { return runId; }

    /** A session of this device is connected on some link. */
    bool isDeviceConnected (const uint8_t* id) const;
    /** Whether one more device can be taken for pairing without the store refusing it. */
    bool hasRoomForKnob (const uint8_t* id) const;
    /** The carriers the link child runs: USB always, the radios with a remembered knob or
        an open window, Wi-Fi while a forget notice is owed. */
    uint32_t carrierMask (bool windowOpen) const;
    /** L_LINK_KEEP's payload (the remembered knobs and those owed a notice); returns its size. */
    size_t composeKeepList (uint8_t* payload, size_t capacity) const;
    static constexpr size_t keepListCapacity = 2 + 3 * KnobPairingStore::maxRecords;

    void randomBytes (uint8_t* out, size_t length) override;
    const uint8_t* hostIdentity() override;
    uint32_t hostRunId() override;
    bool isKnown (const uint8_t* id) override;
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
    bool consentValid (const uint8_t* id, uint8_t carrier, int64_t now) override;
    bool adopt (const uint8_t id[8], const uint8_t key[32], uint8_t carrier, int64_t now) override;
    bool hmacTag (const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength, uint8_t out[16]) override;

    /** Wipes the held pairing secret and lets it go. */
    void clearHeldSecret();

private:
    void setClaimAndConsent (const uint8_t* id, uint8_t carrier, bool byCode, int64_t now);
    X25519Function ladder() const;

    KnobPairingPolicyHost& host;
    KnobPairingStore pairingStore;
    KnobPairingState pairing;
    uint32_t runId = 0;
};
} // namespace RezovErizo
