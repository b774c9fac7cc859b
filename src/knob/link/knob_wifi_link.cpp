#include "knob/link/knob_wifi_link.h"
#include "knob/link/knob_wifi_link_helpers.h"

#include "common/text/hex_digit.h"
#include "platform/host_clock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
using namespace WifiLink;

namespace
{
int64_t nowMs()
{
    return static_cast<int64_t> (Platform::hostClockNanos() / 1000000u);
}

char lowerAscii (char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c;
}
} // namespace

bool parseKnobInstanceName (const char* text, char* canonical, uint8_t* knobId)
{
    if (text == nullptr || text[0] == 0)
        return false;
    size_t length = std::strlen (text);
    if (text[length - 1] == '.')
        --length;
    if (length >= 6)
    {
        static const char suffix[] = ".local";
        bool match = true;
        for (size_t i = 0; i < 6 && match; ++i)
            match = lowerAscii (text[length - 6 + i]) == suffix[i];
        if (match)
            length -= 6;
    }
    static const char prefix[] = "velko-knob-";
    if (length <= 16)
        return false;
    for (size_t i = 0; i < 11; ++i)
        if (lowerAscii (text[i]) != prefix[i])
            return false;
    for (size_t i = 11; i < 17; ++i)
        if (hexDigitValue (text[i]) < 0)
            return false;
    if (length > 17)
    {
        if (length < 19 || length > 22 || text[17] != '-' || text[18] == '0')
            return false;
        int value = 0;
        for (size_t i = 18; i < length; ++i)
        {
            if (text[i] < '0' || text[i] > '9')
                return false;
            value = value * 10 + (text[i] - '0');
        }
        if (value < 2)
            return false;
    }
    if (canonical != nullptr)
    {
        std::memcpy (canonical, prefix, 11);
        for (size_t i = 11; i < 17; ++i)
            canonical[i] = lowerAscii (text[i]);
        canonical[17] = 0;
    }
    if (knobId != nullptr)
        for (size_t i = 0; i < 3; ++i)
            knobId[i] = static_cast<uint8_t> (hexDigitValue (text[11 + 2 * i]) * 16 + hexDigitValue (text[12 + 2 * i]));
    return true;
}

KnobWifiLinkTransport::KnobWifiLinkTransport (OrskelSink& s) : KnobWifiLinkTransport (s, Environment {}) {}

KnobWifiLinkTransport::KnobWifiLinkTransport (OrskelSink& s, Environment e) : sink (s), environment (std::move (e))
{
    if (! environment.makeWatcher)
        environment.makeWatcher = [] (Environment::Hooks hooks) {
            return KnobMdnsWatcher::create (std::move (hooks.onEvent), std::move (hooks.onNudge), std::move (hooks.onLog),
                                            std::move (hooks.onNetRaw));
        };
    if (! environment.query)
        environment.query = [] (KnobWifiLinkTransport& carrier) { return carrier.runSafetyNetQuery(); };
    if (! environment.clock)
        environment.clock = nowMs;
    sendQueues = std::make_unique<KnobSendQueues> (true, 22, [this] (uint16_t linkId, const uint8_t* data, size_t length) {
        return deliverFrame (linkId, data, length);
    });
}

KnobWifiLinkTransport::~KnobWifiLinkTransport()
{
    stop();
    sendQueues->stopAll();
}

const char* KnobWifiLinkTransport::statusWord() const
{
    return status.load();
}

// ---- start and stop ----------------------------------------------------------------

bool KnobWifiLinkTransport::start()
{
    if (running)
        return true;
    {
        std::lock_guard guard (querySockets.mutex);
        querySockets.closed = false;
    }
    {
        std::lock_guard dialsGuard (dials.lock);
        std::lock_guard sessionsGuard (sessions.lock);
        std::lock_guard discoveryGuard (discovery.lock);
        stopping = false;
        discovery.passRequested = true;
        dials.table.clear();
        dials.passCounter = 0;
        sessions.connectingCount = 0;
        sessions.passesDone = 0;
        sessions.lastOutcome = 0;
        dials.holdOffList.clear();
        dials.pairingTried.clear();
        sessions.closedLinks.clear();
        dials.dialOrders.clear();
        discovery.pendingEvents.clear();
        discovery.eventsPending = false;
        discovery.addressLossPending = false;
        discovery.lastCadenceRequestId = 0;
        discovery.cadenceRequestId = 0;
    }
    status = "starting";
    try
    {
        discoveryThread = std::thread ([this] { discoveryLoop(); });
    }
    catch (const std::exception&)
    {
        status = "no-stack";
        return false;
    }
    running = true;
    startWatcher();
    return true;
}

void KnobWifiLinkTransport::stop()
{
    if (! running)
    {
        status = "stopped";
        return;
    }
    if (watcher != nullptr)
    {
        watcher->stop();
        watcher.reset();
    }
    std::vector<PeerPointer> kept;
    {
        std::lock_guard guard (discovery.lock);
        stopping = true;
    }
    {
        // Every dial decision after this sees `stopping`; one made before ended with its
        // locks, so its session is in the map.
        std::lock_guard dialsGuard (dials.lock);
        std::lock_guard sessionsGuard (sessions.lock);
        for (auto& [name, peer] : sessions.peersByName)
        {
            peer->stopRequested = true;
            kept.push_back (peer);
        }
    }
    discovery.wake.notify_all();
    {
        std::lock_guard guard (querySockets.mutex);
        querySockets.closed = true;
        for (int descriptor : querySockets.descriptors)
            ::shutdown (descriptor, SHUT_RDWR);
    }
    for (auto& peer : kept)
        closeWebSocket (peer->socket);
    if (discoveryThread.joinable())
        discoveryThread.join();
    for (auto& peer : kept)
        if (peer->thread.joinable())
            peer->thread.join();
    {
        std::lock_guard dialsGuard (dials.lock);
        std::lock_guard sessionsGuard (sessions.lock);
        for (auto& peer : kept)
            if (peer->state.load() == 1)
                retirePeerLink (*peer);
        sessions.peersByName.clear();
        sessions.liveLinks.clear();
        dials.table.clear();
        dials.passCounter = 0;
        dials.holdOffList.clear();
        dials.pairingTried.clear();
        sessions.closedLinks.clear();
        dials.dialOrders.clear();
        sessions.connectingCount = 0;
        sessions.lastOutcome = 0;
        hasUpLink = false;
    }
    sendQueues->stopAll();
    running = false;
    status = "stopped";
}

void KnobWifiLinkTransport::requestPass()
{
    std::lock_guard guard (discovery.lock);
    discovery.passRequested = true;
}

void KnobWifiLinkTransport::refreshStatusWord()
{
    if (! sessions.liveLinks.empty())
        status = "up";
    else if (sessions.connectingCount > 0)
        status = "connecting";
    else if (sessions.lastOutcome == 1)
        status = "handshake-refused";
    else if (sessions.lastOutcome == 2)
        status = "link-lost";
    else if (sessions.lastOutcome == 3)
        status = "idle";
    else
        status = sessions.passesDone == 0 ? "starting" : "no-endpoint";
    hasUpLink.store (! sessions.liveLinks.empty(), std::memory_order_release);
}

// ---- Tilmet's orders -----------------------------------------------------------------

void KnobWifiLinkTransport::setPairingWindow (bool open)
{
    std::vector<PeerPointer> remembered;
    {
        std::lock_guard dialsGuard (dials.lock);
        std::lock_guard sessionsGuard (sessions.lock);
        if (open == dials.pairingWindowOpen)
            return;
        dials.pairingWindowOpen = open;
        requestPass();
        dials.pairingTried.clear();
        if (! open)
        {
            for (auto& [name, peer] : sessions.peersByName)
            {
                if (peer->state.load() == 2 || peer->stopRequested)
                    continue;
                if (peer->purpose == 1 || nameIsKnown (peer->name))
                {
                    peer->purpose = 1;
                    continue;
                }
                if (peer->state.load() == 1)
                    retirePeerLink (*peer);
                peer->stopRequested = true;
                remembered.push_back (peer);
            }
            for (size_t i = 0; i < dials.table.size();)
            {
                Row& row = dials.table[i];
                bool keep = row.pinned != 0 || isKnown (row.knobId);
                if (const auto* entry = dials.holdOffList.find (row.name); entry != nullptr && entry->kind == 1)
                    keep = true;
                if (auto it = sessions.peersByName.find (row.name); it != sessions.peersByName.end() && it->second->state.load() != 2
                    && std::find (remembered.begin(), remembered.end(), it->second) == remembered.end())
                    keep = true;
                if (keep)
                    ++i;
                else
                    dials.table.remove (i);
            }
        }
        refreshStatusWord();
    }
    for (auto& peer : remembered)
        closeWebSocket (peer->socket);
    discovery.wake.notify_all();
}

void KnobWifiLinkTransport::setAllowlist (const uint8_t* list)
{
    if (list == nullptr)
        return;
    {
        std::lock_guard dialsGuard (dials.lock);
        std::lock_guard sessionsGuard (sessions.lock);
        uint8_t tags[WifiAllowlist::maxTags][3] {};
        const size_t count = std::min<size_t> (list[0], WifiAllowlist::maxTags);
        std::memcpy (tags, list + 1, count * 3);
        if (! replaceKnownIdList (dials.allowlist, tags, list[0]))
            return;
        const int64_t now = environment.clock();
        for (const auto& entry : std::vector<KnobHoldOffList::HoldOffEntry> (dials.holdOffList.all()))
        {
            char canonical[18];
            uint8_t id[3];
            if (entry.kind != 1 || ! parseKnobInstanceName (entry.key.c_str(), canonical, id) || ! isKnown (id))
                continue;
            // A known knob is no longer held as a refused pairing candidate.
            auto* held = dials.holdOffList.edit (entry.key);
            if (held->proven && now - held->provenAt >= KnobHoldOffList::provenResetMs)
                held->failures = 0;
            held->proven = false;
            held->kind = 0;
            if (Row* row = dials.table.find (entry.key.c_str()))
                row->pinned = 0;
        }
        requestPass();
        processDialOrders (now);
    }
    discovery.wake.notify_all();
}

void KnobWifiLinkTransport::dialWifi (const uint8_t* order)
{
    if (order == nullptr)
        return;
    const uint16_t number = static_cast<uint16_t> (order[6] | (order[7] << 8));
    {
        std::lock_guard dialsGuard (dials.lock);
        std::lock_guard sessionsGuard (sessions.lock);
        if (! running || stopping)
        {
            if (number != 0)
                sendDialResult (order, 6, number, 0);
            return;
        }
        char name[18];
        std::snprintf (name, sizeof (name), "velko-knob-%02x%02x%02x", order[0], order[1], order[2]);
        DialOrder& entry = dials.dialOrders[name];
        std::memcpy (entry.knobId, order, 3);
        entry.orderNumber = number;
        entry.reason = order[3];
        entry.bypass = order[4];
        processDialOrders (environment.clock());
    }
    discovery.wake.notify_all();
}

void KnobWifiLinkTransport::setWifiCadence (const uint8_t* cadence)
{
    if (cadence == nullptr)
        return;
    const uint16_t id = static_cast<uint16_t> (cadence[2] | (cadence[3] << 8));
    bool notify = false;
    {
        std::lock_guard guard (discovery.lock);
        if (id != discovery.lastCadenceRequestId)
        {
            discovery.lastCadenceRequestId = id;
            if (id != 0)
            {
                discovery.cadenceRequestId = id;
                discovery.passRequested = true;
                notify = true;
            }
        }
    }
    if (notify)
        discovery.wake.notify_all();
}

bool KnobWifiLinkTransport::send (uint16_t linkId, const uint8_t* data, size_t length)
{
    if (data == nullptr || length < 1 || length > KnobSendQueues::maxFrameBytes)
        return false;
    return sendQueues->push (linkId, data, length);
}

void KnobWifiLinkTransport::noteLinkProven (uint16_t linkId)
{
    std::lock_guard dialsGuard (dials.lock);
    std::lock_guard sessionsGuard (sessions.lock);
    auto it = sessions.liveLinks.find (linkId);
    if (it == sessions.liveLinks.end() || it->second->state.load() != 1)
        return;
    Peer& peer = *it->second;
    if (auto* entry = dials.holdOffList.edit (peer.name))
    {
        dials.holdOffList.markProven (peer.name, environment.clock());
        entry->failures = 0;
    }
    peer.proven = true;
}

void KnobWifiLinkTransport::endLink (uint16_t linkId, uint8_t hold, bool byTilmet)
{
    std::unique_lock dialsGuard (dials.lock);
    std::unique_lock sessionsGuard (sessions.lock);
    const auto kindFor = [this, hold] (const char* name) -> uint8_t {
        return hold == 3 && ! nameIsKnown (name) ? 2 : hold;
    };
    if (auto it = sessions.liveLinks.find (linkId); it != sessions.liveLinks.end() && it->second->state.load() == 1)
    {
        PeerPointer peer = it->second;
        retirePeerLink (*peer);
        recordLinkEnd (peer->name, peer->knobId, peer->purpose, kindFor (peer->name), byTilmet);
        refreshStatusWord();
        sessionsGuard.unlock();
        dialsGuard.unlock();
        closeWebSocket (peer->socket);
        discovery.wake.notify_all();
        return;
    }
    for (auto it = sessions.closedLinks.begin(); it != sessions.closedLinks.end(); ++it)
        if (it->linkId == linkId)
        {
            recordLinkEnd (it->name, it->knobId, it->purpose, kindFor (it->name), byTilmet);
            sessions.closedLinks.erase (it);
            return;
        }
}

void KnobWifiLinkTransport::tick (int64_t now)
{
    std::vector<uint16_t> toClose;
    sendQueues->takeLinksToClose (toClose);
    for (uint16_t id : toClose)
        endLink (id, 2, false);
    if (! running)
        return;
    std::vector<PeerPointer> finished;
    bool pass = false;
    {
        std::lock_guard dialsGuard (dials.lock);
        std::lock_guard sessionsGuard (sessions.lock);
        if (stopping)
            return;
        takeFinishedPeers (finished);
        processDialOrders (now);
        chooseDials (now);
    }
    {
        std::lock_guard guard (discovery.lock);
        pass = discovery.passRequested;
    }
    if (pass)
        discovery.wake.notify_all();
    joinPeers (finished);
}

void KnobWifiLinkTransport::listLinks (std::vector<uint16_t>& out) const
{
    std::lock_guard guard (sessions.lock);
    for (auto& [id, peer] : sessions.liveLinks)
        out.push_back (id);
}

bool KnobWifiLinkTransport::deliverFrame (uint16_t linkId, const uint8_t* data, size_t length)
{
    PeerPointer peer;
    {
        std::lock_guard guard (sessions.lock);
        auto it = sessions.liveLinks.find (linkId);
        if (it == sessions.liveLinks.end() || it->second->state.load() != 1)
            return false;
        peer = it->second;
    }
    if (length == 0 || data == nullptr || ! peer->socket.open.load())
        return false;
    return sendWebSocketFrame (peer->socket, WebSocketOpcode::binary, data, length);
}
} // namespace RezovErizo
