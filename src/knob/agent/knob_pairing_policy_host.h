#pragma once

#include "knob/agent/knob_crypto.h"
#include "knob/agent/knob_keyed_hash.h"
#include "knob/agent/knob_pairing_state.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace RezovErizo
{
/** What the pairing policy reaches outside itself; engine thread only. */
class KnobPairingPolicyHost
{
public:
    virtual ~KnobPairingPolicyHost() = default;
    virtual int64_t now() const = 0;
    virtual void trace (const juce::String& line) const = 0;
    virtual void logEvent (std::string_view source, std::string_view text) = 0;
    /** The engine's random source (a test's own, or the system's). */
    virtual void randomBytes (uint8_t* out, size_t length) = 0;
    /** The keyed hash and the X25519 ladder a test gave; null for the real ones. */
    virtual HmacFunction hmac() const = 0;
    virtual X25519Function x25519() const = 0;
    virtual bool pairingWindowOpen (int64_t now) const = 0;
    /** A knob no longer remembered: what it was offered concerns nobody now. */
    virtual void forgetOffersOf (const KnobPairingState::Id& id) = 0;
    /** After the remembered knobs changed: the keep list, then the carrier mask. */
    virtual void afterPairingChange (int64_t now) = 0;
};
} // namespace RezovErizo
