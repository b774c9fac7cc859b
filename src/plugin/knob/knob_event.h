#pragma once

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
enum class KnobEventKind : uint8_t
{
    none = 0,
    registered = 1,
    target = 2,
    status = 3,
    pairState = 4,
    knobRow = 5,
    knobInput = 6,
    knobPress = 7,
    channelDown = 8,
    firmware = 9,
    knobNote = 10,
};

/** One decoded frame from Tilmet (or the client's own channelDown), a flat record of
    fixed size: the kind selects which fields mean something; all others are zero.
    Multi-byte values come little-endian from the frames. */
struct KnobEvent
{
    KnobEventKind kind = KnobEventKind::none;

    // registered (L_REGISTERED)
    uint32_t instanceId = 0;
    uint32_t registerValue = 0;

    // target (L_TARGET): 0 or 1
    uint8_t isTarget = 0;

    // status (L_STATUS)
    uint8_t statusState = 0;
    uint8_t statusDetail = 0;  // carrier of the connected knob
    uint8_t statusFlags = 0;   // refusal reason (low 4 bits of the flag byte)
    uint8_t statusDriver = 0;
    uint8_t statusDeviceId[8] {};
    uint8_t statusBit7 = 0;    // the refusal needs newer software
    uint8_t statusBit6 = 0;    // Tilmet cannot reach knobs

    // pairState (L_PAIR_STATE)
    uint8_t pairState = 0;
    uint8_t pairCarrier = 0;

    // knobRow (L_KNOB_ROW): generation, index, count, flags, carrier, device id
    uint8_t rowBytes[13] {};
    int64_t rowTime = 0;
    int32_t rowExtra = 0;      // firmware build of a 25-byte row

    // firmware (L_FIRMWARE_PROGRESS)
    uint64_t fwDeviceId = 0;
    uint8_t fwValue[8] {};     // current build, build being installed (two u32)
    uint8_t fwState = 0;
    uint8_t fwPercent = 0;
    uint8_t fwResult = 0;

    // knobNote (L_KNOB_NOTE)
    uint64_t noteDeviceId = 0;
    uint8_t noteKind = 0;      // link state
    uint8_t noteBit4 = 0;
    uint8_t noteBit6 = 0;
    uint8_t noteCarrier = 0;

    // knobInput (L_KNOB_INPUT)
    uint32_t inputA = 0;
    uint32_t inputB = 0;       // low 16 bits: the signed volume delta
    uint8_t inputHasId = 0;
    uint16_t inputId = 0;

    // knobPress (L_KNOB_PRESS)
    uint32_t pressA = 0;
    uint8_t pressB = 0;        // action code
    uint8_t pressC = 0;
};

/** Decodes one whole, header-checked frame (LocalFrame::checkFrame said valid) into an
    event; false for a type the plug-in does not read and for a frame with a bad field
    value (an L_FIRMWARE_PROGRESS with a bad field still decodes, with every field 0). */
bool decodeKnobEvent (const uint8_t* frame, size_t size, KnobEvent& event);
} // namespace RezovErizo
