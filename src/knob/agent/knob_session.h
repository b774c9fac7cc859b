#pragma once

#include "common/knob/knob_wire_frame.h"
#include "knob/agent/knob_code_exchange.h"
#include "knob/agent/knob_firmware_transfer.h"
#include "knob/agent/knob_policy.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace RezovErizo::KnobHost
{
/** What one session step produced, in production order: device frames to send and
    events for the engine. The engine handles a collector at once and then drops it. */
struct Out
{
    struct WireFrameOut
    {
        uint8_t carrier = 0;
        uint16_t link = 0;
        std::array<uint8_t, 68> bytes {};
        uint64_t length = 0;
    };

    struct Event
    {
        uint8_t kind = 0;
        uint8_t carrier = 0;
        uint16_t link = 0;
        uint8_t reason = 0;
        std::array<uint8_t, 8> deviceId {};
        std::array<uint8_t, 8> otherDeviceId {};
        int32_t delta1 = 0;
        int16_t delta2 = 0;
        uint16_t inputSequence = 0;
        uint32_t word = 0;
        uint8_t pressKind = 0;
        uint8_t pressValue = 0;
        uint32_t roundTrip = 0;
        uint32_t peerFrameVersion = 0;
        uint8_t knobOlder = 0;
        uint8_t firmwareCode = 0;
        uint8_t firmwarePercent = 0;
        uint8_t firmwareFlag = 0;
        uint64_t serial = 0;
        std::array<uint8_t, 16> status {};
        std::array<uint8_t, 6> btAddress {};
        uint8_t btAddressType = 0;
        uint8_t btAddressResult = 0;
        uint8_t transportPreference = 0;
        uint8_t codeSpent = 0;
        uint8_t flag = 0;
    };

    std::vector<WireFrameOut> wireFrames;
    std::vector<Event> events;
};

/** The helper's end of the device wire protocol on one link: the frame reader, the
    handshake (HELLO, WELCOME, AUTH, AUTHOK) with its proofs, a pairing key delivered
    over Bluetooth or USB, the established traffic (input merging with its credit,
    presses, pings, status, the Bluetooth address check, the transport preference) and
    the session's own deadlines. It never calls the engine: every step writes frames
    and events into an Out and asks the engine's Policy what it needs to know.

    Engine thread only; no locks. The serial counter shared by all sessions is atomic. */
class Session final : private WireReader::Sink
{
public:
    enum Phase : uint8_t
    {
        created = 0,
        waitingForHello = 1,
        active = 2,
        closed = 3
    };
    enum Step : uint8_t
    {
        none = 0,
        welcomed = 1,
        heldForConfirmation = 2,
        established = 3
    };

    struct Counters
    {
        uint32_t rx = 0, crc = 0, seq = 0, dir = 0, other = 0, merged = 0;
    };

    Session (uint8_t carrier, uint16_t link);
    ~Session() override;
    Session (const Session&) = delete;
    Session& operator= (const Session&) = delete;

    /** One L_WIRE_RX chunk. activeKnob: this session carries the chosen knob on its
        current transport (only then does INPUT count). */
    void onWireBytes (const uint8_t* bytes, size_t count, bool packetStart, bool activeKnob, int64_t now, Policy& policy, Out& out);
    bool queueWireFrame (uint8_t type, const uint8_t* body, size_t length, Out& out);
    void close (uint8_t reason, Out& out);
    /** Back to a session waiting for a HELLO; the caller sets the phase. */
    void reset (int64_t now);
    /** The link came up: reset, phase 1, event kind 0. */
    void start (int64_t now, Out& out);
    void adoptDeliveredKey (int64_t now, Policy& policy, Out& out);
    void sendAuthOk (int64_t now, Policy& policy, Out& out, const uint8_t key[32], bool haveKey);
    void sendWelcome (uint8_t result, Policy& policy, Out& out);
    void flushInput (Out& out);
    void checkDeadlines (int64_t now, Policy& policy, Out& out);
    /** When checkDeadlines has something to do next; the largest int64 for never. */
    int64_t nextDeadline() const noexcept;
    /** An event of this session with its identity filled in (for the link's own edges). */
    Out::Event makeEvent (uint8_t kind) const;

    uint8_t carrier() const noexcept { return carrierCode; }
    uint16_t link() const noexcept { return linkId; }
    uint64_t serial() const noexcept { return sessionSerial; }
    Phase phase() const noexcept { return currentPhase; }
    Step step() const noexcept { return currentStep; }
    bool isEstablished() const noexcept { return currentPhase == active && currentStep == established; }
    uint8_t closeReason() const noexcept { return reasonClosed; }
    const std::array<uint8_t, 8>& deviceId() const noexcept { return device; }
    uint32_t helloFlags() const noexcept { return capabilityFlags; }
    bool helloClaimsBound() const noexcept { return (capabilityFlags & 0x20) != 0; }
    uint32_t versionRelation() const noexcept { return relation; }
    bool holdsResumedKey() const noexcept { return keyHeld && keyResumed; }
    bool holdsDeliveredKey() const noexcept { return keyHeld; }
    bool statusReceived() const noexcept { return statusSet; }
    const std::array<uint8_t, 16>& status() const noexcept { return statusBody; }
    /** Counters of the session and of its frame reader together. */
    Counters counters() const noexcept;
    /** The header of the last frame counted in counters().crc. */
    const WireCutFrame& lastCutFrame() const noexcept { return reader.lastCut; }
    const std::vector<uint32_t>& roundTrips() const noexcept { return rttRing; }

    // The firmware transfer (knob_firmware_transfer.cpp).
    /** Queues OTA_OFFER for the image and starts the transfer; false when it could not be
        queued (nothing changes then). */
    bool offerFirmware (std::shared_ptr<const FirmwareImage> image, int64_t now, Out& out);
    /** The next window of OTA_DATA from the acknowledged offset. */
    void sendOtaWindow (int64_t now, Out& out);
    bool otaSend (uint8_t type, const uint8_t* body, size_t length, Out& out) { return queueWireFrame (type, body, length, out); }
    const FirmwareTransfer& firmwareTransfer() const noexcept { return transfer; }

    // The Wi-Fi code exchange (knob_session_code_exchange.cpp).
    /** The pairing window's code for this session (0xFFFF: none). */
    void armPairingCode (uint16_t code) noexcept { armedCode = code; }
    /** Ends a running exchange without an event and forgets the armed code. */
    void clearCodeExchange() noexcept;
    /** Starts the exchange with the armed code, or reports why it cannot (event kind 6). */
    void startCodeExchange (int64_t now, Policy& policy, Out& out);
    bool codeExchangeInFlight() const noexcept { return exchange.running(); }
    /** An exchange was started on this session before: the code is not offered again. */
    bool codeExchangeTried() const noexcept { return exchangeTried; }
    /** A session that leaves: a key from the exchange that AUTH has not used is offered to
        the policy to hold; otherwise a running exchange or that key ends with event kind 6. */
    void settleCodeExchange (int64_t now, Policy& policy, Out& out);

    /** Set by the tick once this computer's name was sent on the session. */
    bool nameSent = false;

    static constexpr uint32_t inputRate = 100;

private:
    void onWireFrame (const WireFrame& frame) override;
    void handleFrame (const WireFrame& frame);
    void onHello (const WireFrame& frame);
    void onAuth (const uint8_t* tag);
    void onInput (const uint8_t* body);
    void onBtAddress (const uint8_t* body);
    void refuseOtherVersion (const WireFrame& frame);
    bool proofTag (const uint8_t* key, uint8_t role, uint8_t out[16]);
    void refillCredit (int64_t now) noexcept;
    void discardMergedInput() noexcept;
    void clearDeliveredKey() noexcept;
    void push (Out::Event event) { stepOut->events.push_back (event); }
    void onExchangeFrame (const WireFrame& frame);

    void onOtaReady (const uint8_t* body, int64_t now, Out& out);
    void onOtaAck (const uint8_t* body, int64_t now, Out& out);
    void onOtaResult (const uint8_t* body, int64_t now, Out& out);
    void failTransfer (uint8_t code, Out& out);
    Out::Event transferEvent (uint8_t kind, uint8_t code, uint8_t flag) const;
    /** A session that ends or restarts its handshake: a running transfer ends with event
        kind 21 (flag 1 when the knob had everything), and the transfer is cleared. */
    void endTransfer (Out& out);
    void checkTransferDeadlines (int64_t now, Out& out);
    int64_t nextTransferDeadline() const noexcept;

    // The context of the step in progress (onWireBytes), so the sink can reach it.
    Out* stepOut = nullptr;
    Policy* stepPolicy = nullptr;
    int64_t stepNow = 0;
    bool stepActive = false;
    uint16_t currentFrameSequence = 0;
    int64_t lastBytesAt = 0;

    uint8_t carrierCode;
    uint16_t linkId;
    uint64_t sessionSerial = 0;
    bool claimedSet = false;
    std::array<uint8_t, 8> claimedId {};

    Phase currentPhase = created;
    Step currentStep = none;
    uint8_t reasonClosed = 0;

    std::array<uint8_t, 8> device {};
    std::array<uint8_t, 8> knobNonce {};
    std::array<uint8_t, 8> hostNonce {};
    uint32_t capabilityFlags = 0;
    uint8_t knobVersion = 0;
    uint32_t relation = 0;

    bool statusSet = false;
    std::array<uint8_t, 16> statusBody {};

    bool keyHeld = false;
    bool keyFromExchange = false;
    bool keyResumed = false;
    std::array<uint8_t, 32> deliveredKey {};

    WireEncoder encoder;
    WireReader reader;

    int64_t aliveAt = 0;
    int64_t handshakeAt = 0;
    int64_t pingAt = 0;
    uint32_t pingWord = 0;
    bool pingOutstanding = false;

    int64_t credit = int64_t (inputRate) * 1000;
    int64_t creditAt = 0;
    int64_t mergedDelta1 = 0;
    int32_t mergedDelta2 = 0;
    uint32_t inputWord = 0;
    uint16_t inputSequence = 0;
    uint32_t mergedCount = 0;

    std::vector<uint32_t> rttRing;
    size_t rttIndex = 0;

    Counters own;

    FirmwareTransfer transfer;

    CodeExchange exchange;
    uint16_t armedCode = 0xFFFF;
    bool exchangeTried = false;
};
} // namespace RezovErizo::KnobHost
