// The radio pairing window: while a user's Pair click holds it open (120 s at most),
// unknown knobs may pair over Bluetooth, and once the user typed the knob's 4-digit code
// a Wi-Fi knob may pair through the code exchange. Instances open, update and close it
// with L_PAIR_RADIO and learn how it ended from L_PAIR_STATE; the link child is told
// whether it is open and whether it may power the radio. Engine thread only, no locks.

#include "knob/agent/knob_pairing_window.h"

#include "common/knob/knob_local_frame.h"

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

bool KnobPairingWindow::isOpen (int64_t nowMs) const
{
    const auto& window = host.pairingState().window;
    return window.open && nowMs - window.openedAt < 120000;
}

void KnobPairingWindow::onPairRadio (uint32_t connectionId, uint32_t instanceId, bool opening, uint16_t code, int64_t nowMs)
{
    if (opening)
        return open (code, nowMs, instanceId, connectionId);

    auto& window = host.pairingState().window;
    if (window.open && window.opener != 0 && host.hasConnection (window.opener) && connectionId != window.opener)
    {
        host.trace ("knob: instance " + juce::String (instanceId) + " asked to close a radio pairing window it did not open " + dash
                    + " ignored");
        return host.sendPairState (connectionId, 0, 0);
    }
    if (window.open)
    {
        host.trace ("knob: the radio pairing window was CLOSED by instance " + juce::String (instanceId));
        return end (nowMs, 0, 0, 0);
    }
    end (nowMs, 0, 0, connectionId);
}

void KnobPairingWindow::open (uint16_t code, int64_t nowMs, uint32_t instanceId, uint32_t connectionId)
{
    // One code exchange at a time: a new window or code would pull the code from under it.
    auto& pairing = host.pairingState();
    for (const auto& [link, facts] : pairing.links)
        if (facts.pairingInFlight)
            return host.trace ("knob: L_PAIR_RADIO from instance " + juce::String (instanceId) + " IGNORED " + dash
                               + " a code exchange is already in flight");

    auto& window = pairing.window;
    const bool wasOpen = window.open;
    if (code == noCode)
    {
        if (! window.open)
        {
            window.open = true;
            window.openedAt = nowMs;
            window.code = noCode;
            window.opener = connectionId;
            window.codeless = true;
            window.radioAnswer = 0;
        }
    }
    else if (window.spentCodeSet && code == window.spentCode)
    {
        host.trace ("knob: radio pairing code REFUSED " + dash + " that code has already been spent on a failed exchange; the knob is showing a new one");
        if (! window.open)
        {
            window.open = false;
            window.openedAt = 0;
            window.code = noCode;
            window.codeDeadline = 0;
        }
        host.sendPairState (connectionId, 2, 0);
        return host.broadcastStatus (nowMs);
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
    window.hadCode = code != noCode || (wasOpen && window.hadCode);
    offerCode (nowMs);

    host.trace ("knob: radio pairing window " + juce::String (wasOpen ? "UPDATED by" : "OPEN for") + " instance " + juce::String (instanceId)
                + (window.code == noCode ? " with no code yet (Bluetooth only)" : " with a code (Bluetooth and Wi-Fi)")
                + (! wasOpen && window.codeless ? " " + dash + " the user's Pair click: the child may power the radio" : juce::String()));

    if (! wasOpen)
    {
        host.afterPairingChange (nowMs);
        const uint8_t radio[4] = { 1, uint8_t (window.codeless ? 1 : 0), 0xFF, 0xFF };
        host.sendToChild (LocalFrame::L_PAIR_RADIO, radio, sizeof (radio));
    }
    // The knob may have been seen long ago, or its last link given up for want of a code:
    // a fresh pass lets the child find it again and the pass report dial it, within the
    // 5 s search that a typed code starts.
    if (wasOpen && code != noCode)
        host.trace ("knob: the Pair click restarted the 5 s search " + dash + " asking the child for a discovery pass");
    if (! wasOpen || code != noCode)
        host.requestWifiPass (nowMs);
    host.broadcastStatus (nowMs);
}

void KnobPairingWindow::clearCodeExchanges()
{
    auto& links = host.linkTable();
    for (auto& [link, entry] : links.entries())
        if (entry.session != nullptr)
        {
            entry.session->clearCodeExchange();
            links.syncLinkFacts (link);
        }
}

void KnobPairingWindow::offerCode (int64_t nowMs)
{
    const auto& window = host.pairingState().window;
    auto& links = host.linkTable();
    const bool onOffer = window.open && nowMs - window.openedAt < kWindowMs && window.code != noCode;
    KnobHost::Out out;
    bool inFlight = false;
    for (const auto& [link, entry] : links.entries())
        inFlight = inFlight || (entry.session != nullptr && entry.session->codeExchangeInFlight());
    for (auto& [link, entry] : links.entries())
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
            session->startCodeExchange (nowMs, host.policy(), out);
            inFlight = session->codeExchangeInFlight();
        }
        links.syncLinkFacts (link);
    }
    host.onSessionOutput (out, nowMs);
}

void KnobPairingWindow::onRadioAnswer (bool asked, uint8_t answer, int64_t nowMs)
{
    auto& window = host.pairingState().window;
    const bool taken = window.open && window.codeless;
    if (taken)
        window.radioAnswer = answer;
    host.trace ("knob: bluetooth: the radio power ask was answered \"" + juce::String (radioAnswerWord (answer)) + "\""
                + (asked ? " (the child asked the OS)" : " (nothing to ask)")
                + (taken ? juce::String() : " " + dash + " no window is asking any more; ignored"));
    // A computer without Bluetooth (no adapter, no system bus, no stack) finds no knob over
    // Bluetooth in this window, but the window stays open: a Wi-Fi knob that offers pairing is
    // welcomed in it, and the person may type its code at their own pace. Expiring, the window
    // says "no Bluetooth" instead of "Bluetooth is off".
    if (taken && ! window.hadCode && (answer == 4 || answer == 5))
        host.trace ("knob: bluetooth: this computer has no Bluetooth " + dash + " the window stays open for a knob on Wi-Fi");
    juce::ignoreUnused (nowMs);
}

void KnobPairingWindow::spendCode (int64_t nowMs, bool spent)
{
    if (! spent)
        return;
    auto& window = host.pairingState().window;
    if (window.code != noCode)
    {
        window.spentCode = window.code;
        window.spentCodeSet = true;
    }
    window.code = noCode; // the window stays open: the user can type the knob's new code
    window.codeDeadline = 0;
    clearCodeExchanges();
    host.sendPairState (0, 2, 0);
    host.broadcastStatus (nowMs);
}

void KnobPairingWindow::end (int64_t nowMs, uint8_t result, uint8_t detail, uint32_t connection)
{
    auto& pairing = host.pairingState();
    auto& window = pairing.window;
    if (detail != 0)
    {
        window.spentCodeSet = false;
        window.spentCode = noCode;
    }
    const bool wasOpen = window.open;
    window.open = false;
    window.openedAt = 0;
    window.code = noCode;
    window.codeDeadline = 0;
    window.opener = 0;
    window.codeless = false;
    window.radioAnswer = 0;
    window.hadCode = false;
    if (pairing.claim.active && pairing.claim.carrier == 1)
        pairing.claim = {};
    if (pairing.heldSecret.held)
        host.clearHeldSecret(); // wiped, not only dropped
    pairing.lastAdoption = {};
    clearCodeExchanges();
    if (wasOpen)
    {
        host.afterPairingChange (nowMs);
        const uint8_t radio[4] = { 0, 0, 0xFF, 0xFF };
        host.sendToChild (LocalFrame::L_PAIR_RADIO, radio, sizeof (radio));
        if (detail == 0)
            window.endedAt = nowMs;
    }
    host.sendPairState (connection, result, detail);
    host.broadcastStatus (nowMs);
}

void KnobPairingWindow::tick (int64_t nowMs)
{
    const auto& window = host.pairingState().window;
    if (! window.open)
        return;
    const auto age = nowMs - window.openedAt;
    if (age < kWindowMs && window.codeDeadline != 0 && nowMs >= window.codeDeadline)
    {
        host.trace ("knob: no knob started the code exchange within 5 s of the click " + dash
                    + " closing the window (\"Knob not found\"; the code is not spent)");
        end (nowMs, 3, 0, 0);
    }
    else if (age >= kWindowMs)
    {
        const bool radioOff = window.codeless && ! window.hadCode && window.radioAnswer != 1;
        const bool noBluetooth = radioOff && (window.radioAnswer == 4 || window.radioAnswer == 5);
        host.trace ("knob: the radio pairing window expired after 120 s with nothing adopted"
                    + (noBluetooth ? " " + dash + " and this computer has no Bluetooth (NO_BLUETOOTH)"
                       : radioOff  ? " " + dash + " and the radio it asked to be powered never came on (RADIO_OFF)"
                                   : juce::String()));
        end (nowMs, noBluetooth ? 6 : radioOff ? 5 : 3, 0, 0);
    }
}
} // namespace RezovErizo
