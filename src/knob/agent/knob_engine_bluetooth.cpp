// This computer's Bluetooth adapter address as the link child reports it (all zero while
// the radio is off or absent). Engine thread only.

#include "knob/agent/knob_engine.h"

#include "common/knob/knob_local_frame.h"

#include <algorithm>
#include <cstdio>

namespace RezovErizo
{
namespace
{
// Built through fromUTF8 because the text is given as raw UTF-8 bytes, which a plain char
// conversion would not be sure to read as one character.
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

uint64_t bigEndianId (const KnobPairingState::Id& id) noexcept
{
    // The first byte ends up highest: an id of 00 00 00 00 00 00 01 02 gives 0x0102, which is 258.
    // The Wi-Fi records are looked up by this value, so the byte order must match the one used
    // when their keys were made.
    uint64_t value = 0;
    for (const auto b : id)
        value = (value << 8) | b;
    return value;
}

juce::String addressText (const KnobEngine::BluetoothAddress& address)
{
    // Six bytes give twelve hex digits plus the terminator. Each snprintf writes two digits and a
    // zero that the next round overwrites; the last zero lands in text[12].
    char text[13];
    for (size_t i = 0; i < address.size(); ++i)
        std::snprintf (text + 2 * i, 3, "%02x", address[i]);
    return text;
}
} // namespace

// Returns true only when the request was handed to the child. The checks before the send change
// nothing, so a false answer leaves the Wi-Fi record as it was.
bool KnobEngine::askBluetoothRetryNow (const KnobPairingState::Id& id, const char* reason, int64_t nowMs, uint8_t attempt, bool force)
{
    for (const auto& [link, entry] : liveLinks.entries())
        if (entry.carrier == 2 && entry.session != nullptr && entry.session->isEstablished() && entry.session->deviceId() == id)
            return false; // connected over Bluetooth already
    // A damaged store counts as holding no record, so nothing is asked on the strength of its
    // contents.
    const auto* record = pairingStore.damaged ? nullptr : pairingStore.find (id.data());
    if (record == nullptr || ! record->hasAddress || ! record->bonded)
        return false;
    // An all-zero adapter means the radio is off or absent, so the request ends here.
    const auto none = [] (const uint8_t* bytes, size_t n) { return std::all_of (bytes, bytes + n, [] (uint8_t b) { return b == 0; }); };
    if (none (adapter.data(), adapter.size()))
        return false;
    // The records are not synced here: callers may be walking them.
    auto wifi = wifiDials.records().find (bigEndianId (id));
    // Unless forced, a knob that prefers transport 2 and does not advertise state 254 is left on
    // Wi-Fi. A stale claim lets attempts 0 and 1 through to Bluetooth; from attempt 2 on it stops
    // here as well.
    if (! force && wifi != wifiDials.records().end() && wifi->second.advertisedState != 254 && wifi->second.transportPreference == 2
        && (! wifi->second.staleClaim || attempt >= 2))
        return false; // served over Wi-Fi
    if (channel.childConnection() == 0 || ! admission.admitted())
        return false;
    // Only address type 0 is asked for, and both parts that go into the payload must hold
    // something other than zeros.
    if (record->addressType != 0 || none (id.data() + 3, 3) || none (record->address.data(), 6))
        return false;
    // Bytes 0 to 2 take id bytes 3 to 5, bytes 3 to 8 take the stored address, and byte 9 stays
    // zero.
    uint8_t payload[10] {};
    std::copy (id.begin() + 3, id.begin() + 6, payload);
    std::copy (record->address.begin(), record->address.end(), payload + 3);
    if (! sendToChild (LocalFrame::L_BLE_RETRY_NOW, payload, sizeof (payload)))
        return false;
    // Noted only after a successful send, so a request that never left does not count as asked.
    if (wifi != wifiDials.records().end())
    {
        wifi->second.bluetoothRetryAt = nowMs;
        wifi->second.bluetoothRetryAsked = true;
    }
    trace ("knob: bluetooth: " + juce::String (reason) + " " + dash + " asking the child to try device " + KnobPairingStore::idText (id.data())
           + " over Bluetooth now (L_BLE_RETRY_NOW)");
    return true;
}

// Reads seven bytes, the address and then the random flag, without a length check; the caller must
// have made sure they are there.
void KnobEngine::onBluetoothAdapter (const uint8_t* payload)
{
    BluetoothAddress address;
    std::copy (payload, payload + address.size(), address.begin());
    const bool random = payload[6] == 1;
    // A repeated report is dropped, so the trace shows changes only. The flag is compared too,
    // because the same address may turn from public to random.
    if (address == adapter && random == adapterRandom)
        return;
    adapter = address;
    adapterRandom = random;
    if (std::all_of (address.begin(), address.end(), [] (uint8_t b) { return b == 0; }))
        return trace ("knob: bluetooth: this computer's Bluetooth radio is off or absent " + dash
                      + " no automatic Bluetooth bond until it is switched on");
    trace ("knob: bluetooth: this computer's adapter address is " + addressText (address) + (random ? " (random)" : " (public)"));
}
} // namespace RezovErizo
