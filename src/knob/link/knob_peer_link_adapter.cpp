#include "knob/link/knob_peer_link_adapter.h"

#include "common/knob/knob_local_frame.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace RezovErizo
{
KnobPeerLinkAdapter::KnobPeerLinkAdapter (OrskelSink& s, const Factory& factory, std::function<long long()> c,
                                          std::function<void (const char*)> l)
    : sink (s), clock (std::move (c)), logFn (std::move (l))
{
    if (factory)
        peer.reset (factory (*this));
    carrier = peer != nullptr ? peer->carrierId() : 0;
    queues = std::make_unique<KnobSendQueues> (carrier != KnobCarrierId::usb, queueCapacity,
                                               [this] (uint16_t id, const uint8_t* data, size_t length) {
                                                   return deliver (id, data, length);
                                               });
}

KnobPeerLinkAdapter::~KnobPeerLinkAdapter()
{
    stop();
    peer.reset();
    queues.reset();
}

int64_t KnobPeerLinkAdapter::now() const { return clock ? static_cast<int64_t> (clock()) : cachedNow; }

uint64_t KnobPeerLinkAdapter::address48 (const uint8_t* bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < 6; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

void KnobPeerLinkAdapter::sendAdapter (const uint8_t* address6, bool flag)
{
    uint8_t payload[8] {};
    if (address6 != nullptr)
        std::copy (address6, address6 + 6, payload);
    payload[6] = flag ? 1 : 0;
    sink.sendLocal (LocalFrame::L_BLE_ADAPTER, payload, sizeof (payload));
}

bool KnobPeerLinkAdapter::start()
{
    if (peer == nullptr || ! peer->start())
        return false;
    std::lock_guard<std::mutex> hold (addressMutex);
    if (! addressReported)
    {
        addressReported = true;
        lastAddress = 0;
        lastFlag = false;
        sendAdapter (nullptr, false);
    }
    return true;
}

void KnobPeerLinkAdapter::stop()
{
    {
        std::lock_guard<std::mutex> hold (mutex);
        for (auto& [key, record] : records)
            if (record.state == up && record.linkId != 0)
            {
                sink.linkEdge (carrier, record.linkId, false);
                queues->closeLink (record.linkId);
            }
        records.clear();
        listed.clear();
    }
    const bool locked = takeSendLock (std::chrono::milliseconds (stopWaitForSendMs));
    if (! locked && logFn)
        logFn ("orskel: stopping a carrier with a send still inside it (waited kStopWaitForSendMs)");
    if (peer != nullptr)
        peer->stop();
    if (locked)
        releaseSendLock();
    queues->stopAll();
    std::lock_guard<std::mutex> hold (addressMutex);
    if (addressReported)
    {
        const bool hadAddress = lastAddress != 0;
        addressReported = false;
        lastAddress = 0;
        lastFlag = false;
        if (hadAddress)
            sendAdapter (nullptr, false);
    }
}

void KnobPeerLinkAdapter::setPairingWindow (bool open)
{
    if (peer != nullptr)
        peer->setPairingWindow (open);
}

void KnobPeerLinkAdapter::requestRadioPower()
{
    if (peer != nullptr)
        peer->requestRadioPower();
}

void KnobPeerLinkAdapter::setAllowlist (const uint8_t* list)
{
    if (peer == nullptr || list == nullptr)
        return;
    const size_t count = std::min<size_t> (list[0], 10);
    peer->setAllowlist (reinterpret_cast<const uint8_t (*)[3]> (list + 1), count);
}

bool KnobPeerLinkAdapter::send (uint16_t linkId, const uint8_t* data, size_t length)
{
    return queues->push (linkId, data, length);
}

void KnobPeerLinkAdapter::noteLinkProven (uint16_t linkId)
{
    std::lock_guard<std::mutex> hold (mutex);
    if (auto* record = upRecord (linkId))
        holds.markProven (*record->key, now());
}

void KnobPeerLinkAdapter::forgetBluetoothPairing (const uint8_t* order)
{
    if (peer != nullptr && order != nullptr)
        peer->forgetPairing (address48 (order + 3));
}

void KnobPeerLinkAdapter::retryBluetoothNow (const uint8_t* order)
{
    if (peer != nullptr && order != nullptr)
        peer->retryNow (address48 (order + 3));
}

void KnobPeerLinkAdapter::pairBluetoothNow (const uint8_t* order)
{
    if (peer == nullptr || order == nullptr)
        return;
    const uint32_t passkey = static_cast<uint32_t> (order[9]) | (static_cast<uint32_t> (order[10]) << 8)
                             | (static_cast<uint32_t> (order[11]) << 16) | (static_cast<uint32_t> (order[12]) << 24);
    const uint16_t windowMs = static_cast<uint16_t> (order[13] | (order[14] << 8));
    peer->pairNow (address48 (order + 3), passkey, windowMs);
}

KnobPeerLinkAdapter::PeerRecord* KnobPeerLinkAdapter::upRecord (uint16_t linkId)
{
    if (linkId == 0)
        return nullptr;
    for (auto& [key, record] : records)
        if (record.state == up && record.linkId == linkId)
            return &record;
    return nullptr;
}

KnobPeerLinkAdapter::PeerRecord& KnobPeerLinkAdapter::recordFor (const std::string& key)
{
    auto found = records.find (key);
    if (found == records.end())
    {
        found = records.emplace (key, PeerRecord {}).first;
        found->second.key = std::make_shared<const std::string> (key);
    }
    return found->second;
}

void KnobPeerLinkAdapter::bringUp (PeerRecord& record, int64_t nowMs)
{
    const uint16_t id = sink.allocateLinkId (carrier);
    if (id != 0)
    {
        record.linkId = id;
        record.state = up;
        if (carrier == KnobCarrierId::ble && peer != nullptr)
        {
            uint8_t bond = peer->bondState (*record.key);
            if (bond >= 3)
                bond = 0;
            const uint8_t payload[4] { static_cast<uint8_t> (id & 0xff), static_cast<uint8_t> (id >> 8), bond, 0 };
            sink.sendLocal (LocalFrame::L_BLE_BOND, payload, sizeof (payload));
        }
        sink.linkEdge (carrier, id, true);
        if (queues->openLink (id))
            return;
        sink.linkEdge (carrier, id, false);
        queues->closeLink (id);
        record.linkId = 0;
    }
    holds.record (*record.key, 2, nowMs);
    record.state = held;
}

bool KnobPeerLinkAdapter::closeRecord (PeerRecord& record, uint8_t hold, int64_t nowMs)
{
    if (record.state != up)
        return false;
    if (record.linkId != 0)
    {
        sink.linkEdge (carrier, record.linkId, false);
        queues->closeLink (record.linkId);
    }
    record.linkId = 0;
    uint8_t kind = hold;
    if (kind == 3 && carrier != KnobCarrierId::wifi)
        kind = 0;
    if (kind == 1 && carrier == KnobCarrierId::ble)
        kind = 2;
    holds.record (*record.key, kind, nowMs);
    if (kind != 0)
        record.state = held;
    else
    {
        record.state = idle;
        if (record.present)
            bringUp (record, nowMs);
    }
    return true;
}

void KnobPeerLinkAdapter::setPresence (PeerRecord& record, bool present, int64_t nowMs)
{
    record.present = present;
    const int64_t at = nowMs < 0 ? now() : nowMs;
    if (present)
    {
        if (record.state == held)
        {
            if (nowMs < 0)
                return;
            const auto* entry = holds.find (*record.key);
            if (entry == nullptr || entry->kind == 0 || (entry->kind == 2 && nowMs >= entry->until))
            {
                record.state = idle;
                record.dropRequested = false;
                bringUp (record, at);
            }
            return;
        }
        if (record.state == idle)
            bringUp (record, at);
        return;
    }
    if (record.state == up && record.linkId != 0)
    {
        sink.linkEdge (carrier, record.linkId, false);
        queues->closeLink (record.linkId);
    }
    record.linkId = 0;
    if (record.dropRequested && record.state == held)
    {
        const auto* entry = holds.find (*record.key);
        if (entry != nullptr && entry->kind == 2 && (nowMs < 0 || nowMs < entry->until))
            return;
    }
    record.state = idle;
    holds.remove (*record.key);
    record.dropRequested = false;
}

void KnobPeerLinkAdapter::closeLink (uint16_t linkId, uint8_t hold)
{
    std::lock_guard<std::mutex> lock (mutex);
    if (auto* record = upRecord (linkId))
        closeRecord (*record, hold, now());
}

void KnobPeerLinkAdapter::closeAndDrop (uint16_t linkId, uint8_t hold, bool forgotten)
{
    std::shared_ptr<const std::string> key;
    {
        std::lock_guard<std::mutex> lock (mutex);
        auto* record = upRecord (linkId);
        if (record == nullptr || ! closeRecord (*record, hold, now()) || record->state != held)
            return;
        const auto* entry = holds.find (*record->key);
        if (entry == nullptr || entry->kind != 2)
            return;
        record->dropRequested = true;
        key = record->key;
    }
    if (peer == nullptr)
        return;
    if (forgotten)
        peer->dropForgottenPeer (*key);
    else
        peer->dropRefusedPeer (*key);
}

void KnobPeerLinkAdapter::tick (int64_t nowMs)
{
    std::vector<std::string> keys;
    if (peer != nullptr)
        peer->listPeers (keys);
    std::vector<uint16_t> overflowed;
    queues->takeLinksToClose (overflowed);
    std::lock_guard<std::mutex> lock (mutex);
    cachedNow = nowMs;
    listed = keys;
    for (auto id : overflowed)
        if (auto* record = upRecord (id))
            closeRecord (*record, carrier == KnobCarrierId::wifi ? 2 : 0, nowMs);
    const std::set<std::string> present (listed.begin(), listed.end());
    for (auto& key : listed)
        setPresence (recordFor (key), true, nowMs);
    for (auto& [key, record] : records)
        if (present.count (key) == 0)
            setPresence (record, false, nowMs);
    for (auto it = records.begin(); it != records.end();)
    {
        if (it->second.state == idle && ! it->second.present && ! it->second.dropRequested)
            it = records.erase (it);
        else
            ++it;
    }
}

void KnobPeerLinkAdapter::listLinks (std::vector<uint16_t>& out) const
{
    std::lock_guard<std::mutex> lock (mutex);
    for (auto& [key, record] : records)
        if (record.state == up && record.linkId != 0)
            out.push_back (record.linkId);
}

bool KnobPeerLinkAdapter::takeSendLock (std::optional<std::chrono::milliseconds> bound)
{
    std::unique_lock<std::mutex> gate (sendGate);
    const auto free = [this] { return ! sendHeld; };
    if (! bound)
        sendFree.wait (gate, free);
    else if (! sendFree.wait_for (gate, *bound, free))
        return false;
    sendHeld = true;
    return true;
}

void KnobPeerLinkAdapter::releaseSendLock()
{
    {
        std::lock_guard<std::mutex> gate (sendGate);
        sendHeld = false;
    }
    sendFree.notify_all();
}

bool KnobPeerLinkAdapter::deliver (uint16_t linkId, const uint8_t* data, size_t length)
{
    takeSendLock();
    struct Release
    {
        KnobPeerLinkAdapter& adapter;
        ~Release() { adapter.releaseSendLock(); }
    } sending { *this };
    std::shared_ptr<const std::string> key;
    {
        std::lock_guard<std::mutex> lock (mutex);
        auto* record = upRecord (linkId);
        if (record == nullptr)
            return false;
        key = record->key;
    }
    return peer != nullptr && peer->sendToPeer (*key, data, length);
}

void KnobPeerLinkAdapter::onPeerData (int, const std::string& key, const uint8_t* data, size_t length, uint8_t flag)
{
    std::lock_guard<std::mutex> lock (mutex);
    const auto found = records.find (key);
    if (found != records.end() && found->second.state == up && found->second.linkId != 0)
        sink.received (carrier, found->second.linkId, data, length, flag);
}

void KnobPeerLinkAdapter::onPeerState (int, const std::string& key, bool isUp)
{
    std::lock_guard<std::mutex> lock (mutex);
    auto found = records.find (key);
    if (found == records.end() && ! isUp)
        return;
    auto& record = found != records.end() ? found->second : recordFor (key);
    if (isUp != record.present || (isUp && record.state == idle))
        setPresence (record, isUp, -1);
}

void KnobPeerLinkAdapter::onCarrierNote (int, uint8_t kind, bool hasValue, uint16_t value, const char* text)
{
    sink.carrierNote (carrier, kind, hasValue, value, text);
}

void KnobPeerLinkAdapter::log (int, const char* text)
{
    if (text != nullptr && logFn)
        logFn (text);
}

void KnobPeerLinkAdapter::onAdapterAddress (int, uint64_t address, bool flag)
{
    std::lock_guard<std::mutex> lock (addressMutex);
    flag = flag && address != 0;
    if (addressReported && address == lastAddress && flag == lastFlag)
        return;
    lastAddress = address;
    lastFlag = flag;
    addressReported = true;
    uint8_t bytes[6];
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<uint8_t> (address >> (8 * (5 - i)));
    sendAdapter (bytes, flag);
}

void KnobPeerLinkAdapter::onRadioAnswer (int, uint8_t answeredLater, uint8_t code)
{
    if (code < 1 || code > 5)
        return;
    const uint8_t payload[4] { answeredLater, code, 0, 0 };
    sink.sendLocal (LocalFrame::L_RADIO_ASK, payload, sizeof (payload));
}
} // namespace RezovErizo
