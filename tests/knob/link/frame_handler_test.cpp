/*
 * Feeds local frames to a FrameHandler and checks what it does with them. A frame either acts at
 * once, by changing SharedState or sending device bytes on a carrier, or it queues an order that
 * stays in SharedState until runOrderPass hands it to a carrier. The recording carriers write the
 * calls they get into a journal as text, and the tests compare those texts. Answers that go back
 * to the helper are read from the Sink, and log lines through DiagnosticLines. Orders and device
 * bytes depend on the stamp verdict in SharedState, so many tests set it before they deliver.
 */
#include "knob/link/frame_handler.h"

#include "common/knob/knob_local_frame.h"
#include "common/knob/knob_wire_frame.h"
#include "recording_carrier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace RezovErizo;
using namespace RezovErizo::Orskel;
using RezovErizo::Testing::DiagnosticLines;
using RezovErizo::Testing::RecordingCarrier;
using Bytes = std::vector<uint8_t>;

namespace
{
// One handler with its surroundings, built anew for each case. The handler is constructed from the
// three members before it, so it stays declared after them.
struct HandlerFixture
{
    RecordingCarrier::Journal journal; // outlives the carriers, which write to it as they go
    SharedState shared;
    Sink sink;
    CarrierTable carriers;
    FrameHandler handler { shared, sink, carriers };

    HandlerFixture()
    {
        // The first argument is the carrier number that payloads carry in their first byte: 3 for
        // USB, 2 for Bluetooth, 1 for Wi-Fi.
        carriers.entries[CarrierTable::usbEntry] = std::make_unique<RecordingCarrier> (3, journal);
        carriers.entries[CarrierTable::bleEntry] = std::make_unique<RecordingCarrier> (2, journal);
    }

    // Wi-Fi is absent unless a test asks for it, so the default fixture also shows what happens to
    // orders for a missing carrier.
    void addWifi() { carriers.entries[CarrierTable::wifiEntry] = std::make_unique<RecordingCarrier> (1, journal); }

    // Wraps the payload in a valid local header, so a refusal seen through this path comes from
    // the payload or the verdict and not from the framing.
    void deliver (uint8_t type, const Bytes& payload)
    {
        const auto frame = LocalFrame::makeFrame (type, 0, payload.data(), payload.size());
        handler.handle (frame.data(), frame.size());
    }

    // Counts orders that are queued but not yet run; the queue is read under the same mutex that
    // belongs to it in SharedState.
    size_t orders()
    {
        std::lock_guard lock (shared.ordersMutex);
        return shared.orders.size();
    }

    std::vector<RelayItem> relayed()
    {
        std::vector<RelayItem> items;
        std::vector<uint32_t> links;
        // takeItems fills both lists; the tests look at the items only.
        sink.takeItems (items, links);
        return items;
    }
};

// A device wire frame: "QK", version 2, type, body length, body, CRC-16 little-endian.
Bytes deviceFrame (uint8_t type, size_t body)
{
    // Eight header bytes and two checksum bytes surround the body, so a body of 3 gives 13 bytes,
    // the number in "send usb 9 13". The length is written to one byte here, so body must stay
    // below 256.
    Bytes frame = { 'Q', 'K', 2, type, 0, static_cast<uint8_t> (body), 0, 0 };
    for (size_t i = 0; i < body; ++i)
        frame.push_back (static_cast<uint8_t> (0xA0 + i));
    // The checksum covers header and body, so it is taken before its own two bytes are appended.
    const uint16_t crc = KnobHost::Wire::crc16 (frame.data(), frame.size());
    frame.push_back (static_cast<uint8_t> (crc & 0xFF));
    frame.push_back (static_cast<uint8_t> (crc >> 8));
    return frame;
}

// Payload of a type 35 frame: carrier number, a flag byte, the link number with its low byte
// first, then the device frame unchanged. An empty device leaves just the four leading bytes.
Bytes wireTx (uint8_t carrier, uint16_t link, const Bytes& device)
{
    Bytes p = { carrier, 0, static_cast<uint8_t> (link & 0xFF), static_cast<uint8_t> (link >> 8) };
    p.insert (p.end(), device.begin(), device.end());
    return p;
}

// Payload of a type 43 frame. The defaults are values the rule accepts, so a case changes just the
// field it is about; the order number sits low byte first in bytes 6 and 7.
Bytes dial (uint16_t order, uint8_t reason = 1, uint8_t bypass = 0)
{
    return { 0xAB, 0xCD, 0xEF, reason, bypass, 0, static_cast<uint8_t> (order & 0xFF), static_cast<uint8_t> (order >> 8) };
}

// Payload of a type 53 frame, 16 bytes: a tag in bytes 0-2, an address in 3-8, a zero, the passkey
// in 10-13 and the window in 14-15, both low byte first.
Bytes pairNow (uint32_t passkey, uint16_t windowMs)
{
    Bytes p = { 1, 2, 3, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0, 0, 0, 0, 0, 0 };
    LocalFrame::writeU32 (p.data() + 10, passkey);
    p[14] = static_cast<uint8_t> (windowMs & 0xFF);
    p[15] = static_cast<uint8_t> (windowMs >> 8);
    return p;
}
} // namespace

TEST (OrskelFrameHandler, EachRuleTakesItsGoodFramesAndIgnoresTheBadOnes)
{
    // taken is a probe that looks for the effect of the frame, and expectTaken says whether the
    // effect must be there. A refused frame is thus checked by the absence of its effect, since
    // handle reports nothing back here.
    struct Case
    {
        const char* rule;
        bool sameBuild;
        uint8_t type;
        Bytes payload;
        std::function<bool (HandlerFixture&)> taken;
        bool expectTaken;
    };
    // The returned probe keeps the pointer, which stays valid because the callers pass string
    // literals.
    auto sent = [] (const char* line) { return [line] (HandlerFixture& f) { return f.journal.has (line); }; };
    // Exactly one order: a frame that queued itself twice would fail as well.
    auto queued = [] (HandlerFixture& f) { return f.orders() == 1; };
    // For a refused mask the probe asks for the very value the frame carried, so the case fails if
    // that value was stored.
    auto mask = [] (uint32_t m) { return [m] (HandlerFixture& f) { return f.shared.carrierMask.load() == m; }; };
    // In a fresh fixture a generation of 1 stands for one accepted frame, whatever the frame
    // contained.
    auto cadence = [] (HandlerFixture& f) { return f.shared.cadenceGeneration.load() == 1; };
    auto keep = [] (HandlerFixture& f) { return f.shared.allowlistGeneration.load() == 1; };
    const Bytes frame12 = deviceFrame (12, 3);
    const Bytes noDevice = wireTx (3, 9, {});
    // Masks, closes and keep lists are taken without a verdict; the rows named "before the
    // verdict" show which types must wait for sameBuild. A mask has bit n set for carrier n: 14 is
    // 2 + 4 + 8, all three carriers, while 6 lacks the 8 of USB and is refused. Limits are tested
    // from both sides: bytes 0x30 0x75 are 0x7530, 30000 ms, and 0x31 0x75 is one more. A keep
    // list is a count, a zero byte and 3 bytes per tag, so two tags need 8 bytes.
    const Case cases[] = {
        { "device bytes after the verdict", true, 35, wireTx (3, 9, frame12), sent ("send usb 9 13"), true },
        { "device bytes before the verdict", false, 35, wireTx (3, 9, frame12), sent ("send usb 9 13"), false },
        { "device bytes for no device", true, 35, noDevice, [] (HandlerFixture& f) { return ! f.journal.all().empty(); }, false },
        { "device bytes on link 0", true, 35, wireTx (3, 0, frame12), sent ("send usb 0 13"), false },
        { "device bytes with flag 2", true, 35, [&] { auto p = wireTx (3, 9, frame12); p[1] = 2; return p; }(), sent ("send usb 9 13"), false },
        { "device bytes for an absent carrier", true, 35, wireTx (1, 9, frame12), [] (HandlerFixture& f) { return ! f.journal.all().empty(); }, false },
        { "mask 14", false, 36, { 14, 0, 0, 0 }, mask (14), true },
        { "mask 10", false, 36, { 10, 0, 0, 0 }, mask (10), true },
        { "mask without USB", false, 36, { 6, 0, 0, 0 }, mask (6), false },
        { "mask with a high bit", false, 36, { 8, 0, 0, 1 }, mask (8 | (1u << 24)), false },
        { "close reason 9 hold 3", false, 40, { 3, 9, 5, 0, 3, 0 }, queued, true },
        { "close reason 0", false, 40, { 3, 0, 5, 0, 0, 0 }, queued, false },
        { "close reason 10", false, 40, { 3, 10, 5, 0, 0, 0 }, queued, false },
        { "close hold 4", false, 40, { 3, 1, 5, 0, 4, 0 }, queued, false },
        { "close link 0", false, 40, { 3, 1, 0, 0, 0, 0 }, queued, false },
        { "close carrier 4", false, 40, { 4, 1, 5, 0, 0, 0 }, queued, false },
        { "close byte 5 set", false, 40, { 3, 1, 5, 0, 0, 1 }, queued, false },
        { "keep two tags", false, 42, { 2, 0, 1, 2, 3, 4, 5, 6 }, keep, true },
        { "keep count 0", false, 42, { 0, 0 }, keep, true },
        { "keep a repeated tag", false, 42, { 3, 0, 1, 2, 3, 4, 5, 6, 1, 2, 3 }, keep, false },
        { "keep a count that is not the length", false, 42, { 1, 0, 1, 2, 3, 4, 5, 6 }, keep, false },
        { "keep byte 1 set", false, 42, { 1, 1, 1, 2, 3 }, keep, false },
        { "dial", true, 43, dial (5), queued, true },
        { "dial before the verdict", false, 43, dial (5), queued, false },
        { "dial order 0", true, 43, dial (0), queued, false },
        { "dial reason 9", true, 43, dial (5, 9), queued, false },
        { "dial bypass 2", true, 43, dial (5, 1, 2), queued, false },
        { "cadence 30000 ms", true, 44, { 0x30, 0x75, 1, 0, 0, 0 }, cadence, true },
        { "cadence 30001 ms", true, 44, { 0x31, 0x75, 1, 0, 0, 0 }, cadence, false },
        { "cadence before the verdict", false, 44, { 0, 0, 1, 0, 0, 0 }, cadence, false },
        { "cadence byte 5 set", true, 44, { 0, 0, 1, 0, 0, 1 }, cadence, false },
        { "forget", true, 49, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 0 }, queued, true },
        { "forget a zero tag", true, 49, { 0, 0, 0, 4, 5, 6, 7, 8, 9, 0 }, queued, false },
        { "forget a zero address", true, 49, { 1, 2, 3, 0, 0, 0, 0, 0, 0, 0 }, queued, false },
        { "forget byte 9 set", true, 49, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 1 }, queued, false },
        { "forget before the verdict", false, 49, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 0 }, queued, false },
        { "retry", true, 51, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 0 }, queued, true },
        { "pair passkey 999999 window 60000", true, 53, pairNow (999999, 60000), queued, true },
        { "pair passkey 1000000", true, 53, pairNow (1000000, 1000), queued, false },
        { "pair window 0", true, 53, pairNow (1, 0), queued, false },
        { "pair window 60001", true, 53, pairNow (1, 60001), queued, false },
        { "pair before the verdict", false, 53, pairNow (1, 1000), queued, false },
    };
    for (auto& c : cases)
    {
        // A new fixture per case, so that no journal line, queued order or generation is carried
        // over from the case before.
        HandlerFixture f;
        // Set before the delivery, because the handler looks at the verdict while it handles the
        // frame.
        if (c.sameBuild)
            f.shared.stampVerdict = SharedState::sameBuild;
        f.deliver (c.type, c.payload);
        EXPECT_EQ (c.taken (f), c.expectTaken) << c.rule;
    }
}

// The wake depends on the framing and not on the outcome of the rule: a refused mask wakes the
// loop too. Device bytes do not wake it; the handler passes them to the carrier itself.
TEST (OrskelFrameHandler, WakesTheLoopForEveryGoodHeaderExceptDeviceBytes)
{
    struct Case
    {
        const char* what;
        Bytes frame;
        bool wakes;
    };
    // The temporary Bytes lives until the end of the full expression, so its data pointer is valid
    // while makeFrame reads it.
    const auto good = LocalFrame::makeFrame (36, 0, Bytes { 8, 0, 0, 0 }.data(), 4);
    // Returns a copy of the good frame with one byte replaced. Bytes 0 to 3 are magic, version,
    // type and payload length, so each broken case is wrong in one place.
    auto broken = [&good] (size_t at, uint8_t value) { auto b = good; b[at] = value; return b; };
    // Mask 3 has bits 0 and 1 but not the 8 of USB, so its rule refuses it though the frame is
    // well formed. The length 5 is wrong because a type 36 payload has 4 bytes.
    const Case cases[] = {
        { "a mask", good, true },
        { "a mask the rule refuses", LocalFrame::makeFrame (36, 0, Bytes { 3, 0, 0, 0 }.data(), 4), true },
        { "a type the child has no use for", LocalFrame::makeFrame (45, 0, Bytes { 0, 0, 0, 0 }.data(), 4), true },
        { "device bytes", LocalFrame::makeFrame (35, 0, wireTx (3, 1, { 1 }).data(), 5), false },
        { "bad magic", broken (0, 0x4C), false },
        { "bad version", broken (1, 2), false },
        { "type 22", broken (2, 22), false },
        { "length 68", broken (3, 68), false },
        { "wrong length for the type", broken (3, 5), false },
        { "cut short", Bytes (good.begin(), good.end() - 1), false },
        { "header only", Bytes (good.begin(), good.begin() + 7), false },
    };
    for (auto& c : cases)
    {
        HandlerFixture f;
        // The verdict is given so that the device bytes case is held back by its type and not by a
        // missing verdict.
        f.shared.stampVerdict = SharedState::sameBuild;
        f.handler.handle (c.frame.data(), c.frame.size());
        EXPECT_EQ (f.sink.waitForWake (0), c.wakes) << c.what;
    }
    HandlerFixture f;
    // A null pointer with a length that is not zero must be dropped before a byte is read.
    f.handler.handle (nullptr, 12);
    EXPECT_FALSE (f.sink.waitForWake (0));
}

TEST (OrskelFrameHandler, OnlyTheFirstFrameOfADeliveryCounts)
{
    HandlerFixture f;
    // Both masks are acceptable by themselves, so a final value of 10 proves that the second frame
    // was not read, rather than read and refused; otherwise the result would be 14.
    auto first = LocalFrame::makeFrame (36, 0, Bytes { 10, 0, 0, 0 }.data(), 4);
    auto second = LocalFrame::makeFrame (36, 0, Bytes { 14, 0, 0, 0 }.data(), 4);
    first.insert (first.end(), second.begin(), second.end());
    f.handler.handle (first.data(), first.size());
    EXPECT_EQ (f.shared.carrierMask.load(), 10u);
}

// The first stamp settles the verdict for good. A later one changes it in neither direction.
TEST (OrskelFrameHandler, OnlyTheFirstHelperStampCountsAndMustEqualThisBuild)
{
    struct Case
    {
        const char* what;
        Bytes stamp;
        int32_t verdict;
    };
    // The stamp field has 32 bytes. Three are zero filled before the text is copied in; the one
    // full of 'x' has no terminator, which must count as another build even though its characters
    // are printable.
    Bytes own (32, 0), other (32, 0), unterminated (32, 'x'), control (32, 0);
    // own and other differ in their last digit alone, and control has a tab where own has a space,
    // so the comparison must cover the whole text.
    KnobBuildStamp::copyBuildStamp ("1.0.0341 2026-11-23 05:25:54", own.data());
    KnobBuildStamp::copyBuildStamp ("1.0.0341 2026-11-23 05:25:55", other.data());
    KnobBuildStamp::copyBuildStamp ("1.0.0341\t2026-11-23 05:25:54", control.data());
    const Case cases[] = {
        { "this build", own, SharedState::sameBuild },
        { "another build", other, SharedState::anotherBuild },
        { "32 printable bytes", unterminated, SharedState::anotherBuild },
        { "a control character", control, SharedState::anotherBuild },
    };
    for (auto& c : cases)
    {
        HandlerFixture f;
        // The handler compares with ownStamp, so it has to be in place before the first stamp
        // arrives.
        KnobBuildStamp::copyBuildStamp ("1.0.0341 2026-11-23 05:25:54", f.shared.ownStamp);
        f.deliver (LocalFrame::L_HELPER_STAMP, c.stamp);
        EXPECT_EQ (f.shared.stampVerdict.load(), c.verdict) << c.what;
        // The second stamp is chosen to give the opposite verdict if it counted: another build
        // after a match, this build after a mismatch.
        f.deliver (LocalFrame::L_HELPER_STAMP, c.verdict == SharedState::sameBuild ? other : own);
        EXPECT_EQ (f.shared.stampVerdict.load(), c.verdict) << c.what << ", then another stamp";
    }
}

TEST (OrskelFrameHandler, PairingWindowNumberGrowsOncePerOpening)
{
    HandlerFixture f;
    // The word packs three things: bit 0 says the window is open, bit 1 that a Pair click opened
    // it, and the bits from 4 upwards count the openings. So 1 + 2 + 4 is an open window, from a
    // click, opening number 1.
    auto word = [&f] { return f.shared.pairWindowWord.load(); };
    f.deliver (14, { 1, 0, 0xFF, 0xFF });
    EXPECT_EQ (word(), 1u + 4u);
    f.deliver (14, { 1, 1, 0xFF, 0xFF }); // open again, now from a Pair click: the same window
    EXPECT_EQ (word(), 1u + 2u + 4u);
    f.deliver (14, { 0, 1, 0xFF, 0xFF }); // a click with the window closed: ignored
    EXPECT_EQ (word(), 1u + 2u + 4u);
    f.deliver (14, { 1, 0, 0xFF, 0xFE }); // bytes 2-3 must be 0xFFFF
    f.deliver (14, { 2, 0, 0xFF, 0xFF });
    EXPECT_EQ (word(), 1u + 2u + 4u);
    // Closing clears the two low bits and keeps the count, so 7 becomes 4.
    f.deliver (14, { 0, 0, 0xFF, 0xFF });
    EXPECT_EQ (word(), 4u);
    // Open after closed is a new opening: the count goes from 1 to 2, which adds 4, and bit 0
    // makes it 9.
    f.deliver (14, { 1, 0, 0xFF, 0xFF });
    EXPECT_EQ (word(), 1u + 8u);
}

// A link is marked proven only when the device frame is version 2, type 10, with a 16-byte body
// and a matching checksum, and the carrier has accepted the send. In the other cases the bytes
// still go to the carrier, but no proven call follows.
TEST (OrskelFrameHandler, TheAuthenticationFrameMarksTheLinkProvenOnlyWithAGoodChecksum)
{
    struct Case
    {
        const char* what;
        Bytes device;
        bool accepted;
        bool proven;
    };
    // Flips the lowest bit of the last byte, the high half of the checksum, and leaves the rest of
    // the frame as it was.
    auto withBadCrc = [] (Bytes b) { b[b.size() - 1] ^= 0x01; return b; };
    auto withVersion = [] (Bytes b, uint8_t v) { b[2] = v; return b; };
    const Case cases[] = {
        { "authentication frame", deviceFrame (10, 16), true, true },
        { "one bad checksum byte", withBadCrc (deviceFrame (10, 16)), true, false },
        { "refused by the carrier", deviceFrame (10, 16), false, false },
        { "type 10 with a 15-byte body", deviceFrame (10, 15), true, false },
        { "another type", deviceFrame (11, 16), true, false },
        { "version 1", withVersion (deviceFrame (10, 16), 1), true, false },
    };
    for (auto& c : cases)
    {
        HandlerFixture f;
        f.shared.stampVerdict = SharedState::sameBuild;
        // The cast holds because the fixture put a RecordingCarrier in this entry. With
        // acceptSends false the send is still written to the journal, so the next check passes for
        // the refused case too.
        static_cast<RecordingCarrier&> (*f.carriers.entries[CarrierTable::bleEntry]).acceptSends = c.accepted;
        f.deliver (35, wireTx (2, 77, c.device));
        EXPECT_TRUE (f.journal.has ("send ble 77 " + std::to_string (c.device.size()))) << c.what;
        EXPECT_EQ (f.journal.has ("proven ble 77"), c.proven) << c.what;
    }
}

// The queue keeps 31 dials at most. Making room removes the oldest dial, not the oldest order.
TEST (OrskelFrameHandler, The32ndDialPushesOutTheOldestDialButNoOtherOrder)
{
    HandlerFixture f;
    f.shared.stampVerdict = SharedState::sameBuild;
    f.addWifi();
    // The close is older than the dials, so it would be the first to go if the limit looked at age
    // alone.
    f.deliver (40, { 3, 1, 5, 0, 0, 0 });
    for (uint16_t order = 1; order <= 32; ++order)
        f.deliver (43, dial (order));
    f.deliver (49, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 0 });
    // One close, 31 remaining dials and one forget make 33.
    EXPECT_EQ (f.orders(), 33u);
    // The pass runs the orders in the order they were queued and leaves the queue empty.
    f.handler.runOrderPass();

    auto lines = f.journal.all();
    ASSERT_EQ (lines.size(), 33u); // the allowlist is unchanged: not handed on
    EXPECT_EQ (lines[0], "closeLink usb 5 0");
    EXPECT_EQ (lines[1], "dial 2"); // dial 1 was pushed out
    EXPECT_EQ (lines[31], "dial 32");
    EXPECT_EQ (lines[32], "forget 01020304050607080900");
    EXPECT_EQ (f.orders(), 0u);
}

// Reason 7 calls closeRefusedLink on either carrier. Reason 2 calls closeForgottenLink on
// Bluetooth, but a plain closeLink on USB. The link is read low byte first, so bytes 6 and 1 give
// 1 * 256 + 6 = 262, and the last number in each call is the hold from byte 4.
TEST (OrskelFrameHandler, CloseOrdersPickTheVariantByReasonAndCarrier)
{
    struct Case
    {
        Bytes payload;
        const char* call;
    };
    const Case cases[] = {
        { { 2, 7, 5, 0, 1, 0 }, "closeRefusedLink ble 5 1" },
        { { 3, 7, 5, 0, 1, 0 }, "closeRefusedLink usb 5 1" },
        { { 2, 2, 5, 0, 2, 0 }, "closeForgottenLink ble 5 2" },
        { { 3, 2, 5, 0, 2, 0 }, "closeLink usb 5 2" },
        { { 2, 9, 6, 1, 3, 0 }, "closeLink ble 262 3" },
    };
    for (auto& c : cases)
    {
        HandlerFixture f;
        DiagnosticLines lines;
        f.deliver (40, c.payload);
        f.handler.runOrderPass();
        // Comparing the whole journal also rules out a second call beside the expected one.
        EXPECT_EQ (f.journal.all(), std::vector<std::string> { c.call });
        EXPECT_EQ (lines.count ("orskel: the helper closed link "), 1);
    }

    HandlerFixture f;
    f.deliver (40, { 1, 1, 5, 0, 0, 0 }); // no Wi-Fi carrier: dropped
    f.handler.runOrderPass();
    EXPECT_TRUE (f.journal.all().empty());
}

// The helper waits for a result per order, so a dial that no carrier can take is answered by the
// handler itself instead of vanishing.
TEST (OrskelFrameHandler, WithoutWifiADialIsAnsweredWithOutcome6)
{
    HandlerFixture f;
    DiagnosticLines lines;
    f.shared.stampVerdict = SharedState::sameBuild;
    // Order 0x0102 is 258 in the log line and goes back low byte first as 0x02, 0x01. Its two
    // bytes differ, so swapped bytes would be noticed.
    f.deliver (43, dial (0x0102, 4, 1));
    f.deliver (43, dial (0)); // order 0: dropped, no answer
    f.handler.runOrderPass();
    auto items = f.relayed();
    ASSERT_EQ (items.size(), 1u);
    EXPECT_EQ (items[0].isFrame, 1);
    EXPECT_EQ (items[0].frameType, LocalFrame::L_WIFI_DIAL_RESULT);
    EXPECT_EQ (items[0].bytes, (Bytes { 0xAB, 0xCD, 0xEF, 6, 0x02, 0x01, 0, 0 }));
    EXPECT_EQ (lines.count ("orskel: the helper orders a Wi-Fi dial (order 258, reason 4, bypassing a backoff)"), 1);

    // With a Wi-Fi carrier the dial goes to it, and the handler must not add an answer of its own.
    HandlerFixture g;
    g.shared.stampVerdict = SharedState::sameBuild;
    g.addWifi();
    g.deliver (43, dial (7));
    g.handler.runOrderPass();
    EXPECT_EQ (g.journal.all(), std::vector<std::string> { "dial 7" });
    EXPECT_TRUE (g.relayed().empty());
}

TEST (OrskelFrameHandler, BluetoothOrdersReachTheBluetoothCarrierWithTheirBytesUnchanged)
{
    HandlerFixture f;
    DiagnosticLines lines;
    f.shared.stampVerdict = SharedState::sameBuild;
    f.deliver (51, { 0xAA, 0xBB, 0xCC, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0 });
    f.deliver (53, pairNow (123456, 30000));
    f.handler.runOrderPass();
    // The passkey 123456 is 0x0001E240 and reads 40e20100 low byte first; the window 30000 is
    // 0x7530 and reads 3075. The retry text ends in the zero of byte 9, as it came.
    EXPECT_EQ (f.journal.all(),
               (std::vector<std::string> { "retry aabbcc11223344556600", "pair 010203112233445566" "40e20100" "3075" }));
    EXPECT_EQ (lines.count ("orskel: the helper asks for a Bluetooth attempt NOW to the knob aabbcc (11 22 33 44 55 66)"), 1);
    EXPECT_EQ (lines.count ("orskel: the helper orders a programmatic Bluetooth pairing with the knob 010203 (11 22 33 44 55 66), "
                            "window 30000 ms"),
               1);

    HandlerFixture g;
    // Constructed after lines, so it sets the sink anew and receives what the second handler logs.
    DiagnosticLines noCarrier;
    g.carriers.entries[CarrierTable::bleEntry].reset();
    g.shared.stampVerdict = SharedState::sameBuild;
    g.deliver (53, pairNow (1, 1000));
    g.handler.runOrderPass();
    EXPECT_EQ (noCarrier.count ("orskel: no Bluetooth carrier in this child \xe2\x80\x94 the pairing order is dropped"), 1);
}

// A changed list is handed on during the order pass, ahead of the queued orders, so a carrier
// already knows the new list when an order from the same pass reaches it.
TEST (OrskelFrameHandler, AChangedAllowlistReachesEveryCarrierBeforeTheOrdersThatFollowIt)
{
    HandlerFixture f;
    DiagnosticLines lines;
    f.deliver (42, { 0, 0 }); // an empty list first: handed on, but nothing new to say
    f.handler.runOrderPass();
    EXPECT_EQ (f.journal.all(), (std::vector<std::string> { "allowlist usb 0", "allowlist ble 0" }));
    EXPECT_EQ (lines.count ("knob(s)"), 0);

    f.deliver (42, { 1, 0, 1, 2, 3 });
    f.deliver (40, { 3, 1, 5, 0, 0, 0 });
    f.handler.runOrderPass();
    auto calls = f.journal.all();
    // Two calls remain in the journal from the first pass; the second adds the allowlist for both
    // carriers and then the close.
    ASSERT_EQ (calls.size(), 5u);
    EXPECT_EQ (calls[2], "allowlist usb 1");
    EXPECT_EQ (calls[3], "allowlist ble 1");
    EXPECT_EQ (calls[4], "closeLink usb 5 0");
    EXPECT_EQ (lines.count ("orskel: the helper knows 1 knob(s) \xe2\x80\x94 Wi-Fi opens a socket only to one of those"), 1);

    f.deliver (42, { 1, 0, 1, 2, 4 }); // same count, another tag: said again
    f.handler.runOrderPass();
    // The count covers both passes: one line for the first tag and one for its replacement.
    // Comparing only the number of tags would miss the change.
    EXPECT_EQ (lines.count ("the helper knows 1 knob(s)"), 2);
}
