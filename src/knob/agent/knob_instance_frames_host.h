#pragma once

#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_session.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
class KnobForgetting;
class KnobInstanceArbitration;
class KnobLinkTable;
class KnobListPublication;
class KnobPairingStore;
class KnobPairingWindow;
class KnobWifiDials;
struct KnobFacingState;

/** What the handling of the instances' frames reaches outside itself: the owners of what
    a frame changes, and the engine's sends. Engine thread only. */
class KnobInstanceFramesHost
{
public:
    virtual ~KnobInstanceFramesHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    virtual KnobPairingStore& store() = 0;
    virtual KnobPairingState& pairingState() = 0;
    virtual KnobHost::Policy& policy() = 0;
    virtual KnobInstanceArbitration& arbitration() = 0;
    /** What the driven instance published for the knob (kept by the active knob's mirror). */
    virtual KnobFacingState& facingState() = 0;
    virtual KnobForgetting& forgetting() = 0;
    virtual KnobPairingWindow& pairingWindow() = 0;
    virtual KnobListPublication& knobList() = 0;
    virtual KnobLinkTable& linkTable() = 0;
    virtual KnobWifiDials& wifiDials() = 0;
    /** The carrier of the knob's best established session (USB, Bluetooth, Wi-Fi); 0 for none. */
    virtual uint8_t bestEstablishedCarrier (const uint8_t* id) const = 0;
    /** After a change of the instance list or the wants flags, with the instance driven before it. */
    virtual void onDrivenInstanceChanged (uint32_t previous) = 0;
    /** L_TARGET to every instance. */
    virtual void broadcastTargets() = 0;
    virtual void broadcastStatus (int64_t now, bool force) = 0;
    virtual void onSessionOutput (const KnobHost::Out& out, int64_t now) = 0;
    virtual bool sendLocalFrame (uint32_t connection, uint8_t type, uint32_t value, const uint8_t* payload, size_t size) = 0;
    virtual void closeConnection (uint32_t connection, const juce::String& reason) = 0;
};
} // namespace RezovErizo
