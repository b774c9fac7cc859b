/*
 * Checks which payload lengths the shared frame rules accept and how decodeKnobEvent turns a frame
 * into a KnobEvent or drops it. Small builders lay out valid payloads byte by byte, and each table
 * row changes what it is about, so a failure points to one rule. Nothing here needs a connection
 * or a thread: bytes go in and an event comes out.
 */
#include "plugin/knob/knob_event.h"

#include "common/knob/knob_local_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace RezovErizo
{
namespace
{
using Bytes = std::vector<uint8_t>;

// The value field stays 0 throughout, so the outcome of a case depends on type and payload alone.
Bytes frame (uint8_t type, Bytes payload)
{
    return LocalFrame::makeFrame (type, 0, payload.data(), payload.size());
}

// One row of the knob list. The device id begins at byte 5, and byte 20 is the top byte of the
// pairing time: 0x80 there sets the sign, which makes the time negative and so before 1970. The
// longer form of 25 bytes adds a field at byte 21, whose low byte is set to 0x2A.
Bytes row (uint8_t count, uint8_t index, uint8_t carrier, uint8_t deviceByte, uint8_t timeHighByte, size_t size = 21)
{
    Bytes p (size, 0);
    p[0] = 3;
    p[1] = index;
    p[2] = count;
    p[4] = carrier;
    p[5] = deviceByte;
    p[20] = timeHighByte;
    if (size == 25)
        p[21] = 0x2A;
    return p;
}

// The device id begins at byte 0 and the value at byte 8; state, percent and result follow at
// bytes 16 to 18, where the cases push one of them out of range.
Bytes firmware (uint8_t state, uint8_t percent, uint8_t result, uint8_t last = 0)
{
    Bytes p (20, 0);
    p[0] = 0x11;
    p[8] = 0x45;
    p[16] = state;
    p[17] = percent;
    p[18] = result;
    p[19] = last;
    return p;
}

// The low two bits of the flags give the kind. 0x51 is kind 1 with bits 4 and 6 set; 0x03 is kind
// 3, connected, which needs a carrier.
Bytes note (uint8_t flags, uint8_t carrier, uint8_t deviceByte = 9)
{
    Bytes p (10, 0);
    p[0] = deviceByte;
    p[8] = flags;
    p[9] = carrier;
    return p;
}

TEST (LocalFrameLength, FollowsEachTypesRule)
{
    // Some types take two separate lengths and nothing in between: type 5 takes 8 or 10 but not 9,
    // type 16 takes 21 or 25 but not 23. Types 0, 23 and 55 have no rule, and that too answers
    // false.
    const struct
    {
        uint8_t type;
        size_t length;
        bool valid;
    } cases[] = {
        { 5, 8, true }, { 5, 9, false }, { 5, 10, true },
        { 16, 21, true }, { 16, 23, false }, { 16, 25, true },
        { 38, 2, true }, { 38, 3, false }, { 38, 65, true }, { 38, 66, false },
        { 42, 32, true }, { 42, 35, false },
        { 34, 3, false }, { 34, 67, true },
        { 1, 41, true }, { 3, 0, true }, { 3, 1, false },
        { 0, 0, false }, { 23, 4, false }, { 55, 4, false },
    };
    for (auto& c : cases)
        EXPECT_EQ (LocalFrame::isLocalFrameLengthValid (c.type, c.length), c.valid)
            << int (c.type) << " with " << c.length;
}

TEST (KnobEventDecoding, TakesWhatIsRightAndDropsTheRest)
{
    const struct
    {
        const char* what;
        Bytes frame;
        KnobEventKind kind; // none: dropped
        // Left empty where there is nothing to look at beyond the kind; calling an empty
        // std::function would throw, hence the test before the call.
        std::function<void (const KnobEvent&)> check;
    } cases[] = {
        { "target 1", frame (7, { 1 }), KnobEventKind::target, [] (auto& e) { EXPECT_EQ (e.isTarget, 1); } },
        { "target 2", frame (7, { 2 }), KnobEventKind::none, {} },
        { "status flags", frame (9, { 3, 2, 0xC2, 2, 1, 2, 3, 4, 5, 6, 7, 8 }), KnobEventKind::status,
          [] (auto& e) {
              // 0xC2 is 1100 0010: bits 7 and 6 become fields of their own and 2 is left.
              EXPECT_EQ (e.statusFlags, 2);
              EXPECT_EQ (e.statusBit7, 1);
              EXPECT_EQ (e.statusBit6, 1);
              // The id fills payload bytes 4 to 11, so its last byte is the 8.
              EXPECT_EQ (e.statusDeviceId[7], 8);
          } },
        { "pair state", frame (15, { 6, 3, 0, 0 }), KnobEventKind::pairState, [] (auto& e) { EXPECT_EQ (e.pairCarrier, 3); } },
        { "pair state 7", frame (15, { 7, 0, 0, 0 }), KnobEventKind::none, {} },
        { "pair state trailing byte", frame (15, { 1, 1, 0, 1 }), KnobEventKind::none, {} },
        { "empty list", frame (16, row (0, 0, 0, 0, 0)), KnobEventKind::knobRow, [] (auto& e) { EXPECT_EQ (e.rowBytes[0], 3); } },
        { "empty list with a byte set", frame (16, row (0, 0, 1, 0, 0)), KnobEventKind::none, {} },
        { "row", frame (16, row (2, 1, 2, 5, 0, 25)), KnobEventKind::knobRow,
          [] (auto& e) {
              // Here the index is 1 of 2. Indexes start at 0, so index 2 of 2 is dropped.
              EXPECT_EQ (e.rowBytes[5], 5);
              EXPECT_EQ (e.rowExtra, 0x2A);
          } },
        { "row index past the count", frame (16, row (2, 2, 2, 5, 0)), KnobEventKind::none, {} },
        { "row without a device id", frame (16, row (2, 0, 2, 0, 0)), KnobEventKind::none, {} },
        { "row carrier 4", frame (16, row (2, 0, 4, 5, 0)), KnobEventKind::none, {} },
        { "row paired before 1970", frame (16, row (2, 0, 1, 5, 0x80)), KnobEventKind::none, {} },
        { "row count 17", frame (16, row (17, 0, 1, 5, 0)), KnobEventKind::none, {} },
        { "firmware", frame (20, firmware (6, 100, 0x82)), KnobEventKind::firmware,
          [] (auto& e) {
              EXPECT_EQ (e.fwDeviceId, 0x11u);
              EXPECT_EQ (e.fwValue[0], 0x45);
              EXPECT_EQ (e.fwPercent, 100);
          } },
        { "firmware percent 101", frame (20, firmware (1, 101, 0)), KnobEventKind::firmware,
          [] (auto& e) {
              // Firmware values out of range do not drop the frame: the event still arrives, but
              // with its fields zeroed, the device id included. A percent of 101 does this, while
              // 100 passes.
              EXPECT_EQ (e.fwDeviceId, 0u);
              EXPECT_EQ (e.fwValue[0], 0);
              EXPECT_EQ (e.fwState, 0);
              EXPECT_EQ (e.fwPercent, 0);
          } },
        { "firmware result 10", frame (20, firmware (1, 5, 10)), KnobEventKind::firmware, [] (auto& e) { EXPECT_EQ (e.fwDeviceId, 0u); } },
        { "note selectable", frame (21, note (0x51, 0)), KnobEventKind::knobNote,
          [] (auto& e) {
              EXPECT_EQ (e.noteKind, 1);
              EXPECT_EQ (e.noteBit4, 1);
              EXPECT_EQ (e.noteBit6, 1);
          } },
        { "note selectable but connected", frame (21, note (0x53, 0)), KnobEventKind::none, {} },
        { "note connected by USB", frame (21, note (0x03, 3)), KnobEventKind::knobNote, [] (auto& e) { EXPECT_EQ (e.noteCarrier, 3); } },
        { "note connected without carrier", frame (21, note (0x03, 0)), KnobEventKind::none, {} },
        { "note available with carrier", frame (21, note (0x01, 2)), KnobEventKind::none, {} },
        { "note reserved bit", frame (21, note (0x04, 0)), KnobEventKind::none, {} },
        { "note without device", frame (21, note (0x00, 0, 0)), KnobEventKind::none, {} },
        { "input with id", frame (5, { 0, 0, 0, 0, 0x9C, 0xFF, 0, 0, 0x34, 0x12 }), KnobEventKind::knobInput,
          [] (auto& e) {
              // Bytes 9C FF are 0xFF9C in little-endian, which is -100 as a signed 16-bit number.
              EXPECT_EQ (static_cast<int16_t> (e.inputB & 0xFFFF), -100);
              EXPECT_EQ (e.inputHasId, 1);
              // Present only in the 10-byte form; 34 12 reads as 0x1234.
              EXPECT_EQ (e.inputId, 0x1234);
          } },
        { "press", frame (6, { 0, 0, 0, 0, 16, 2, 0, 0 }), KnobEventKind::knobPress,
          [] (auto& e) {
              EXPECT_EQ (e.pressB, 16);
              EXPECT_EQ (e.pressC, 2);
          } },
        { "a frame the plug-in does not read", frame (4, Bytes (16, 0)), KnobEventKind::none, {} },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        KnobEvent event;
        // Set to a kind that no case expects, so the test also proves that decoding a dropped
        // frame writes none instead of leaving the old kind.
        event.kind = KnobEventKind::channelDown;
        EXPECT_EQ (decodeKnobEvent (c.frame.data(), c.frame.size(), event), c.kind != KnobEventKind::none);
        EXPECT_EQ (event.kind, c.kind);
        if (c.check)
            c.check (event);
    }
}
} // namespace
} // namespace RezovErizo
