#pragma once

#include "knob/agent/knob_bluetooth_adapter_host.h"
#include "knob/agent/knob_pairing_state.h"

#include <array>
#include <cstdint>
#include <set>

namespace RezovErizo
{
/** This computer's Bluetooth adapter as the link child reports it: its address (all zero
    while the radio is off or absent) and kind, the knob addresses its carrier sees now,
    and the L_BLE_RETRY_NOW asks made through it. Cleared when all links are dropped; a
    new child reports it again.

    Threads: the engine thread calls everything. No lock: only that thread touches it. */
class KnobBluetoothAdapter
{
public:
    using Address = std::array<uint8_t, 6>;

    explicit KnobBluetoothAdapter (KnobBluetoothAdapterHost& host) : host (host) {}

    /** L_BLE_ADAPTER, checked: traced only when the address or its kind changed. */
    void onAdapter (const uint8_t* payload);
    /** L_BLE_SIGHTING, checked: the knob address is seen now, or no longer. */
    void onSighting (const Address& address, bool seen);
    bool sees (const Address& address) const { return sightings.count (address) != 0; }
    /** The child is gone: the address and the sightings with it. */
    void clear();

    /** L_BLE_RETRY_NOW for a remembered, bonded knob that is not connected over Bluetooth
        already; force passes over a knob the Wi-Fi record says is served over Wi-Fi.
        attempt: the carrier of the session whose claim was lost, else 0. True when sent. */
    bool askRetryNow (const KnobPairingState::Id& id, const char* reason, int64_t now, uint8_t attempt, bool force);
    /** The drive start's own ask, at most every 6 s; askedLately: one was made for the knob
        within 6 s. */
    void askOnDriveStart (const KnobPairingState::Id& id, bool askedLately, int64_t now);

    const Address& address() const noexcept { return adapter; }
    bool addressRandom() const noexcept { return adapterRandom; }

private:
    KnobBluetoothAdapterHost& host;
    Address adapter {};
    bool adapterRandom = false;
    std::set<Address> sightings;
    int64_t driveStartRetryAt = 0; // 0 = never
};
} // namespace RezovErizo
