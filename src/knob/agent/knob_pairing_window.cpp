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
constexpr int64_t kLateAdoptionMs = 59999;
constexpr uint8_t kRadioOn = 1;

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

void KnobEngine::sendPairState (uint32_t connectionId, uint8_t result, uint8_t detail)
{
    const uint8_t payload[4] = { result, detail, 0, 0 };
    for (const auto& [id, record] : connections)
        if (record.role == 1 && (connectionId == 0 || id == connectionId))
            sendLocalFrame (id, LocalFrame::L_PAIR_STATE, record.instanceId, payload, sizeof (payload));
}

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
            window.codeLess = true;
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
        window.codeLess = false;
        window.radioAnswer = 0;
    }
    window.hadCode = code != noPairingCode || (wasOpen && window.hadCode);
    offerPairingCode (nowMs);

    trace ("knob: radio pairing window " + juce::String (wasOpen ? "UPDATED by" : "OPEN for") + " instance " + juce::String (instanceId)
           + (window.code == noPairingCode ? " with no code yet (Bluetooth only)" : " with a code (Bluetooth and Wi-Fi)")
           + (! wasOpen && window.codeLess ? " " + dash + " the user's Pair click: the child may power the radio" : juce::String()));

    if (! wasOpen)
    {
        afterPairingChange (nowMs);
        const uint8_t radio[4] = { 1, uint8_t (window.codeLess ? 1 : 0), 0xFF, 0xFF };
        sendToChild (LocalFrame::L_PAIR_RADIO, radio, sizeof (radio));
    }
    broadcastStatus (nowMs, true);
}

void KnobEngine::endRadioPairingWindow (int64_t nowMs, uint8_t result, uint8_t detail, uint32_t connectionId)
{
    auto& window = pairing.window;
    if (detail != 0)
    {
        window.spentCodeSet = false;
        window.spentCode = noPairingCode;
    }
    const bool wasOpen = window.open;
    window.open = false;
    window.openedAt = 0;
    window.code = noPairingCode;
    window.codeDeadline = 0;
    window.opener = 0;
    window.codeLess = false;
    window.radioAnswer = 0;
    window.hadCode = false;

    if (pairing.claim.active && pairing.claim.carrier == 1)
        pairing.claim = {};
    if (pairing.heldSecret.held)
        policyImpl->clearHeldSecret();
    pairing.lastAdoption = {};
    clearCodeExchanges();

    if (wasOpen)
    {
        afterPairingChange (nowMs);
        const uint8_t radio[4] = { 0, 0, 0xFF, 0xFF };
        sendToChild (LocalFrame::L_PAIR_RADIO, radio, sizeof (radio));
        if (detail == 0)
            window.endedAt = nowMs;
    }
    sendPairState (connectionId, result, detail);
    broadcastStatus (nowMs, true);
}

void KnobEngine::spendPairingCode (int64_t nowMs, bool spent)
{
    if (! spent)
        return;
    auto& window = pairing.window;
    if (window.code != noPairingCode)
    {
        window.spentCode = window.code;
        window.spentCodeSet = true;
    }
    window.code = noPairingCode;
    window.codeDeadline = 0;
    clearCodeExchanges();
    sendPairState (0, 2, 0);
    broadcastStatus (nowMs, true);
}

void KnobEngine::tickPairingWindow (int64_t nowMs)
{
    const auto& window = pairing.window;
    if (! window.open)
        return;
    offerPairingCode (nowMs);
    if (! window.open)
        return;
    const int64_t age = nowMs - window.openedAt;
    if (age < kWindowMs && window.codeDeadline != 0 && nowMs >= window.codeDeadline)
    {
        trace ("knob: no knob started the code exchange within 5 s of the click " + dash
               + " closing the window (\"Knob not found\"; the code is not spent)");
        return endRadioPairingWindow (nowMs, 3, 0, 0);
    }
    if (age >= kWindowMs)
    {
        const bool radioOff = window.codeLess && ! window.hadCode && window.radioAnswer != kRadioOn;
        trace ("knob: the radio pairing window expired after 120 s with nothing adopted"
               + (radioOff ? " " + dash + " and the radio it asked to be powered never came on (RADIO_OFF)" : juce::String()));
        endRadioPairingWindow (nowMs, radioOff ? 5 : 3, 0, 0);
    }
}

int64_t KnobEngine::earliestPairingWindowDeadline() const
{
    const auto& window = pairing.window;
    int64_t due = pairing.heldSecret.held ? pairing.heldSecret.deadline : std::numeric_limits<int64_t>::max();
    if (! window.open)
        return due;
    due = std::min (due, window.openedAt + kWindowMs);
    return window.codeDeadline != 0 ? std::min (due, window.codeDeadline) : due;
}

void KnobEngine::endPairingWindowOnAdoption (uint8_t carrier, int64_t nowMs)
{
    auto& window = pairing.window;
    // A Bluetooth or USB knob adopted while a code is typed leaves the window to the Wi-Fi knob.
    if (window.code != noPairingCode && carrier != 1)
        return;
    if (window.open)
    {
        window.endedAt = 0;
        return endRadioPairingWindow (nowMs, 0, carrier, 0);
    }
    // The window was reported as ended before the approved knob authenticated.
    if (window.endedAt != 0 && nowMs - window.endedAt <= kLateAdoptionMs)
    {
        window.endedAt = 0;
        sendPairState (0, 0, carrier);
        broadcastStatus (nowMs, true);
    }
}

void KnobEngine::expireHeldSecret (int64_t nowMs)
{
    const auto& held = pairing.heldSecret;
    if (! held.held || nowMs < held.deadline)
        return;
    policyImpl->clearHeldSecret();
    trace ("knob: the knob did not come back within 6.0 s to finish its pairing " + dash + " reporting the spent code");
    spendPairingCode (nowMs, true);
}

void KnobEngine::clearCodeExchanges()
{
    for (auto& [link, entry] : links)
        if (entry.session != nullptr)
        {
            entry.session->clearCodeExchange();
            syncLinkFacts (link);
        }
}

void KnobEngine::offerPairingCode (int64_t nowMs)
{
    const auto& window = pairing.window;
    const bool onOffer = window.open && nowMs - window.openedAt < kWindowMs && window.code != noPairingCode;
    KnobHost::Out out;
    bool inFlight = false;
    for (const auto& [link, entry] : links)
        inFlight = inFlight || (entry.session != nullptr && entry.session->codeExchangeInFlight());
    for (auto& [link, entry] : links)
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
        syncLinkFacts (link);
    }
    onSessionOutput (out, nowMs);
}

void KnobEngine::onCodeExchangeEvent (const KnobHost::Out::Event& event, int64_t nowMs)
{
    syncLinkFacts (event.link);
    if (event.kind == 5)
    {
        sendPairState (0, 4, event.carrier);
        pairing.window.codeDeadline = 0; // a knob took the code: the 5 s search is over
        return;
    }
    spendPairingCode (nowMs, event.codeSpent != 0);
    if (event.codeSpent != 0 && event.carrier == 1 && event.link != 0)
        closeAndEndLink (event.link, 3, 2, nowMs);
}

void KnobEngine::onRadioAnswer (bool asked, uint8_t answer)
{
    auto& window = pairing.window;
    const bool taken = window.open && window.codeLess;
    if (taken)
        window.radioAnswer = answer;
    trace ("knob: bluetooth: the radio power ask was answered \"" + juce::String (radioAnswerWord (answer)) + "\""
           + (asked ? " (the child asked the OS)" : " (nothing to ask)")
           + (taken ? juce::String() : " " + dash + " no window is asking any more; ignored"));
}
} // namespace RezovErizo
