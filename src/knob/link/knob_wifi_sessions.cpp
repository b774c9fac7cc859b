// The Wi-Fi carrier's sessions: their own state (KnobWifiSessions), and the carrier's
// session threads: one per dialled knob connects its WebSocket, admits the link, carries
// its messages to the sink and retires it. The parts' locks are taken as the carrier's
// class comment says (dials before sessions), never across a connect, a read or a join;
// a message needs the sessions' lock only.

#include "knob/link/knob_wifi_sessions.h"
#include "knob/link/knob_wifi_link.h"
#include "knob/link/knob_wifi_link_helpers.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
using namespace WifiLink;

// ---- the sessions' own state ---------------------------------------------------------

void KnobWifiSessions::resetForStart()
{
    connectingCount = 0;
    // With no pass done and no outcome, statusWord says "starting" again.
    passesDone = 0;
    lastOutcome = 0;
    closedLinks.clear();
}

void KnobWifiSessions::clear()
{
    // The session threads must have been joined before this: destroying a peer whose std::thread
    // is still joinable ends the program.
    peersByName.clear();
    liveLinks.clear();
    closedLinks.clear();
    connectingCount = 0;
    lastOutcome = 0;
}

KnobWifiSessions::Peer* KnobWifiSessions::find (const std::string& name) const
{
    const auto found = peersByName.find (name);
    return found == peersByName.end() ? nullptr : found->second.get();
}

// Compares the object and not just the name, because the entry may meanwhile belong to another
// session of the same name.
bool KnobWifiSessions::ownsName (const Peer& peer) const
{
    const auto entry = peersByName.find (peer.name);
    return entry != peersByName.end() && entry->second.get() == &peer;
}

// Moves finished peers out of the map so that the caller can join them after releasing the lock.
void KnobWifiSessions::takeFinished (std::vector<PeerPointer>& out)
{
    for (auto it = peersByName.begin(); it != peersByName.end();)
        if (it->second->finished.load())
        {
            out.push_back (it->second);
            it = peersByName.erase (it);
        }
        else
            ++it;
}

// State 1 is an up link and 2 a retired one; an id whose peer is not up gives null, just like an
// unknown id.
KnobWifiSessions::PeerPointer KnobWifiSessions::live (uint16_t linkId) const
{
    const auto found = liveLinks.find (linkId);
    if (found == liveLinks.end() || found->second->state.load() != 1)
        return nullptr;
    return found->second;
}

void KnobWifiSessions::openLink (uint16_t linkId, const Peer& peer)
{
    // Takes the map's shared pointer, so the link table shares ownership of the peer. It looks up
    // by name only; admitPeer checks ownsName first.
    if (const auto entry = peersByName.find (peer.name); entry != peersByName.end())
        liveLinks[linkId] = entry->second;
}

std::vector<KnobWifiSessions::PeerPointer> KnobWifiSessions::takeAddressLost()
{
    std::vector<PeerPointer> lost;
    for (auto& [id, peer] : liveLinks)
        if (peer->addressLost)
        {
            // Clearing the flag here reports each loss once.
            peer->addressLost = false;
            lost.push_back (peer);
        }
    return lost;
}

// Copies the values, so the record can outlive the peer. The oldest one goes first when the list
// is over its limit.
void KnobWifiSessions::rememberClosed (const Peer& peer)
{
    ClosedLink record;
    record.linkId = peer.linkId;
    std::memcpy (record.name, peer.name, sizeof (record.name));
    std::memcpy (record.knobId, peer.knobId, 3);
    record.purpose = peer.purpose;
    if (closedLinks.size() > 20)
        closedLinks.pop_front();
    closedLinks.push_back (record);
}

bool KnobWifiSessions::takeClosed (uint16_t linkId, ClosedLink& out)
{
    for (auto it = closedLinks.begin(); it != closedLinks.end(); ++it)
        if (it->linkId == linkId)
        {
            out = *it;
            // A record is handed out once; a second request for the same id returns false.
            closedLinks.erase (it);
            return true;
        }
    return false;
}

void KnobWifiSessions::notePassDone (bool anyOfInterest) noexcept
{
    // The old outcome is forgotten only when nothing is up, connecting or of interest; the status
    // then becomes "no-endpoint".
    if (! anyOfInterest && liveLinks.empty() && connectingCount == 0)
        lastOutcome = 0;
    ++passesDone;
}

// The order is the priority: a live link hides a connecting one, and both hide the last outcome.
// After a lost link (2) with a new dial running, the word is "connecting".
const char* KnobWifiSessions::statusWord() const noexcept
{
    if (! liveLinks.empty())
        return "up";
    if (connectingCount > 0)
        return "connecting";
    if (lastOutcome == 1)
        return "handshake-refused";
    if (lastOutcome == 2)
        return "link-lost";
    if (lastOutcome == 3)
        return "idle";
    return passesDone == 0 ? "starting" : "no-endpoint";
}

void KnobWifiSessions::listLinkIds (std::vector<uint16_t>& out) const
{
    std::lock_guard guard (lock);
    for (auto& [id, peer] : liveLinks)
        out.push_back (id);
}

size_t KnobWifiSessions::countForTest() const
{
    std::lock_guard guard (lock);
    return peersByName.size();
}

// Call without the dials or sessions lock: a session thread takes both before it ends, so holding
// either here would block forever.
void KnobWifiSessions::join (std::vector<PeerPointer>& peers)
{
    for (auto& peer : peers)
        if (peer->thread.joinable())
            peer->thread.join();
    peers.clear();
}

// ---- the carrier's session threads -----------------------------------------------------

void KnobWifiLinkTransport::peerMessage (Peer& peer, const uint8_t* data, size_t length)
{
    // Holding the lock through the delivery keeps the link from being retired halfway; a message
    // for a link that is not up is dropped.
    std::lock_guard guard (sessions.mutex());
    if (peer.state.load() == 1 && peer.linkId != 0)
        sink.received (KnobCarrierId::wifi, peer.linkId, data, length, 0);
}

void KnobWifiLinkTransport::retirePeerLink (Peer& peer)
{
    // The state test makes a second call harmless: the down edge is reported once, and the queue
    // and table entries are closed once.
    if (peer.state.load() == 1 && peer.linkId != 0)
    {
        sink.linkEdge (KnobCarrierId::wifi, peer.linkId, false);
        sendQueues->closeLink (peer.linkId);
        sessions.closeLink (peer.linkId);
        dials.noteLinkGone (peer.name);
    }
    peer.state.store (2, std::memory_order_release);
    hasUpLink.store (sessions.hasLiveLinks(), std::memory_order_release);
}

void KnobWifiLinkTransport::notePeerFailure (Peer& peer)
{
    // A failed dial of the carrier's own also asks for a new discovery pass. A dial from an order
    // is only counted, and held off unless the order carries a bypass.
    if (! peer.fromDialOrder)
    {
        noteDialFailure (peer.name, peer.endpoint);
        return;
    }
    dials.countDialFailure (peer.name, peer.endpoint);
    if (peer.dialBypass != 0)
        return;
    dials.holdOffUnlessRefused (peer.name, 2, environment.clock());
}

// Connects and does the WebSocket handshake without the carrier's locks. On failure ws.stage tells
// how far it got: 1 before connecting, 2 no connection, 3 request sent or being sent, 4 reply not
// accepted, 5 no full reply in time. runPeerSession turns it into the dial result.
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
    // Runs outside sendLock, as it may take up to a second.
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
    // One deadline covers the whole reply, however many reads it takes.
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
        // Short waits let a socket that is no longer connected be noticed within about 50 ms
        // rather than at the deadline.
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
        // An incomplete reply that has filled the buffer counts as not accepted, as there is no
        // room to read more.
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

// The body of a session thread: connect without locks, decide on the link under both, carry
// messages while it is up, then retire it under both again.
void KnobWifiLinkTransport::runPeerSession (Peer& peer)
{
    bool stopFirst = false;
    {
        std::lock_guard guard (sessions.mutex());
        stopFirst = peer.stopRequested;
    }
    const bool connected = ! stopFirst && connectPeer (peer);
    bool linkUp = false;
    {
        std::lock_guard dialsGuard (dials.mutex());
        std::lock_guard sessionsGuard (sessions.mutex());
        // A stop may have been requested during the connect, so the flag is read again under the
        // lock.
        if (connected && peer.stopRequested)
            closeWebSocket (peer.socket);
        // Balances dialKnob's connectingStarted on each path, whether or not the connect
        // succeeded.
        sessions.connectingEnded();
        // A session stopped before it was connected is neither a failure nor reported, so no
        // back-off follows from it.
        if (peer.stopRequested && ! connected)
        {
        }
        else if (! connected)
        {
            if (! discovery.stopping())
            {
                notePeerFailure (peer);
                sessions.noteOutcome (1);
                // Indexed by ws.stage: a failed connect (2) gives outcome 3, an unaccepted reply
                // (4) gives 2, a timeout (5) gives 3.
                static constexpr uint8_t outcomes[] = { 3, 3, 3, 2, 2, 3 };
                sendDialResult (peer.knobId, outcomes[std::min<uint8_t> (peer.socket.stage, 5)],
                                peer.fromDialOrder ? peer.dialOrderId : 0, 0);
            }
        }
        else
        {
            // When stopping, the second argument is false; admitPeer then refuses the link and
            // sends no result.
            admitPeer (peer, ! discovery.stopping() && ! peer.stopRequested);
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
            // Bytes already in the buffer are handled before waiting, because the socket does not
            // signal data that has been read from it.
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
            // The limit of 200 ms keeps the liveness check running on a silent link.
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
            // Limits the unprocessed input: 528 bytes left over plus 512 new ones make 1040 and
            // pass, one more closes the link.
            if (n <= 0 || ws.receiveBuffer.size() + static_cast<size_t> (n) > 1040)
            {
                closeWebSocket (ws);
                break;
            }
            ws.receiveBuffer.insert (ws.receiveBuffer.end(), buffer, buffer + n);
            if (! processWebSocketInput (ws) || ! checkWebSocketLiveness (ws))
                break;
        }
        std::lock_guard dialsGuard (dials.mutex());
        std::lock_guard sessionsGuard (sessions.mutex());
        finishPeer (peer);
    }
    closeWebSocket (peer.socket);
    discovery.wake();
    // Stored last: once takeFinished sees it, the thread has nothing left to do but return, so the
    // join is short.
    peer.finished.store (true);
}

// Turns a connected socket into a link, or refuses it with state 2. Both locks must be held, since
// it reads the dials and changes the session tables.
void KnobWifiLinkTransport::admitPeer (Peer& peer, bool resultsAllowed)
{
    // Order 0 makes sendDialResult do nothing, which silences dials that came from no order.
    const uint16_t order = resultsAllowed && peer.fromDialOrder ? peer.dialOrderId : 0;
    const auto refuse = [&] {
        peer.state.store (2, std::memory_order_release);
        sendDialResult (peer.knobId, 5, order, 0);
    };
    if (discovery.stopping() || peer.stopRequested)
        return refuse();
    uint8_t id[3];
    if (! parseKnobInstanceName (peer.name, nullptr, id))
        return refuse();
    // The purpose is worked out anew, as things may have changed during the connect: 1 for a known
    // knob, 2 for one that is pairing while the window is open, 0 for neither.
    uint8_t purpose = 0;
    if (dials.isKnown (id))
        purpose = 1;
    else if (dials.pairingOf (peer.name, peer.endpoint.pairing) != 0 && dials.pairingWindowOpen)
        purpose = 2;
    if (purpose == 0)
        return refuse();
    peer.purpose = purpose;
    // A dial from an order skips the back-off test.
    if (! peer.fromDialOrder && ! dials.backoffPermits (purpose, peer.name, environment.clock()))
        return refuse();
    if (! sessions.ownsName (peer))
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
    // Id, state and address are filled in before the link is entered in the table and announced,
    // so whoever looks it up finds a complete peer.
    peer.state.store (1);
    peer.linkFamily = peer.socket.localFamily;
    std::memcpy (peer.linkAddress, peer.socket.localAddress, 16);
    peer.linkIfIndex = peer.socket.localIfIndex;
    sessions.openLink (linkId, peer);
    dials.noteLinked (peer.name, peer.endpoint);
    sessions.noteOutcome (0);
    sink.linkEdge (KnobCarrierId::wifi, linkId, true);
    if (! sendQueues->openLink (linkId))
    {
        // The up edge has already been reported, so retiring sends the matching down edge. The
        // state is then 2, and the later finishPeer adds no second hold-off.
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
        // Must come before retirePeerLink, which sets the state to 2 and takes the link out of the
        // table.
        sessions.rememberClosed (peer);
        retirePeerLink (peer);
        if (peer.purpose == 2)
            dials.requireFreshSighting (peer.name);
        const bool knownAndProven = peer.proven && dials.nameIsKnown (peer.name);
        // The hold-off is skipped only for an ordered dial with a bypass whose knob is not both
        // known and proven.
        if (! (peer.fromDialOrder && peer.dialBypass != 0 && ! knownAndProven))
        {
            dials.holdOffUnlessRefused (peer.name, knownAndProven ? 3 : 2, environment.clock());
        }
        // Losing a known and proven knob shows as "idle" and asks for no pass here; any other loss
        // shows as "link-lost" and starts a search.
        if (knownAndProven)
            sessions.noteOutcome (3);
        else
        {
            sessions.noteOutcome (2);
            discovery.requestPass();
        }
    }
    peer.state.store (2, std::memory_order_release);
    refreshStatusWord();
}

// Takes no lock itself. With the sessions lock held by the caller, the new thread waits at its
// first step until the dial has been counted, so connectingEnded cannot come before
// connectingStarted.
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
    // Captures the raw pointer because the callback is stored inside the peer: a shared pointer
    // would make the peer own itself and never be freed.
    peer->socket.onMessage = [this, raw] (const uint8_t* data, size_t length) { peerMessage (*raw, data, length); };
    sessions.add (name, peer);
    try
    {
        peer->thread = std::thread ([this, raw] { runPeerSession (*raw); });
    }
    catch (const std::exception&)
    {
        // Without its thread the entry would never finish and would hold the name.
        sessions.remove (name);
        log (std::string ("wifi: ") + name + ": thread constructor failed");
        noteDialFailure (name, record.endpoint);
        return false;
    }
    sessions.connectingStarted();
    status = sessions.hasLiveLinks() ? "up" : "connecting";
    hasUpLink.store (sessions.hasLiveLinks(), std::memory_order_release);
    return true;
}

void KnobWifiLinkTransport::noteDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint)
{
    dials.noteDialFailure (name, endpoint, environment.clock);
    discovery.requestPass();
}

void KnobWifiLinkTransport::sendDialResult (const uint8_t* knobId, uint8_t outcome, uint16_t orderNumber, uint16_t linkId)
{
    if (orderNumber == 0)
        return;
    // Bytes 0 to 2 are the knob id, 3 the outcome, 4 and 5 the order, 6 and 7 the link, low byte
    // first: order 300 is sent as 44, 1. The link stays 0 unless the outcome is 1.
    uint8_t payload[8] {};
    std::memcpy (payload, knobId, 3);
    payload[3] = outcome;
    putU16 (payload + 4, orderNumber);
    putU16 (payload + 6, outcome == 1 ? linkId : 0);
    sink.sendLocal (dialResultType, payload, sizeof (payload));
}
} // namespace RezovErizo
