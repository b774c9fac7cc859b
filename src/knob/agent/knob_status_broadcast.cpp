// The status broadcast: L_STATUS and L_FIRMWARE_PROGRESS to every instance when they
// changed, when forced, or on the 2500 ms repeat. Engine thread only, no locks.

#include "knob/agent/knob_status_broadcast.h"

#include "common/knob/knob_local_frame.h"

namespace RezovErizo
{
void KnobStatusBroadcast::broadcastStatus (int64_t nowMs, bool force)
{
    const auto status = host.composeStatus (nowMs);
    bool send = ! statusSent || force || status != lastStatus;
    sendFirmwareProgress (nowMs, force);
    if (statusSent && nowMs - lastStatusAt >= repeatMs)
    {
        // The repeat re-asserts what the child runs, so a lost frame or a new child converges.
        host.reassertSettings (nowMs);
        send = true;
    }
    if (! send)
        return;
    lastStatus = status;
    statusSent = true;
    lastStatusAt = nowMs;
    host.forEachInstance ([&] (uint32_t connectionId, uint32_t instanceId) {
        host.sendLocalFrame (connectionId, LocalFrame::L_STATUS, instanceId, status.data(), status.size());
    });
}

void KnobStatusBroadcast::sendFirmwareProgress (int64_t nowMs, bool force)
{
    const auto progress = host.composeFirmwareProgress (nowMs);
    if (progressSent && ! force && nowMs - lastProgressAt < repeatMs && progress == lastProgress)
        return;
    lastProgress = progress;
    progressSent = true;
    lastProgressAt = nowMs;
    host.forEachInstance ([&] (uint32_t connectionId, uint32_t instanceId) {
        host.sendLocalFrame (connectionId, LocalFrame::L_FIRMWARE_PROGRESS, instanceId, progress.data(), progress.size());
    });
}
} // namespace RezovErizo
