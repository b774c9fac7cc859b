#pragma once

#include "knob/agent/knob_status_broadcast_host.h"

#include <array>
#include <cstdint>

namespace RezovErizo
{
/** L_STATUS and L_FIRMWARE_PROGRESS to every instance: sent when forced, when they changed,
    or 2500 ms after the last one; the status's 2500 ms repeat also re-asserts what the link
    child runs, so that a lost frame or a new child converges. Keeps what was last sent of
    each and when.

    Threads: the engine thread calls everything. No lock: only that thread touches it. */
class KnobStatusBroadcast
{
public:
    static constexpr int64_t repeatMs = 2500;

    explicit KnobStatusBroadcast (KnobStatusBroadcastHost& host) : host (host) {}

    void broadcastStatus (int64_t now, bool force);
    void sendFirmwareProgress (int64_t now, bool force);
    /** When the status is due again; only meaningful once one went out. */
    bool statusSentOnce() const noexcept { return statusSent; }
    int64_t statusRepeatDue() const noexcept { return lastStatusAt + repeatMs; }

private:
    KnobStatusBroadcastHost& host;
    std::array<uint8_t, 12> lastStatus {};
    bool statusSent = false;
    int64_t lastStatusAt = 0;
    std::array<uint8_t, 20> lastProgress {};
    bool progressSent = false;
    int64_t lastProgressAt = 0;
};
} // namespace RezovErizo
