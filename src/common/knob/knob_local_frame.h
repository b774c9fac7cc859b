#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** The local frames exchanged with the knob helper Tilmet, one per channel message under
    the key "f": an 8-byte header {0x4B, version 1, type, payload length 0-67, u32 value}
    and the payload; every multi-byte field little-endian. From an instance the value is
    its instance id (0 in L_REGISTER). */
namespace LocalFrame
{
inline constexpr uint8_t magic = 0x4B;
inline constexpr uint8_t version = 1;
inline constexpr size_t headerBytes = 8;
inline constexpr size_t maxPayloadBytes = 67;

/** The frame types: 1-21 between an instance and Tilmet, 32-54 between Tilmet and its
    link child Orskel. */
enum Type : uint8_t
{
    L_REGISTER = 1,
    L_REGISTERED = 2,
    L_UNREGISTER = 3,
    L_PUBLISH = 4,
    L_KNOB_INPUT = 5,
    L_KNOB_PRESS = 6,
    L_TARGET = 7,
    L_REQ_TARGET = 8,
    L_STATUS = 9,
    L_FORGET_ALL = 10,
    L_CONFIRM_PAIR = 11,
    L_SNAPSHOTS = 12,
    L_SNAPNAME = 13,
    L_PAIR_RADIO = 14,
    L_PAIR_STATE = 15,
    L_KNOB_ROW = 16,
    L_KNOB_SELECT = 17,
    L_KNOB_FORGET_ID = 18,
    L_LIST_AGAIN = 19,
    L_FIRMWARE_PROGRESS = 20,
    L_KNOB_NOTE = 21,

    L_CHILD_HELLO = 32,
    L_CARRIER = 33,
    L_WIRE_RX = 34,
    L_WIRE_TX = 35,
    L_CARRIER_MASK = 36,
    L_BUILD_STAMP = 37,
    L_LINKS = 38,
    L_HELPER_STAMP = 39,
    L_LINK_CLOSE = 40,
    L_CARRIER_NOTE = 41,
    L_LINK_KEEP = 42,
    L_WIFI_DIAL = 43,
    L_WIFI_CADENCE = 44,
    L_WIFI_SIGHTING = 45,
    L_WIFI_STATE = 46,
    L_BLE_SIGHTING = 47,
    L_WIFI_DIAL_RESULT = 48,
    L_BLE_FORGET = 49,
    L_BLE_BOND = 50,
    L_BLE_RETRY_NOW = 51,
    L_BLE_ADAPTER = 52,
    L_BLE_PAIR_NOW = 53,
    L_RADIO_ASK = 54,
};

/** The largest whole frame: header and the largest payload. */
inline constexpr size_t maxFrameBytes = headerBytes + maxPayloadBytes;

/** Whether a frame of this type may carry this many payload bytes. False for the types
    without a rule (0, 22-31, 55 and above). */
bool isLocalFrameLengthValid (uint8_t type, size_t payloadLength) noexcept;

/** True when the type has a length rule at all. */
bool hasLengthRule (uint8_t type) noexcept;

enum class Check
{
    valid,       // a whole frame of a known type
    unknownType, // well-formed header, type without a rule, payload present: ignored
    malformed,   // anything else
};

/** Checks the frame at the start of bytes: header, the type's length rule, and that the
    whole payload is there. Bytes after the frame do not matter. */
Check checkFrame (const uint8_t* bytes, size_t size) noexcept;

/** The frame's length taken from its header: 8 + payload length. */
inline size_t frameLength (const uint8_t* bytes) noexcept { return headerBytes + bytes[3]; }

/** The header {0x4B, 1, type, payload size, value} followed by the payload. */
std::vector<uint8_t> makeFrame (uint8_t type, uint32_t value, const uint8_t* payload, size_t payloadSize);

inline uint16_t readU16 (const uint8_t* at) noexcept
{
    return static_cast<uint16_t> (at[0] | (at[1] << 8));
}

inline uint32_t readU32 (const uint8_t* at) noexcept
{
    return static_cast<uint32_t> (at[0]) | (static_cast<uint32_t> (at[1]) << 8)
           | (static_cast<uint32_t> (at[2]) << 16) | (static_cast<uint32_t> (at[3]) << 24);
}

inline uint64_t readU64 (const uint8_t* at) noexcept
{
    return static_cast<uint64_t> (readU32 (at)) | (static_cast<uint64_t> (readU32 (at + 4)) << 32);
}

inline void writeU32 (uint8_t* at, uint32_t value) noexcept
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t> (value >> (8 * i));
}
} // namespace LocalFrame
} // namespace RezovErizo
