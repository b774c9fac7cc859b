/*
 * Reports a keep-alive stream's state as text, and shuts it down in a fixed order: stop flag,
 * worker join, then stream.
 */
#include "desktop/audio/output_keep_alive.h"

namespace velko::vasq
{
OutputKeepAlive::~OutputKeepAlive()
{
    stopRequested.exchange (true);
    // The worker opens and re-opens the stream, so closing it before the join could race with a
    // re-open.
    if (worker.joinable())
        worker.join();
    if (stream != nullptr)
        stream->close();
    deviceName = {};
    stream.reset();
}

juce::String OutputKeepAlive::reasonName (int reason)
{
    switch (reason)
    {
        case 1: return "hardwareInput";
        case 2: return "performance";
        case 3: return "insertStart";
        case 4: return "liveFormat";
        default: return {};
    }
}

OutputKeepAlive::Status OutputKeepAlive::status() const
{
    // Wanted but inactive in any other state, such as 0, leaves both texts empty.
    Status s;
    s.active = active;
    s.wanted = wanted;
    if (active)
        s.reason = reasonName (activeReason);
    else if (wanted && streamState == 3)
        s.problem = deviceName + " was removed or reset (re-opening)";
    else if (wanted && streamState == 2)
        s.problem = "the keep-alive stream could not open " + deviceName + " (retrying)";
    return s;
}
} // namespace velko::vasq
