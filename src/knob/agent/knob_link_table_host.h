#pragma once

#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_policy.h"
#include "knob/agent/knob_session.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace RezovErizo
{
/** What the link table reaches outside itself; engine thread only. */
class KnobLinkTableHost
{
public:
    virtual ~KnobLinkTableHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    virtual void logEvent (std::string_view source, std::string_view text) = 0;
    virtual int64_t now() const = 0;
    /** The pairing facts: the table keeps what the policy reads of each live link. */
    virtual KnobPairingState& pairingState() = 0;
    virtual KnobHost::Policy& policy() = 0;
    /** A frame to the link child; nothing goes out unless it is connected and admitted. */
    virtual bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) = 0;
    /** What a session produced: its frames go to the child, its events to their owners. */
    virtual void onSessionOutput (const KnobHost::Out& out, int64_t now) = 0;
    /** Whether a session carries the chosen knob on that knob's current transport. */
    virtual bool carriesActiveKnob (const KnobHost::Session& session) const = 0;
    /** The link dialled to tell a knob it was forgotten ended (KnobForgetting). */
    virtual void endForgetNotice (const KnobPairingState::Id& id, int64_t now) = 0;
};
} // namespace RezovErizo
