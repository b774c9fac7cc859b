/*
 * Turns carrier reports into relay items under queueMutex and hands the whole queue to the loop in
 * one swap. A link id is granted first, becomes live with its up edge and is freed by its down
 * edge, so a carrier has to send a down edge even for a link that never came up. Reports pass
 * through pushRelayItem, which at the limit joins wire bytes or drops an item before appending;
 * warnings go straight to appendAndWake. Each queued report sets wakeFlag, so the loop's next
 * waitForWake returns at once.
 */
#include "knob/link/relay_sink.h"

#include "common/knob/knob_local_frame.h"

#include <algorithm>
#include <chrono>

namespace RezovErizo::Orskel
{
namespace
{
bool isKnownCarrier (int carrier) noexcept { return carrier >= 1 && carrier <= 3; }

// Carrier 2 with link 5 gives 0x00050002; linkEdge gets the link id back by shifting right 16
// bits.
uint32_t linkEntry (int carrier, uint16_t linkId) noexcept
{
    return static_cast<uint32_t> (carrier & 0xFF) | (static_cast<uint32_t> (linkId) << 16);
}

/** An L_CARRIER_NOTE payload: its six fixed bytes, then the text's first printable
    characters, at most maxText, trailing spaces cut. */
std::vector<uint8_t> notePayload (int carrier, uint8_t kind, bool hasValue, uint16_t value, const char* text, size_t maxText)
{
    // The value goes low byte first, 0x1234 as 0x34, 0x12; the third byte tells a real zero from
    // no value.
    std::vector<uint8_t> bytes { static_cast<uint8_t> (carrier), kind, static_cast<uint8_t> (hasValue ? 1 : 0), 0,
                                 static_cast<uint8_t> (hasValue ? value & 0xFF : 0), static_cast<uint8_t> (hasValue ? value >> 8 : 0) };
    if (text != nullptr)
    {
        size_t n = 0;
        while (n < maxText && text[n] >= 0x20 && text[n] <= 0x7E)
            ++n;
        while (n > 0 && text[n - 1] == ' ')
            --n;
        bytes.insert (bytes.end(), text, text + n);
    }
    return bytes;
}
} // namespace

// Searches onward from the last id granted, so a released id is not granted again until the search
// has come round to it. After 65535 it goes on at 1, since 0 means refused. An id counts against
// maxLinks from its grant, before any up edge: with 21 out, the next call returns 0.
uint16_t Sink::allocateLinkId (int carrier)
{
    std::lock_guard lock (queueMutex);
    if (liveLinks < maxLinks)
    {
        uint16_t candidate = lastLinkId;
        for (int searched = 0; searched < 65535; ++searched)
        {
            candidate = candidate == 65535 ? 1 : static_cast<uint16_t> (candidate + 1);
            if (! linkIdInUse.test (candidate))
            {
                lastLinkId = candidate;
                linkIdInUse.set (candidate);
                ++liveLinks;
                ++grantsSinceRefused;
                return candidate;
            }
        }
        lastLinkId = candidate;
    }
    lastRefusedCarrier = carrier;
    ++refused;
    grantsSinceRefused = 0;
    return 0;
}

void Sink::linkEdge (int carrier, uint16_t linkId, bool up)
{
    if (linkId == 0)
        return;
    std::lock_guard lock (queueMutex);
    auto entry = std::find_if (liveLinkEntries.begin(), liveLinkEntries.end(),
                               [linkId] (uint32_t e) { return static_cast<uint16_t> (e >> 16) == linkId; });
    const bool found = entry != liveLinkEntries.end();
    if (up)
    {
        if (found)
            return; // a repeated up edge is not relayed
        liveLinkEntries.push_back (linkEntry (carrier, linkId));
    }
    else
    {
        if (found)
            liveLinkEntries.erase (entry);
        // The bit is tested so that a second down edge for one id does not lower liveLinks twice;
        // being unsigned, it would wrap below zero and every later grant would be refused.
        if (linkIdInUse.test (linkId))
        {
            linkIdInUse.reset (linkId);
            --liveLinks;
        }
        if (! found)
            return; // an id that never went up is released silently
    }
    RelayItem item;
    item.isEdge = 1;
    item.carrier = static_cast<uint8_t> (carrier);
    item.linkId = linkId;
    item.up = up ? 1 : 0;
    pushRelayItem (std::move (item));
}

void Sink::received (int carrier, uint16_t linkId, const uint8_t* data, size_t length, uint8_t flag)
{
    if (linkId == 0 || data == nullptr || length == 0)
        return;
    RelayItem item;
    item.carrier = static_cast<uint8_t> (carrier);
    item.linkId = linkId;
    item.rxFlag = flag;
    item.bytes.assign (data, data + length);
    std::lock_guard lock (queueMutex);
    pushRelayItem (std::move (item));
}

void Sink::carrierNote (int carrier, uint8_t kind, bool hasValue, uint16_t value, const char* text)
{
    if (! isKnownCarrier (carrier) || kind < 1 || kind > 4)
        return;
    RelayItem item;
    item.isNote = 1;
    item.carrier = static_cast<uint8_t> (carrier);
    item.bytes = notePayload (carrier, kind, hasValue, value, text, maxNoteText);
    std::lock_guard lock (queueMutex);
    pushRelayItem (std::move (item));
}

void Sink::sendLocal (uint8_t type, const uint8_t* payload, size_t length)
{
    if (payload == nullptr || length < 1 || length > LocalFrame::maxPayloadBytes)
        return;
    RelayItem item;
    item.isFrame = 1;
    item.frameType = type;
    item.bytes.assign (payload, payload + length);

    std::lock_guard lock (queueMutex);
    auto firstOf = [this] (auto matches) { return std::find_if (items.begin(), items.end(), matches); };
    if (type == LocalFrame::L_BLE_SIGHTING && length >= 6)
    {
        // A newer sighting of one address replaces the one still waiting.
        auto older = firstOf ([payload] (const RelayItem& i) {
            return i.isFrame && i.frameType == LocalFrame::L_BLE_SIGHTING && i.bytes.size() >= 6
                   && std::equal (payload, payload + 6, i.bytes.begin());
        });
        // At most one older report can be waiting, as each arrival removes its predecessor. The
        // newer one goes to the end of the queue, behind whatever was queued in between.
        if (older != items.end())
            items.erase (older);
    }
    else if (type == LocalFrame::L_BLE_ADAPTER || type == LocalFrame::L_RADIO_ASK)
    {
        auto older = firstOf ([type] (const RelayItem& i) { return i.isFrame && i.frameType == type; });
        if (older != items.end())
            items.erase (older);
    }
    pushRelayItem (std::move (item));
}

void Sink::warningNote (int carrier, const std::string& text)
{
    if (! isKnownCarrier (carrier))
        return;
    RelayItem item;
    item.isFrame = 1;
    item.frameType = LocalFrame::L_CARRIER_NOTE;
    item.bytes = notePayload (carrier, 1, false, 0, text.c_str(), maxNoteText);
    // Past the limit too, and displacing nothing: a warning costs no knob's bytes.
    std::lock_guard lock (queueMutex);
    appendAndWake (std::move (item));
}

void Sink::log (int, const char*)
{
    // Orskel writes no log.
}

// At 256 items the ways that lose nothing come first: join the link's newest item, then join two
// neighbours, and only then drop the oldest wire item or note. When only edges and typed frames
// wait, nothing can go and the queue grows past the limit.
void Sink::pushRelayItem (RelayItem item)
{
    if (items.size() >= softLimit && appendToNewestWireItem (item))
    {
        std::lock_guard wakeLock (wakeMutex);
        wakeFlag = true;
        wakeCv.notify_one();
        return;
    }
    if (items.size() >= softLimit && ! joinAdjacentWireItems())
    {
        // Wire bytes and notes may go; edges and typed frames never do.
        auto droppable = std::find_if (items.begin(), items.end(), [] (const RelayItem& i) { return ! i.isEdge && ! i.isFrame; });
        if (droppable != items.end())
        {
            lastDroppedCarrier = droppable->carrier;
            items.erase (droppable);
            ++dropped;
        }
    }
    appendAndWake (std::move (item));
}

void Sink::appendAndWake (RelayItem item)
{
    items.push_back (std::move (item));
    {
        std::lock_guard wakeLock (wakeMutex);
        wakeFlag = true;
    }
    wakeCv.notify_one();
}

bool Sink::appendToNewestWireItem (const RelayItem& item)
{
    // Only bytes that continue a byte stream (no start of a new carrier packet) may join
    // the bytes before them: the helper's frame reader then finds the same frames in the
    // same order, and a knob spun faster than the loop drains loses none of its turns.
    if (item.isEdge || item.isNote || item.isFrame || item.rxFlag != 0 || item.linkId == 0)
        return false;
    // The link's newest item decides, whatever its kind: an edge there blocks the join, so bytes
    // never move across an edge, while notes and typed frames have link id 0 and are passed over.
    // With 64512 bytes as the most, an item of 64500 takes 12 more but not 13.
    const auto newest = std::find_if (items.rbegin(), items.rend(), [&item] (const RelayItem& i) { return i.linkId == item.linkId; });
    if (newest == items.rend() || newest->isEdge || newest->isNote || newest->isFrame || newest->carrier != item.carrier
        || newest->bytes.size() + item.bytes.size() > maxMergedWireBytes)
        return false;
    newest->bytes.insert (newest->bytes.end(), item.bytes.begin(), item.bytes.end());
    ++merged;
    return true;
}

bool Sink::joinAdjacentWireItems()
{
    // Two wire items of one link's stream in a row, the second continuing the first, make
    // one: the place is freed and not a byte is lost.
    auto isWire = [] (const RelayItem& i) { return ! i.isEdge && ! i.isNote && ! i.isFrame && i.linkId != 0; };
    // The first item may have a nonzero rxFlag, since it keeps its place and flag; only the second
    // must be a plain continuation. One pair per call is enough, as one item waits to be appended.
    for (size_t i = 0; i + 1 < items.size(); ++i)
    {
        auto& first = items[i];
        const auto& second = items[i + 1];
        if (isWire (first) && isWire (second) && second.rxFlag == 0 && first.linkId == second.linkId
            && first.carrier == second.carrier && first.bytes.size() + second.bytes.size() <= maxMergedWireBytes)
        {
            first.bytes.insert (first.bytes.end(), second.bytes.begin(), second.bytes.end());
            items.erase (items.begin() + static_cast<std::ptrdiff_t> (i) + 1);
            ++merged;
            return true;
        }
    }
    return false;
}

void Sink::wake()
{
    {
        std::lock_guard lock (wakeMutex);
        wakeFlag = true;
    }
    wakeCv.notify_one();
}

// The flag keeps a wake that came before the wait from being lost, and several wakes before one
// wait count as one. The predicate stops a spurious wake-up from ending the wait early. A timeout
// of zero or less only reads and clears the flag.
bool Sink::waitForWake (int64_t timeoutMs)
{
    std::unique_lock lock (wakeMutex);
    if (! wakeFlag && timeoutMs > 0)
        wakeCv.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return wakeFlag; });
    const bool woken = wakeFlag;
    wakeFlag = false;
    return woken;
}

// The snapshot is copied under the same lock as the swap, so it already reflects every edge among
// the items taken. Anything left in into would land back in the queue.
void Sink::takeItems (std::vector<RelayItem>& into, std::vector<uint32_t>& linkSnapshot)
{
    std::lock_guard lock (queueMutex);
    into.swap (items);
    linkSnapshot = liveLinkEntries;
}

size_t Sink::queuedItems() const
{
    std::lock_guard lock (queueMutex);
    return items.size();
}

// Counts granted ids, also those whose up edge has not come yet, so it can exceed the entries in a
// snapshot.
uint64_t Sink::liveLinkCount() const
{
    std::lock_guard lock (queueMutex);
    return liveLinks;
}
} // namespace RezovErizo::Orskel
