// The Wi-Fi carrier's sessions: one thread per dialled knob connects its WebSocket, admits
// the link, carries its messages to the sink and retires it. The parts' locks are taken
// as the class comment says (dials before sessions), never across a connect, a read or
// a join; a message needs sessions.lock only.

#include "knob/link/knob_wifi_link.h"
#include "knob/link/knob_wifi_link_helpers.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
using namespace WifiLink;

bool KnobWifiLinkTransport::backoffPermits (uint8_t purpose, const char* name, int64_t now) const
{
    const auto* entry = dials.holdOffList.find (name);
    if (entry == nullptr || entry->kind == 0)
        return true;
    if (entry->kind == 1)
        return purpose == 2;
    if (entry->kind == 2)
        return now >= entry->until;
    return false;
}

void KnobWifiLinkTransport::requireFreshSighting (const char* name)
{
    if (Row* row = dials.table.find (name))
        row->redialAfterPass = dials.passCounter + 1;
}

void KnobWifiLinkTransport::peerMessage (Peer& peer, const uint8_t* data, size_t length)
{
    std::lock_guard guard (sessions.lock);
    if (peer.state.load() == 1 && peer.linkId != 0)
        sink.received (KnobCarrierId::wifi, peer.linkId, data, length, 0);
}

void KnobWifiLinkTransport::retirePeerLink (Peer& peer)
{
    if (peer.state.load() == 1 && peer.linkId != 0)
    {
        sink.linkEdge (KnobCarrierId::wifi, peer.linkId, false);
        sendQueues->closeLink (peer.linkId);
        sessions.liveLinks.erase (peer.linkId);
        if (Row* row = dials.table.find (peer.name))
            row->hasLink = 0;
    }
    peer.state.store (2, std::memory_order_release);
    hasUpLink.store (! sessions.liveLinks.empty(), std::memory_order_release);
}

void KnobWifiLinkTransport::notePeerFailure (Peer& peer)
{
    if (! peer.fromDialOrder)
    {
        noteDialFailure (peer.name, peer.endpoint);
        return;
    }
    countDialFailure (peer.name, peer.endpoint);
    if (peer.dialBypass != 0)
        return;
    const auto* entry = dials.holdOffList.find (peer.name);
    if (entry == nullptr || entry->kind != 1)
        dials.holdOffList.record (peer.name, 2, environment.clock());
}

bool KnobWifiLinkTransport::connectPeer (Peer& peer)
{
    KnobWebSocket& ws = peer.socket;
    const KnobCarrier::Endpoint& endpoint = peer.endpoint;
    const char* host = endpoint.address[0] != 0 ? endpoint.address : endpoint.host;
    closeWebSocket (ws);
    ws.receiveBuffer.clear();
    {
        std::lock_guard guard (ws.sendLock);
        ws.localFamily = 0;
        std::memset (ws.localAddress, 0, sizeof (ws.localAddress));
    }
    ws.stage = 1;
    if (endpoint.port == 0 || host[0] == 0 || (endpoint.path[0] != 0 && endpoint.path[0] != '/'))
        return false;

    std::string key;
    if (! makeWebSocketKey (key))
        return false;
    const std::string accept = webSocketAcceptFor (key);
    char request[webSocketRequestCapacity];
    const size_t requestLength = buildHandshakeRequest (endpoint, key, request, sizeof (request));
    if (requestLength == 0 || accept.empty())
        return false;

    juce::StreamingSocket* socket = nullptr;
    {
        std::lock_guard guard (ws.sendLock);
        {
            std::lock_guard descriptorGuard (ws.descriptorLock);
            ws.descriptor = -1;
        }
        ws.socket = std::make_unique<juce::StreamingSocket>();
        socket = ws.socket.get();
    }
    if (! socket->connect (host, endpoint.port, 1000))
    {
        ws.stage = 2;
        closeWebSocket (ws);
        return false;
    }
    ws.stage = 3;
    if (socket->write (request, static_cast<int> (requestLength)) != static_cast<int> (requestLength))
    {
        closeWebSocket (ws);
        return false;
    }
    uint8_t response[webSocketRequestCapacity];
    size_t got = 0;
    const uint32_t deadline = webSocketNow() + 1000;
    for (;;)
    {
        const int32_t remaining = static_cast<int32_t> (deadline - webSocketNow());
        if (remaining <= 0)
        {
            ws.stage = 5;
            closeWebSocket (ws);
            return false;
        }
        if (! socket->isConnected())
        {
            closeWebSocket (ws);
            return false;
        }
        const int ready = socket->waitUntilReady (true, std::min (remaining, 50));
        if (ready < 0)
        {
            closeWebSocket (ws);
            return false;
        }
        if (ready == 0)
            continue;
        const int n = socket->read (response + got, static_cast<int> (sizeof (response) - got), false);
        if (n <= 0)
        {
            closeWebSocket (ws);
            return false;
        }
        got += static_cast<size_t> (n);
        size_t headerLength = 0;
        const int result = checkHandshakeResponse (response, got, accept.c_str(), headerLength);
        if (result == handshakeIncomplete && got < sizeof (response))
            continue;
        if (result != handshakeAccepted)
        {
            ws.stage = 4;
            closeWebSocket (ws);
            return false;
        }
        captureLocalAddress (ws);
        markWebSocketOpen (ws, response, got, headerLength);
        return true;
    }
}

void KnobWifiLinkTransport::runPeerSession (Peer& peer)
{
    bool stopFirst = false;
    {
        std::lock_guard guard (sessions.lock);
        stopFirst = peer.stopRequested;
    }
    const bool connected = ! stopFirst && connectPeer (peer);
    bool linkUp = false;
    {
        std::lock_guard dialsGuard (dials.lock);
        std::lock_guard sessionsGuard (sessions.lock);
        if (connected && peer.stopRequested)
            closeWebSocket (peer.socket);
        --sessions.connectingCount;
        if (peer.stopRequested && ! connected)
        {
        }
        else if (! connected)
        {
            if (! stopping)
            {
                notePeerFailure (peer);
                sessions.lastOutcome = 1;
                static constexpr uint8_t outcomes[] = { 3, 3, 3, 2, 2, 3 };
                sendDialResult (peer.knobId, outcomes[std::min<uint8_t> (peer.socket.stage, 5)],
                                peer.fromDialOrder ? peer.dialOrderId : 0, 0);
            }
        }
        else
        {
            admitPeer (peer, ! stopping && ! peer.stopRequested);
            linkUp = peer.state.load() == 1;
        }
        if (! linkUp)
            finishPeer (peer);
    }
    if (linkUp)
    {
        KnobWebSocket& ws = peer.socket;
        while (ws.open.load())
        {
            if (! ws.receiveBuffer.empty() && ! processWebSocketInput (ws))
                break;
            if (! ws.open.load())
                break;
            juce::StreamingSocket* socket = ws.socket.get();
            if (socket == nullptr || ! socket->isConnected())
            {
                closeWebSocket (ws);
                break;
            }
            const int ready = socket->waitUntilReady (true, 200);
            if (ready < 0)
            {
                closeWebSocket (ws);
                break;
            }
            if (ready == 0)
            {
                if (! ws.open.load())
                    break;
                if (! checkWebSocketLiveness (ws))
                    break;
                continue;
            }
            uint8_t buffer[512];
            const int n = socket->isConnected() ? socket->read (buffer, sizeof (buffer), false) : -1;
            if (n <= 0 || ws.receiveBuffer.size() + static_cast<size_t> (n) > 1040)
            {
                closeWebSocket (ws);
                break;
            }
            ws.receiveBuffer.insert (ws.receiveBuffer.end(), buffer, buffer + n);
            if (! processWebSocketInput (ws) || ! checkWebSocketLiveness (ws))
                break;
        }
        std::lock_guard dialsGuard (dials.lock);
        std::lock_guard sessionsGuard (sessions.lock);
        finishPeer (peer);
    }
    closeWebSocket (peer.socket);
    discovery.wake.notify_all();
    peer.finished.store (true);
}

void KnobWifiLinkTransport::admitPeer (Peer& peer, bool resultsAllowed)
{
    const uint16_t order = resultsAllowed && peer.fromDialOrder ? peer.dialOrderId : 0;
    const auto refuse = [&] {
        peer.state.store (2, std::memory_order_release);
        sendDialResult (peer.knobId, 5, order, 0);
    };
    if (stopping || peer.stopRequested)
        return refuse();
    Row* row = dials.table.find (peer.name);
    uint8_t id[3];
    if (! parseKnobInstanceName (peer.name, nullptr, id))
        return refuse();
    uint8_t purpose = 0;
    if (isKnown (id))
        purpose = 1;
    else if ((row != nullptr ? row->pairing : peer.endpoint.pairing) != 0 && dials.pairingWindowOpen)
        purpose = 2;
    if (purpose == 0)
        return refuse();
    peer.purpose = purpose;
    if (! peer.fromDialOrder && ! backoffPermits (purpose, peer.name, environment.clock()))
        return refuse();
    const auto entry = sessions.peersByName.find (peer.name);
    if (entry == sessions.peersByName.end() || entry->second.get() != &peer)
        return refuse(); // only the map's own session for this name may hold a link
    const uint16_t linkId = sink.allocateLinkId (KnobCarrierId::wifi);
    if (linkId == 0)
    {
        notePeerFailure (peer);
        peer.state.store (2, std::memory_order_release);
        sendDialResult (peer.knobId, 3, order, 0);
        return;
    }
    peer.linkId = linkId;
    peer.state.store (1);
    peer.linkFamily = peer.socket.localFamily;
    std::memcpy (peer.linkAddress, peer.socket.localAddress, 16);
    peer.linkIfIndex = peer.socket.localIfIndex;
    sessions.liveLinks[linkId] = entry->second;
    if (row != nullptr)
    {
        for (uint64_t i = 0; i < row->recordCount; ++i)
            if (endpointsMatch (row->records[i].endpoint, peer.endpoint))
                row->records[i].failures = 0;
        row->failures = 0;
        row->nextDialAt = 0;
        row->hasLink = 1;
    }
    sessions.lastOutcome = 0;
    sink.linkEdge (KnobCarrierId::wifi, linkId, true);
    if (! sendQueues->openLink (linkId))
    {
        retirePeerLink (peer);
        notePeerFailure (peer);
        sendDialResult (peer.knobId, 3, order, 0);
        return;
    }
    sendDialResult (peer.knobId, 1, order, linkId);
    refreshStatusWord();
}

void KnobWifiLinkTransport::finishPeer (Peer& peer)
{
    if (peer.state.load() == 1)
    {
        ClosedLink record;
        record.linkId = peer.linkId;
        std::memcpy (record.name, peer.name, sizeof (record.name));
        std::memcpy (record.knobId, peer.knobId, 3);
        record.purpose = peer.purpose;
        if (sessions.closedLinks.size() > 20)
            sessions.closedLinks.pop_front();
        sessions.closedLinks.push_back (record);
        retirePeerLink (peer);
        if (peer.purpose == 2)
            requireFreshSighting (peer.name);
        const bool knownAndProven = peer.proven && nameIsKnown (peer.name);
        if (! (peer.fromDialOrder && peer.dialBypass != 0 && ! knownAndProven))
        {
            const auto* entry = dials.holdOffList.find (peer.name);
            if (entry == nullptr || entry->kind != 1)
                dials.holdOffList.record (peer.name, knownAndProven ? 3 : 2, environment.clock());
        }
        if (knownAndProven)
            sessions.lastOutcome = 3;
        else
        {
            sessions.lastOutcome = 2;
            requestPass();
        }
    }
    peer.state.store (2, std::memory_order_release);
    refreshStatusWord();
}
} // namespace RezovErizo
