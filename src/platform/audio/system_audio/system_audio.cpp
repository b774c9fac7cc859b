#include "platform/audio/system_audio/system_audio.h"

#include <mutex>

namespace RezovErizo::Platform::Audio
{
namespace
{
std::mutex installed;
std::shared_ptr<ProcessTaps> tapService;
std::shared_ptr<AggregateDevices> aggregateService;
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

void installSystemAudio (std::shared_ptr<ProcessTaps> taps, std::shared_ptr<AggregateDevices> aggregates)
{
    const std::lock_guard lock (installed);
    tapService = std::move (taps);
    aggregateService = std::move (aggregates);
}
} // namespace RezovErizo::Platform::Audio
