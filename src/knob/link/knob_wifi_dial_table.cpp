// The Wi-Fi carrier's knob table and dials (KnobWifiDialTable): the rows of the knobs seen,
// Tilmet's allowlist and dial orders, the carrier's own choice of dials, their failure
// back-off and what a sighting or a link's end does to a row. Every member runs with the
// table's lock held (the dial decisions with the sessions' lock after it).

#include "knob/link/knob_wifi_dial_table.h"
#include "knob/link/knob_wifi_link.h"
#include "knob/link/knob_wifi_link_helpers.h"

#include "common/knob/knob_reconnect_curve.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
using namespace WifiLink;

void KnobWifiDialTable::clear()
{
    table.clear();
    passCounter = 0;
    holdOffList.clear();
    pairingTried.clear();
    dialOrders.clear();
}

bool KnobWifiDialTable::isKnown (const uint8_t* knobId) const
{
    for (size_t i = 0; i < allowlist.count; ++i)
        if (std::memcmp (allowlist.tags[i], knobId, 3) == 0)
            return true;
    return false;
}

bool KnobWifiDialTable::nameIsKnown (const char* name) const
{
    uint8_t id[3];
    return parseKnobInstanceName (name, nullptr, id) && isKnown (id);
}

void KnobWifiDialTable::processDialOrders (Dialer& dialer, KnobWifiSessions& sessions, int64_t now)
{
    if (dialer.stopping())
        return;
    for (auto it = dialOrders.begin(); it != dialOrders.end();)
    {
        const std::string& name = it->first;
        DialOrder& order = it->second;
        const auto answer = [&] (uint8_t outcome, uint16_t linkId = 0) {
            dialer.sendDialResult (order.knobId, outcome, order.orderNumber, linkId);
            it = dialOrders.erase (it);
        };
        if (! isKnown (order.knobId))
        {
            answer (5);
            continue;
        }
        const auto* hold = holdOffList.find (name);
        KnobWifiSessions::Peer* peer = sessions.find (name);
        if (peer != nullptr)
        {
            const uint8_t state = peer->state.load();
            if (state == 1 && ! peer->stopRequested)
            {
                if (peer->linkId != 0)
                    dialer.sendDialResult (order.knobId, 1, order.orderNumber, peer->linkId);
                it = dialOrders.erase (it);
            }
            else if (state == 0 && ! peer->stopRequested)
            {
                peer->fromDialOrder = true;
                peer->dialOrderId = order.orderNumber;
                peer->dialReason = order.reason;
                peer->dialBypass = order.bypass;
                it = dialOrders.erase (it);
            }
            else
            {
                ++it; // ending: looked at again once it has been reaped
            }
            continue;
        }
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
        for (size_t i = 0; i < table.size(); ++i)
            if (std::strcmp (table[i].name, name.c_str()) == 0)
                row = &table[i];
        const AddressRecord* best = row != nullptr ? KnobWifiKnobTable::bestRecord (*row) : nullptr;
        if (row == nullptr || ! KnobWifiKnobTable::dialable (best) || row->lastSeenPass < row->redialAfterPass)
        {
            answer (6);
            continue;
        }
        if (! sessions.hasCapacity())
        {
            ++it;
            continue;
        }
        const AddressRecord record = *best;
        const uint8_t knobId[3] = { order.knobId[0], order.knobId[1], order.knobId[2] };
        const DialOrder copy = order;
        if (dialer.dial (name.c_str(), knobId, 1, record, &copy))
            it = dialOrders.erase (it);
        else
            answer (3);
    }
}

void KnobWifiDialTable::chooseDials (Dialer& dialer, const KnobWifiSessions& sessions, int64_t now)
{
    if (dialer.stopping() || table.size() == 0)
        return;
    int pairingPeers = 0;
    for (auto& [name, peer] : sessions.byName())
        if (peer->purpose == 2 && peer->state.load() != 2 && ! peer->stopRequested)
            ++pairingPeers;

    const auto ready = [&] (const Row& row) {
        uint8_t id[3];
        if (! parseKnobInstanceName (row.name, nullptr, id) || isKnown (id) || ! pairingWindowOpen || row.pairing == 0)
            return false; // not a pairing candidate
        return sessions.find (row.name) == nullptr && row.lastSeenPass >= row.redialAfterPass && pairingPeers == 0
               && backoffPermits (2, row.name, now) && now >= row.nextDialAt && KnobWifiKnobTable::dialable (KnobWifiKnobTable::bestRecord (row));
    };
    const auto tried = [this] (const Row& row) {
        return std::find (pairingTried.begin(), pairingTried.end(), row.name) != pairingTried.end();
    };
    bool untriedReady = false;
    for (size_t i = 0; i < table.size() && ! untriedReady; ++i)
        untriedReady = ready (table[i]) && ! tried (table[i]);

    for (size_t i = 0; i < table.size(); ++i)
    {
        Row& row = table[i];
        if (! ready (row) || (untriedReady && tried (row)))
            continue;
        if (! sessions.hasCapacity())
            return;
        const AddressRecord record = *KnobWifiKnobTable::bestRecord (row);
        const std::string name = row.name;
        const uint8_t knobId[3] = { row.knobId[0], row.knobId[1], row.knobId[2] };
        if (dialer.dial (name.c_str(), knobId, 2, record, nullptr))
            ++pairingPeers;
    }
}

void KnobWifiDialTable::countDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint)
{
    Row* row = table.find (name);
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

bool KnobWifiDialTable::isKnobOfInterest (const char* name, uint8_t pairing) const
{
    uint8_t id[3];
    if (parseKnobInstanceName (name, nullptr, id) && (isKnown (id) || (pairing != 0 && pairingWindowOpen)))
        return true;
    if (table.indexOf (name) >= 0)
        return true;
    const auto* entry = holdOffList.find (name);
    return entry != nullptr && entry->kind == 1;
}

uint8_t KnobWifiDialTable::noteSighting (const char* name, const uint8_t* knobId, const KnobCarrier::Endpoint& endpoint,
                                             bool wanted, const char* interfaceText)
{
    Row* row = table.find (name);
    uint8_t result = 1;
    if (row == nullptr)
    {
        if (! wanted)
            return 0;
        if (table.full() && ! table.evictForNewRow (false))
            return 0;
        row = &table.append();
        for (auto& record : row->records)
            record.endpoint.state = knobStateUnknown;
        copyText (row->name, sizeof (row->name), name);
        std::memcpy (row->knobId, knobId, 3);
        result = 2;
    }
    row->lastSeenPass = row->lastSightedPass = passCounter;
    row->missCount = 0;
    row->pairing = endpoint.pairing;
    row->serviceState = endpoint.state;
    copyText (row->firmware, sizeof (row->firmware), endpoint.firmware);
    if (interfaceText != nullptr)
    {
        if (std::strlen (interfaceText) >= 16)
            row->interfaceText[0] = 0;
        else
            copyText (row->interfaceText, sizeof (row->interfaceText), interfaceText);
    }
    for (uint64_t i = 0; i < row->recordCount; ++i)
        if (endpointsMatch (row->records[i].endpoint, endpoint))
        {
            row->records[i].endpoint = endpoint;
            row->records[i].lastSeenPass = passCounter;
            return result;
        }
    AddressRecord* slot = nullptr;
    if (row->recordCount < 2)
        slot = &row->records[row->recordCount++];
    else
    {
        slot = row->records[1].lastSeenPass < row->records[0].lastSeenPass ? &row->records[1] : &row->records[0];
        if (slot->lastSeenPass == passCounter)
            return result;
    }
    slot->endpoint = endpoint;
    slot->lastSeenPass = passCounter;
    slot->failures = 0;
    return result == 2 ? 2 : 3;
}

void KnobWifiDialTable::recordLinkEnd (const char* name, const uint8_t* knobId, uint8_t purpose, uint8_t kind, bool byTilmet,
                                       int64_t now)
{
    holdOffList.record (name, kind, now);
    if (kind == 1)
    {
        if (Row* row = table.find (name))
            row->pinned = 1;
        else if (! table.full() || table.evictForNewRow (true))
        {
            Row& added = table.append();
            copyText (added.name, sizeof (added.name), name);
            std::memcpy (added.knobId, knobId, 3);
            added.lastSeenPass = passCounter;
            added.pinned = 1;
        }
    }
    else if (Row* row = table.find (name))
    {
        row->pinned = 0;
    }
    if (purpose == 2 && byTilmet && kind == 2 && pairingWindowOpen
        && std::find (pairingTried.begin(), pairingTried.end(), name) == pairingTried.end())
        pairingTried.emplace_back (name);
}

bool KnobWifiDialTable::backoffPermits (uint8_t purpose, const char* name, int64_t now) const
{
    const auto* entry = holdOffList.find (name);
    if (entry == nullptr || entry->kind == 0)
        return true;
    if (entry->kind == 1)
        return purpose == 2;
    if (entry->kind == 2)
        return now >= entry->until;
    return false;
}

void KnobWifiDialTable::requireFreshSighting (const char* name)
{
    if (Row* row = table.find (name))
        row->redialAfterPass = passCounter + 1;
}

bool KnobWifiDialTable::replaceAllowlist (const uint8_t* list, int64_t now)
{
    uint8_t tags[WifiAllowlist::maxTags][3] {};
    const size_t count = std::min<size_t> (list[0], WifiAllowlist::maxTags);
    std::memcpy (tags, list + 1, count * 3);
    if (! replaceKnownIdList (allowlist, tags, list[0]))
        return false;
    for (const auto& entry : std::vector<KnobHoldOffList::HoldOffEntry> (holdOffList.all()))
    {
        char canonical[18];
        uint8_t id[3];
        if (entry.kind != 1 || ! parseKnobInstanceName (entry.key.c_str(), canonical, id) || ! isKnown (id))
            continue;
        // A known knob is no longer held as a refused pairing candidate.
        auto* held = holdOffList.edit (entry.key);
        if (held->proven && now - held->provenAt >= KnobHoldOffList::provenResetMs)
            held->failures = 0;
        held->proven = false;
        held->kind = 0;
        if (Row* row = table.find (entry.key.c_str()))
            row->pinned = 0;
    }
    return true;
}

bool KnobWifiDialTable::setPairingWindow (bool open)
{
    if (open == pairingWindowOpen)
        return false;
    pairingWindowOpen = open;
    pairingTried.clear();
    return true;
}

void KnobWifiDialTable::addDialOrder (const uint8_t* order)
{
    char name[18];
    std::snprintf (name, sizeof (name), "velko-knob-%02x%02x%02x", order[0], order[1], order[2]);
    DialOrder& entry = dialOrders[name];
    std::memcpy (entry.knobId, order, 3);
    entry.orderNumber = static_cast<uint16_t> (order[6] | (order[7] << 8));
    entry.reason = order[3];
    entry.bypass = order[4];
}

const KnobWifiDialTable::Row* KnobWifiDialTable::find (const char* name) const
{
    const int index = table.indexOf (name);
    return index < 0 ? nullptr : &table[static_cast<size_t> (index)];
}

void KnobWifiDialTable::keepRowsWhere (const std::function<bool (const Row&)>& keep)
{
    for (size_t i = 0; i < table.size();)
    {
        if (keep (table[i]))
            ++i;
        else
            table.remove (i);
    }
}

void KnobWifiDialTable::forgetUnlinkedRow (const char* name)
{
    const int index = table.indexOf (name);
    if (index >= 0 && table[index].hasLink == 0)
    {
        table.remove (static_cast<size_t> (index));
        holdOffList.remove (name);
    }
}

void KnobWifiDialTable::pruneAfterPass (uint64_t pass, const KnobWifiPassFindings& findings)
{
    std::vector<std::string> removed;
    for (size_t i = 0; i < table.size();)
    {
        Row& row = table[i];
        bool keep = true;
        if (row.interfaceText[0] != 0
            && ! findings.queried (row.interfaceText))
            keep = true;
        else if (row.lastSeenPass == pass)
            keep = true;
        else
        {
            const int before = row.missCount;
            if (row.missCount <= 2)
                ++row.missCount;
            keep = before <= 1 || row.hasLink != 0;
        }
        if (! keep)
        {
            if (removed.size() < KnobWifiKnobTable::maxRows)
                removed.emplace_back (row.name);
            table.remove (i);
            continue;
        }
        // drop address records not heard for more than two passes
        uint64_t kept = 0;
        for (uint64_t k = 0; k < row.recordCount; ++k)
            if (pass - row.records[k].lastSeenPass <= 2)
                row.records[kept++] = row.records[k];
        row.recordCount = kept;
        ++i;
    }
    for (const auto& name : removed)
        holdOffList.remove (name);
}

void KnobWifiDialTable::forEachKnownSighted (uint64_t pass, const std::function<void (const Row&)>& visit) const
{
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].lastSightedPass == pass && isKnown (table[i].knobId))
            visit (table[i]);
}

bool KnobWifiDialTable::anyOfInterest() const
{
    for (size_t i = 0; i < table.size(); ++i)
        if (isKnown (table[i].knobId) || (table[i].pairing != 0 && pairingWindowOpen))
            return true;
    return false;
}

void KnobWifiDialTable::noteDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint,
                                         const std::function<int64_t()>& clock)
{
    countDialFailure (name, endpoint);
    Row* row = name != nullptr ? table.find (name) : nullptr;
    if (row == nullptr)
        return;
    row->redialAfterPass = passCounter + 1;
    row->nextDialAt = clock() + KnobReconnectCurve::delayMs (row->failures, randomFraction());
}

void KnobWifiDialTable::holdOffUnlessRefused (const char* name, uint8_t kind, int64_t now)
{
    const auto* entry = holdOffList.find (name);
    if (entry == nullptr || entry->kind != 1)
        holdOffList.record (name, kind, now);
}

void KnobWifiDialTable::noteProven (const char* name, int64_t now)
{
    if (auto* entry = holdOffList.edit (name))
    {
        holdOffList.markProven (name, now);
        entry->failures = 0;
    }
}

void KnobWifiDialTable::noteLinked (const char* name, const KnobCarrier::Endpoint& endpoint)
{
    Row* row = table.find (name);
    if (row == nullptr)
        return;
    for (uint64_t i = 0; i < row->recordCount; ++i)
        if (endpointsMatch (row->records[i].endpoint, endpoint))
            row->records[i].failures = 0;
    row->failures = 0;
    row->nextDialAt = 0;
    row->hasLink = 1;
}

void KnobWifiDialTable::noteLinkGone (const char* name)
{
    if (Row* row = table.find (name))
        row->hasLink = 0;
}

uint8_t KnobWifiDialTable::pairingOf (const char* name, uint8_t endpointPairing) const
{
    const Row* row = find (name);
    return row != nullptr ? row->pairing : endpointPairing;
}

std::vector<std::string> KnobWifiDialTable::namesForTest() const
{
    std::lock_guard guard (lock);
    return table.names();
}
} // namespace RezovErizo
