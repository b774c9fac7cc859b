#include "knob/link/knob_wifi_link.h"

#include "common/knob/knob_reconnect_curve.h"
#include "common/text/hex_digit.h"
#include "platform/crypto.h"
#include "platform/host_clock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace RezovErizo
{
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

/** A fraction in [0, 1) from the secure random source; 0 when it fails. */
double randomFraction()
{
    uint32_t r = 0;
    if (! Platform::secureRandomBytes (&r, sizeof (r)))
        r = 0;
    return static_cast<double> (r) / 4294967296.0;
}

void copyText (char* out, size_t capacity, const char* text)
{
    std::strncpy (out, text, capacity - 1);
    out[capacity - 1] = 0;
}

void putU16 (uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t> (value & 0xFF);
    at[1] = static_cast<uint8_t> (value >> 8);
}

/** The build number of a firmware text such as "v1.4.27-rc1": the third component, 0
    when there is none or the text is not of that form. */
uint32_t firmwareBuild (const char* text)
{
    size_t i = 0;
    if (text[0] == 'v' || text[0] == 'V')
        i = 1;
    uint64_t parts[3] {};
    int dots = 0;
    bool digit = false;
    for (;; ++i)
    {
        const char c = text[i];
        if (c == 0 || c == '-' || c == '+')
            break;
        if (c == '.')
        {
            if (++dots > 2)
                return 0;
            continue;
        }
        if (c < '0' || c > '9')
            return 0;
        digit = true;
        parts[dots] = std::min<uint64_t> (parts[dots] * 10 + static_cast<uint64_t> (c - '0'), 4294967295u);
    }
    if (! digit || dots == 0)
        return 0;
    return static_cast<uint32_t> (parts[2]);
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
        std::lock_guard guard (lock);
        stopping = false;
        passRequested = true;
        rowCount = 0;
        passCounter = 0;
        connectingCount = 0;
        passesDone = 0;
        lastOutcome = 0;
        holdOffList.clear();
        pairingTried.clear();
        closedLinks.clear();
        dialOrders.clear();
        pendingEvents.clear();
        eventsPending = false;
        addressLossPending = false;
        lastCadenceRequestId = 0;
        cadenceRequestId = 0;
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
        std::lock_guard guard (lock);
        stopping = true;
        for (auto& [name, peer] : peersByName)
        {
            peer->stopRequested = true;
            kept.push_back (peer);
        }
    }
    wake.notify_all();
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
        std::lock_guard guard (lock);
        for (auto& peer : kept)
            if (peer->state.load() == 1)
                retirePeerLink (*peer);
        peersByName.clear();
        liveLinks.clear();
        rowCount = 0;
        passCounter = 0;
        holdOffList.clear();
        pairingTried.clear();
        closedLinks.clear();
        dialOrders.clear();
        connectingCount = 0;
        lastOutcome = 0;
        hasUpLink = false;
    }
    sendQueues->stopAll();
    running = false;
    status = "stopped";
}

void KnobWifiLinkTransport::refreshStatusWord()
{
    if (! liveLinks.empty())
        status = "up";
    else if (connectingCount > 0)
        status = "connecting";
    else if (lastOutcome == 1)
        status = "handshake-refused";
    else if (lastOutcome == 2)
        status = "link-lost";
    else if (lastOutcome == 3)
        status = "idle";
    else
        status = passesDone == 0 ? "starting" : "no-endpoint";
    hasUpLink.store (! liveLinks.empty(), std::memory_order_release);
}

// ---- Tilmet's orders -----------------------------------------------------------------

void KnobWifiLinkTransport::setPairingWindow (bool open)
{
    std::vector<PeerPointer> remembered;
    {
        std::lock_guard guard (lock);
        if (open == pairingWindowOpen)
            return;
        pairingWindowOpen = open;
        passRequested = true;
        pairingTried.clear();
        if (! open)
        {
            for (auto& [name, peer] : peersByName)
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
            for (size_t i = 0; i < rowCount;)
            {
                Row& row = rows[i];
                bool keep = row.pinned != 0 || isKnown (row.knobId);
                if (const auto* entry = holdOffList.find (row.name); entry != nullptr && entry->kind == 1)
                    keep = true;
                if (auto it = peersByName.find (row.name); it != peersByName.end() && it->second->state.load() != 2
                    && std::find (remembered.begin(), remembered.end(), it->second) == remembered.end())
                    keep = true;
                if (keep)
                    ++i;
                else
                    removeRow (i);
            }
        }
        refreshStatusWord();
    }
    for (auto& peer : remembered)
        closeWebSocket (peer->socket);
    wake.notify_all();
}

void KnobWifiLinkTransport::setAllowlist (const uint8_t* list)
{
    if (list == nullptr)
        return;
    {
        std::lock_guard guard (lock);
        uint8_t tags[WifiAllowlist::maxTags][3] {};
        const size_t count = std::min<size_t> (list[0], WifiAllowlist::maxTags);
        std::memcpy (tags, list + 1, count * 3);
        if (! replaceKnownIdList (allowlist, tags, list[0]))
            return;
        const int64_t now = environment.clock();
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
            if (Row* row = findRow (entry.key.c_str()))
                row->pinned = 0;
        }
        passRequested = true;
        processDialOrders (now);
    }
    wake.notify_all();
}

void KnobWifiLinkTransport::dialWifi (const uint8_t* order)
{
    if (order == nullptr)
        return;
    const uint16_t number = static_cast<uint16_t> (order[6] | (order[7] << 8));
    {
        std::lock_guard guard (lock);
        if (! running || stopping)
        {
            if (number != 0)
                sendDialResult (order, 6, number, 0);
            return;
        }
        char name[18];
        std::snprintf (name, sizeof (name), "velko-knob-%02x%02x%02x", order[0], order[1], order[2]);
        DialOrder& entry = dialOrders[name];
        std::memcpy (entry.knobId, order, 3);
        entry.orderNumber = number;
        entry.reason = order[3];
        entry.bypass = order[4];
        processDialOrders (environment.clock());
    }
    wake.notify_all();
}

void KnobWifiLinkTransport::setWifiCadence (const uint8_t* cadence)
{
    if (cadence == nullptr)
        return;
    const uint16_t id = static_cast<uint16_t> (cadence[2] | (cadence[3] << 8));
    bool notify = false;
    {
        std::lock_guard guard (lock);
        if (id != lastCadenceRequestId)
        {
            lastCadenceRequestId = id;
            if (id != 0)
            {
                cadenceRequestId = id;
                passRequested = true;
                notify = true;
            }
        }
    }
    if (notify)
        wake.notify_all();
}

bool KnobWifiLinkTransport::send (uint16_t linkId, const uint8_t* data, size_t length)
{
    if (data == nullptr || length < 1 || length > KnobSendQueues::maxFrameBytes)
        return false;
    return sendQueues->push (linkId, data, length);
}

void KnobWifiLinkTransport::noteLinkProven (uint16_t linkId)
{
    std::lock_guard guard (lock);
    auto it = liveLinks.find (linkId);
    if (it == liveLinks.end() || it->second->state.load() != 1)
        return;
    Peer& peer = *it->second;
    if (auto* entry = holdOffList.edit (peer.name))
    {
        holdOffList.markProven (peer.name, environment.clock());
        entry->failures = 0;
    }
    peer.proven = true;
}

void KnobWifiLinkTransport::endLink (uint16_t linkId, uint8_t hold, bool byTilmet)
{
    std::unique_lock guard (lock);
    const auto kindFor = [this, hold] (const char* name) -> uint8_t {
        return hold == 3 && ! nameIsKnown (name) ? 2 : hold;
    };
    if (auto it = liveLinks.find (linkId); it != liveLinks.end() && it->second->state.load() == 1)
    {
        PeerPointer peer = it->second;
        retirePeerLink (*peer);
        recordLinkEnd (peer->name, peer->knobId, peer->purpose, kindFor (peer->name), byTilmet);
        refreshStatusWord();
        guard.unlock();
        closeWebSocket (peer->socket);
        wake.notify_all();
        return;
    }
    for (auto it = closedLinks.begin(); it != closedLinks.end(); ++it)
        if (it->linkId == linkId)
        {
            recordLinkEnd (it->name, it->knobId, it->purpose, kindFor (it->name), byTilmet);
            closedLinks.erase (it);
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
        std::lock_guard guard (lock);
        if (stopping)
            return;
        takeFinishedPeers (finished);
        processDialOrders (now);
        chooseDials (now);
        pass = passRequested;
    }
    if (pass)
        wake.notify_all();
    joinPeers (finished);
}

void KnobWifiLinkTransport::listLinks (std::vector<uint16_t>& out) const
{
    std::lock_guard guard (lock);
    for (auto& [id, peer] : liveLinks)
        out.push_back (id);
}

bool KnobWifiLinkTransport::deliverFrame (uint16_t linkId, const uint8_t* data, size_t length)
{
    PeerPointer peer;
    {
        std::lock_guard guard (lock);
        auto it = liveLinks.find (linkId);
        if (it == liveLinks.end() || it->second->state.load() != 1)
            return false;
        peer = it->second;
    }
    if (length == 0 || data == nullptr || ! peer->socket.open.load())
        return false;
    return sendWebSocketFrame (peer->socket, WebSocketOpcode::binary, data, length);
}

// ---- knob table and dial decisions ------------------------------------------------

KnobWifiLinkTransport::Row* KnobWifiLinkTransport::findRow (const char* name)
{
    const int index = rowIndex (name);
    return index < 0 ? nullptr : &rows[index];
}

int KnobWifiLinkTransport::rowIndex (const char* name) const
{
    for (size_t i = 0; i < rowCount; ++i)
        if (equalsIgnoringCase (rows[i].name, name))
            return static_cast<int> (i);
    return -1;
}

void KnobWifiLinkTransport::removeRow (size_t index)
{
    for (size_t i = index; i + 1 < rowCount; ++i)
        rows[i] = rows[i + 1];
    --rowCount;
}

bool KnobWifiLinkTransport::isKnown (const uint8_t* knobId) const
{
    for (size_t i = 0; i < allowlist.count; ++i)
        if (std::memcmp (allowlist.tags[i], knobId, 3) == 0)
            return true;
    return false;
}

bool KnobWifiLinkTransport::nameIsKnown (const char* name) const
{
    uint8_t id[3];
    return parseKnobInstanceName (name, nullptr, id) && isKnown (id);
}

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

const KnobWifiLinkTransport::AddressRecord* KnobWifiLinkTransport::bestRecord (const Row& row) const
{
    const AddressRecord* best = nullptr;
    for (uint64_t i = 0; i < row.recordCount; ++i)
    {
        const AddressRecord& record = row.records[i];
        if (best == nullptr || record.failures < best->failures
            || (record.failures == best->failures && record.lastSeenPass > best->lastSeenPass))
            best = &record;
    }
    return best;
}

bool KnobWifiLinkTransport::dialable (const AddressRecord* record)
{
    return record != nullptr && (record->endpoint.host[0] != 0 || record->endpoint.address[0] != 0)
           && record->endpoint.port != 0 && isProtocolCompatible (record->endpoint);
}

bool KnobWifiLinkTransport::hasCapacity() const
{
    return connectingCount <= 3 && peersByName.size() <= 10;
}

void KnobWifiLinkTransport::processDialOrders (int64_t now)
{
    if (stopping)
        return;
    for (auto it = dialOrders.begin(); it != dialOrders.end();)
    {
        const std::string& name = it->first;
        DialOrder& order = it->second;
        const auto answer = [&] (uint8_t outcome, uint16_t linkId = 0) {
            sendDialResult (order.knobId, outcome, order.orderNumber, linkId);
            it = dialOrders.erase (it);
        };
        if (! isKnown (order.knobId))
        {
            answer (5);
            continue;
        }
        const auto* hold = holdOffList.find (name);
        Peer* peer = nullptr;
        if (auto p = peersByName.find (name); p != peersByName.end())
            peer = p->second.get();
        if (peer != nullptr)
        {
            const uint8_t state = peer->state.load();
            if (state == 1 && ! peer->stopRequested)
            {
                if (peer->linkId != 0)
                    sendDialResult (order.knobId, 1, order.orderNumber, peer->linkId);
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
        for (size_t i = 0; i < rowCount; ++i)
            if (std::strcmp (rows[i].name, name.c_str()) == 0)
                row = &rows[i];
        const AddressRecord* best = row != nullptr ? bestRecord (*row) : nullptr;
        if (row == nullptr || ! dialable (best) || row->lastSeenPass < row->redialAfterPass)
        {
            answer (6);
            continue;
        }
        if (! hasCapacity())
        {
            ++it;
            continue;
        }
        const AddressRecord record = *best;
        const uint8_t knobId[3] = { order.knobId[0], order.knobId[1], order.knobId[2] };
        const DialOrder copy = order;
        if (dialKnob (name.c_str(), knobId, 1, record, &copy))
            it = dialOrders.erase (it);
        else
            answer (3);
    }
}

void KnobWifiLinkTransport::chooseDials (int64_t now)
{
    if (stopping || rowCount == 0)
        return;
    int pairingPeers = 0;
    for (auto& [name, peer] : peersByName)
        if (peer->purpose == 2 && peer->state.load() != 2 && ! peer->stopRequested)
            ++pairingPeers;

    const auto ready = [&] (const Row& row) {
        uint8_t id[3];
        if (! parseKnobInstanceName (row.name, nullptr, id) || isKnown (id) || ! pairingWindowOpen || row.pairing == 0)
            return false; // not a pairing candidate
        return peersByName.count (row.name) == 0 && row.lastSeenPass >= row.redialAfterPass && pairingPeers == 0
               && backoffPermits (2, row.name, now) && now >= row.nextDialAt && dialable (bestRecord (row));
    };
    const auto tried = [this] (const Row& row) {
        return std::find (pairingTried.begin(), pairingTried.end(), row.name) != pairingTried.end();
    };
    bool untriedReady = false;
    for (size_t i = 0; i < rowCount && ! untriedReady; ++i)
        untriedReady = ready (rows[i]) && ! tried (rows[i]);

    for (size_t i = 0; i < rowCount; ++i)
    {
        Row& row = rows[i];
        if (! ready (row) || (untriedReady && tried (row)))
            continue;
        if (! hasCapacity())
            return;
        const AddressRecord record = *bestRecord (row);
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
    peer->socket.onMessage = [this, raw] (const uint8_t* data, size_t length) { peerMessage (*raw, data, length); };
    peersByName[name] = peer;
    try
    {
        peer->thread = std::thread ([this, raw] { runPeerSession (*raw); });
    }
    catch (const std::exception&)
    {
        // Without its thread the entry would never finish and would hold the name.
        peersByName.erase (name);
        log (std::string ("wifi: ") + name + ": thread constructor failed");
        noteDialFailure (name, record.endpoint);
        return false;
    }
    ++connectingCount;
    status = ! liveLinks.empty() ? "up" : "connecting";
    hasUpLink.store (! liveLinks.empty(), std::memory_order_release);
    return true;
}

void KnobWifiLinkTransport::countDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint)
{
    Row* row = findRow (name);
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

void KnobWifiLinkTransport::noteDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint)
{
    countDialFailure (name, endpoint);
    Row* row = name != nullptr ? findRow (name) : nullptr;
    if (row != nullptr)
        row->redialAfterPass = passCounter + 1;
    passRequested = true;
    if (row == nullptr)
        return;
    row->nextDialAt = environment.clock() + KnobReconnectCurve::delayMs (row->failures, randomFraction());
}

// ---- sessions ------------------------------------------------------------------------

bool KnobWifiLinkTransport::backoffPermits (uint8_t purpose, const char* name, int64_t now) const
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

void KnobWifiLinkTransport::requireFreshSighting (const char* name)
{
    if (Row* row = findRow (name))
        row->redialAfterPass = passCounter + 1;
}

void KnobWifiLinkTransport::peerMessage (Peer& peer, const uint8_t* data, size_t length)
{
    std::lock_guard guard (lock);
    if (peer.state.load() == 1 && peer.linkId != 0)
        sink.received (KnobCarrierId::wifi, peer.linkId, data, length, 0);
}

void KnobWifiLinkTransport::retirePeerLink (Peer& peer)
{
    if (peer.state.load() == 1 && peer.linkId != 0)
    {
        sink.linkEdge (KnobCarrierId::wifi, peer.linkId, false);
        sendQueues->closeLink (peer.linkId);
        liveLinks.erase (peer.linkId);
        if (Row* row = findRow (peer.name))
            row->hasLink = 0;
    }
    peer.state.store (2, std::memory_order_release);
    hasUpLink.store (! liveLinks.empty(), std::memory_order_release);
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
    const auto* entry = holdOffList.find (peer.name);
    if (entry == nullptr || entry->kind != 1)
        holdOffList.record (peer.name, 2, environment.clock());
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
        std::lock_guard guard (lock);
        stopFirst = peer.stopRequested;
    }
    const bool connected = ! stopFirst && connectPeer (peer);
    bool linkUp = false;
    {
        std::lock_guard guard (lock);
        if (connected && peer.stopRequested)
            closeWebSocket (peer.socket);
        --connectingCount;
        if (peer.stopRequested && ! connected)
        {
        }
        else if (! connected)
        {
            if (! stopping)
            {
                notePeerFailure (peer);
                lastOutcome = 1;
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
        std::lock_guard guard (lock);
        finishPeer (peer);
    }
    closeWebSocket (peer.socket);
    wake.notify_all();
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
    Row* row = findRow (peer.name);
    uint8_t id[3];
    if (! parseKnobInstanceName (peer.name, nullptr, id))
        return refuse();
    uint8_t purpose = 0;
    if (isKnown (id))
        purpose = 1;
    else if ((row != nullptr ? row->pairing : peer.endpoint.pairing) != 0 && pairingWindowOpen)
        purpose = 2;
    if (purpose == 0)
        return refuse();
    peer.purpose = purpose;
    if (! peer.fromDialOrder && ! backoffPermits (purpose, peer.name, environment.clock()))
        return refuse();
    const auto entry = peersByName.find (peer.name);
    if (entry == peersByName.end() || entry->second.get() != &peer)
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
    liveLinks[linkId] = entry->second;
    if (row != nullptr)
    {
        for (uint64_t i = 0; i < row->recordCount; ++i)
            if (endpointsMatch (row->records[i].endpoint, peer.endpoint))
                row->records[i].failures = 0;
        row->failures = 0;
        row->nextDialAt = 0;
        row->hasLink = 1;
    }
    lastOutcome = 0;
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
        if (closedLinks.size() > 20)
            closedLinks.pop_front();
        closedLinks.push_back (record);
        retirePeerLink (peer);
        if (peer.purpose == 2)
            requireFreshSighting (peer.name);
        const bool knownAndProven = peer.proven && nameIsKnown (peer.name);
        if (! (peer.fromDialOrder && peer.dialBypass != 0 && ! knownAndProven))
        {
            const auto* entry = holdOffList.find (peer.name);
            if (entry == nullptr || entry->kind != 1)
                holdOffList.record (peer.name, knownAndProven ? 3 : 2, environment.clock());
        }
        if (knownAndProven)
            lastOutcome = 3;
        else
        {
            lastOutcome = 2;
            passRequested = true;
        }
    }
    peer.state.store (2, std::memory_order_release);
    refreshStatusWord();
}

// ---- discovery -----------------------------------------------------------------------

bool KnobWifiLinkTransport::isKnobOfInterest (const char* name, uint8_t pairing) const
{
    uint8_t id[3];
    if (parseKnobInstanceName (name, nullptr, id) && (isKnown (id) || (pairing != 0 && pairingWindowOpen)))
        return true;
    if (rowIndex (name) >= 0)
        return true;
    const auto* entry = holdOffList.find (name);
    return entry != nullptr && entry->kind == 1;
}

bool KnobWifiLinkTransport::evictForNewRow (bool fallbackToLast)
{
    int victim = -1;
    for (size_t i = 0; i < rowCount; ++i)
    {
        const Row& row = rows[i];
        if (row.pinned != 0 || row.hasLink != 0 || row.missCount <= 0)
            continue;
        if (victim < 0 || row.missCount > rows[victim].missCount)
            victim = static_cast<int> (i);
    }
    if (victim < 0 && fallbackToLast)
        for (size_t i = rowCount; i-- > 0 && victim < 0;)
            if (rows[i].pinned == 0 && rows[i].hasLink == 0)
                victim = static_cast<int> (i);
    if (victim < 0)
        return false;
    removeRow (static_cast<size_t> (victim));
    return true;
}

uint8_t KnobWifiLinkTransport::noteSighting (const char* name, const uint8_t* knobId, const KnobCarrier::Endpoint& endpoint,
                                             bool wanted, const char* interfaceText)
{
    Row* row = findRow (name);
    uint8_t result = 1;
    if (row == nullptr)
    {
        if (! wanted)
            return 0;
        if (rowCount == maxRows && ! evictForNewRow (false))
            return 0;
        row = &rows[rowCount++];
        *row = Row {};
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

void KnobWifiLinkTransport::recordLinkEnd (const char* name, const uint8_t* knobId, uint8_t purpose, uint8_t kind, bool byTilmet)
{
    holdOffList.record (name, kind, environment.clock());
    if (kind == 1)
    {
        if (Row* row = findRow (name))
            row->pinned = 1;
        else if (rowCount < maxRows || evictForNewRow (true))
        {
            Row& added = rows[rowCount++];
            added = Row {};
            copyText (added.name, sizeof (added.name), name);
            std::memcpy (added.knobId, knobId, 3);
            added.lastSeenPass = passCounter;
            added.pinned = 1;
        }
    }
    else if (Row* row = findRow (name))
    {
        row->pinned = 0;
    }
    if (purpose == 2 && byTilmet && kind == 2 && pairingWindowOpen
        && std::find (pairingTried.begin(), pairingTried.end(), name) == pairingTried.end())
        pairingTried.emplace_back (name);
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
    for (auto it = peersByName.begin(); it != peersByName.end();)
        if (it->second->finished.load())
        {
            out.push_back (it->second);
            it = peersByName.erase (it);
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
    for (auto& entry : sightings)
        if (entry.endpoint.port == endpoint.port && std::strcmp (entry.name, sighting.name) == 0
            && (entry.endpoint.address[0] != 0 ? std::strcmp (entry.endpoint.address, endpoint.address) == 0
                                               : equalsIgnoringCase (entry.endpoint.host, endpoint.host)))
        {
            entry.endpoint = endpoint;
            copyText (entry.interfaceText, sizeof (entry.interfaceText), text);
            return true;
        }
    {
        std::lock_guard guard (lock);
        if (! isKnobOfInterest (sighting.name, endpoint.pairing))
            return true;
    }
    if (sightings.size() >= maxSightings)
    {
        sightingsOverflow = true;
        return false;
    }
    sighting.endpoint = endpoint;
    copyText (sighting.interfaceText, sizeof (sighting.interfaceText), text);
    sightings.push_back (sighting);
    return true;
}

void KnobWifiLinkTransport::noteQueriedInterface (const char* localAddress)
{
    if (localAddress == nullptr)
        return;
    if (std::find (queriedInterfaces.begin(), queriedInterfaces.end(), localAddress) != queriedInterfaces.end())
        return;
    if (queriedInterfaces.size() >= maxQueriedInterfaces || std::strlen (localAddress) >= 16)
        queriedOverflow = true;
    else
        queriedInterfaces.emplace_back (localAddress);
}

void KnobWifiLinkTransport::discoveryLoop()
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now();
    std::vector<PeerPointer> finished;
    for (;;)
    {
        std::unique_lock guard (lock);
        if (stopping)
            break;
        // 1. the watcher's events
        std::vector<KnobMdnsWatcher::Event> events;
        events.swap (pendingEvents);
        eventsPending = false;
        if (! events.empty())
        {
            bool reported = false;
            for (const auto& event : events)
            {
                char canonical[18];
                uint8_t id[3];
                if (! parseKnobInstanceName (event.endpoint.host, canonical, id))
                    continue;
                if (event.kind == KnobMdnsWatcher::Event::lost)
                {
                    const int index = rowIndex (canonical);
                    if (index >= 0 && rows[index].hasLink == 0)
                    {
                        removeRow (static_cast<size_t> (index));
                        holdOffList.remove (canonical);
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
                        sendState (*findRow (canonical));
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
        guard.unlock();
        joinPeers (finished);

        // 3. links whose local address went away: shut down, the session ends itself
        std::vector<PeerPointer> lost;
        guard.lock();
        if (addressLossPending)
        {
            addressLossPending = false;
            for (auto& [id, peer] : liveLinks)
                if (peer->addressLost)
                {
                    peer->addressLost = false;
                    lost.push_back (peer);
                }
        }
        guard.unlock();
        for (auto& peer : lost)
        {
            peer->socket.open.store (false);
            std::lock_guard descriptorGuard (peer->socket.descriptorLock);
            if (peer->socket.descriptor >= 0)
                ::shutdown (peer->socket.descriptor, SHUT_RDWR);
        }
        lost.clear();

        // 4. wait
        guard.lock();
        if (stopping)
            break;
        if (! passRequested && (! pairingWindowOpen || Clock::now() < deadline))
        {
            const bool windowWas = pairingWindowOpen;
            const auto woken = [&] {
                return stopping || passRequested || eventsPending || addressLossPending || pairingWindowOpen != windowWas
                       || (pairingWindowOpen && Clock::now() >= deadline);
            };
            if (pairingWindowOpen)
                wake.wait_until (guard, deadline, woken);
            else
                wake.wait (guard, woken);
            continue;
        }
        // 5. a pass
        ++passCounter;
        passRequested = false;
        const uint16_t cadenceId = cadenceRequestId;
        cadenceRequestId = 0;
        const uint64_t pass = passCounter;
        guard.unlock();
        sightings.clear();
        queriedInterfaces.clear();
        sightingsOverflow = queriedOverflow = false;
        bool closed = false;
        {
            std::lock_guard queryGuard (querySockets.mutex);
            closed = querySockets.closed;
        }
        const bool wentOut = ! closed && environment.query (*this);
        const double r = randomFraction();

        guard.lock();
        if (stopping)
            break;
        for (const auto& sighting : sightings)
            noteSighting (sighting.name, sighting.knobId, sighting.endpoint,
                          isKnobOfInterest (sighting.name, sighting.endpoint.pairing), sighting.interfaceText);
        if (wentOut)
        {
            std::vector<std::string> removed;
            for (size_t i = 0; i < rowCount;)
            {
                Row& row = rows[i];
                bool keep = true;
                if (row.interfaceText[0] != 0
                    && std::find (queriedInterfaces.begin(), queriedInterfaces.end(), row.interfaceText) == queriedInterfaces.end())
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
                    removeRow (i);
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
        bool anyOfInterest = false;
        for (size_t i = 0; i < rowCount; ++i)
        {
            if (rows[i].lastSightedPass == pass && isKnown (rows[i].knobId))
                sendState (rows[i]);
            if (isKnown (rows[i].knobId) || (rows[i].pairing != 0 && pairingWindowOpen))
                anyOfInterest = true;
        }
        sendSighting (cadenceId, wentOut);
        if (! anyOfInterest && liveLinks.empty() && connectingCount == 0)
            lastOutcome = 0;
        ++passesDone;
        takeFinishedPeers (finished);
        const int64_t now = environment.clock();
        processDialOrders (now);
        chooseDials (now);
        refreshStatusWord();
        guard.unlock();
        joinPeers (finished);
        deadline = Clock::now() + std::chrono::milliseconds (static_cast<int64_t> ((0.5 + 0.5 * std::clamp (r, 0.0, 1.0)) * 1000.0));
    }
    {
        std::lock_guard guard (lock);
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
        std::lock_guard guard (lock);
        char canonical[18];
        if (stopping || ! parseKnobInstanceName (event.endpoint.host, canonical, nullptr))
            return;
        bool replaced = false;
        for (auto& pending : pendingEvents)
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
            if (pendingEvents.size() >= maxPendingEvents)
                return;
            pendingEvents.push_back (event);
        }
        eventsPending = true;
    }
    wake.notify_all();
}

void KnobWifiLinkTransport::watcherNudge (const char* reason)
{
    {
        std::lock_guard guard (lock);
        if (stopping)
            return;
        passRequested = true;
    }
    wake.notify_all();
    log (std::string ("wifi: ") + (reason != nullptr ? reason : "a nudge") + " — one safety-net query now");
}

void KnobWifiLinkTransport::watcherNetRaw (const KnobCarrier::NetRawEvent& event)
{
    bool any = false;
    {
        std::lock_guard guard (lock);
        if (stopping)
            return;
        if (event.source != KnobCarrier::NetRawEvent::routingSocket || event.osEventType != KnobCarrier::NetRawEvent::addressDeleted
            || event.hasAddress == 0)
            return;
        for (auto& [name, peer] : peersByName)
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
        if (any)
            addressLossPending = true;
    }
    if (any)
        wake.notify_all();
}
} // namespace RezovErizo
