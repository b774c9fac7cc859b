/*
 * Holds three process-wide service pointers behind one mutex. The getters return shared_ptr
 * copies, so a service that a caller still holds outlives its replacement.
 */
#include "platform/audio/system_audio/system_audio.h"

#include <mutex>

namespace RezovErizo::Platform::Audio
{
namespace
{
std::mutex installed;
std::shared_ptr<ProcessTaps> tapService;
std::shared_ptr<AggregateDevices> aggregateService;
std::shared_ptr<IoCallbacks> callbackService;
} // namespace

std::shared_ptr<ProcessTaps> processTaps()
{
    const std::lock_guard lock (installed);
    return tapService;
}

std::shared_ptr<AggregateDevices> aggregateDevices()
{
    const std::lock_guard lock (installed);
    return aggregateService;
}

std::shared_ptr<IoCallbacks> ioCallbacks()
{
    const std::lock_guard lock (installed);
    return callbackService;
}

void installSystemAudio (std::shared_ptr<ProcessTaps> taps, std::shared_ptr<AggregateDevices> aggregates,
                         std::shared_ptr<IoCallbacks> callbacks)
{
    // No getter runs between the three assignments. A service whose last reference is replaced
    // here is destroyed under the lock, so its destructor must not call a getter.
    const std::lock_guard lock (installed);
    callbackService = std::move (callbacks);
    tapService = std::move (taps);
    aggregateService = std::move (aggregates);
}
} // namespace RezovErizo::Platform::Audio
