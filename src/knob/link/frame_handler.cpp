#include "knob/link/frame_handler.h"

#include "common/knob/knob_local_frame.h"
#include "common/knob/knob_wire_frame.h"
#include "knob/link/orskel_diagnostics.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace RezovErizo::Orskel
{
namespace
{
using namespace LocalFrame;

bool isCarrier (uint8_t c) noexcept { return c >= 1 && c <= 3; }

bool allZero (const uint8_t* bytes, size_t n) noexcept
{
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// A knob tag as six lower-case hex digits.
std::string tagText (const uint8_t* tag)
{
    char text[8];
    std::snprintf (text, sizeof (text), "%02x%02x%02x", tag[0], tag[1], tag[2]);
    return text;
}

// An address as six lower-case hex bytes separated by blanks.
std::string addressText (const uint8_t* address)
{
    char text[20];
    std::snprintf (text, sizeof (text), "%02x %02x %02x %02x %02x %02x", address[0], address[1], address[2], address[3],
                   address[4], address[5]);
    return text;
}

// Tag, address, byte 9: the shape shared by L_BLE_FORGET, L_BLE_RETRY_NOW and L_BLE_PAIR_NOW.
bool isBluetoothTarget (const uint8_t* p) noexcept
{
    return ! allZero (p, 3) && ! allZero (p + 3, 6) && p[9] == 0;
}
} // namespace

bool isHostAuthenticationFrame (const uint8_t* b, size_t length) noexcept
{
    if (b == nullptr || length < 26 || b[0] != 'Q' || b[1] != 'K' || b[2] != 2 || b[3] != 10 || b[5] != 16)
        return false;
    return KnobHost::Wire::crc16 (b, 24) == readU16 (b + 24);
}

FrameHandler::FrameHandler (SharedState& s, Sink& relay, const CarrierTable& table)
    : shared (s), sink (relay), carriers (table)
{
}

void FrameHandler::handle (const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < headerBytes || bytes[0] != magic || bytes[1] != version)
        return;
    const uint8_t type = bytes[2];
    const size_t n = bytes[3];
    if (n > maxPayloadBytes || ! isLocalFrameLengthValid (type, n) || length < headerBytes + n)
        return;
    const uint8_t* p = bytes + headerBytes;
    const bool sameBuild = shared.stampVerdict.load() == SharedState::sameBuild;

    switch (type)
    {
        case L_WIRE_TX:
            if (sameBuild)
                onWireTx (p, n);
            return; // device bytes go out here; the loop is not woken
        case L_PAIR_RADIO:
            onPairRadio (p);
            break;
        case L_CARRIER_MASK:
        {
            const uint32_t mask = readU32 (p);
            if (mask == 8 || mask == 10 || mask == 12 || mask == 14)
                shared.carrierMask = mask;
            break;
        }
        case L_HELPER_STAMP:
        {
            if (shared.stampVerdict.load() != SharedState::waitingForStamp)
                break;
            const bool same = KnobBuildStamp::isValidBuildStamp (p)
                              && std::memcmp (p, shared.ownStamp, KnobBuildStamp::fieldBytes) == 0;
            shared.stampVerdict = same ? SharedState::sameBuild : SharedState::anotherBuild;
            break;
        }
        case L_LINK_CLOSE:
            if (isCarrier (p[0]) && p[1] >= 1 && p[1] <= 9 && readU16 (p + 2) != 0 && p[4] <= 3 && p[5] == 0)
            {
                ParentOrder order;
                order.isClose = true;
                order.carrier = p[0];
                order.reason = p[1];
                order.linkId = readU16 (p + 2);
                order.hold = p[4];
                queue (order);
            }
            break;
        case L_LINK_KEEP:
            onLinkKeep (p, n);
            break;
        case L_WIFI_DIAL:
            if (sameBuild && p[3] >= 1 && p[3] <= 8 && p[4] <= 1 && p[5] == 0 && readU16 (p + 6) != 0)
            {
                ParentOrder order;
                std::memcpy (order.bytes, p, 8);
                queue (order);
            }
            break;
        case L_WIFI_CADENCE:
            if (sameBuild && readU16 (p) <= 30000 && p[4] == 0 && p[5] == 0)
            {
                std::lock_guard lock (shared.cadenceMutex);
                std::memcpy (shared.wifiCadence, p, 4);
                ++shared.cadenceGeneration;
            }
            break;
        case L_BLE_FORGET:
        case L_BLE_RETRY_NOW:
            if (sameBuild && isBluetoothTarget (p))
            {
                ParentOrder order;
                (type == L_BLE_FORGET ? order.isForget : order.isRetry) = true;
                std::memcpy (order.bytes, p, 10);
                queue (order);
            }
            break;
        case L_BLE_PAIR_NOW:
        {
            const uint32_t passkey = readU32 (p + 10);
            const uint16_t windowMs = readU16 (p + 14);
            if (sameBuild && isBluetoothTarget (p) && passkey < 1000000 && windowMs >= 1 && windowMs <= 60000)
            {
                ParentOrder order;
                order.isPair = true;
                std::memcpy (order.bytes, p, 9);
                order.passkey = passkey;
                order.windowMs = windowMs;
                queue (order);
            }
            break;
        }
        default:
            break;
    }
    sink.wake();
}

void FrameHandler::onPairRadio (const uint8_t* p)
{
    const uint8_t open = p[0];
    const uint8_t click = p[1];
    if (open > 1 || click > 1 || (click == 1 && open == 0) || readU16 (p + 2) != 0xFFFF)
        return;
    if (open == 1 && ! shared.pairWindowOpen)
        ++shared.pairWindowSeq;
    shared.pairWindowOpen = open == 1;
    shared.pairWindowWord = static_cast<uint32_t> (open + 2 * click) + 4 * shared.pairWindowSeq;
}

void FrameHandler::onWireTx (const uint8_t* p, size_t n)
{
    const uint16_t linkId = readU16 (p + 2);
    if (! isCarrier (p[0]) || p[1] > 1 || linkId == 0 || n < 5)
        return;
    auto* carrier = carriers.find (p[0]);
    if (carrier == nullptr)
        return;
    const uint8_t* device = p + 4;
    const size_t deviceBytes = n - 4;
    if (carrier->send (linkId, device, deviceBytes) && isHostAuthenticationFrame (device, deviceBytes))
        carrier->noteLinkProven (linkId);
}

void FrameHandler::onLinkKeep (const uint8_t* p, size_t n)
{
    const size_t count = p[0];
    if (count > 10 || p[1] != 0 || n != 2 + 3 * count)
        return;
    for (size_t i = 0; i < count; ++i)
        for (size_t j = i + 1; j < count; ++j)
            if (std::memcmp (p + 2 + 3 * i, p + 2 + 3 * j, 3) == 0)
                return; // a repeated tag spoils the whole list
    std::lock_guard lock (shared.allowlistMutex);
    std::memset (shared.allowlist, 0, sizeof (shared.allowlist));
    shared.allowlist[0] = static_cast<uint8_t> (count);
    std::memcpy (shared.allowlist + 1, p + 2, 3 * count);
    ++shared.allowlistGeneration;
}

void FrameHandler::queue (const ParentOrder& order)
{
    std::lock_guard lock (shared.ordersMutex);
    auto& orders = shared.orders;
    if (order.isDial())
    {
        size_t dials = 0;
        for (auto& waiting : orders)
            dials += waiting.isDial() ? 1 : 0;
        if (dials >= maxWaitingDials)
            for (auto waiting = orders.begin(); waiting != orders.end(); ++waiting)
                if (waiting->isDial())
                {
                    orders.erase (waiting);
                    break;
                }
    }
    orders.push_back (order);
}

void FrameHandler::applyAllowlist()
{
    const uint32_t generation = shared.allowlistGeneration.load();
    if (generation == allowlistSeen)
        return;
    uint8_t copy[SharedState::allowlistBytes];
    {
        std::lock_guard lock (shared.allowlistMutex);
        std::memcpy (copy, shared.allowlist, sizeof (copy));
    }
    allowlistSeen = generation;
    if (std::memcmp (copy, allowlistLogged, sizeof (copy)) != 0)
    {
        diagnostic ("orskel: the helper knows " + std::to_string (copy[0])
                    + " knob(s) \xe2\x80\x94 Wi-Fi opens a socket only to one of those, or to ONE knob advertising "
                      "pairing=1 while the pairing window is open");
        std::memcpy (allowlistLogged, copy, sizeof (copy));
    }
    carriers.forEach ([&copy] (OrskelTransport& carrier) { carrier.setAllowlist (copy); });
}

void FrameHandler::runOrderPass()
{
    std::vector<ParentOrder> taken;
    {
        std::lock_guard lock (shared.ordersMutex);
        taken.swap (shared.orders);
    }
    applyAllowlist();
    for (auto& order : taken)
        carryOut (order);
}

void FrameHandler::carryOut (ParentOrder& order)
{
    if (order.isClose)
    {
        auto* carrier = carriers.find (order.carrier);
        if (carrier == nullptr)
            return;
        diagnostic ("orskel: the helper closed link " + std::to_string (order.linkId) + " on " + carrier->name() + " (reason "
                    + std::to_string (order.reason) + ", hold " + std::to_string (order.hold) + ")");
        if (order.reason == 7)
            carrier->closeRefusedLink (order.linkId, order.hold);
        else if (order.reason == 2 && order.carrier == KnobCarrierId::ble)
            carrier->closeForgottenLink (order.linkId, order.hold);
        else
            carrier->closeLink (order.linkId, order.hold);
        return;
    }

    const uint8_t* tag = order.bytes;
    const uint8_t* address = order.bytes + 3;
    auto* bluetooth = carriers.find (KnobCarrierId::ble);
    if (order.isForget)
    {
        diagnostic ("orskel: the helper forgot the knob " + tagText (tag) + " \xe2\x80\x94 the OS Bluetooth pairing of its address "
                    + addressText (address) + " is removed where the OS allows (series I: by the address the knob sent)");
        if (bluetooth != nullptr)
            bluetooth->forgetBluetoothPairing (order.bytes);
        return;
    }
    if (order.isRetry)
    {
        diagnostic ("orskel: the helper asks for a Bluetooth attempt NOW to the knob " + tagText (tag) + " (" + addressText (address) + ")");
        if (bluetooth != nullptr)
            bluetooth->retryBluetoothNow (order.bytes);
        return;
    }
    if (order.isPair)
    {
        diagnostic ("orskel: the helper orders a programmatic Bluetooth pairing with the knob " + tagText (tag) + " ("
                    + addressText (address) + "), window " + std::to_string (order.windowMs) + " ms");
        uint8_t request[15] {};
        std::memcpy (request, order.bytes, 9);
        writeU32 (request + 9, order.passkey);
        request[13] = static_cast<uint8_t> (order.windowMs & 0xFF);
        request[14] = static_cast<uint8_t> (order.windowMs >> 8);
        if (bluetooth != nullptr)
            bluetooth->pairBluetoothNow (request);
        else
            diagnostic ("orskel: no Bluetooth carrier in this child \xe2\x80\x94 the pairing order is dropped");
        // The passkey lives no longer than the order.
        std::memset (request + 9, 0, 4);
        order.passkey = 0;
        return;
    }

    const uint8_t reason = order.bytes[3];
    const uint16_t orderNumber = readU16 (order.bytes + 6);
    diagnostic ("orskel: the helper orders a Wi-Fi dial (order " + std::to_string (orderNumber) + ", reason " + std::to_string (reason)
                + (order.bytes[4] == 1 ? ", bypassing a backoff)" : ")"));
    if (auto* wifi = carriers.find (KnobCarrierId::wifi))
    {
        wifi->dialWifi (order.bytes);
        return;
    }
    const uint8_t result[8] = { tag[0], tag[1], tag[2], 6, order.bytes[6], order.bytes[7], 0, 0 };
    sink.sendLocal (L_WIFI_DIAL_RESULT, result, sizeof (result));
}
} // namespace RezovErizo::Orskel
