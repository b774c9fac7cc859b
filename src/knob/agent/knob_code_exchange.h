#pragma once

#include "knob/agent/knob_policy.h"

#include <array>
#include <cstdint>
#include <functional>

namespace RezovErizo::KnobHost
{
/** The host's side of the Wi-Fi code exchange: both sides agree keys with X25519, then
    prove to each other one bit per round (14 rounds, commit then reveal) that they hold
    the same code of at most 4 digits, and the knob sends its pairing key sealed under
    keys derived from the agreement. This host always initiates and the frames alternate
    strictly; anything out of turn fails the exchange.

    Owned by one knob session and run on the engine thread only (no locks); every key it
    holds is wiped when it ends, fails or is destroyed. */
class CodeExchange
{
public:
    static constexpr uint8_t rounds = 14;
    static constexpr size_t transcriptBytes = 110;
    static constexpr size_t sealInputBytes = 139;

    /** Queues one device wire frame on the session; false when it was not queued. */
    using Send = std::function<bool (uint8_t type, const uint8_t* body, size_t length)>;

    enum class Outcome : uint8_t
    {
        waiting,   // the knob is to answer
        failed,    // over; spent() tells whether the code counts as used up
        delivered, // the knob's pairing key is in key()
    };

    CodeExchange() = default;
    ~CodeExchange();
    CodeExchange (const CodeExchange&) = delete;
    CodeExchange& operator= (const CodeExchange&) = delete;

    /** Starts an exchange for the code with the knob of this id: false (nothing started)
        for a code above 9999, another wire version or no host identity. */
    bool start (uint16_t code, const std::array<uint8_t, 8>& deviceId, uint8_t wireVersion, Policy& policy, const Send& send);
    /** KEX, COMMIT, REVEAL or SEALED_SECRET from the knob while the exchange runs. */
    Outcome onFrame (uint8_t type, const uint8_t* body, Policy& policy, const Send& send);

    bool running() const noexcept { return active; }
    /** After a failure: keys were made, so the typed code counts as spent. */
    bool spent() const noexcept { return spentCode; }
    const std::array<uint8_t, 32>& key() const noexcept { return deliveredKey; }
    /** Wipes everything, the delivered key too. */
    void clear() noexcept;

    /** The 110-byte transcript a side commits to in one round; 0 for a null pointer, a
        role that is not one of the two markers, or a round above 13. */
    static size_t buildRoundTranscript (uint8_t* out, uint8_t version, uint8_t role, uint8_t round, uint8_t bit,
                                        const uint8_t* hostPublicKey, const uint8_t* knobPublicKey, const uint8_t* hostNonce,
                                        const uint8_t* knobNonce, const uint8_t* deviceId, const uint8_t* hostIdentity);

private:
    enum Phase : uint8_t
    {
        makeKeys = 0,
        sendKex = 1,
        agree = 2,
        inRounds = 3,
        derive = 4,
        awaitSeal = 5,
        done = 6,
        failedPhase = 7
    };
    enum RoundStep : uint8_t
    {
        hostCommit = 0,
        awaitCommit = 1,
        hostReveal = 2,
        awaitReveal = 3
    };

    Outcome advance (Policy& policy, const Send& send);
    Outcome fail() noexcept;
    bool commitment (uint8_t role, const uint8_t* value, Policy& policy, uint8_t out[16]) const;

    bool active = false;
    bool keysMade = false;
    bool kexSent = false;
    bool spentCode = false;
    Phase phase = makeKeys;
    RoundStep step = hostCommit;
    uint8_t round = 0;
    uint8_t version = 0;
    uint16_t code = 0;
    std::array<uint8_t, 8> device {};
    std::array<uint8_t, 16> identity {};
    std::array<uint8_t, 32> hostPublic {}, knobPublic {};
    std::array<uint8_t, 8> hostNonce {}, knobNonce {};
    std::array<uint8_t, 32> privateKey {}, shared {}, pad {}, tagKey {};
    std::array<uint8_t, 16> ownValue {}, ownCommit {}, peerCommit {};
    std::array<uint8_t, 32> deliveredKey {};
};
} // namespace RezovErizo::KnobHost
