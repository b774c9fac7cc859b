// A knob session's part of the Wi-Fi code exchange: the pairing window arms the typed
// code, the session runs the exchange on its frames and turns the outcome into events
// (5 started, 4 a pairing key delivered, 6 ended without one). Engine thread only.

#include "knob/agent/knob_session.h"

#include <openssl/crypto.h>

#include <cstring>

namespace RezovErizo::KnobHost
{
void Session::clearCodeExchange() noexcept
{
    exchange.clear();
    armedCode = 0xFFFF;
}

void Session::startCodeExchange (int64_t now, Policy& policy, Out& out)
{
    // One exchange at a time in the whole helper.
    if (policy.pairingInFlight())
        return clearCodeExchange();
    const auto send = [this, &out] (uint8_t type, const uint8_t* body, size_t length) { return queueWireFrame (type, body, length, out); };
    const uint16_t code = armedCode;
    exchangeTried = true;
    if (! exchange.start (code, device, knobVersion, policy, send))
    {
        clearCodeExchange();
        auto event = makeEvent (6);
        event.codeSpent = 0;
        out.events.push_back (event);
        return;
    }
    handshakeAt = now;
    out.events.push_back (makeEvent (5));
}

void Session::onExchangeFrame (const WireFrame& frame)
{
    auto& out = *stepOut;
    auto& policy = *stepPolicy;
    const auto send = [this, &out] (uint8_t type, const uint8_t* body, size_t length) { return queueWireFrame (type, body, length, out); };
    const auto outcome = exchange.onFrame (frame.type, frame.body, policy, send);
    handshakeAt = stepNow;
    if (outcome == CodeExchange::Outcome::waiting)
        return;
    if (outcome == CodeExchange::Outcome::failed)
    {
        auto event = makeEvent (6);
        event.codeSpent = exchange.spent() ? 1 : 0;
        clearCodeExchange();
        return push (event);
    }
    // The knob proved the code: its key waits for its AUTH, once this computer consents.
    if (! policy.grantCodeConsent (device.data(), carrierCode, stepNow))
    {
        clearCodeExchange();
        auto event = makeEvent (6);
        event.codeSpent = 1;
        return push (event);
    }
    std::memcpy (deliveredKey.data(), exchange.key().data(), deliveredKey.size());
    keyHeld = true;
    keyFromExchange = true;
    keyResumed = false;
    clearCodeExchange();
    push (makeEvent (4));
}

void Session::settleCodeExchange (int64_t now, Policy& policy, Out& out)
{
    const bool running = exchange.running();
    const bool keyWaits = keyHeld && keyFromExchange;
    // A key that was itself resumed from a hold is not put on hold again: its hold was
    // spent when it was resumed.
    const bool kept = carrierCode == 1 && keyWaits && ! keyResumed
                      && policy.holdDeliveredSecret (device.data(), deliveredKey.data(), now);
    if (! running && ! keyWaits)
        return; // nothing left over: a code the pairing window armed stays for this HELLO
    if (! kept)
    {
        auto event = makeEvent (6);
        event.codeSpent = 1;
        out.events.push_back (event);
    }
    clearCodeExchange();
}
} // namespace RezovErizo::KnobHost
