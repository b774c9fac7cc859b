#include "knob/link/relay_sink.h"

#include "common/knob/knob_local_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

using RezovErizo::Orskel::RelayItem;
using RezovErizo::Orskel::Sink;
namespace LocalFrame = RezovErizo::LocalFrame;

namespace
{
std::vector<RelayItem> drain (Sink& sink)
{
    std::vector<RelayItem> items;
    std::vector<uint32_t> links;
    sink.takeItems (items, links);
    return items;
}

std::vector<uint32_t> liveLinks (Sink& sink)
{
    std::vector<RelayItem> items;
    std::vector<uint32_t> links;
    sink.takeItems (items, links);
    return links;
}
} // namespace

TEST (RelaySink, GrantsAtMost21LinksAndCountsEachRefusal)
{
    Sink sink;
    std::set<uint16_t> granted;
    for (int i = 0; i < 21; ++i)
        granted.insert (sink.allocateLinkId (3));
    EXPECT_EQ (granted.size(), 21u);
    EXPECT_EQ (granted.count (0), 0u);

    EXPECT_EQ (sink.allocateLinkId (3), 0);
    EXPECT_EQ (sink.refusedTotal(), 1);
    EXPECT_EQ (sink.grantsSinceRefusal(), 0);

    sink.linkEdge (3, *granted.begin(), false); // never went up: the id is freed all the same
    EXPECT_TRUE (drain (sink).empty());
    EXPECT_NE (sink.allocateLinkId (1), 0);
    EXPECT_EQ (sink.grantsSinceRefusal(), 1);
    EXPECT_EQ (sink.refusedTotal(), 1);
}

TEST (RelaySink, IdsIncreaseWrapFrom65535To1AndSkipIdsInUse)
{
    Sink sink;
    EXPECT_EQ (sink.allocateLinkId (3), 1);
    EXPECT_EQ (sink.allocateLinkId (3), 2);
    EXPECT_EQ (sink.allocateLinkId (3), 3);
    sink.linkEdge (3, 2, false);

    // Walk the counter round: take and release every id up to 65535.
    for (int id = 4; id <= 65535; ++id)
    {
        ASSERT_EQ (sink.allocateLinkId (2), id);
        sink.linkEdge (2, static_cast<uint16_t> (id), false);
    }
    // 1 and 3 are still alive; 2 was released.
    EXPECT_EQ (sink.allocateLinkId (1), 2);
    EXPECT_EQ (sink.allocateLinkId (1), 4);
}

TEST (RelaySink, RepeatedUpEdgeQueuesOneItemAndDownOfAnUnknownLinkQueuesNothing)
{
    Sink sink;
    const uint16_t id = sink.allocateLinkId (3);
    sink.linkEdge (3, id, true);
    sink.linkEdge (3, id, true);
    sink.linkEdge (3, 0, true); // link id 0 is no link
    auto items = drain (sink);
    ASSERT_EQ (items.size(), 1u);
    EXPECT_EQ (items[0].isEdge, 1);
    EXPECT_EQ (items[0].up, 1);
    EXPECT_EQ (items[0].linkId, id);
    EXPECT_EQ (liveLinks (sink), std::vector<uint32_t> { 3u | (uint32_t (id) << 16) });

    sink.linkEdge (3, id, false);
    items = drain (sink);
    ASSERT_EQ (items.size(), 1u);
    EXPECT_EQ (items[0].up, 0);
    EXPECT_TRUE (liveLinks (sink).empty());
    EXPECT_EQ (sink.liveLinkCount(), 0u);
}

TEST (RelaySink, ThreeHundredWireItemsLeave256AndDropTheOldest)
{
    Sink sink;
    for (int i = 0; i < 300; ++i)
    {
        const uint8_t byte = static_cast<uint8_t> (i);
        sink.received (3, static_cast<uint16_t> (1 + i), &byte, 1, 1);
    }
    EXPECT_EQ (sink.droppedTotal(), 44);
    auto items = drain (sink);
    ASSERT_EQ (items.size(), 256u);
    EXPECT_EQ (items.front().linkId, 45); // the 44 oldest are gone
    EXPECT_EQ (items.back().linkId, 300);
}

// A knob spun faster than the loop drains: 300 reports pushed while the loop is not
// draining, all on one link. Bytes that continue the link's byte stream join its newest
// wire item at the limit, so the helper reads every byte in order; bytes after an edge of
// their link start an item of their own, for which two older items of the stream join;
// reports that start a new carrier packet keep the queue's drop rule.
TEST (RelaySink, AtTheLimitBytesOfALinksStreamJoinItsNewestWireItem)
{
    struct Case
    {
        const char* what;
        uint8_t flag;
        bool edgeAtLimit;
        int32_t dropped;
        size_t items;
    };
    const Case cases[] = {
        { "stream bytes join the newest wire item", 0, false, 0, 256 },
        { "new carrier packets are dropped oldest first", 1, false, 44, 256 },
        { "bytes after an edge of their link start an item of their own", 0, true, 0, 256 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Sink sink;
        std::vector<uint8_t> sent;
        for (int i = 0; i < 300; ++i)
        {
            if (c.edgeAtLimit && i == 255)
                sink.linkEdge (1, 7, true);
            const uint8_t bytes[2] = { static_cast<uint8_t> (i), static_cast<uint8_t> (i >> 8) };
            sink.received (1, 7, bytes, sizeof (bytes), c.flag);
            sent.insert (sent.end(), bytes, bytes + 2);
        }
        EXPECT_EQ (sink.droppedTotal(), c.dropped);
        const auto items = drain (sink);
        EXPECT_EQ (items.size(), c.items);
        if (c.dropped != 0)
            continue;
        std::vector<uint8_t> relayed;
        for (const auto& item : items)
        {
            EXPECT_EQ (item.linkId, 7);
            if (item.isEdge == 0)
                relayed.insert (relayed.end(), item.bytes.begin(), item.bytes.end());
        }
        EXPECT_EQ (relayed, sent);
    }
}

TEST (RelaySink, AWireItemTakesAtMostItsByteCapBeforeTheDropRuleHolds)
{
    Sink sink;
    const std::vector<uint8_t> chunk (63, 0x5A);
    const size_t chunksPerItem = Sink::maxMergedWireBytes / chunk.size();
    for (size_t i = 0; i < 257 + chunksPerItem; ++i)
        sink.received (1, 7, chunk.data(), chunk.size(), 0);
    // 256 items of one chunk; the next chunks join the newest until it is full, the next
    // one starts its own while the two oldest join, and the last joins that: no byte goes.
    EXPECT_EQ (sink.droppedTotal(), 0);
    const auto items = drain (sink);
    ASSERT_EQ (items.size(), 256u);
    size_t largest = 0, total = 0;
    for (const auto& item : items)
    {
        largest = std::max (largest, item.bytes.size());
        total += item.bytes.size();
    }
    EXPECT_EQ (largest, Sink::maxMergedWireBytes);
    EXPECT_EQ (total, (257 + chunksPerItem) * chunk.size());

    // Items that cannot join (each starts a carrier packet) keep the drop rule past the cap.
    Sink packets;
    for (int i = 0; i < 257; ++i)
        packets.received (1, 7, chunk.data(), chunk.size(), 1);
    EXPECT_EQ (packets.droppedTotal(), 1);
}

TEST (RelaySink, EdgesAndTypedFramesAreNeverDropped)
{
    Sink sink;
    for (int i = 1; i <= 300; ++i)
        sink.linkEdge (3, static_cast<uint16_t> (i), true);
    const uint8_t sighting[8] = { 1, 2, 3, 4, 5, 6, 1, 0 };
    sink.sendLocal (LocalFrame::L_BLE_SIGHTING, sighting, 8);
    const uint8_t wire = 9;
    sink.received (3, 5, &wire, 1, 0); // the queue is over its limit, but nothing in it may go
    EXPECT_EQ (sink.droppedTotal(), 0);
    EXPECT_EQ (drain (sink).size(), 302u);

    // A droppable item goes before any edge.
    Sink mixed;
    mixed.received (3, 7, &wire, 1, 0);
    for (int i = 1; i <= 256; ++i)
        mixed.linkEdge (3, static_cast<uint16_t> (i), true);
    EXPECT_EQ (mixed.droppedTotal(), 1);
    auto items = drain (mixed);
    ASSERT_EQ (items.size(), 256u);
    EXPECT_EQ (items.front().isEdge, 1);
}

TEST (RelaySink, NotePayloadKeepsPrintableTextWithoutTrailingBlanks)
{
    struct Case
    {
        const char* text;
        std::string expected;
    };
    const Case cases[] = {
        { "up  ", "up" },
        { "\x01up", "" },
        { nullptr, "" },
        { "   ", "" },
        { "no-stack\tmore", "no-stack" },
        { "0123456789012345678901234567890123456789012345678901234567890", "01234567890123456789012345678901234567890123456789012345" },
    };
    for (auto& c : cases)
    {
        Sink sink;
        sink.carrierNote (2, 1, true, 0x1234, c.text);
        auto items = drain (sink);
        ASSERT_EQ (items.size(), 1u);
        auto& bytes = items[0].bytes;
        ASSERT_EQ (bytes.size(), 6 + c.expected.size()) << (c.text ? c.text : "null");
        EXPECT_EQ (std::vector<uint8_t> (bytes.begin(), bytes.begin() + 6), (std::vector<uint8_t> { 2, 1, 1, 0, 0x34, 0x12 }));
        EXPECT_EQ (std::string (bytes.begin() + 6, bytes.end()), c.expected);
    }

    Sink sink;
    sink.carrierNote (1, 3, false, 0x1234, "x"); // no value: value bytes are 0
    sink.carrierNote (0, 1, false, 0, "bad carrier");
    sink.carrierNote (4, 1, false, 0, "bad carrier");
    sink.carrierNote (1, 0, false, 0, "bad kind");
    sink.carrierNote (1, 5, false, 0, "bad kind");
    auto items = drain (sink);
    ASSERT_EQ (items.size(), 1u);
    EXPECT_EQ (items[0].bytes, (std::vector<uint8_t> { 1, 3, 0, 0, 0, 0, 'x' }));
}

TEST (RelaySink, NewerAdapterRadioAndSameAddressSightingReplaceTheWaitingOne)
{
    Sink sink;
    const uint8_t adapterA[8] = { 1, 1, 1, 1, 1, 1, 0, 0 };
    const uint8_t adapterB[8] = { 2, 2, 2, 2, 2, 2, 1, 0 };
    const uint8_t seenA[8] = { 9, 8, 7, 6, 5, 4, 1, 0 };
    const uint8_t goneA[8] = { 9, 8, 7, 6, 5, 4, 0, 0 };
    const uint8_t seenB[8] = { 9, 8, 7, 6, 5, 3, 1, 0 };
    const uint8_t radio1[4] = { 0, 1, 0, 0 };
    const uint8_t radio2[4] = { 1, 3, 0, 0 };
    sink.sendLocal (LocalFrame::L_BLE_ADAPTER, adapterA, 8);
    sink.sendLocal (LocalFrame::L_BLE_SIGHTING, seenA, 8);
    sink.sendLocal (LocalFrame::L_BLE_SIGHTING, seenB, 8);
    sink.sendLocal (LocalFrame::L_RADIO_ASK, radio1, 4);
    sink.sendLocal (LocalFrame::L_BLE_ADAPTER, adapterB, 8);
    sink.sendLocal (LocalFrame::L_BLE_SIGHTING, goneA, 8);
    sink.sendLocal (LocalFrame::L_RADIO_ASK, radio2, 4);
    sink.sendLocal (LocalFrame::L_BLE_ADAPTER, nullptr, 8);
    sink.sendLocal (LocalFrame::L_BLE_ADAPTER, adapterA, 0);
    sink.sendLocal (LocalFrame::L_WIFI_STATE, seenA, 68);

    auto items = drain (sink);
    ASSERT_EQ (items.size(), 4u);
    EXPECT_EQ (items[0].bytes, std::vector<uint8_t> (seenB, seenB + 8));
    EXPECT_EQ (items[1].bytes, std::vector<uint8_t> (adapterB, adapterB + 8));
    EXPECT_EQ (items[2].bytes, std::vector<uint8_t> (goneA, goneA + 8));
    EXPECT_EQ (items[3].bytes, std::vector<uint8_t> (radio2, radio2 + 4));
}

TEST (RelaySink, ReceivedIgnoresNoLinkNoDataAndEmptyData)
{
    Sink sink;
    const uint8_t bytes[3] = { 1, 2, 3 };
    sink.received (3, 0, bytes, 3, 1);
    sink.received (3, 4, nullptr, 3, 1);
    sink.received (3, 4, bytes, 0, 1);
    EXPECT_TRUE (drain (sink).empty());
}

TEST (RelaySink, EveryPushWakesTheWaitingLoop)
{
    Sink sink;
    std::thread reporter ([&sink] {
        const uint8_t byte = 1;
        sink.received (3, 1, &byte, 1, 0);
    });
    EXPECT_TRUE (sink.waitForWake (60000)); // returns on the push, not on the time-out
    reporter.join();
    EXPECT_EQ (sink.queuedItems(), 1u);
}
