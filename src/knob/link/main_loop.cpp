/*
 * Moves what the carriers put into the sink on to Tilmet and carries Tilmet's orders the other
 * way, on one thread. Each round sleeps until a wake or the next deadline, then makes one pass:
 * supervision when a tick is due, reports on counters that moved, orders, cadence, and last the
 * relayed items. Sending is bounded by an allowance read from the channel once a pass. Items that
 * do not fit stay in taken with their position, and nothing new is fetched until they have gone.
 */
#include "knob/link/main_loop.h"

#include "common/knob/knob_local_frame.h"
#include "knob/link/orskel_diagnostics.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace RezovErizo::Orskel
{
using namespace LocalFrame;

MainLoop::MainLoop (SharedState& s, Sink& relay, const CarrierTable& table, FrameHandler& frames, SendFrame send, Clock now,
                    ParentGone gone, Clock wallClock, Room roomNow)
    : shared (s),
      sink (relay),
      carriers (table),
      handler (frames),
      sendToTilmet (std::move (send)),
      clock (std::move (now)),
      parentGone (std::move (gone)),
      supervision (s, relay, table, frames, std::move (wallClock)),
      room (std::move (roomNow))
{
}

void MainLoop::run()
{
    while (waitAndPass())
    {
    }
}

bool MainLoop::waitAndPass()
{
    const int64_t now = clock();
    // The first pass ticks at once: lastTick starts at 0 on a clock that may start near 0.
    const int64_t deadline = everTicked ? std::min (lastTick + tickMs, lastLinksReport + linksEveryMs) : now;
    // Waits one millisecond past the deadline: at 1200 with a deadline of 1500 that is 301. A
    // deadline already passed gives 0.
    sink.waitForWake (deadline > now ? deadline - now + 1 : 0);
    return pass();
}

// One round without waiting; false ends run(). The parent is checked only on a tick, the closed
// channel at both ends of the pass.
bool MainLoop::pass()
{
    if (shared.channelClosed.load())
        return false;
    const int64_t now = clock();

    if (! everTicked || now - lastTick >= tickMs)
    {
        if (parentGone && parentGone())
        {
            diagnostic ("orskel: parent is gone \xe2\x80\x94 exiting");
            parentLeft = true;
            return false;
        }
        supervision.tick (now);
        lastTick = now;
        everTicked = true;
    }

    reportOverflow();
    reportFullSendQueues();
    // Read once and stored as seen at the end, so a refusal that arrives during this pass still
    // counts as new in the next one.
    const int32_t refused = sink.refusedTotal();
    reportRefusals (now, refused);
    warnings.pass (now);
    handler.runOrderPass();
    handOnCadence();
    drainAndSend();
    lastRefusedSeen = refused;

    // The list of live links goes out when everything taken before it has gone.
    if (now - lastLinksReport > linksEveryMs - 1 && heldItems() == 0 && allowance > 0)
    {
        --allowance;
        sendLinks();
        lastLinksReport = now;
    }
    return ! shared.channelClosed.load();
}

void MainLoop::reportOverflow()
{
    const int32_t dropped = sink.droppedTotal();
    if (dropped == lastDroppedSeen)
        return;
    diagnostic ("orskel: \xe2\x9a\xa0 relay queue OVERFLOW \xe2\x80\x94 " + std::to_string (dropped - lastDroppedSeen) + " item(s) dropped ("
                + std::to_string (dropped)
                + " total). On a byte-stream carrier this corrupts the frame in flight, it does not merely lose a report.");
    warnings.add (WarningNotes::relayOverflow, sink.droppedCarrier(), dropped - lastDroppedSeen, dropped);
    lastDroppedSeen = dropped;
}

// Compares twice: per carrier for the warning notes, and over the sum for the log line.
void MainLoop::reportFullSendQueues()
{
    uint32_t sum = 0;
    carriers.forEach ([this, &sum] (OrskelTransport& carrier) {
        const auto full = carrier.sendQueueFullCount();
        sum += full;
        const auto id = carrier.carrierId();
        // The id is an index into lastSendFullByCarrier, so one outside 1 to 3 gets no note,
        // though its count is already in the sum.
        if (id < 1 || id > 3 || full == lastSendFullByCarrier[static_cast<size_t> (id)])
            return;
        auto& last = lastSendFullByCarrier[static_cast<size_t> (id)];
        warnings.add (WarningNotes::sendQueueFull, id, static_cast<int64_t> (full) - static_cast<int64_t> (last), full);
        last = full;
    });
    if (sum == lastSendFullSeen)
        return;
    const int64_t difference = static_cast<int64_t> (sum) - static_cast<int64_t> (lastSendFullSeen);
    diagnostic ("orskel: \xe2\x9a\xa0 a link's SEND queue was full \xe2\x80\x94 " + std::to_string (difference) + " time(s) ("
                + std::to_string (sum)
                + " total): on USB the frame was dropped, on Bluetooth / Wi-Fi the link was closed (its knob comes back as a new "
                  "link). A knob that stops taking its frames costs only its own.");
    lastSendFullSeen = sum;
}

// Logs a run of refusals once at its start and once at its end. The end needs three things: the
// start was logged, an id has been granted since, and the quiet time has passed without a refusal.
void MainLoop::reportRefusals (int64_t now, int32_t refused)
{
    warnings.add (WarningNotes::linkRefused, sink.refusedCarrier(), refused - lastRefusedSeen, refused);
    if (refused == lastRefusedSeen)
    {
        if (refusalSaid && sink.grantsSinceRefusal() != 0 && now - lastRefusalAt > recoveryQuietMs - 1)
        {
            diagnostic ("orskel: links are being allocated again \xe2\x80\x94 an id was granted, and no refusal for 200 ms ("
                        + std::to_string (lastRefusedSeen - refusedAtSay) + " refusal(s) while at kMaxLinks)");
            refusalSaid = false;
        }
        return;
    }
    if (refusalSaid)
    {
        // Further refusals only restart the quiet time.
        lastRefusalAt = now;
        return;
    }
    diagnostic ("orskel: \xe2\x9a\xa0 a link was REFUSED \xe2\x80\x94 21 links are already alive (KnobLocal::kMaxLinks); its carrier "
                "retries it (USB on its next enumeration, Wi-Fi and Bluetooth on the reconnect curve) \xe2\x80\x94 said once, and "
                "again when it recovers");
    refusalSaid = true;
    lastRefusalAt = now;
    // The total before this refusal, so the closing line counts it too: seen 4, now 5, later 7
    // gives 7 - 4 = 3.
    refusedAtSay = lastRefusedSeen;
}

void MainLoop::handOnCadence()
{
    // Loaded before the bytes are copied: if the generation moves on after this, the next pass
    // sees a difference and copies again.
    const uint32_t generation = shared.cadenceGeneration.load();
    if (generation == lastCadenceSeen)
        return;
    uint8_t cadence[4];
    {
        std::lock_guard lock (shared.cadenceMutex);
        std::memcpy (cadence, shared.wifiCadence, sizeof (cadence));
    }
    lastCadenceSeen = generation;
    if (auto* wifi = carriers.find (KnobCarrierId::wifi))
        wifi->setWifiCadence (cadence);
}

// Fetches new items only when the earlier ones are all sent, which keeps their order. When
// sendItem returns false, nextTaken and takenOffset stay put and the next pass goes on from there.
void MainLoop::drainAndSend()
{
    // Without a room function there is no limit.
    allowance = room ? room() : std::numeric_limits<size_t>::max();
    if (heldItems() == 0)
    {
        taken.clear();
        nextTaken = 0;
        takenOffset = 0;
        sink.takeItems (taken, linkSnapshot);
    }
    while (nextTaken < taken.size() && sendItem (taken[nextTaken], takenOffset))
    {
        ++nextTaken;
        takenOffset = 0;
    }
}

void MainLoop::sendFrame (uint8_t type, const uint8_t* payload, size_t length)
{
    if (length > maxPayloadBytes || ! isLocalFrameLengthValid (type, length))
        return;
    const auto frame = makeFrame (type, 0, payload, length);
    if (sendToTilmet)
        sendToTilmet (frame.data(), frame.size());
}

// Returns false only when the allowance runs out with something left to send. An item that is not
// to be relayed, such as a note under 6 or over 62 bytes, counts as done, so it cannot block those
// behind it.
bool MainLoop::sendItem (const RelayItem& item, size_t& offset)
{
    const bool relayed = item.isEdge || item.isFrame || (item.isNote && item.bytes.size() >= 6 && item.bytes.size() <= 62)
                         || (! item.isNote && item.linkId != 0 && ! item.bytes.empty());
    if (! relayed)
        return true;
    if (allowance == 0)
        return false;
    if (item.isEdge)
    {
        --allowance;
        const uint8_t payload[4] = { item.carrier, item.up, static_cast<uint8_t> (item.linkId & 0xFF),
                                     static_cast<uint8_t> (item.linkId >> 8) };
        sendFrame (L_CARRIER, payload, sizeof (payload));
        diagnostic ("orskel: carrier " + std::to_string (item.carrier) + " link " + std::to_string (item.linkId)
                    + (item.up ? " up" : " down"));
        return true;
    }
    if (item.isFrame)
    {
        --allowance;
        sendFrame (item.frameType, item.bytes.data(), item.bytes.size());
        return true;
    }
    if (item.isNote)
    {
        --allowance;
        sendFrame (L_CARRIER_NOTE, item.bytes.data(), item.bytes.size());
        return true;
    }
    uint8_t payload[4 + maxWireChunk];
    // Advances the caller's offset itself. An item of two and a half chunks needs three frames;
    // with an allowance of 2 it stops at two chunks, and the next call sends the rest.
    for (size_t& at = offset; at < item.bytes.size(); at += maxWireChunk)
    {
        if (allowance == 0)
            return false;
        --allowance;
        const size_t chunk = std::min (maxWireChunk, item.bytes.size() - at);
        payload[0] = item.carrier;
        // The flag goes with the item's first chunk alone; a resumed item starts past 0 and does
        // not repeat it.
        payload[1] = at == 0 ? item.rxFlag : 0;
        payload[2] = static_cast<uint8_t> (item.linkId & 0xFF);
        payload[3] = static_cast<uint8_t> (item.linkId >> 8);
        std::memcpy (payload + 4, item.bytes.data() + at, chunk);
        sendFrame (L_WIRE_RX, payload, 4 + chunk);
    }
    return true;
}

// Sends a count, a zero byte and three bytes per link, so two links make 8 bytes. An empty list is
// sent too, with count 0.
void MainLoop::sendLinks()
{
    uint8_t payload[2 + 3 * 21] {};
    const size_t n = std::min<size_t> (linkSnapshot.size(), 21);
    payload[0] = static_cast<uint8_t> (n);
    for (size_t i = 0; i < n; ++i)
    {
        // The low byte is the carrier and the upper 16 bits the link id: 0x00050002 is link 5 on
        // carrier 2. One entry out of range drops the whole list, so a partial one is not sent.
        const uint8_t carrier = static_cast<uint8_t> (linkSnapshot[i] & 0xFF);
        const uint16_t linkId = static_cast<uint16_t> (linkSnapshot[i] >> 16);
        if (carrier < 1 || carrier > 3 || linkId == 0)
            return; // nothing this second
        payload[2 + 3 * i] = carrier;
        payload[3 + 3 * i] = static_cast<uint8_t> (linkId & 0xFF);
        payload[4 + 3 * i] = static_cast<uint8_t> (linkId >> 8);
    }
    sendFrame (L_LINKS, payload, 2 + 3 * n);
}
} // namespace RezovErizo::Orskel
