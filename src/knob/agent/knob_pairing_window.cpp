// The radio pairing window: while a user's Pair click holds it open (120 s at most),
// unknown knobs may pair over Bluetooth, and once the user typed the knob's 4-digit code
// a Wi-Fi knob may pair through the code exchange. Instances open, update and close it
// with L_PAIR_RADIO and learn how it ended from L_PAIR_STATE; the link child is told
// whether it is open and whether it may power the radio. Engine thread only, no locks.

#include "knob/agent/knob_engine.h"

#include "common/knob/knob_local_frame.h"
#include "knob/agent/knob_policy_impl.h"

#include <limits>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

constexpr int64_t kWindowMs = 120000;
constexpr int64_t kCodeSearchMs = 5000;

const char* radioAnswerWord (uint8_t answer) noexcept
{
    switch (answer)
    {
        case 1: return "on";
        case 2: return "off";
        case 3: return "denied";
        case 4: return "no adapter";
        default: return "unsupported";
    }
}
} // namespace

void KnobEngine::onPairRadio (uint32_t connectionId, uint32_t instanceId, bool open, uint16_t code, int64_t nowMs)
{
    if (open)
        return openRadioPairingWindow (code, nowMs, instanceId, connectionId);

    auto& window = pairing.window;
    if (window.open && window.opener != 0 && connections.count (window.opener) != 0 && connectionId != window.opener)
    {
        trace ("knob: instance " + juce::String (instanceId) + " asked to close a radio pairing window it did not open " + dash
               + " ignored");
        return sendPairState (connectionId, 0, 0);
    }
    if (window.open)
    {
        trace ("knob: the radio pairing window was CLOSED by instance " + juce::String (instanceId));
        return endRadioPairingWindow (nowMs, 0, 0, 0);
    }
    endRadioPairingWindow (nowMs, 0, 0, connectionId);
}

void KnobEngine::openRadioPairingWindow (uint16_t code, int64_t nowMs, uint32_t instanceId, uint32_t connectionId)
{
    // One code exchange at a time: a new window or code would pull the code from under it.
    for (const auto& [link, facts] : pairing.links)
        if (facts.pairingInFlight)
            return trace ("knob: L_PAIR_RADIO from instance " + juce::String (instanceId) + " IGNORED " + dash
                          + " a code exchange is already in flight");

    auto& window = pairing.window;
    const bool wasOpen = window.open;
    if (code == noPairingCode)
    {
        if (! window.open)
        {
            window.open = true;
            window.openedAt = nowMs;
            window.code = noPairingCode;
            window.opener = connectionId;
            window.codeless = true;
            window.radioAnswer = 0;
        }
    }
    else if (window.spentCodeSet && code == window.spentCode)
    {
        trace ("knob: radio pairing code REFUSED " + dash + " that code has already been spent on a failed exchange; the knob is showing a new one");
        if (! window.open)
        {
            window.open = false;
            window.openedAt = 0;
            window.code = noPairingCode;
            window.codeDeadline = 0;
        }
        sendPairState (connectionId, 2, 0);
        return broadcastStatus (nowMs, true);
    }
    else if (window.open)
    {
        window.code = code;
        window.codeDeadline = nowMs + kCodeSearchMs;
    }
    else
    {
        window.open = true;
        window.openedAt = nowMs;
        window.code = code;
        window.codeDeadline = nowMs + kCodeSearchMs;
        window.opener = connectionId;
        window.codeless = false;
        window.radioAnswer = 0;
    }
    window.hadCode = code != noPairingCode || (wasOpen && window.hadCode);
    offerPairingCode (nowMs);

    trace ("knob: radio pairing window " + juce::String (wasOpen ? "UPDATED by" : "OPEN for") + " instance " + juce::String (instanceId)
           + (window.code == noPairingCode ? " with no code yet (Bluetooth only)" : " with a code (Bluetooth and Wi-Fi)")
           + (! wasOpen && window.codeless ? " " + dash + " the user's Pair click: the child may power the radio" : juce::String()));

    if (! wasOpen)
    {
        afterPairingChange (nowMs);
        const uint8_t radio[4] = { 1, uint8_t (window.codeless ? 1 : 0), 0xFF, 0xFF };
        sendToChild (LocalFrame::L_PAIR_RADIO, radio, sizeof (radio));
    }
    broadcastStatus (nowMs, true);
}

void KnobEngine::clearCodeExchanges()
{
    for (auto& [link, entry] : liveLinks.entries())
        if (entry.session != nullptr)
        {
            entry.session->clearCodeExchange();
            liveLinks.syncLinkFacts (link);
        }
}

void KnobEngine::offerPairingCode (int64_t nowMs)
{
    const auto& window = pairing.window;
    const bool onOffer = window.open && nowMs - window.openedAt < kWindowMs && window.code != noPairingCode;
    KnobHost::Out out;
    bool inFlight = false;
    for (const auto& [link, entry] : liveLinks.entries())
        inFlight = inFlight || (entry.session != nullptr && entry.session->codeExchangeInFlight());
    for (auto& [link, entry] : liveLinks.entries())
    {
        auto* session = entry.session.get();
        if (session == nullptr || session->carrier() != 1)
            continue;
        if (! onOffer)
        {
            session->clearCodeExchange();
            continue;
        }
        if (session->codeExchangeInFlight())
            continue;
        if (inFlight)
        {
            session->clearCodeExchange();
            continue;
        }
        if (session->codeExchangeTried())
            continue;
        session->armPairingCode (window.code);
        if (session->phase() == KnobHost::Session::active && session->step() == KnobHost::Session::welcomed
            && ! session->holdsDeliveredKey() && ! session->helloClaimsBound())
        {
            session->startCodeExchange (nowMs, policy(), out);
            inFlight = session->codeExchangeInFlight();
        }
        liveLinks.syncLinkFacts (link);
    }
    onSessionOutput (out, nowMs);
}

void KnobEngine::onRadioAnswer (bool asked, uint8_t answer)
{
    auto& window = pairing.window;
    const bool taken = window.open && window.codeless;
    if (taken)
        window.radioAnswer = answer;
    trace ("knob: bluetooth: the radio power ask was answered \"" + juce::String (radioAnswerWord (answer)) + "\""
           + (asked ? " (the child asked the OS)" : " (nothing to ask)")
           + (taken ? juce::String() : " " + dash + " no window is asking any more; ignored"));
}
} // namespace RezovErizo
