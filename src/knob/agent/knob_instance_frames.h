#pragma once

#include "knob/agent/knob_instance_frames_host.h"

#include <cstdint>

namespace RezovErizo
{
struct KnobLocalConnection;

/** What a registered instance's frame means, past the local channel's gates (its length,
    its value and its type): its payload is checked and it acts on the owners of what it
    changes (the published state, who the knob drives, the pairing consent, the radio
    pairing window, the chosen knob, the knob list, a knob's Forget), or the connection is
    closed. It keeps nothing of its own.

    Threads: the engine thread calls everything. No lock. */
class KnobInstanceFrames
{
public:
    explicit KnobInstanceFrames (KnobInstanceFramesHost& host) : host (host) {}

    void onFrame (uint32_t connectionId, const KnobLocalConnection& record, uint8_t type, const uint8_t* payload, int64_t now);

private:
    void onTargetRequest (uint32_t instanceId, bool want, int64_t now);
    void onConfirmPair (const uint8_t* payload, int64_t now);
    /** After an answer that applied: adopt (confirm) or close (decline) the sessions whose AUTHOK is held. */
    void answerHeldConfirmations (bool confirm, const uint8_t* device, int64_t now);
    void onKnobSelect (uint32_t connectionId, uint32_t instanceId, const uint8_t* payload, int64_t now);

    KnobInstanceFramesHost& host;
};
} // namespace RezovErizo
