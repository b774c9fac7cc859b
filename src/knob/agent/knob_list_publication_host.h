#pragma once

#include "knob/agent/knob_link_table.h"
#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_pairing_store.h"
#include "knob/agent/knob_wifi_dials.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

namespace RezovErizo
{
/** What the knob list publication reaches outside itself; engine thread only. */
class KnobListPublicationHost
{
public:
    virtual ~KnobListPublicationHost() = default;
    virtual const KnobPairingStore& store() const = 0;
    /** The pairing facts: whether the remembered knobs changed since the last publication
        (cleared once it went out). */
    virtual KnobPairingState& pairingState() = 0;
    virtual const KnobLinkTable& linkTable() const = 0;
    virtual const std::map<uint64_t, KnobWifiDeviceRecord>& wifiRecords() const = 0;
    /** The best carrier a knob is established on: USB, then Bluetooth, then Wi-Fi; 0 for none. */
    virtual uint8_t bestEstablishedCarrier (const uint8_t* id) const = 0;
    /** Every registered instance connection, in connection order. */
    virtual void forEachInstance (const std::function<void (uint32_t connection, uint32_t instance, uint32_t features)>& visit) const = 0;
    virtual bool sendLocalFrame (uint32_t connection, uint8_t type, uint32_t value, const uint8_t* payload, size_t size) = 0;
};
} // namespace RezovErizo
