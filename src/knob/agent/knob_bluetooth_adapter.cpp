// This computer's Bluetooth adapter as the link child reports it (KnobBluetoothAdapter).
// Engine thread only.

#include "knob/agent/knob_bluetooth_adapter.h"

#include "common/knob/knob_local_frame.h"
#include "knob/agent/knob_link_table.h"
#include "knob/agent/knob_pairing_store.h"
#include "knob/agent/knob_wifi_dials.h"

#include <algorithm>
#include <cstdio>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");
juce::String addressText (const KnobBluetoothAdapter::Address& address)
{
    // Twelve digits and a terminating zero. Each snprintf ends with a zero that the next one
    // overwrites; the last lands on text[12].
    char text[13];
    for (size_t i = 0; i < address.size(); ++i)
        std::snprintf (text + 2 * i, 3, "%02x", address[i]);
    return text;
}
} // namespace

// All checks come before the send, and the Wi-Fi record is marked only once the send succeeded, so
// a false result leaves no trace of an ask.
bool KnobBluetoothAdapter::askRetryNow (const KnobPairingState::Id& id, const char* reason, int64_t nowMs, uint8_t attempt, bool force)
{
    for (const auto& [link, entry] : host.linkTable().entries())
        if (entry.carrier == 2 && entry.session != nullptr && entry.session->isEstablished() && entry.session->deviceId() == id)
            return false; // connected over Bluetooth already
    const auto& store = host.store();
    // A damaged store counts as one that does not know the knob.
    const auto* record = store.damaged ? nullptr : store.find (id.data());
    if (record == nullptr || ! record->hasAddress || ! record->bonded)
        return false;
    const auto none = [] (const uint8_t* bytes, size_t n) { return std::all_of (bytes, bytes + n, [] (uint8_t b) { return b == 0; }); };
    if (none (adapter.data(), adapter.size()))
        return false;
    // The records are not synced here: callers may be walking them.
    auto& records = host.wifiDials().records();
    auto wifi = records.find (knobIdKey (id));
    // A stale claim stops counting as Wi-Fi service while attempt is below 2: with staleClaim set,
    // attempt 0 goes on to the ask and attempt 2 returns here. A knob without a Wi-Fi record is
    // never held back by this test.
    if (! force && wifi != records.end() && wifi->second.advertisedState != 254 && wifi->second.transportPreference == 2
        && (! wifi->second.staleClaim || attempt >= 2))
        return false; // served over Wi-Fi
    if (! host.childAdmitted())
        return false;
    if (record->addressType != 0 || none (id.data() + 3, 3) || none (record->address.data(), 6))
        return false;
    // Id bytes 3 to 5 go to the front and the address follows from byte 3; what the copies do not
    // reach stays zero.
    uint8_t payload[10] {};
    std::copy (id.begin() + 3, id.begin() + 6, payload);
    std::copy (record->address.begin(), record->address.end(), payload + 3);
    if (! host.sendToChild (LocalFrame::L_BLE_RETRY_NOW, payload, sizeof (payload)))
        return false;
    if (wifi != records.end())
    {
        wifi->second.bluetoothRetryAt = nowMs;
        wifi->second.bluetoothRetryAsked = true;
    }
    host.trace ("knob: bluetooth: " + juce::String (reason) + " " + dash + " asking the child to try device " + KnobPairingStore::idText (id.data())
                + " over Bluetooth now (L_BLE_RETRY_NOW)");
    return true;
}

// The payload must hold at least seven bytes: the address, then its kind, where 1 is random and
// any other value public. An all-zero public report right after clear() equals the cleared state,
// so it is passed over without the radio-off line.
void KnobBluetoothAdapter::onAdapter (const uint8_t* payload)
{
    Address address;
    std::copy (payload, payload + address.size(), address.begin());
    const bool random = payload[6] == 1;
    if (address == adapter && random == adapterRandom)
        return;
    adapter = address;
    adapterRandom = random;
    if (std::all_of (address.begin(), address.end(), [] (uint8_t b) { return b == 0; }))
        return host.trace ("knob: bluetooth: this computer's Bluetooth radio is off or absent " + dash
                           + " no automatic Bluetooth bond until it is switched on");
    host.trace ("knob: bluetooth: this computer's adapter address is " + addressText (address) + (random ? " (random)" : " (public)"));
}

void KnobBluetoothAdapter::onSighting (const Address& address, bool seen)
{
    if (seen)
        sightings.insert (address);
    else
        sightings.erase (address);
}

// driveStartRetryAt is left alone, so the 6 s spacing of drive start asks carries over to the next
// child.
void KnobBluetoothAdapter::clear()
{
    adapter = {};
    adapterRandom = false;
    sightings.clear(); // a new child reports what it sees again
}

// The time moves only when an ask was really sent, so a refused one may be tried again at the next
// call. After a send at 10000, a call at 15999 is too early and one at 16000 may ask.
void KnobBluetoothAdapter::askOnDriveStart (const KnobPairingState::Id& id, bool askedLately, int64_t nowMs)
{
    if (! askedLately && (driveStartRetryAt == 0 || nowMs - driveStartRetryAt >= 6000)
        && askRetryNow (id, "drive start", nowMs, 0, false))
        driveStartRetryAt = nowMs;
}
} // namespace RezovErizo
