#pragma once

#include "knob/agent/knob_pairing_window_host.h"

#include <cstdint>

namespace RezovErizo
{
/** The radio pairing window: opened, given a code and closed by instances with
    L_PAIR_RADIO; ended by the tick when the 5 s search after a code runs out or after
    120 s, and by the session events on an adoption. While it holds a code, the first
    eligible Wi-Fi session in link order is given it and starts the code exchange; no
    other session gets the code while that exchange runs. The window's facts are kept in
    KnobPairingState::window, where the pairing policy reads them (and spends the code of
    an adoption it refuses); every other change of them is made here.

    Threads: the engine thread calls everything. No lock: only that thread touches the
    window and the sessions. */
class KnobPairingWindow
{
public:
    static constexpr uint16_t noCode = 0xFFFF;

    explicit KnobPairingWindow (KnobPairingWindowHost& host) : host (host) {}

    /** Whether the window is open now (it lives 120 s at most). */
    bool isOpen (int64_t now) const;

    /** L_PAIR_RADIO from an instance, its payload already checked. */
    void onPairRadio (uint32_t connectionId, uint32_t instanceId, bool opening, uint16_t code, int64_t now);
    void open (uint16_t code, int64_t now, uint32_t instanceId, uint32_t connectionId);
    /** Hands the window's code to Wi-Fi sessions: the first eligible one in link order
        starts the code exchange, and no other gets the code while it runs. */
    void offerCode (int64_t now);
    /** Every session's code exchange ends and its armed code is forgotten. */
    void clearCodeExchanges();
    /** L_RADIO_ASK, checked: the child's answer to powering the Bluetooth radio. */
    void onRadioAnswer (bool asked, uint8_t answer, int64_t nowMs);
    /** After a failed code exchange: a spent code is not taken again. */
    void spendCode (int64_t now, bool spent);
    /** The one way the window ends; connection 0 tells every instance. */
    void end (int64_t now, uint8_t result, uint8_t detail, uint32_t connection);
    /** The tick's part: the code search, then the 120 s expiry. */
    void tick (int64_t now);

private:
    KnobPairingWindowHost& host;
};
} // namespace RezovErizo
