// Frames a knob's link delivers cut short (their check fails) leave lines in the events
// log: the first at once with what was dropped, a stream of them one line a minute with
// the count, and the drops not yet said when the link goes down.

#include "knob_admitted_engine.h"

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
/** An INPUT frame from the knob on the link, its last byte cut off, then a whole PING
    that the reader finds again after the cut. */
std::vector<uint8_t> cutInputThenPing (KnobHost::WireEncoder& knob, uint8_t carrier, uint16_t link)
{
    std::vector<uint8_t> payload { carrier, 1, uint8_t (link & 0xFF), uint8_t (link >> 8) };
    uint8_t frame[KnobHost::Wire::maxFrameBytes];
    const std::vector<uint8_t> input (static_cast<size_t> (KnobHost::Wire::bodyLength (KnobHost::Wire::INPUT)), 1);
    auto length = knob.encode (KnobHost::Wire::INPUT, input.data(), input.size(), frame);
    payload.insert (payload.end(), frame, frame + length - 1);
    const std::vector<uint8_t> ping (static_cast<size_t> (KnobHost::Wire::bodyLength (KnobHost::Wire::PING)), 0);
    length = knob.encode (KnobHost::Wire::PING, ping.data(), ping.size(), frame);
    payload.insert (payload.end(), frame, frame + length);
    return payload;
}
} // namespace

TEST (KnobCutFrames, TheFirstDropIsLoggedWithWhatWasDroppedAndAStreamOfThemOnceAMinute)
{
    AdmittedEngine b;
    const auto id = knobId (1);
    b.remember ({ id });
    ASSERT_TRUE (establish (b, 3, 9, id)) << "a USB knob that turns and pings, with nothing else closing its link";
    auto& knob = b.encoders[9];
    const auto cut = [&] (int64_t advance) { b.childFrame (LocalFrame::L_WIRE_RX, cutInputThenPing (knob, 3, 9), advance); };
    const std::string input = "type 4, " + std::to_string (KnobHost::Wire::bodyLength (KnobHost::Wire::INPUT)) + "-byte body, seq ";
    const auto cutLines = [&] {
        const auto bodies = b.f->logBodies();
        return std::count_if (bodies.begin(), bodies.end(), [] (const std::string& l) { return l.find ("cut frame") != std::string::npos; });
    };

    cut (1);
    EXPECT_EQ (b.logged ("usb link 9 dropped a cut frame (CRC failed): " + input + "2"), 1u);

    // A stream of cut frames, one a second: nothing more for a minute, then one line that
    // counts every drop since the first.
    for (int i = 0; i < 59; ++i)
        cut (1000);
    EXPECT_EQ (cutLines(), 1) << "59 s after the first line";
    cut (1000);
    EXPECT_EQ (b.logged ("usb link 9 dropped 60 cut frames (CRC failed), the last: " + input + "122"), 1u);

    // The drops after that line are said when the link goes down, before its down line.
    for (int i = 0; i < 3; ++i)
        cut (1000);
    EXPECT_EQ (cutLines(), 2);
    b.childFrame (LocalFrame::L_CARRIER, { 3, 0, 9, 0 });
    const auto bodies = b.f->logBodies();
    const auto down = std::find (bodies.begin(), bodies.end(), "usb link 9 down");
    ASSERT_NE (down, bodies.end());
    ASSERT_NE (down, bodies.begin());
    EXPECT_EQ (*(down - 1), "usb link 9 dropped 3 cut frames (CRC failed), the last: " + input + "128");
}
