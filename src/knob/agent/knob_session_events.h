#pragma once

#include "knob/agent/knob_refusal_latches.h"
#include "knob/agent/knob_session_events_host.h"

#include <array>
#include <cstdint>
#include <string>

namespace RezovErizo
{
/** What the knob sessions produce, turned into actions: their device frames relayed to the
    link child as L_WIRE_TX, and their events handled in production order, each updating
    what its owner keeps (the links, the pairing store and facts, the Wi-Fi records, the
    firmware offers, the forget notices, the input relay) and the events log. Also every
    session's deadline check, and the hard refusals remembered per knob or per link
    (KnobRefusalLatches), which this class owns: the session closes arm them, the tick
    drops the links they name.

    Threads: the engine thread calls everything. No lock: only that thread touches the
    latches and the sessions. */
class KnobSessionEvents
{
public:
    explicit KnobSessionEvents (KnobSessionEventsHost& host) : host (host) {}

    /** The one place where what a session produced becomes actions. */
    void onSessionOutput (const KnobHost::Out& out, int64_t now);
    /** Every session's deadline check, in ascending link-id order. */
    void tickSessions (int64_t now);
    /** The earliest time a session's deadline check or a latch has something to do. */
    int64_t earliestDeadline() const;
    /** The tick's drop of links whose hard refusal the knob did not end itself. */
    void dropLatchedLinks (int64_t now);
    /** The carrier of another established session of the knob: Wi-Fi, else USB, else Bluetooth; 0 for none. */
    uint8_t otherEstablishedCarrier (const std::array<uint8_t, 8>& id, uint16_t excludedLink) const;

    KnobRefusalLatches& latches() noexcept { return refusals; }
    const KnobRefusalLatches& latches() const noexcept { return refusals; }

    /** A WELCOME result's name: "accept", "refuse-version", "refuse-unbound", "refuse-busy". */
    static std::string refusalName (uint8_t reason);

private:
    void onSessionEvent (const KnobHost::Out::Event& event, int64_t now);
    /** The latch update of a session's close (kind 3). */
    void latchRefusal (const KnobHost::Out::Event& event, int64_t now);
    /** A remembered Wi-Fi knob whose HELLO lists hosts without claiming this one is forgotten. */
    void forgetKnobThatDroppedUs (const KnobHost::Out::Event& event, int64_t now);
    /** When the session that carried this computer's claim ends: try to get the knob back. */
    void claimLossStep (const KnobHost::Out::Event& event, int64_t now);

    KnobSessionEventsHost& host;
    KnobRefusalLatches refusals;
};
} // namespace RezovErizo
