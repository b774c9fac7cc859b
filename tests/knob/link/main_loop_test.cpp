/*
 * Drives the link process's main loop one pass at a time and checks the frames it sends and the
 * lines it logs. Events enter through the sink or the frame handler, pass() turns what is waiting
 * into frames, and a lambda collects them in a list. The clock, the parent check and the channel's
 * free room are plain fields that a test sets between passes, so limits are met to the
 * millisecond. One test runs on the real clock instead, to check the waiting itself.
 */
#include "knob/link/main_loop.h"

#include "common/knob/knob_local_frame.h"
#include "recording_carrier.h"

#include <gtest/gtest.h>

#include <limits>

using namespace RezovErizo;
using namespace RezovErizo::Orskel;
using RezovErizo::Testing::DiagnosticLines;
using RezovErizo::Testing::RecordingCarrier;

namespace
{
/** The loop on a clock of the test's own, sending into a list. */
struct LoopFixture
{
    RecordingCarrier::Journal journal; // outlives the carriers, which write to it as they go
    SharedState shared;
    Sink sink;
    CarrierTable carriers;
    // Handler and loop take the members above by reference, so those must be declared before them.
    FrameHandler handler { shared, sink, carriers };
    int64_t now = 5000;
    bool parentGone = false;
    std::vector<std::vector<uint8_t>> sent;
    // The channel's room: each frame sent takes one place; one sent with none left would
    // displace a waiting frame.
    size_t room = std::numeric_limits<size_t>::max();
    int displaced = 0;
    MainLoop loop { shared, sink, carriers, handler,
                    [this] (const uint8_t* b, size_t n) {
                        // A frame is recorded even when there is no room for it, so a test finds
                        // it both in the list and in the displaced count.
                        sent.emplace_back (b, b + n);
                        if (room == 0)
                            ++displaced;
                        else
                            --room;
                    },
                    [this] { return now; }, [this] { return parentGone; }, {}, [this] { return room; } };

    // The loop refers to the same table, so a carrier added after the loop was built, or between
    // passes, takes part from the next pass. The cast holds because the entry was filled with a
    // RecordingCarrier just above.
    RecordingCarrier& add (size_t entry, int id)
    {
        carriers.entries[entry] = std::make_unique<RecordingCarrier> (id, journal);
        return static_cast<RecordingCarrier&> (*carriers.entries[entry]);
    }

    std::vector<std::vector<uint8_t>> sentOfType (uint8_t type) const
    {
        std::vector<std::vector<uint8_t>> matching;
        for (auto& frame : sent)
            if (frame[2] == type)
                matching.push_back (frame);
        return matching;
    }
};

// Drops the 8 header bytes. The frame must have at least that many, or the range would start past
// its end.
std::vector<uint8_t> payloadOf (const std::vector<uint8_t>& frame)
{
    return std::vector<uint8_t> (frame.begin() + 8, frame.end());
}
} // namespace

TEST (OrskelMainLoop, A150ByteWireItemGoesOutIn63And63And24ByteChunksFlagOnFirstOnly)
{
    LoopFixture f;
    std::vector<uint8_t> bytes (150);
    // The values 0 to 149 are all different, so swapped or repeated chunks would show in the
    // joined bytes.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t> (i);
    f.sink.received (3, 0x1234, bytes.data(), bytes.size(), 1);
    ASSERT_TRUE (f.loop.pass());

    auto frames = f.sentOfType (LocalFrame::L_WIRE_RX);
    ASSERT_EQ (frames.size(), 3u);
    const size_t sizes[] = { 63, 63, 24 };
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < 3; ++i)
    {
        auto p = payloadOf (frames[i]);
        // Each chunk repeats four bytes before its data: carrier, flag and the link id in two
        // bytes. A full chunk thus has a payload of 67 bytes and the last one 28.
        ASSERT_EQ (p.size(), 4 + sizes[i]);
        EXPECT_EQ (p[0], 3);
        // The flag marks the start of a carrier packet. Set on a later chunk too, it would make
        // one packet look like several.
        EXPECT_EQ (p[1], i == 0 ? 1 : 0);
        EXPECT_EQ (LocalFrame::readU16 (p.data() + 2), 0x1234);
        EXPECT_EQ (LocalFrame::readU32 (frames[i].data() + 4), 0u); // header value 0
        joined.insert (joined.end(), p.begin() + 4, p.end());
    }
    EXPECT_EQ (joined, bytes);
}

TEST (OrskelMainLoop, EdgesBecomeCarrierFramesAndNotesOutsideSixTo62BytesAreNotRelayed)
{
    LoopFixture f;
    DiagnosticLines lines;
    f.sink.linkEdge (2, 0x0102, true);
    // The two trailing spaces are cut off: the payload checked below is six fixed bytes and then
    // just "up".
    f.sink.carrierNote (3, 1, false, 0, "up  ");
    ASSERT_TRUE (f.loop.pass());
    auto edges = f.sentOfType (LocalFrame::L_CARRIER);
    ASSERT_EQ (edges.size(), 1u);
    // Link 0x0102 goes out low byte first, as 02 01, and appears in the log line in decimal as
    // 258.
    EXPECT_EQ (payloadOf (edges[0]), (std::vector<uint8_t> { 2, 1, 0x02, 0x01 }));
    EXPECT_EQ (lines.count ("orskel: carrier 2 link 258 up"), 1);
    auto notes = f.sentOfType (LocalFrame::L_CARRIER_NOTE);
    ASSERT_EQ (notes.size(), 1u);
    EXPECT_EQ (payloadOf (notes[0]), (std::vector<uint8_t> { 3, 1, 0, 0, 0, 0, 'u', 'p' }));

    // Note payloads of 5 and 63 bytes, which no carrier note can make, never leave.
    const std::vector<uint8_t> five (5, 1), sixtyThree (63, 0x41);
    f.sent.clear();
    // Six fixed bytes are the least a note can have and 62 bytes the most, so 5 and 63 lie one
    // outside at either end. sendLocal takes them without a report, and the check is on what
    // leaves.
    f.sink.sendLocal (LocalFrame::L_CARRIER_NOTE, five.data(), five.size());
    f.sink.sendLocal (LocalFrame::L_CARRIER_NOTE, sixtyThree.data(), sixtyThree.size());
    f.now += 10;
    ASSERT_TRUE (f.loop.pass());
    EXPECT_TRUE (f.sentOfType (LocalFrame::L_CARRIER_NOTE).empty());
}

TEST (OrskelMainLoop, TypedFramesGoOutOnlyWhenTheLengthRuleAcceptsThem)
{
    LoopFixture f;
    const uint8_t sighting[8] = { 1, 2, 3, 4, 5, 6, 1, 0 };
    f.sink.sendLocal (LocalFrame::L_BLE_SIGHTING, sighting, 8);
    const uint8_t shortSighting[7] = { 9, 9, 9, 9, 9, 9, 1 };
    // One byte short of the 8 that a sighting has. It is dropped without holding up the valid
    // frame queued before it.
    f.sink.sendLocal (LocalFrame::L_BLE_SIGHTING, shortSighting, 7); // wrong length
    f.sink.sendLocal (60, sighting, 8);                          // no such type
    ASSERT_TRUE (f.loop.pass());
    auto frames = f.sentOfType (LocalFrame::L_BLE_SIGHTING);
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (payloadOf (frames[0]), std::vector<uint8_t> (sighting, sighting + 8));
    EXPECT_TRUE (f.sentOfType (60).empty());
}

TEST (OrskelMainLoop, TwoAdapterAddressFramesBeforeADrainSendOnlyTheSecond)
{
    LoopFixture f;
    const uint8_t first[8] = { 1, 1, 1, 1, 1, 1, 0, 0 };
    const uint8_t second[8] = { 2, 2, 2, 2, 2, 2, 1, 0 };
    f.sink.sendLocal (LocalFrame::L_BLE_ADAPTER, first, 8);
    f.sink.sendLocal (LocalFrame::L_BLE_ADAPTER, second, 8);
    ASSERT_TRUE (f.loop.pass());
    auto frames = f.sentOfType (LocalFrame::L_BLE_ADAPTER);
    // An adapter frame still waiting is replaced by a newer one, unlike sightings or edges, so the
    // helper gets just the latest state.
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (payloadOf (frames[0]), std::vector<uint8_t> (second, second + 8));
}

TEST (OrskelMainLoop, ListsLiveLinksAboutOnceASecondAlsoWhenThereAreNone)
{
    LoopFixture f;
    ASSERT_TRUE (f.loop.pass());
    auto lists = f.sentOfType (LocalFrame::L_LINKS);
    ASSERT_EQ (lists.size(), 1u);
    // With no links the list is still sent, as a count of zero in two bytes, and the first pass
    // sends it at once.
    EXPECT_EQ (payloadOf (lists[0]), (std::vector<uint8_t> { 0, 0 }));

    // 999 ms after the first list is too early. The 1 ms added further down makes it 1000, and the
    // second list goes out.
    f.now += 999;
    ASSERT_TRUE (f.loop.pass());
    EXPECT_EQ (f.sentOfType (LocalFrame::L_LINKS).size(), 1u);

    const uint16_t a = f.sink.allocateLinkId (3), b = f.sink.allocateLinkId (1);
    f.sink.linkEdge (3, a, true);
    f.sink.linkEdge (1, b, true);
    f.now += 1;
    ASSERT_TRUE (f.loop.pass());
    lists = f.sentOfType (LocalFrame::L_LINKS);
    ASSERT_EQ (lists.size(), 2u);
    // The count 2, then three bytes for each link: its carrier and its id, low byte first. The
    // expected bytes have 0 as the high byte, so they rely on the ids being below 256.
    EXPECT_EQ (payloadOf (lists[1]), (std::vector<uint8_t> { 2, 0, 3, uint8_t (a), 0, 1, uint8_t (b), 0 }));
}

TEST (OrskelMainLoop, TheWaitEndsAtTheNextTickWithoutAnyWake)
{
    // On the real clock: with nothing to do, each pass waits for its tick, and the list
    // goes out again once a second has passed.
    SharedState shared;
    Sink sink;
    CarrierTable carriers;
    FrameHandler handler (shared, sink, carriers);
    int lists = 0;
    MainLoop loop (
        shared, sink, carriers, handler, [&lists] (const uint8_t* b, size_t) { lists += b[2] == LocalFrame::L_LINKS; },
        [] { return static_cast<int64_t> (std::chrono::duration_cast<std::chrono::milliseconds> (
                        std::chrono::steady_clock::now().time_since_epoch()).count()); },
        {});
    // Nothing wakes the loop here. If the wait did not end by itself at a tick, this would hang
    // instead of reaching the second list.
    while (lists < 2)
        ASSERT_TRUE (loop.waitAndPass());
    // The flag is set before the wake, so the pass that follows finds the channel closed and
    // returns false.
    shared.channelClosed = true;
    sink.wake();
    EXPECT_FALSE (loop.waitAndPass());
}

TEST (OrskelMainLoop, OverflowIsReportedOnceWithTheDroppedCountAndTheTotal)
{
    // Each chunk starts a carrier packet of its own (flag 1): those cannot join the bytes
    // before them, so past the limit the oldest go.
    LoopFixture f;
    DiagnosticLines lines;
    // The queue holds 256 items, so 300 that cannot be joined lose 300 - 256 = 44.
    for (int i = 0; i < 300; ++i)
    {
        const uint8_t byte = 1;
        f.sink.received (3, 1, &byte, 1, 1);
    }
    ASSERT_TRUE (f.loop.pass());
    EXPECT_EQ (lines.count ("orskel: \xe2\x9a\xa0 relay queue OVERFLOW \xe2\x80\x94 44 item(s) dropped (44 total). On a "
                            "byte-stream carrier this corrupts the frame in flight, it does not merely lose a report."),
               1);
    EXPECT_EQ (f.sentOfType (LocalFrame::L_WIRE_RX).size(), 256u);
    f.now += 10;
    ASSERT_TRUE (f.loop.pass());
    // The second pass has no new drops, so it must not repeat the line.
    EXPECT_EQ (lines.count ("OVERFLOW"), 1);
}

TEST (OrskelMainLoop, ThreeHundredEdgesAreAllRelayed)
{
    LoopFixture f;
    for (int i = 1; i <= 300; ++i)
        f.sink.linkEdge (3, static_cast<uint16_t> (i), true);
    ASSERT_TRUE (f.loop.pass());
    auto edges = f.sentOfType (LocalFrame::L_CARRIER);
    // 300 is more than the 256 that relayed bytes are held to, yet no edge is dropped and they
    // leave in the order they came.
    ASSERT_EQ (edges.size(), 300u);
    for (size_t i = 0; i < edges.size(); ++i)
        EXPECT_EQ (LocalFrame::readU16 (edges[i].data() + 10), i + 1);
}

TEST (OrskelMainLoop, ThreeRefusalsSayOneLineAndTheRecoveryFollows200MsAfterTheLastOnceAnIdIsGranted)
{
    LoopFixture f;
    DiagnosticLines lines;
    // Takes all 21 places, so the next request gets 0, the id that means refused.
    for (int i = 0; i < 21; ++i)
        f.sink.allocateLinkId (3);
    EXPECT_EQ (f.sink.allocateLinkId (3), 0);
    ASSERT_TRUE (f.loop.pass());
    const std::string refusedLine =
        "orskel: \xe2\x9a\xa0 a link was REFUSED \xe2\x80\x94 21 links are already alive (KnobLocal::kMaxLinks); its carrier "
        "retries it (USB on its next enumeration, Wi-Fi and Bluetooth on the reconnect curve) \xe2\x80\x94 said once, and again "
        "when it recovers";
    EXPECT_EQ (lines.count (refusedLine), 1);

    // Still the same episode: these two refusals add to the count, which reaches 3, but bring no
    // second line.
    f.now += 50;
    EXPECT_EQ (f.sink.allocateLinkId (3), 0);
    EXPECT_EQ (f.sink.allocateLinkId (3), 0);
    ASSERT_TRUE (f.loop.pass()); // the episode goes on at now
    const int64_t lastRefusal = f.now;

    // The down edge of link 1 gives its place back, so the next request is granted. That alone
    // does not end the episode, which also needs 200 ms without a refusal.
    f.sink.linkEdge (3, 1, false);
    EXPECT_NE (f.sink.allocateLinkId (3), 0);
    // The last refusal is at 5050, so the pass at 5249 stays silent and the one at 5250 reports
    // the recovery.
    f.now = lastRefusal + 199;
    ASSERT_TRUE (f.loop.pass());
    EXPECT_EQ (lines.count ("links are being allocated again"), 0);
    f.now = lastRefusal + 200;
    ASSERT_TRUE (f.loop.pass());
    EXPECT_EQ (lines.count ("orskel: links are being allocated again \xe2\x80\x94 an id was granted, and no refusal for 200 ms "
                            "(3 refusal(s) while at kMaxLinks)"),
               1);
    EXPECT_EQ (lines.count (refusedLine), 1);
}

TEST (OrskelMainLoop, FullSendQueuesAreSummedOverTheCarriers)
{
    LoopFixture f;
    DiagnosticLines lines;
    auto& usb = f.add (CarrierTable::usbEntry, 3);
    auto& wifi = f.add (CarrierTable::wifiEntry, 1);
    // Each carrier reports a running total, and the loop logs how much the sum has grown since it
    // last looked: first 2 + 3 = 5, then 1 more when Wi-Fi goes from 3 to 4.
    usb.fullCount = 2;
    wifi.fullCount = 3;
    ASSERT_TRUE (f.loop.pass());
    EXPECT_EQ (lines.count ("orskel: \xe2\x9a\xa0 a link's SEND queue was full \xe2\x80\x94 5 time(s) (5 total): on USB"), 1);
    f.now += 10;
    ASSERT_TRUE (f.loop.pass());
    wifi.fullCount = 4;
    f.now += 10;
    ASSERT_TRUE (f.loop.pass());
    EXPECT_EQ (lines.count ("full \xe2\x80\x94 1 time(s) (6 total)"), 1);
}

TEST (OrskelMainLoop, CadenceReachesOnlyTheWifiCarrierAndNothingWithoutOne)
{
    LoopFixture f;
    f.add (CarrierTable::usbEntry, 3);
    f.shared.stampVerdict = SharedState::sameBuild;
    // The payload is two numbers, low byte first: 0x7530 is 30000 in two bytes and 7 is in four.
    auto cadence = LocalFrame::makeFrame (LocalFrame::L_WIFI_CADENCE, 0, std::vector<uint8_t> { 0x30, 0x75, 7, 0, 0, 0 }.data(), 6);
    f.handler.handle (cadence.data(), cadence.size());
    ASSERT_TRUE (f.loop.pass());
    // USB is the only carrier so far, and it must not be handed the cadence.
    for (auto& line : f.journal.all())
        EXPECT_EQ (line.find ("cadence"), std::string::npos) << line;

    f.add (CarrierTable::wifiEntry, 1);
    f.handler.handle (cadence.data(), cadence.size());
    f.now += 10;
    ASSERT_TRUE (f.loop.pass());
    EXPECT_TRUE (f.journal.has ("cadence wifi 30000 7"));
    f.now += 10;
    ASSERT_TRUE (f.loop.pass()); // handed on once per change
    // Counts the lines that begin with "cadence" over the whole test, so a repeat in the last pass
    // would make it 2.
    int handed = 0;
    for (auto& line : f.journal.all())
        handed += line.rfind ("cadence", 0) == 0;
    EXPECT_EQ (handed, 1);
}

TEST (OrskelMainLoop, EndsWhenTheChannelClosesOrTheParentGoes)
{
    LoopFixture f;
    DiagnosticLines lines;
    ASSERT_TRUE (f.loop.pass());
    f.parentGone = true;
    // Ticks are 100 ms apart. The first pass ran at 5000, so 5050 falls between two ticks and the
    // pass at 5100 is the one that sees the parent gone.
    f.now += 50; // no tick yet: the parent is looked at only on ticks
    EXPECT_TRUE (f.loop.pass());
    f.now += 50;
    EXPECT_FALSE (f.loop.pass());
    EXPECT_TRUE (f.loop.endedByParent());
    EXPECT_EQ (lines.count ("orskel: parent is gone \xe2\x80\x94 exiting"), 1);

    LoopFixture g;
    g.shared.channelClosed = true;
    EXPECT_FALSE (g.loop.pass());
    EXPECT_TRUE (g.sent.empty()); // what is still queued is not sent
    // Both endings make pass() return false, and this is how a caller tells them apart.
    EXPECT_FALSE (g.loop.endedByParent());
}

TEST (OrskelMainLoop, AChannelWithLittleRoomGetsEveryByteOfAFloodInOrderAndNothingDisplaced)
{
    // A knob spun fast: 3000 INPUT-sized reports of one Wi-Fi link arrive while the
    // channel to the helper takes only a few frames a pass; the list of live links and
    // the link's down edge wait behind the bytes taken before them.
    struct Case
    {
        const char* name;
        size_t roomPerPass;
    };
    const Case cases[] = { { "one frame a pass", 1 }, { "seven frames a pass", 7 }, { "the real channel's 446", 446 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoopFixture f;
        const uint16_t link = f.sink.allocateLinkId (1);
        f.sink.linkEdge (1, link, true);
        std::vector<uint8_t> stream;
        size_t passes = 0;
        // Room is set afresh for each pass and not added up, so places left unused do not carry
        // over. The checks inside return only from the lambda.
        auto passWithRoom = [&] {
            f.room = c.roomPerPass;
            const size_t before = f.sent.size();
            ASSERT_TRUE (f.loop.pass());
            EXPECT_LE (f.sent.size() - before, c.roomPerPass);
            ++passes;
        };
        for (int i = 0; i < 3000; ++i)
        {
            std::vector<uint8_t> report (18);
            // Each report starts 7 higher than the one before, modulo 256, so a lost or swapped
            // report changes the joined stream.
            for (size_t b = 0; b < report.size(); ++b)
                report[b] = static_cast<uint8_t> (i * 7 + b);
            // Only the first report carries the flag. The others continue its stream and can be
            // joined to bytes already waiting, which is how 3000 reports fit in a queue of 256
            // items without a drop.
            f.sink.received (1, link, report.data(), report.size(), i == 0 ? 1 : 0);
            stream.insert (stream.end(), report.begin(), report.end());
            if (i % 100 == 0)
                passWithRoom();
        }
        f.sink.linkEdge (1, link, false);
        // Items can wait in the sink or be held back by the loop, so both must be empty. The 3000
        // reports are 54000 bytes, at least 858 full chunks, so one frame a pass needs many
        // passes; the bound stops a loop that makes no headway.
        while ((f.loop.heldItems() != 0 || f.sink.queuedItems() != 0) && passes < 100000)
            passWithRoom();
        // With no room at all and a list long overdue, the loop must hold the list back. Sending
        // it would raise the displaced count.
        f.room = 0;
        f.now += 5000;
        ASSERT_TRUE (f.loop.pass());

        EXPECT_EQ (f.displaced, 0);
        EXPECT_EQ (f.sink.droppedTotal(), 0);
        std::vector<uint8_t> joined;
        int flagged = 0;
        size_t lastWire = 0, downEdge = 0;
        for (size_t i = 0; i < f.sent.size(); ++i)
        {
            const auto p = payloadOf (f.sent[i]);
            if (f.sent[i][2] == LocalFrame::L_WIRE_RX)
            {
                flagged += p[1] != 0 ? 1 : 0;
                joined.insert (joined.end(), p.begin() + 4, p.end());
                lastWire = i;
            }
            else if (f.sent[i][2] == LocalFrame::L_CARRIER && p[1] == 0)
                downEdge = i;
        }
        EXPECT_EQ (joined, stream);
        EXPECT_EQ (flagged, 1);
        // The link's down edge may leave only after its last bytes, or the helper would get data
        // for a link it has been told is gone.
        EXPECT_GT (downEdge, lastWire);
        f.room = 1;
        f.now += 1000;
        ASSERT_TRUE (f.loop.pass());
        EXPECT_EQ (f.sent.back()[2], LocalFrame::L_LINKS) << "the list waits for room, then goes";
    }
}

TEST (OrskelMainLoop, WarningsReachTilmetAsStatusNotesOfTheirCarrierAtMostOnceAMinute)
{
    // What Tilmet gets to log: the carrier notes of kind 1 (status), by carrier and text.
    const auto notes = [] (const LoopFixture& f) {
        // A note's text starts at byte 14, after 8 header and 6 fixed bytes. Byte 8 is the carrier
        // and byte 9 the kind; the flood below uses kind 2, so its notes are left out.
        std::vector<std::pair<int, std::string>> out;
        for (const auto& frame : f.sentOfType (LocalFrame::L_CARRIER_NOTE))
            if (frame.size() >= 14 && frame[9] == 1)
                out.emplace_back (frame[8], std::string (frame.begin() + 14, frame.end()));
        return out;
    };
    using Notes = std::vector<std::pair<int, std::string>>;

    // A full relay queue: notes from the USB carrier past the limit, which nothing joins.
    LoopFixture f;
    auto& wifi = f.add (CarrierTable::wifiEntry, 1);
    auto& usb = f.add (CarrierTable::usbEntry, 3);
    const auto flood = [&] (int n) {
        for (int i = 0; i < n; ++i)
            f.sink.carrierNote (3, 2, false, 0, "x");
    };
    flood (300);
    ASSERT_TRUE (f.loop.pass());
    EXPECT_EQ (notes (f), (Notes { { 3, "relay queue OVERFLOW: 44 dropped, 44 in all" } }))
        << "said at once, and past the queue's limit itself";

    // More of it, a full send queue and refused links within the minute: the overflow
    // waits, the others are the first of their kind.
    for (int i = 0; i < 21; ++i)
        f.sink.allocateLinkId (2);
    // The 21 places are taken, so this request is refused, and the note about it bears the asking
    // carrier's number, 2.
    f.sink.allocateLinkId (2);
    wifi.fullCount = 2;
    usb.fullCount = 5;
    // Each pass empties the queue, so each flood of 300 drops another 44. The clock ends 59
    // seconds after the first note, still inside its minute.
    for (int second = 1; second <= 59; ++second)
    {
        flood (300);
        f.now += 1000;
        ASSERT_TRUE (f.loop.pass());
    }
    // The log line adds up the full send queues of all carriers, but these notes keep them apart:
    // 2 for Wi-Fi and 5 for USB.
    EXPECT_EQ (notes (f), (Notes { { 3, "relay queue OVERFLOW: 44 dropped, 44 in all" },
                                   { 2, "a link was REFUSED at 21 links 1 time(s)" },
                                   { 1, "a SEND queue was full 2 time(s), 2 in all" },
                                   { 3, "a SEND queue was full 5 time(s), 5 in all" } }))
        << "each carrier's full send queue counted as its own";

    // A minute after the first: one overflow note with everything dropped since.
    f.now += 1000;
    ASSERT_TRUE (f.loop.pass());
    const auto all = notes (f);
    ASSERT_EQ (all.size(), 5u);
    // 59 floods of 44 make 2596 since the first note, and with its 44 the total is 2640.
    EXPECT_EQ (all.back(), (std::pair<int, std::string> { 3, "relay queue OVERFLOW: 2596 dropped, 2640 in all" }));
    f.now += 120000;
    ASSERT_TRUE (f.loop.pass());
    EXPECT_EQ (notes (f).size(), 5u) << "nothing more when nothing more happened";
}
