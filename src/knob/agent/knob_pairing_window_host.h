#pragma once

#include "knob/agent/knob_link_table.h"
#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_policy.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** What the radio pairing window reaches outside itself; engine thread only. */
class KnobPairingWindowHost
{
public:
    virtual ~KnobPairingWindowHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    /** The pairing facts: the window itself, the claim, the held secret, the last adoption. */
    virtual KnobPairingState& pairingState() = 0;
    virtual KnobHost::Policy& policy() = 0;
    /** The live links, whose Wi-Fi sessions are offered the window's code. */
    virtual KnobLinkTable& linkTable() = 0;
    virtual void onSessionOutput (const KnobHost::Out& out, int64_t now) = 0;
    /** The local connection is still open. */
    virtual bool hasConnection (uint32_t connection) const = 0;
    /** L_PAIR_STATE to one instance connection, or to every one for connection 0. */
    virtual void sendPairState (uint32_t connection, uint8_t result, uint8_t detail) = 0;
    /** L_STATUS to every instance at once. */
    virtual void broadcastStatus (int64_t now) = 0;
    /** After the remembered knobs or the window changed: the keep list, then the carrier mask. */
    virtual void afterPairingChange (int64_t now) = 0;
    virtual bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) = 0;
    /** The secret delivered to a knob that left before proving it is wiped. */
    virtual void clearHeldSecret() = 0;
    /** A Wi-Fi discovery pass from the link child: its report decides the dials, among
        them the pairing window's own. */
    virtual void requestWifiPass (int64_t now) = 0;
};
} // namespace RezovErizo
