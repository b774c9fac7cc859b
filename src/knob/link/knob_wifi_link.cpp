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
        std::lock_guard dialsGuard (dials.mutex());
        std::lock_guard sessionsGuard (sessions.mutex());
        discovery.reset();
        dials.clear();
        sessions.resetForStart();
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
    discovery.setStopping();
    {
        // Every dial decision after this sees `stopping`; one made before ended with its
        // locks, so its session is in the map.
        std::lock_guard dialsGuard (dials.mutex());
        std::lock_guard sessionsGuard (sessions.mutex());
        for (auto& [name, peer] : sessions.byName())
        {
            peer->stopRequested = true;
            kept.push_back (peer);
        }
    }
    discovery.wake();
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
        std::lock_guard dialsGuard (dials.mutex());
        std::lock_guard sessionsGuard (sessions.mutex());
        for (auto& peer : kept)
            if (peer->state.load() == 1)
                retirePeerLink (*peer);
        dials.clear();
        sessions.clear();
        hasUpLink = false;
    }
    sendQueues->stopAll();
    running = false;
    status = "stopped";
}

void KnobWifiLinkTransport::refreshStatusWord()
{
    status = sessions.statusWord();
    hasUpLink.store (sessions.hasLiveLinks(), std::memory_order_release);
}

// ---- Tilmet's orders -----------------------------------------------------------------

void KnobWifiLinkTransport::setPairingWindow (bool open)
{
    std::vector<PeerPointer> remembered;
    {
        std::lock_guard dialsGuard (dials.mutex());
        std::lock_guard sessionsGuard (sessions.mutex());
        if (! dials.setPairingWindow (open))
            return;
        discovery.requestPass();
        if (! open)
        {
            for (auto& [name, peer] : sessions.byName())
            {
                if (peer->state.load() == 2 || peer->stopRequested)
                    continue;
                if (peer->purpose == 1 || dials.nameIsKnown (peer->name))
                {
                    peer->purpose = 1;
                    continue;
                }
                if (peer->state.load() == 1)
                    retirePeerLink (*peer);
                peer->stopRequested = true;
                remembered.push_back (peer);
            }
            dials.keepRowsWhere ([&] (const Row& row) {
                bool keep = row.pinned != 0 || dials.isKnown (row.knobId);
                if (const auto* entry = dials.holdOffs().find (row.name); entry != nullptr && entry->kind == 1)
                    keep = true;
                if (auto it = sessions.byName().find (row.name); it != sessions.byName().end() && it->second->state.load() != 2
                    && std::find (remembered.begin(), remembered.end(), it->second) == remembered.end())
                    keep = true;
                return keep;
            });
        }
        refreshStatusWord();
    }
    for (auto& peer : remembered)
        closeWebSocket (peer->socket);
    discovery.wake();
}

void KnobWifiLinkTransport::setAllowlist (const uint8_t* list)
{
    if (list == nullptr)
        return;
    {
        std::lock_guard dialsGuard (dials.mutex());
        std::lock_guard sessionsGuard (sessions.mutex());
        const int64_t now = environment.clock();
        if (! dials.replaceAllowlist (list, now))
            return;
        discovery.requestPass();
        processDialOrders (now);
    }
    discovery.wake();
}

void KnobWifiLinkTransport::dialWifi (const uint8_t* order)
{
    if (order == nullptr)
        return;
    const uint16_t number = static_cast<uint16_t> (order[6] | (order[7] << 8));
    {
        std::lock_guard dialsGuard (dials.mutex());
        std::lock_guard sessionsGuard (sessions.mutex());
        if (! running || discovery.stopping())
        {
            if (number != 0)
                sendDialResult (order, 6, number, 0);
            return;
        }
        dials.addDialOrder (order);
        processDialOrders (environment.clock());
    }
    discovery.wake();
}

void KnobWifiLinkTransport::setWifiCadence (const uint8_t* cadence)
{
    if (cadence == nullptr)
        return;
    const uint16_t id = static_cast<uint16_t> (cadence[2] | (cadence[3] << 8));
    if (discovery.noteCadence (id))
        discovery.wake();
}

bool KnobWifiLinkTransport::send (uint16_t linkId, const uint8_t* data, size_t length)
{
    if (data == nullptr || length < 1 || length > KnobSendQueues::maxFrameBytes)
        return false;
    return sendQueues->push (linkId, data, length);
}

void KnobWifiLinkTransport::noteLinkProven (uint16_t linkId)
{
    std::lock_guard dialsGuard (dials.mutex());
    std::lock_guard sessionsGuard (sessions.mutex());
    const auto live = sessions.live (linkId);
    if (live == nullptr)
        return;
    Peer& peer = *live;
    dials.noteProven (peer.name, environment.clock());
    peer.proven = true;
}

void KnobWifiLinkTransport::endLink (uint16_t linkId, uint8_t hold, bool byTilmet)
{
    std::unique_lock dialsGuard (dials.mutex());
    std::unique_lock sessionsGuard (sessions.mutex());
    const auto kindFor = [this, hold] (const char* name) -> uint8_t {
        return hold == 3 && ! dials.nameIsKnown (name) ? 2 : hold;
    };
    if (PeerPointer peer = sessions.live (linkId))
    {
        retirePeerLink (*peer);
        dials.recordLinkEnd (peer->name, peer->knobId, peer->purpose, kindFor (peer->name), byTilmet, environment.clock());
        refreshStatusWord();
        sessionsGuard.unlock();
        dialsGuard.unlock();
        closeWebSocket (peer->socket);
        discovery.wake();
        return;
    }
    if (ClosedLink closed; sessions.takeClosed (linkId, closed))
        dials.recordLinkEnd (closed.name, closed.knobId, closed.purpose, kindFor (closed.name), byTilmet, environment.clock());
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
    {
        std::lock_guard dialsGuard (dials.mutex());
        std::lock_guard sessionsGuard (sessions.mutex());
        if (discovery.stopping())
            return;
        sessions.takeFinished (finished);
        processDialOrders (now);
        chooseDials (now);
    }
    if (discovery.passRequested())
        discovery.wake();
    KnobWifiSessions::join (finished);
}

void KnobWifiLinkTransport::listLinks (std::vector<uint16_t>& out) const
{
    sessions.listLinkIds (out);
}

bool KnobWifiLinkTransport::deliverFrame (uint16_t linkId, const uint8_t* data, size_t length)
{
    PeerPointer peer;
    {
        std::lock_guard guard (sessions.mutex());
        peer = sessions.live (linkId);
        if (peer == nullptr)
            return false;
    }
    if (length == 0 || data == nullptr || ! peer->socket.open.load())
        return false;
    return sendWebSocketFrame (peer->socket, WebSocketOpcode::binary, data, length);
}
} // namespace RezovErizo
