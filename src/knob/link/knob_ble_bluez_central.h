#pragma once

#include "knob/link/knob_ble_central.h"

#include <memory>

namespace RezovErizo
{
/** The Bluetooth carrier's central on Linux: BlueZ over the system D-Bus (org.bluez
    Adapter1, Device1 and GattCharacteristic1, through GIO). A device's identifier is a
    name-based (version 5) UUID of the adapter's and the device's addresses, upper case,
    since BlueZ has no stable identifier of its own. Asking for the power alert powers the
    adapter, as the user's Pair click asks. A bond BlueZ makes with a knob (Paired turning
    true: a passkey pairing the knob's secure read started, or a pair order) is reported.
    Null when there is no system bus (word "no-bus") or no org.bluez on it ("no-bluez");
    unavailableWord then says which. */
std::unique_ptr<KnobBleCentral> makeBluezCentral (KnobBleCentralDelegate& delegate, KnobBlePost post, bool powerAlert,
                                                  const char** unavailableWord = nullptr);

/** The identifier of a device: a version 5 UUID of "ADAPTER/DEVICE" addresses. */
std::string bluezPeerKey (const std::string& adapterAddress, const std::string& deviceAddress);
} // namespace RezovErizo
