/*
 * Hands out the process's one property service: the installed one if there is one, else an
 * ALSA-backed one built on the first request that finds nothing installed and kept from then on.
 * One mutex guards both pointers, so two threads asking at once cannot build two machine services.
 */
#include "platform/audio/audio_property_service.h"

#include "platform/audio/alsa_property_service.h"

#include <mutex>

namespace RezovErizo::Platform::Audio
{
namespace
{
std::mutex serviceMutex;
std::shared_ptr<AudioPropertyService> installedService;  // guarded by serviceMutex
std::shared_ptr<AudioPropertyService> machineService;    // made on first use, guarded by serviceMutex
} // namespace

std::shared_ptr<AudioPropertyService> audioPropertyService()
{
    const std::lock_guard lock (serviceMutex);
    if (installedService != nullptr)
        return installedService;
    if (machineService == nullptr)
        machineService = std::make_shared<AlsaPropertyService> (AlsaPropertyService::defaultProcRoot,
                                                                UsbRegistry::defaultRoot, makeAlsaCaptureMixer(),
                                                                std::make_unique<JackServerWatch>());
    return machineService;
}

void installAudioPropertyService (std::shared_ptr<AudioPropertyService> service)
{
    const std::lock_guard lock (serviceMutex);
    // A caller still holding the previous service keeps it alive; only later lookups see the
    // change.
    installedService = std::move (service);
}
} // namespace RezovErizo::Platform::Audio
