/*
 * Turns one checked frame into a flat KnobEvent, or refuses it. decodeKnobEvent clears the event,
 * picks the case by the type byte and copies the fields from fixed offsets, leaving the longer
 * layouts to decodeRow, decodeFirmware and decodeNote. The kind is set only after the tests that
 * can refuse a frame, so a refused frame leaves an event of kind none. No state is kept between
 * calls.
 */
#include "plugin/knob/knob_event.h"

#include "common/knob/knob_local_frame.h"

#include <cstring>

namespace RezovErizo
{
namespace
{
using namespace LocalFrame;

bool allZero (const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

bool decodeRow (const uint8_t* p, size_t length, KnobEvent& event)
{
    const uint8_t count = p[2];
    if (count > 16 || p[3] > 3)
        return false;
    if (count == 0)
    {
        // The empty list: nothing but the generation may be set.
        if (! allZero (p + 1, length - 1))
            return false;
    }
    else
    {
        const auto pairedAt = static_cast<int64_t> (readU64 (p + 13));
        // A filled list needs an index below its count, a device id that is not all zero, a
        // carrier from 1 to 3 and a time without the sign bit.
        if (p[1] >= count || allZero (p + 5, 8) || p[4] < 1 || p[4] > 3 || pairedAt < 0)
            return false;
    }
    event.kind = KnobEventKind::knobRow;
    // The first 13 bytes are kept as they came; the 8-byte time follows at 13, and only a 25-byte
    // row has the extra value at 21.
    std::memcpy (event.rowBytes, p, sizeof (event.rowBytes));
    event.rowTime = static_cast<int64_t> (readU64 (p + 13));
    event.rowExtra = length == 25 ? static_cast<int32_t> (readU32 (p + 21)) : 0;
    return true;
}

void decodeFirmware (const uint8_t* p, KnobEvent& event)
{
    event.kind = KnobEventKind::firmware;
    const bool resultKnown = p[18] <= 9 || (p[18] >= 0x80 && p[18] <= 0x82);
    if (p[16] > 6 || p[17] > 100 || ! resultKnown || p[19] != 0)
        return; // queued all the same, with every field 0
    event.fwDeviceId = readU64 (p);
    std::memcpy (event.fwValue, p + 8, sizeof (event.fwValue));
    event.fwState = p[16];
    event.fwPercent = p[17];
    event.fwResult = p[18];
}

bool decodeNote (const uint8_t* p, KnobEvent& event)
{
    const uint8_t flags = p[8];
    const uint64_t deviceId = readU64 (p);
    // 0xAC covers bits 2, 3, 5 and 7, which must be clear; bits 0 and 1 hold the link state, and
    // bits 4 and 6 are flags.
    if ((flags & 0xAC) != 0 || deviceId == 0)
        return false;
    const uint8_t link = flags & 3;
    if ((flags & 0x40) != 0)
    {
        // Bit 6 is accepted only with link 1, bit 4 set and carrier 0: flags 0x51 pass, 0x41 do
        // not. Without bit 6, link 3 needs a carrier from 1 to 3 and the other links need 0.
        if (link != 1 || (flags & 0x10) == 0 || p[9] != 0)
            return false;
    }
    else if (link == 3 ? (p[9] < 1 || p[9] > 3) : p[9] != 0)
    {
        return false;
    }
    event.kind = KnobEventKind::knobNote;
    event.noteDeviceId = deviceId;
    event.noteKind = link;
    event.noteBit4 = (flags >> 4) & 1;
    event.noteBit6 = (flags >> 6) & 1;
    event.noteCarrier = p[9];
    return true;
}
} // namespace

bool decodeKnobEvent (const uint8_t* frame, size_t size, KnobEvent& event)
{
    event = {};
    if (checkFrame (frame, size) != Check::valid)
        return false;
    const uint8_t* p = frame + headerBytes;
    // The cases do not test for a short payload themselves; their fixed offsets rest on checkFrame
    // having accepted the frame.
    const size_t length = frame[3];

    switch (frame[2])
    {
        case L_REGISTERED:
            event.kind = KnobEventKind::registered;
            event.instanceId = readU32 (p);
            event.registerValue = readU32 (p + 4);
            return true;
        case L_KNOB_INPUT:
            event.kind = KnobEventKind::knobInput;
            event.inputA = readU32 (p);
            event.inputB = readU32 (p + 4);
            // The id is present only in the 10-byte form; the flag tells an id of 0 from none.
            event.inputHasId = length == 10 ? 1 : 0;
            event.inputId = length == 10 ? readU16 (p + 8) : 0;
            return true;
        case L_KNOB_PRESS:
            event.kind = KnobEventKind::knobPress;
            event.pressA = readU32 (p);
            event.pressB = p[4];
            event.pressC = p[5];
            return true;
        case L_STATUS:
            event.kind = KnobEventKind::status;
            event.statusState = p[0];
            event.statusDetail = p[1];
            // One byte holds three fields: 0xC3 gives flags 3 with bit 7 and bit 6 both 1. Bits 4
            // and 5 are ignored.
            event.statusFlags = p[2] & 0x0F;
            event.statusDriver = p[3];
            std::memcpy (event.statusDeviceId, p + 4, sizeof (event.statusDeviceId));
            event.statusBit7 = (p[2] >> 7) & 1;
            event.statusBit6 = (p[2] >> 6) & 1;
            return true;
        case L_TARGET:
            if (p[0] > 1)
                return false;
            event.kind = KnobEventKind::target;
            event.isTarget = p[0];
            return true;
        case L_PAIR_STATE:
            if (p[0] > 6 || p[1] > 3 || p[2] != 0 || p[3] != 0)
                return false;
            event.kind = KnobEventKind::pairState;
            event.pairState = p[0];
            event.pairCarrier = p[1];
            return true;
        case L_KNOB_ROW:
            return decodeRow (p, length, event);
        case L_FIRMWARE_PROGRESS:
            decodeFirmware (p, event);
            return true;
        case L_KNOB_NOTE:
            return decodeNote (p, event);
        default:
            return false;
    }
}
} // namespace RezovErizo
