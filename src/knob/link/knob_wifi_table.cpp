// The Wi-Fi carrier's knob table and its dials: the rows of the knobs seen, Tilmet's dial
// orders and the carrier's own choice of dials, their results and failure back-off.
// Every member here runs with dials.lock and sessions.lock held (see the class comment).

#include "knob/link/knob_wifi_link.h"
#include "knob/link/knob_wifi_link_helpers.h"

#include "common/knob/knob_reconnect_curve.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
using namespace WifiLink;

// Compares the three tag bytes with the first count entries of the allowlist. Slots past count are
// not looked at, so their zeros cannot make a knob known.
bool KnobWifiLinkTransport::isKnown (const uint8_t* knobId) const
{
    for (size_t i = 0; i < dials.allowlist.count; ++i)
        if (std::memcmp (dials.allowlist.tags[i], knobId, 3) == 0)
            return true;
    return false;
}

// A name that does not parse counts as unknown. The && matters: isKnown reads id only after the
// parse has succeeded and filled it.
bool KnobWifiLinkTransport::nameIsKnown (const char* name) const
{
    uint8_t id[3];
    return parseKnobInstanceName (name, nullptr, id) && isKnown (id);
}

// Packs the answer into 8 bytes: knob tag, outcome, order number, link id. Order number 0 stands
// for no order, so nothing is sent. The link id goes out with outcome 1 alone; an outcome of 4
// carries 0 there whatever the caller passed.
void KnobWifiLinkTransport::sendDialResult (const uint8_t* knobId, uint8_t outcome, uint16_t orderNumber, uint16_t linkId)
{
    if (orderNumber == 0)
        return;
    uint8_t payload[8] {};
    std::memcpy (payload, knobId, 3);
    payload[3] = outcome;
    putU16 (payload + 4, orderNumber);
    putU16 (payload + 6, outcome == 1 ? linkId : 0);
    sink.sendLocal (dialResultType, payload, sizeof (payload));
}

// Asked before a dial, so 3 connecting and 10 sessions still let one more in. The callers differ
// when it says no: processDialOrders keeps the order for a later call, chooseDials gives up its
// round.
bool KnobWifiLinkTransport::hasCapacity() const
{
    return sessions.connectingCount <= 3 && sessions.peersByName.size() <= 10;
}

// Walks the orders once. An order leaves the map when it is answered, finds its link up, is taken
// over by a connecting session or starts a dial. It stays for a later call while its session is
// ending or there is no capacity.
void KnobWifiLinkTransport::processDialOrders (int64_t now)
{
    if (stopping)
        return;
    for (auto it = dials.dialOrders.begin(); it != dials.dialOrders.end();)
    {
        const std::string& name = it->first;
        DialOrder& order = it->second;
        // Erasing the entry ends the life of name and order, which refer into it, so nothing may
        // use them after a call. The result is therefore sent first, and it then already points at
        // the next order.
        const auto answer = [&] (uint8_t outcome, uint16_t linkId = 0) {
            sendDialResult (order.knobId, outcome, order.orderNumber, linkId);
            it = dials.dialOrders.erase (it);
        };
        if (! isKnown (order.knobId))
        {
            answer (5);
            continue;
        }
        const auto* hold = dials.holdOffList.find (name);
        Peer* peer = nullptr;
        if (auto p = sessions.peersByName.find (name); p != sessions.peersByName.end())
            peer = p->second.get();
        // Looked at before the hold-offs and the table: a knob that already has a session is not
        // dialled a second time, and a hold does not refuse an order whose link is up.
        if (peer != nullptr)
        {
            const uint8_t state = peer->state.load();
            if (state == 1 && ! peer->stopRequested)
            {
                if (peer->linkId != 0)
                    sendDialResult (order.knobId, 1, order.orderNumber, peer->linkId);
                it = dials.dialOrders.erase (it);
            }
            else if (state == 0 && ! peer->stopRequested)
            {
                // The connecting session takes the order over instead of a second dial being
                // started; from here on it carries the order's number, reason and bypass.
                peer->fromDialOrder = true;
                peer->dialOrderId = order.orderNumber;
                peer->dialReason = order.reason;
                peer->dialBypass = order.bypass;
                it = dials.dialOrders.erase (it);
            }
            else
            {
                ++it; // ending: looked at again once it has been reaped
            }
            continue;
        }
        // A hold of kind 1 has no end time here and yields only to reason 4. Kind 2 below runs out
        // at its until time, or gives way to an order with a bypass.
        if (hold != nullptr && hold->kind == 1 && order.reason != 4)
        {
            answer (4);
            continue;
        }
        if (hold != nullptr && hold->kind == 2 && hold->until > now && order.bypass == 0)
        {
            answer (4);
            continue;
        }
        Row* row = nullptr;
        for (size_t i = 0; i < dials.table.size(); ++i)
            if (std::strcmp (dials.table[i].name, name.c_str()) == 0)
                row = &dials.table[i];
        const AddressRecord* best = row != nullptr ? KnobWifiKnobTable::bestRecord (*row) : nullptr;
        // After a failure the knob must have been seen again by a later pass. If redialAfterPass
        // is 8, a row last seen in pass 7 is answered with 6, and one seen in pass 8 may be
        // dialled.
        if (row == nullptr || ! KnobWifiKnobTable::dialable (best) || row->lastSeenPass < row->redialAfterPass)
        {
            answer (6);
            continue;
        }
        if (! hasCapacity())
        {
            ++it;
            continue;
        }
        // Copies, because a failed dialKnob changes the row's counters and times while it still
        // uses the record.
        const AddressRecord record = *best;
        const uint8_t knobId[3] = { order.knobId[0], order.knobId[1], order.knobId[2] };
        const DialOrder copy = order;
        if (dialKnob (name.c_str(), knobId, 1, record, &copy))
            it = dials.dialOrders.erase (it);
        else
            answer (3);
    }
}

// Starts the carrier's own dials, which are for pairing: unknown knobs that announce pairing while
// the window is open. Known knobs are dialled through processDialOrders.
void KnobWifiLinkTransport::chooseDials (int64_t now)
{
    if (stopping || dials.table.size() == 0)
        return;
    int pairingPeers = 0;
    for (auto& [name, peer] : sessions.peersByName)
        if (peer->purpose == 2 && peer->state.load() != 2 && ! peer->stopRequested)
            ++pairingPeers;

    // Captures pairingPeers by reference, so the first dial that starts turns every later row
    // down. One pairing session at a time is the rule.
    const auto ready = [&] (const Row& row) {
        uint8_t id[3];
        if (! parseKnobInstanceName (row.name, nullptr, id) || isKnown (id) || ! dials.pairingWindowOpen || row.pairing == 0)
            return false; // not a pairing candidate
        return sessions.peersByName.count (row.name) == 0 && row.lastSeenPass >= row.redialAfterPass && pairingPeers == 0
               && backoffPermits (2, row.name, now) && now >= row.nextDialAt && KnobWifiKnobTable::dialable (KnobWifiKnobTable::bestRecord (row));
    };
    const auto tried = [this] (const Row& row) {
        return std::find (dials.pairingTried.begin(), dials.pairingTried.end(), row.name) != dials.pairingTried.end();
    };
    // Rows not yet tried go first. With A tried and B untried, both ready, A is skipped in this
    // round; once no untried row is ready, A gets its turn again.
    bool untriedReady = false;
    for (size_t i = 0; i < dials.table.size() && ! untriedReady; ++i)
        untriedReady = ready (dials.table[i]) && ! tried (dials.table[i]);

    for (size_t i = 0; i < dials.table.size(); ++i)
    {
        Row& row = dials.table[i];
        if (! ready (row) || (untriedReady && tried (row)))
            continue;
        if (! hasCapacity())
            return;
        const AddressRecord record = *KnobWifiKnobTable::bestRecord (row);
        const std::string name = row.name;
        const uint8_t knobId[3] = { row.knobId[0], row.knobId[1], row.knobId[2] };
        if (dialKnob (name.c_str(), knobId, 2, record, nullptr))
            ++pairingPeers;
    }
}

bool KnobWifiLinkTransport::dialKnob (const char* name, const uint8_t* knobId, uint8_t purpose,
                                      const AddressRecord& record, const DialOrder* order)
{
    auto peer = std::make_shared<Peer>();
    copyText (peer->name, sizeof (peer->name), name);
    std::memcpy (peer->knobId, knobId, 3);
    peer->endpoint = record.endpoint;
    peer->purpose = purpose;
    if (order != nullptr)
    {
        peer->fromDialOrder = true;
        peer->dialOrderId = order->orderNumber;
        peer->dialReason = order->reason;
        peer->dialBypass = order->bypass;
    }
    Peer* raw = peer.get();
    // Captures the raw pointer: a shared one, held by the peer's own socket, would keep the peer
    // alive for good. Set before the thread starts, so no message can come in without a handler.
    peer->socket.onMessage = [this, raw] (const uint8_t* data, size_t length) { peerMessage (*raw, data, length); };
    sessions.peersByName[name] = peer;
    try
    {
        peer->thread = std::thread ([this, raw] { runPeerSession (*raw); });
    }
    catch (const std::exception&)
    {
        // Without its thread the entry would never finish and would hold the name.
        sessions.peersByName.erase (name);
        log (std::string ("wifi: ") + name + ": thread constructor failed");
        noteDialFailure (name, record.endpoint);
        return false;
    }
    // Counted only once the thread exists, so the failure path above has no count to take back.
    ++sessions.connectingCount;
    status = ! sessions.liveLinks.empty() ? "up" : "connecting";
    hasUpLink.store (! sessions.liveLinks.empty(), std::memory_order_release);
    return true;
}

// The first record with this endpoint takes the failure, and the row's total rises even if no
// record matches. That total sets the delay in noteDialFailure.
void KnobWifiLinkTransport::countDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint)
{
    Row* row = dials.table.find (name);
    if (row == nullptr)
        return;
    for (uint64_t i = 0; i < row->recordCount; ++i)
        if (endpointsMatch (row->records[i].endpoint, endpoint))
        {
            ++row->records[i].failures;
            break;
        }
    ++row->failures;
}

// Counts first, so the delay is reckoned with this failure included. The row then has two gates: a
// later pass must see the knob, which holds for orders too, and nextDialAt must be reached, which
// chooseDials alone checks here.
void KnobWifiLinkTransport::noteDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint)
{
    countDialFailure (name, endpoint);
    Row* row = name != nullptr ? dials.table.find (name) : nullptr;
    if (row != nullptr)
        row->redialAfterPass = dials.passCounter + 1;
    requestPass();
    if (row == nullptr)
        return;
    row->nextDialAt = environment.clock() + KnobReconnectCurve::delayMs (row->failures, randomFraction());
}
} // namespace RezovErizo
