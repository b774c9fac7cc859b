#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace RezovErizo
{
/** The pairing facts the knob engine keeps beside its store, all on the engine thread:
    who may pair now (claim), what this computer consented to (consent), a secret
    delivered to a knob that left before proving it (held secret), the last adoption,
    the radio pairing window, and what the link table knows of each live link. The
    policy reads and writes them; the window, the links and the forget notices are
    kept by the engine parts that own those. */
struct KnobPairingState
{
    using Id = std::array<uint8_t, 8>;

    struct Claim
    {
        Id id {};
        uint8_t carrier = 0;
        bool active = false;
        bool confirmed = false;
        int64_t time = 0;
    } claim;

    struct Consent
    {
        Id id {};
        bool valid = false;
        uint8_t carrier = 0;
        bool byCode = false;
        int64_t time = 0;
    } consent;

    struct HeldSecret
    {
        bool held = false;
        Id id {};
        std::array<uint8_t, 32> secret {};
        int64_t deadline = 0;
    } heldSecret;

    struct LastAdoption
    {
        bool set = false;
        Id id {};
        uint8_t carrier = 0;
        int64_t time = 0;
    } lastAdoption;

    /** The radio pairing window. */
    struct Window
    {
        bool open = false;
        int64_t openedAt = 0;
        uint16_t code = 0xFFFF; // the current 4-digit code; 0xFFFF = none
        bool spentCodeSet = false;
        uint16_t spentCode = 0xFFFF;
        int64_t codeDeadline = 0; // 0 = none
        uint32_t opener = 0;      // the connection that opened it
        bool codeless = false;    // opened without a code: the user's Pair click
        bool hadCode = false;
        uint8_t radioAnswer = 0; // the child's answer to powering the radio; 1 = "on"
        int64_t endedAt = 0;     // when it last ended with nothing adopted; 0 = not recorded
    } window;

    /** One live link as the link table knows it. */
    struct Link
    {
        uint8_t carrier = 0;
        bool live = false;
        Id deviceId {};
        bool connected = false;       // its session is connected
        bool established = false;     // connected and past its handshake
        bool pairingInFlight = false; // a pairing key exchange is running
        uint8_t bondFact = 0;         // the Bluetooth bond fact the link child reported
    };
    std::map<uint16_t, Link> links;

    /** A knob forgotten by the user that is still to be told over Wi-Fi. */
    struct ForgetNotice
    {
        Id id {};
        int64_t deadline = 0; // the forget's time plus 6150 ms
        bool closed = false;  // its Wi-Fi session was refused as unbound
        bool dialled = false; // the Wi-Fi dial step dialled it for its notice
    };
    /** Knobs still owed a forget notice (at most 10). Removal moves the last entry into
        the freed place, so the order is not kept. */
    std::vector<ForgetNotice> forgetNoticesOwed;

    /** Set whenever the remembered knobs change, so that instances get the list again. */
    bool knobListChanged = false;

    ~KnobPairingState();
};

/** A knob's id read as one number, its first byte the highest: the key the engine's tables
    (Wi-Fi records, transports, offers, refusal latches, notes) keep a knob under. */
constexpr uint64_t knobIdKey (const uint8_t* id) noexcept
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | id[i];
    return value;
}

constexpr uint64_t knobIdKey (const KnobPairingState::Id& id) noexcept { return knobIdKey (id.data()); }

/** The id a key was read from (knobIdKey's inverse). */
constexpr KnobPairingState::Id knobIdOfKey (uint64_t key) noexcept
{
    KnobPairingState::Id id {};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t> (key >> (56 - 8 * i));
    return id;
}
} // namespace RezovErizo
