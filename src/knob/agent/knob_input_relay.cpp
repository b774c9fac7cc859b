// The relay of the active knob's turns and presses to the driven instance, and of the
// media buttons to the media-key poster. Engine thread only, no locks.

#include "knob/agent/knob_input_relay.h"

#include "common/knob/knob_local_frame.h"

#include <algorithm>

namespace RezovErizo
{
// Turns are taken only from the link that carries the active knob, and each needs a driven
// connection; without one it is counted and dropped, not queued. A turn sent in the 10-byte form
// leaves its sequence id in a ring, which relayedInputIds reads back oldest first. Presses split
// by kind: 4 to 6 are media keys and skip both the active-knob and the driven-instance test, while
// the other kinds follow the same path as turns.
void KnobInputRelay::relayKnobInput (const KnobHost::Out::Event& event)
{
    const auto* active = host.activeKnobSession();
    if (active == nullptr || active->link() != event.link)
        return; // another knob, or another link of this one
    const auto connection = host.drivenConnection();
    if (connection == 0)
    {
        ++relayCounts.noTarget;
        return;
    }
    // Feature bit 0x04 selects the 10-byte form; without it the sequence bytes are still written
    // below but not sent.
    const bool withSequence = (host.connectionFeatures (connection) & 0x04) != 0;
    uint8_t payload[10];
    LocalFrame::writeU32 (payload, event.word);
    // A negative delta wraps to two's complement: -2 becomes 0xFFFE and travels as FE, FF, low
    // byte first.
    const auto first = static_cast<uint16_t> (event.delta1);
    const auto second = static_cast<uint16_t> (event.delta2);
    payload[4] = uint8_t (first & 0xFF);
    payload[5] = uint8_t (first >> 8);
    payload[6] = uint8_t (second & 0xFF);
    payload[7] = uint8_t (second >> 8);
    payload[8] = uint8_t (event.inputSequence & 0xFF);
    payload[9] = uint8_t (event.inputSequence >> 8);
    const auto instance = host.connectionInstance (connection);
    if (host.sendLocalFrame (connection, LocalFrame::L_KNOB_INPUT, instance, payload, withSequence ? 10 : 8) && withSequence)
    {
        relayedIds[relayedNext] = event.inputSequence;
        relayedNext = (relayedNext + 1) % relayedIds.size();
        relayedCount = std::min (relayedCount + 1, relayedIds.size());
    }
}

void KnobInputRelay::relayKnobPress (const KnobHost::Out::Event& event, int64_t nowMs)
{
    const auto* active = host.activeKnobSession();
    const bool fromActive = active != nullptr && active->link() == event.link;
    if (event.pressKind < 4 || event.pressKind > 6)
    {
        if (! fromActive)
            return;
        const auto connection = host.drivenConnection();
        if (connection == 0)
        {
            ++relayCounts.noTarget;
            return;
        }
        uint8_t payload[8] {};
        LocalFrame::writeU32 (payload, event.word);
        payload[4] = event.pressKind;
        payload[5] = event.pressValue;
        host.sendLocalFrame (connection, LocalFrame::L_KNOB_PRESS, host.connectionInstance (connection), payload, sizeof (payload));
        return;
    }

    // The media buttons work for any established knob, driven instance or not.
    const auto* session = host.sessionOf (event.link);
    if (session == nullptr || ! session->isEstablished() || event.pressValue != 2)
        return;
    static constexpr uint8_t keyOfKind[] = { 2, 1, 3 }; // kinds 4, 5, 6: previous, play/pause, next
    const uint8_t key = keyOfKind[event.pressKind - 4];
    // The window runs from the last key let through, so a dropped repeat does not extend it: one
    // key at 0, 100 and 160 ms is posted, dropped, posted. A different key passes at once.
    if (key == lastMediaKey && nowMs - lastMediaKeyAt < 150)
        return;
    lastMediaKey = key;
    lastMediaKeyAt = nowMs;
    if (mediaKeys == nullptr)
        return;
    if (mediaKeys->post (key))
        ++relayCounts.mediaAccepted;
    else
        ++relayCounts.mediaRefused;
}

std::vector<uint16_t> KnobInputRelay::relayedInputIds() const
{
    std::vector<uint16_t> ids;
    // The oldest id lies relayedCount slots behind relayedNext; adding the ring size first avoids
    // a step below zero. With next 3 and count 3 the walk starts at slot 0, with next 3 and count
    // 16 at slot 3.
    for (size_t i = 0; i < relayedCount; ++i)
        ids.push_back (relayedIds[(relayedNext + relayedIds.size() - relayedCount + i) % relayedIds.size()]);
    return ids;
}
} // namespace RezovErizo
