// The knob engine's link table: the links the admitted link child reports on its
// carriers, the links the engine closed (remembered until the child lets them go), the
// reconciliation with the child's live-link set, the routing of device bytes, the
// child's carrier notes and the Wi-Fi device records its reports update. Engine thread
// only, no locks; nothing here runs for a child that is not admitted.

#include "knob/agent/knob_engine.h"

#include "common/knob/knob_local_frame.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

constexpr int64_t kRecloseEveryMs = 1000;

bool isCarrier (uint8_t carrier) noexcept { return carrier >= 1 && carrier <= 3; }

bool isPowerOfTwo (uint32_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

std::string carrierWord (uint8_t carrier) { return KnobPairingStore::carrierName (carrier); }
} // namespace

juce::String KnobEngine::shortIdText (uint16_t id)
{
    char text[16];
    std::snprintf (text, sizeof (text), "id ..%02x%02x", id >> 8, id & 0xFF);
    return text;
}

void KnobEngine::onCarrierUp (uint8_t carrier, uint16_t link, int64_t nowMs)
{
    uint8_t bondFact = 0;
    if (const auto fact = bondFacts.find (link); fact != bondFacts.end())
    {
        bondFact = carrier == 2 ? fact->second : 0;
        bondFacts.erase (fact);
    }
    if (links.count (link) != 0)
        return; // a repeated up edge
    if (const auto closed = closedLinks.find (link); closed != closedLinks.end())
    {
        const auto c = closed->second;
        return closeLink (c.carrier, link, c.reason, c.hold);
    }
    if (links.size() >= maxLinks)
    {
        trace ("knob: link " + juce::String (link) + " refused " + dash + " 21 links are already live");
        return closeLink (carrier, link, 3, 2);
    }

    LinkEntry entry;
    entry.carrier = carrier;
    entry.serial = linkSerial++;
    entry.bondFact = bondFact;
    entry.upAt = nowMs;
    entry.session = std::make_unique<KnobHost::Session> (carrier, link);
    links[link] = std::move (entry);
    // What the pairing policy reads of the link; its session fills in the knob.
    auto& facts = pairing.links[link];
    facts = {};
    facts.carrier = carrier;
    facts.live = true;
    facts.bondFact = bondFact;

    if (carrier == 2 && bondFact == 2)
        trace ("knob: bluetooth: link " + juce::String (link) + " reports a bond made just now, but not ONE knob was being paired here "
               + dash + " it is recorded when that knob authenticates over Bluetooth");
    logEvent (carrierWord (carrier), "link " + std::to_string (link) + " up");

    KnobHost::Out out;
    links[link].session->start (nowMs, out);
    syncLinkFacts (link);
    onSessionOutput (out, nowMs);
}

void KnobEngine::onCarrierDown (uint8_t carrier, uint16_t link, int64_t nowMs)
{
    closedLinks.erase (link);
    recloseCounters.erase (link);
    const auto live = links.find (link);
    if (live == links.end() || live->second.carrier != carrier)
        return;
    logEvent (carrierWord (carrier), "link " + std::to_string (link) + " down");
    endLink (link, nowMs);
}

void KnobEngine::endLink (uint16_t link, int64_t nowMs)
{
    const auto live = links.find (link);
    if (live == links.end())
        return;
    // The session's last word is handled after the link left the table.
    const auto session = std::move (live->second.session);
    const bool dialledToTell = live->second.carrier == 1 && live->second.wifiDialPurpose == 5;
    const uint64_t dialledKey = live->second.wifiDeviceKey;
    const auto claimedAt = live->second.claimMarks[1];
    links.erase (live);
    pairing.links.erase (link);
    pairing.knobListChanged = true;
    if (session != nullptr)
    {
        KnobHost::Out out;
        session->settleCodeExchange (nowMs, policy(), out);
        auto event = session->makeEvent (1);
        event.flag = session->isEstablished() ? 1 : 0;
        out.events.push_back (event);
        // The claim-loss step reads the ended link's claiming time from here.
        const auto saved = endedLink;
        endedLink = { true, link, claimedAt };
        onSessionOutput (out, nowMs);
        endedLink = saved;
    }
    if (dialledToTell)
    {
        // The link dialled for a Forget's notice ended: once it refused the knob as
        // unbound, the notice is over.
        KnobPairingState::Id device;
        for (int i = 0; i < 8; ++i)
            device[static_cast<size_t> (i)] = static_cast<uint8_t> (dialledKey >> (56 - 8 * i));
        forgetter.endForgetNotice (device, 1, nowMs);
    }
}

void KnobEngine::closeLink (uint8_t carrier, uint16_t link, uint8_t reason, uint8_t hold)
{
    closedLinks[link] = { carrier, reason, hold, now() };
    // The helper sends reasons 1-8 and holds 0-3 only (the child accepts a wider range).
    if (! isCarrier (carrier) || link == 0 || reason < 1 || reason > 8 || hold > 3)
        return;
    const uint8_t payload[6] = { carrier, reason, uint8_t (link & 0xFF), uint8_t (link >> 8), hold, 0 };
    sendToChild (LocalFrame::L_LINK_CLOSE, payload, sizeof (payload));
}

void KnobEngine::closeAndEndLink (uint16_t link, uint8_t reason, uint8_t hold, int64_t nowMs)
{
    const auto live = links.find (link);
    if (live == links.end())
        return;
    const auto carrier = live->second.carrier;
    trace ("knob: closing link " + juce::String (link) + " (" + carrierWord (carrier) + ", reason " + juce::String (reason) + ", hold "
           + juce::String (hold) + ")");
    closeLink (carrier, link, reason, hold);
    endLink (link, nowMs);
}

void KnobEngine::dropAllLinks (int64_t nowMs)
{
    endingAllLinks = true;
    while (! links.empty())
        endLink (links.begin()->first, nowMs);
    endingAllLinks = false;
    closedLinks.clear();
    recloseCounters.clear();
    bondFacts.clear();
    adapter = {};
    adapterRandom = false;
    pairing.links.clear();
    refusals.clear();
    busyLinks.clear();
    bluetoothSightings.clear(); // a new child reports what it sees again
    // The child's dial orders went with it.
    for (auto& [key, record] : wifiDials.records())
    {
        record.orderPending = false;
        record.retiredOrders = {};
        record.retiredNext = 0;
        record.staleClaim = false;
        record.staleClaimAt = 0;
    }
}

bool KnobEngine::reconcileLiveLinks (const uint8_t* payload, size_t size, int64_t nowMs)
{
    const size_t count = payload[0];
    if (size < 2 || size > 65 || count > maxLinks || payload[1] != 0 || size != 3 * count + 2)
        return false;
    std::map<uint16_t, uint8_t> listed;
    for (size_t i = 0; i < count; ++i)
    {
        const uint8_t* entry = payload + 2 + 3 * i;
        const uint16_t link = LocalFrame::readU16 (entry + 1);
        if (! isCarrier (entry[0]) || link == 0 || ! listed.emplace (link, entry[0]).second)
            return false;
    }

    for (auto it = closedLinks.begin(); it != closedLinks.end();)
        it = listed.count (it->first) == 0 ? closedLinks.erase (it) : std::next (it);
    for (auto it = recloseCounters.begin(); it != recloseCounters.end();)
        it = closedLinks.count (it->first) == 0 ? recloseCounters.erase (it) : std::next (it);

    // Closes the child still lists are said again, at most once a second.
    const auto stillListed = closedLinks;
    for (const auto& [link, closed] : stillListed)
    {
        if (nowMs - closed.closedAt < kRecloseEveryMs)
            continue;
        const auto n = ++recloseCounters[link];
        if (isPowerOfTwo (n))
            trace ("knob: link " + juce::String (link) + " was closed but is still in the child's live-link set " + dash
                   + " saying the close again (" + juce::String (n) + " time(s))");
        closeLink (closed.carrier, link, closed.reason, closed.hold);
    }

    std::vector<uint16_t> lost;
    for (const auto& [link, entry] : links)
        if (const auto found = listed.find (link); found == listed.end() || found->second != entry.carrier)
            lost.push_back (link);
    for (const auto link : lost)
    {
        trace ("knob: link " + juce::String (link) + " is not in the child's live-link set " + dash + " ending it (its down edge was lost)");
        endLink (link, nowMs);
    }

    for (const auto& [link, carrier] : listed)
        if (lost.end() == std::find (lost.begin(), lost.end(), link) && links.count (link) == 0 && closedLinks.count (link) == 0)
        {
            trace ("knob: link " + juce::String (link) + " is in the child's live-link set with no session " + dash
                   + " starting one (its up edge was lost)");
            onCarrierUp (carrier, link, nowMs);
        }
    return true;
}

void KnobEngine::routeWireBytes (uint8_t carrier, bool start, uint16_t link, const uint8_t* bytes, size_t size, int64_t nowMs)
{
    if (const auto live = links.find (link); live != links.end())
    {
        if (live->second.carrier != carrier)
            return closeAndEndLink (link, 3, 2, nowMs);
        auto& session = *live->second.session;
        KnobHost::Out out;
        session.onWireBytes (bytes, size, start, carriesActiveKnob (session), nowMs, policy(), out);
        syncLinkFacts (link);
        return onSessionOutput (out, nowMs);
    }
    if (closedLinks.count (link) != 0)
        return;
    trace ("knob: bytes for unknown link " + juce::String (link) + " on " + carrierWord (carrier) + " " + dash + " closing it");
    closeLink (carrier, link, 4, 0);
}

bool KnobEngine::onCarrierNote (const uint8_t* payload, size_t size)
{
    const uint8_t carrier = payload[0], kind = payload[1], hasId = payload[2];
    const uint16_t shortId = LocalFrame::readU16 (payload + 4);
    if (size < 6 || ! isCarrier (carrier) || kind < 1 || kind > 4 || hasId > 1 || payload[3] != 0 || (hasId == 0 && shortId != 0))
        return false;
    for (size_t i = 6; i < size; ++i)
        if (payload[i] < 0x20 || payload[i] > 0x7E)
            return false;
    const std::string text (reinterpret_cast<const char*> (payload + 6), size - 6);
    const std::string idWords = hasId == 1 ? shortIdText (shortId).toStdString() : std::string();
    std::string line;
    switch (kind)
    {
        case 1: line = "status " + text; break;
        case 2: line = hasId == 1 ? "trying " + idWords : "trying a knob"; break;
        case 3: line = (hasId == 1 ? idWords : std::string ("attempt")) + " gave up: " + text; break;
        default: line = "the OS reported a new bond - trying at once"; break;
    }
    logEvent (carrierWord (carrier), line);
    return true;
}





void KnobEngine::onAdmittedChildFrame (uint32_t id, uint8_t type, const uint8_t* payload, size_t size, int64_t nowMs)
{
    const auto drop = [this] { ++ignoredFrameCount; };
    switch (type)
    {
        case LocalFrame::L_CARRIER:
        {
            const uint16_t link = LocalFrame::readU16 (payload + 2);
            if (payload[1] > 1 || ! isCarrier (payload[0]))
                return closeConnection (id, "malformed L_CARRIER");
            if (link == 0)
                return admission.refuse ("the transport child (a matching build) sent a carrier edge with link 0 " + dash
                                        + " a link-contract violation",
                                    nowMs);
            return payload[1] == 1 ? onCarrierUp (payload[0], link, nowMs) : onCarrierDown (payload[0], link, nowMs);
        }
        case LocalFrame::L_WIRE_RX:
        {
            const uint16_t link = LocalFrame::readU16 (payload + 2);
            if (payload[1] > 1 || ! isCarrier (payload[0]))
                return closeConnection (id, "malformed L_WIRE_RX");
            if (link == 0)
                return admission.refuse ("the transport child (a matching build) relayed bytes on link 0 " + dash + " a link-contract violation",
                                    nowMs);
            return routeWireBytes (payload[0], payload[1] == 1, link, payload + 4, size - 4, nowMs);
        }
        case LocalFrame::L_LINKS:
            if (! reconcileLiveLinks (payload, size, nowMs))
                closeConnection (id, "malformed L_LINKS");
            return;
        case LocalFrame::L_CARRIER_NOTE:
            if (! onCarrierNote (payload, size))
                drop();
            return;
        case LocalFrame::L_WIFI_SIGHTING:
            if (payload[2] > 1 || payload[3] != 0)
                return drop();
            return wifiDials.onWifiPassDone (LocalFrame::readU16 (payload), payload[2] == 1, nowMs);
        case LocalFrame::L_WIFI_STATE:
            if (! wifiDials.onWifiState (payload, nowMs))
                drop();
            return;
        case LocalFrame::L_WIFI_DIAL_RESULT:
            if (! wifiDials.parseWifiDialResult (payload))
                return drop();
            return wifiDials.onWifiDialResult (payload, nowMs);
        case LocalFrame::L_BLE_SIGHTING:
        {
            const bool noAddress = std::all_of (payload, payload + 6, [] (uint8_t b) { return b == 0; });
            if (noAddress || payload[6] > 1 || payload[7] != 0)
                return drop();
            std::array<uint8_t, 6> address {};
            std::copy (payload, payload + 6, address.begin());
            if (payload[6] == 1)
                bluetoothSightings.insert (address);
            else
                bluetoothSightings.erase (address);
            return;
        }
        case LocalFrame::L_BLE_BOND:
        {
            const uint16_t link = LocalFrame::readU16 (payload);
            if (link == 0 || payload[2] > 2 || payload[3] != 0)
                return drop();
            if (links.count (link) != 0 || (bondFacts.count (link) == 0 && bondFacts.size() >= maxLinks))
                trace ("knob: bluetooth: a bond fact for link " + juce::String (link) + " did not precede its up edge " + dash
                       + " ignored (the link reads UNKNOWN)");
            else
                bondFacts[link] = payload[2];
            return;
        }
        case LocalFrame::L_BLE_ADAPTER:
        {
            const bool noAddress = std::all_of (payload, payload + 6, [] (uint8_t b) { return b == 0; });
            if (payload[6] > 1 || payload[7] != 0 || (payload[6] == 1 && noAddress))
                return drop();
            return onBluetoothAdapter (payload);
        }
        case LocalFrame::L_RADIO_ASK:
            if (payload[0] > 1 || payload[1] < 1 || payload[1] > 5 || payload[2] != 0 || payload[3] != 0)
                return drop();
            return onRadioAnswer (payload[0] == 1, payload[1]);
        default:
            return; // a repeated L_CHILD_HELLO on the registered connection
    }
}
} // namespace RezovErizo
