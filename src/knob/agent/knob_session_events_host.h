#pragma once

#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_session.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace RezovErizo
{
class KnobFirmwareOffers;
class KnobForgetting;
class KnobInputRelay;
class KnobLinkTable;
class KnobPairingStore;
class KnobPairingWindow;
class KnobWifiDials;

/** What the handling of the knob sessions' output reaches outside itself: the owners of
    what a session event changes, and the engine's sends. Engine thread only. */
class KnobSessionEventsHost
{
public:
    virtual ~KnobSessionEventsHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    virtual void logEvent (std::string_view source, std::string_view text) = 0;
    virtual KnobPairingStore& store() = 0;
    virtual KnobPairingState& pairingState() = 0;
    virtual KnobHost::Policy& policy() = 0;
    virtual KnobLinkTable& linkTable() = 0;
    virtual KnobWifiDials& wifiDials() = 0;
    virtual KnobForgetting& forgetting() = 0;
    virtual KnobInputRelay& inputRelay() = 0;
    virtual KnobPairingWindow& pairingWindow() = 0;
    /** The offer book, whose session holds end with the session. */
    virtual KnobFirmwareOffers& firmwareOffers() = 0;
    /** A firmware event (kinds 16-21), for the offers. */
    virtual void onFirmwareEvent (const KnobHost::Out::Event& event, int64_t now) = 0;
    /** The carrier the engine talks to this knob on; 0 for none. */
    virtual uint8_t currentTransport (const std::array<uint8_t, 8>& id) const = 0;
    virtual uint32_t drivenInstance() const = 0;
    /** The link child is connected and its build check passed. */
    virtual bool childAdmitted() const = 0;
    virtual bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) = 0;
    /** L_PAIR_STATE to one instance connection, or to every one for connection 0. */
    virtual void sendPairState (uint32_t connection, uint8_t result, uint8_t detail) = 0;
    virtual void broadcastStatus (int64_t now, bool force) = 0;
    /** The device state, the snapshot mirror and the relayed input ids start again. */
    virtual void restartActiveKnobRelay() = 0;
    virtual void promoteActiveKnobIfNone() = 0;
    virtual bool askBluetoothRetryNow (const KnobPairingState::Id& id, const char* reason, int64_t now, uint8_t attempt,
                                       bool force) = 0;
};
} // namespace RezovErizo
