#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace RezovErizo::KnobHost
{
/** The device wire frames between a knob and the helper, unchanged over every carrier:
    {"QK", version, type, flags, body length, u16 sequence} + body + CRC-16 (low byte
    first) over header and body; multi-byte fields little-endian. Shared by every knob
    program (the link process relays these bytes without reading them). */
namespace Wire
{
inline constexpr uint8_t magic0 = 0x51; // 'Q'
inline constexpr uint8_t magic1 = 0x4B; // 'K'
inline constexpr uint8_t hostVersion = 2;
inline constexpr size_t headerBytes = 8;
inline constexpr size_t checkBytes = 2;
inline constexpr size_t maxBodyBytes = 53;
inline constexpr size_t maxFrameBytes = headerBytes + maxBodyBytes + checkBytes; // 63
inline constexpr uint8_t flagSequenceRestart = 0x01;

enum Type : uint8_t
{
    HELLO = 1,
    WELCOME = 2,
    STATE = 3,
    INPUT = 4,
    RESERVED_5 = 5,
    PRESS = 6,
    PING = 7,
    PONG = 8,
    AUTH = 9,
    AUTHOK = 10,
    SECRET = 11,
    SNAPSHOTS = 12,
    SNAPNAME = 13,
    KEX = 14,
    COMMIT = 15,
    REVEAL = 16,
    SEALED_SECRET = 17,
    HOST_NAME = 18,
    STATUS = 19,
    OTA_OFFER = 20,
    OTA_READY = 21,
    OTA_DATA = 22,
    OTA_ACK = 23,
    OTA_RESULT = 24,
    BT_ADDRESS = 25,
    BT_ARM = 26,
    BT_ARM_ANSWER = 27,
    TRANSPORT_PREF = 28,
};
inline constexpr uint8_t lastType = TRANSPORT_PREF;

/** The one body length of a type 1-28 (5 included); -1 for any other type. */
int bodyLength (uint8_t type) noexcept;

/** The types only a host sends (2, 3, 10, 12, 13, 18, 20, 22, 26). */
bool isHostOnly (uint8_t type) noexcept;

/** CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR. */
uint16_t crc16 (const uint8_t* bytes, size_t size) noexcept;

/** The version rule: HELLO and WELCOME with any version of 2 or more, every other
    type with exactly 2. */
bool versionAccepted (uint8_t type, uint8_t version) noexcept;
} // namespace Wire

/** One sender's frame writer with its sequence counter. The counter starts at 0 with
    the restart bit pending; restart() starts it over (a new session, a HELLO, a reset).
    One thread: the owner's (the engine thread for a session). */
class WireEncoder
{
public:
    /** Writes one frame into out and returns its length (10-63), advancing the counter
        and clearing the restart bit. 0, with nothing changed, when the type is outside
        1-28 or is 5, the length is not the type's, or body is null with a length. */
    size_t encode (uint8_t type, const uint8_t* body, size_t length, uint8_t* out) noexcept;

    void restart() noexcept
    {
        nextSequence = 0;
        restartPending = true;
    }

    uint16_t sequence() const noexcept { return nextSequence; }
    bool restartBitPending() const noexcept { return restartPending; }

private:
    uint16_t nextSequence = 0;
    bool restartPending = true;
};

/** A whole frame as the reader found it; body points into the reader's buffer and is
    valid only during the sink call. */
struct WireFrame
{
    uint8_t version = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    uint8_t length = 0;
    uint16_t sequence = 0;
    const uint8_t* body = nullptr;
    /** A well-formed frame of another version (whole, valid check, length at most 53):
        its receiver answers or counts it as "other". */
    bool otherVersion = false;
};

/** The frames dropped by one receiver, each counted once. */
struct WireCounters
{
    uint32_t crc = 0;
    uint32_t seq = 0;
    uint32_t dir = 0;
    uint32_t other = 0;
};

/** The header of the frame a reader last dropped because its check failed (a frame cut
    short in the stream, or bytes changed on the way). */
struct WireCutFrame
{
    uint8_t type = 0;
    uint8_t length = 0;
    uint16_t sequence = 0;
};

/** Finds the frames a knob sends in a carrier's byte stream, in a fixed buffer of 126
    bytes (twice the largest frame) without allocation: resynchronises on the magic,
    drops a half frame when a Bluetooth or USB packet starts anew, counts every dropped
    frame in one of its counters. One thread: its session's. */
class WireReader
{
public:
    static constexpr size_t bufferBytes = 2 * Wire::maxFrameBytes;
    static constexpr int64_t staleAfterMs = 1000;

    class Sink
    {
    public:
        virtual ~Sink() = default;
        virtual void onWireFrame (const WireFrame& frame) = 0;
    };

    /** One received chunk. packetStart: the chunk begins a carrier packet (on Bluetooth
        LE (2) and USB (3) a half frame before it is dropped; Wi-Fi (1) is a stream). */
    void feed (const uint8_t* chunk, size_t size, bool packetStart, uint8_t carrier, int64_t now, Sink& sink);

    /** The sequence rule of the receiving side: true for a frame with the restart bit,
        the first frame seen, or one whose signed 16-bit distance from the last accepted
        is positive; otherwise counts "seq". */
    bool acceptSequence (const WireFrame& frame) noexcept;

    /** Drops a partial frame whose last byte came at least 1000 ms before now. True when
        something was dropped. */
    bool discardStale (int64_t now) noexcept;

    /** Empties the buffer and forgets the last accepted sequence (a new session). */
    void reset() noexcept;

    size_t buffered() const noexcept { return count; }
    WireCounters counters;
    /** Set with each frame counted in counters.crc. */
    WireCutFrame lastCut;

private:
    bool takeFrame (Sink& sink);
    void resynchronise (size_t from) noexcept;
    void keepFinalMagicByte() noexcept;
    void drop (size_t n) noexcept;

    std::array<uint8_t, bufferBytes> buffer {};
    size_t count = 0;
    int64_t lastByteAt = 0;
    bool sawSequence = false;
    uint16_t lastSequence = 0;
};
} // namespace RezovErizo::KnobHost
