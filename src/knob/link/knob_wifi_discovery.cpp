// The Wi-Fi carrier's discovery: the sightings that keep the knob table, the passes of
// the discovery thread (its own query and the watcher's events), and the watcher's hooks.

#include "knob/link/knob_wifi_link.h"
#include "knob/link/knob_wifi_link_helpers.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace RezovErizo
{
using namespace WifiLink;

bool KnobWifiLinkTransport::isKnobOfInterest (const char* name, uint8_t pairing) const
{
    uint8_t id[3];
    if (parseKnobInstanceName (name, nullptr, id) && (isKnown (id) || (pairing != 0 && dials.pairingWindowOpen)))
        return true;
    if (dials.table.indexOf (name) >= 0)
        return true;
    const auto* entry = dials.holdOffList.find (name);
    return entry != nullptr && entry->kind == 1;
}

uint8_t KnobWifiLinkTransport::noteSighting (const char* name, const uint8_t* knobId, const KnobCarrier::Endpoint& endpoint,
                                             bool wanted, const char* interfaceText)
{
    Row* row = dials.table.find (name);
    uint8_t result = 1;
    if (row == nullptr)
    {
        if (! wanted)
            return 0;
        if (dials.table.full() && ! dials.table.evictForNewRow (false))
            return 0;
        row = &dials.table.append();
        for (auto& record : row->records)
            record.endpoint.state = knobStateUnknown;
        copyText (row->name, sizeof (row->name), name);
        std::memcpy (row->knobId, knobId, 3);
        result = 2;
    }
    row->lastSeenPass = row->lastSightedPass = dials.passCounter;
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
            row->records[i].lastSeenPass = dials.passCounter;
            return result;
        }
    AddressRecord* slot = nullptr;
    if (row->recordCount < 2)
        slot = &row->records[row->recordCount++];
    else
    {
        slot = row->records[1].lastSeenPass < row->records[0].lastSeenPass ? &row->records[1] : &row->records[0];
        if (slot->lastSeenPass == dials.passCounter)
            return result;
    }
    slot->endpoint = endpoint;
    slot->lastSeenPass = dials.passCounter;
    slot->failures = 0;
    return result == 2 ? 2 : 3;
}

void KnobWifiLinkTransport::recordLinkEnd (const char* name, const uint8_t* knobId, uint8_t purpose, uint8_t kind, bool byTilmet)
{
    dials.holdOffList.record (name, kind, environment.clock());
    if (kind == 1)
    {
        if (Row* row = dials.table.find (name))
            row->pinned = 1;
        else if (! dials.table.full() || dials.table.evictForNewRow (true))
        {
            Row& added = dials.table.append();
            copyText (added.name, sizeof (added.name), name);
            std::memcpy (added.knobId, knobId, 3);
            added.lastSeenPass = dials.passCounter;
            added.pinned = 1;
        }
    }
    else if (Row* row = dials.table.find (name))
    {
        row->pinned = 0;
    }
    if (purpose == 2 && byTilmet && kind == 2 && dials.pairingWindowOpen
        && std::find (dials.pairingTried.begin(), dials.pairingTried.end(), name) == dials.pairingTried.end())
        dials.pairingTried.emplace_back (name);
}

void KnobWifiLinkTransport::sendState (const Row& row)
{
    uint8_t payload[10] {};
    std::memcpy (payload, row.knobId, 3);
    const uint8_t state = row.serviceState;
    payload[3] = state <= 3 || state == 254 || state == 255 ? state : 255;
    payload[4] = row.pairing;
    const uint32_t build = firmwareBuild (row.firmware);
    payload[6] = static_cast<uint8_t> (build);
    payload[7] = static_cast<uint8_t> (build >> 8);
    payload[8] = static_cast<uint8_t> (build >> 16);
    payload[9] = static_cast<uint8_t> (build >> 24);
    sink.sendLocal (stateType, payload, sizeof (payload));
}

void KnobWifiLinkTransport::sendSighting (uint16_t cadenceId, bool wentOut)
{
    uint8_t payload[4] {};
    putU16 (payload, cadenceId);
    payload[2] = wentOut ? 1 : 0;
    sink.sendLocal (sightingType, payload, sizeof (payload));
}

void KnobWifiLinkTransport::takeFinishedPeers (std::vector<PeerPointer>& out)
{
    for (auto it = sessions.peersByName.begin(); it != sessions.peersByName.end();)
        if (it->second->finished.load())
        {
            out.push_back (it->second);
            it = sessions.peersByName.erase (it);
        }
        else
            ++it;
}

void KnobWifiLinkTransport::joinPeers (std::vector<PeerPointer>& peers)
{
    for (auto& peer : peers)
        if (peer->thread.joinable())
            peer->thread.join();
    peers.clear();
}

bool KnobWifiLinkTransport::collectSafetyNetEndpoint (const KnobCarrier::Endpoint& endpoint, const char* localAddress)
{
    KnobWifiSighting sighting;
    if (! parseKnobInstanceName (endpoint.host, sighting.name, sighting.knobId))
        return true;
    const char* text = localAddress != nullptr && std::strlen (localAddress) < 16 ? localAddress : "";
    if (auto* entry = findings.findSame (sighting.name, endpoint))
    {
        entry->endpoint = endpoint;
        copyText (entry->interfaceText, sizeof (entry->interfaceText), text);
        return true;
    }
    {
        std::lock_guard guard (dials.lock);
        if (! isKnobOfInterest (sighting.name, endpoint.pairing))
            return true;
    }
    sighting.endpoint = endpoint;
    copyText (sighting.interfaceText, sizeof (sighting.interfaceText), text);
    return findings.add (sighting);
}

void KnobWifiLinkTransport::noteQueriedInterface (const char* localAddress)
{
    findings.noteQueriedInterface (localAddress);
}

void KnobWifiLinkTransport::discoveryLoop()
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now();
    std::vector<PeerPointer> finished;
    for (;;)
    {
        // 1. the watcher's events
        std::vector<KnobMdnsWatcher::Event> events;
        {
            std::lock_guard guard (discovery.lock);
            if (stopping)
                break;
            events.swap (discovery.pendingEvents);
            discovery.eventsPending = false;
        }
        if (! events.empty())
        {
            std::lock_guard dialsGuard (dials.lock);
            std::lock_guard sessionsGuard (sessions.lock);
            bool reported = false;
            for (const auto& event : events)
            {
                char canonical[18];
                uint8_t id[3];
                if (! parseKnobInstanceName (event.endpoint.host, canonical, id))
                    continue;
                if (event.kind == KnobMdnsWatcher::Event::lost)
                {
                    const int index = dials.table.indexOf (canonical);
                    if (index >= 0 && dials.table[index].hasLink == 0)
                    {
                        dials.table.remove (static_cast<size_t> (index));
                        dials.holdOffList.remove (canonical);
                    }
                    if (isKnown (id))
                    {
                        Row gone;
                        std::memcpy (gone.knobId, id, 3);
                        gone.serviceState = 254;
                        sendState (gone);
                        reported = true;
                    }
                }
                else
                {
                    const uint8_t result = noteSighting (canonical, id, event.endpoint,
                                                         isKnobOfInterest (canonical, event.endpoint.pairing), nullptr);
                    if (result != 0 && isKnown (id))
                    {
                        sendState (*dials.table.find (canonical));
                        reported = true;
                    }
                }
            }
            if (reported)
                sendSighting (0, false);
            takeFinishedPeers (finished);
            const int64_t now = environment.clock();
            processDialOrders (now);
            chooseDials (now);
            refreshStatusWord();
        }
        joinPeers (finished);

        // 3. links whose local address went away: shut down, the session ends itself
        std::vector<PeerPointer> lost;
        bool addressLoss = false;
        {
            std::lock_guard guard (discovery.lock);
            addressLoss = discovery.addressLossPending;
            discovery.addressLossPending = false;
        }
        if (addressLoss)
        {
            std::lock_guard guard (sessions.lock);
            for (auto& [id, peer] : sessions.liveLinks)
                if (peer->addressLost)
                {
                    peer->addressLost = false;
                    lost.push_back (peer);
                }
        }
        for (auto& peer : lost)
        {
            peer->socket.open.store (false);
            std::lock_guard descriptorGuard (peer->socket.descriptorLock);
            if (peer->socket.descriptor >= 0)
                ::shutdown (peer->socket.descriptor, SHUT_RDWR);
        }
        lost.clear();

        // 4. wait
        {
            std::unique_lock guard (discovery.lock);
            if (stopping)
                break;
            if (! discovery.passRequested && (! dials.pairingWindowOpen || Clock::now() < deadline))
            {
                const bool windowWas = dials.pairingWindowOpen;
                const auto woken = [&] {
                    return stopping || discovery.passRequested || discovery.eventsPending || discovery.addressLossPending
                           || dials.pairingWindowOpen != windowWas || (dials.pairingWindowOpen && Clock::now() >= deadline);
                };
                if (dials.pairingWindowOpen)
                    discovery.wake.wait_until (guard, deadline, woken);
                else
                    discovery.wake.wait (guard, woken);
                continue;
            }
        }
        // 5. a pass
        uint16_t cadenceId = 0;
        uint64_t pass = 0;
        {
            std::lock_guard dialsGuard (dials.lock);
            std::lock_guard guard (discovery.lock);
            if (stopping)
                break;
            pass = ++dials.passCounter;
            discovery.passRequested = false;
            cadenceId = discovery.cadenceRequestId;
            discovery.cadenceRequestId = 0;
        }
        findings.clear();
        bool closed = false;
        {
            std::lock_guard queryGuard (querySockets.mutex);
            closed = querySockets.closed;
        }
        const bool wentOut = ! closed && environment.query (*this);
        const double r = randomFraction();

        std::unique_lock dialsGuard (dials.lock);
        std::unique_lock sessionsGuard (sessions.lock);
        if (stopping)
            break;
        for (const auto& sighting : findings.sightings())
            noteSighting (sighting.name, sighting.knobId, sighting.endpoint,
                          isKnobOfInterest (sighting.name, sighting.endpoint.pairing), sighting.interfaceText);
        if (wentOut)
        {
            std::vector<std::string> removed;
            for (size_t i = 0; i < dials.table.size();)
            {
                Row& row = dials.table[i];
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
                    if (removed.size() < maxRows)
                        removed.emplace_back (row.name);
                    dials.table.remove (i);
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
                dials.holdOffList.remove (name);
        }
        bool anyOfInterest = false;
        for (size_t i = 0; i < dials.table.size(); ++i)
        {
            if (dials.table[i].lastSightedPass == pass && isKnown (dials.table[i].knobId))
                sendState (dials.table[i]);
            if (isKnown (dials.table[i].knobId) || (dials.table[i].pairing != 0 && dials.pairingWindowOpen))
                anyOfInterest = true;
        }
        sendSighting (cadenceId, wentOut);
        if (! anyOfInterest && sessions.liveLinks.empty() && sessions.connectingCount == 0)
            sessions.lastOutcome = 0;
        ++sessions.passesDone;
        takeFinishedPeers (finished);
        const int64_t now = environment.clock();
        processDialOrders (now);
        chooseDials (now);
        refreshStatusWord();
        sessionsGuard.unlock();
        dialsGuard.unlock();
        joinPeers (finished);
        deadline = Clock::now() + std::chrono::milliseconds (static_cast<int64_t> ((0.5 + 0.5 * std::clamp (r, 0.0, 1.0)) * 1000.0));
    }
    {
        std::lock_guard guard (sessions.lock);
        takeFinishedPeers (finished);
    }
    joinPeers (finished);
}

// ---- watcher hooks -------------------------------------------------------------------

void KnobWifiLinkTransport::startWatcher()
{
    Environment::Hooks hooks;
    hooks.onEvent = [this] (const KnobMdnsWatcher::Event& event) { watcherEvent (event); };
    hooks.onNudge = [this] (const char* reason) { watcherNudge (reason); };
    hooks.onLog = [this] (const char* line) { sink.log (KnobCarrierId::wifi, line); };
    hooks.onNetRaw = [this] (const KnobCarrier::NetRawEvent& event) { watcherNetRaw (event); };
    watcher.reset();
    watcher = environment.makeWatcher (std::move (hooks));
    const bool started = watcher != nullptr && watcher->start();
    log (std::string ("wifi: discovery — the ") + (watcher != nullptr ? watcher->name() : "none")
         + (started ? " mDNS listener is starting (its own line says EVENT-DRIVEN or QUERY-ONLY);"
                    : " mDNS listener could not start: QUERY-ONLY;")
         + " the safety-net query runs at start, on each pass request, on a network change and on wake");
}

void KnobWifiLinkTransport::watcherEvent (const KnobMdnsWatcher::Event& event)
{
    {
        std::lock_guard guard (discovery.lock);
        char canonical[18];
        if (stopping || ! parseKnobInstanceName (event.endpoint.host, canonical, nullptr))
            return;
        bool replaced = false;
        for (auto& pending : discovery.pendingEvents)
        {
            char other[18];
            if (parseKnobInstanceName (pending.endpoint.host, other, nullptr) && std::strcmp (other, canonical) == 0)
            {
                pending = event;
                replaced = true;
                break;
            }
        }
        if (! replaced)
        {
            if (discovery.pendingEvents.size() >= maxPendingEvents)
                return;
            discovery.pendingEvents.push_back (event);
        }
        discovery.eventsPending = true;
    }
    discovery.wake.notify_all();
}

void KnobWifiLinkTransport::watcherNudge (const char* reason)
{
    {
        std::lock_guard guard (discovery.lock);
        if (stopping)
            return;
        discovery.passRequested = true;
    }
    discovery.wake.notify_all();
    log (std::string ("wifi: ") + (reason != nullptr ? reason : "a nudge") + " — one safety-net query now");
}

void KnobWifiLinkTransport::watcherNetRaw (const KnobCarrier::NetRawEvent& event)
{
    bool any = false;
    {
        std::lock_guard guard (sessions.lock);
        if (stopping)
            return;
        if (event.source != KnobCarrier::NetRawEvent::routingSocket || event.osEventType != KnobCarrier::NetRawEvent::addressDeleted
            || event.hasAddress == 0)
            return;
        for (auto& [name, peer] : sessions.peersByName)
        {
            if (peer->state.load() != 1 || peer->addressLost || event.family != peer->linkFamily
                || (event.family != 4 && event.family != 6))
                continue;
            if (std::memcmp (event.address, peer->linkAddress, event.family == 4 ? 4 : 16) != 0)
                continue;
            peer->addressLost = true;
            any = true;
            log ("wifi: this computer removed the local address (or the interface) link " + std::to_string (peer->linkId)
                 + " used (OS event type " + std::to_string (event.osEventType)
                 + ") — the carrier closes that socket now (the lost path runs at once)");
        }
    }
    if (! any)
        return;
    {
        std::lock_guard guard (discovery.lock);
        discovery.addressLossPending = true;
    }
    discovery.wake.notify_all();
}
} // namespace RezovErizo
