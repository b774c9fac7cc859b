/*
 * Picks one back end at start and takes it out at the end: the simulated world if there is one,
 * otherwise a PulseAudio connection. The flag is set only after success, so a removal without an
 * install does nothing.
 */
#include "platform/audio/system_audio/system_audio_back_end.h"

#include "platform/audio/device_type_factory.h"
#include "platform/audio/simulated/simulated_system_audio.h"
#include "platform/audio/system_audio/pulse_system_audio.h"
#include "platform/audio/system_audio/system_audio.h"

namespace RezovErizo::Platform::Audio
{
namespace
{
bool installed = false; // message thread
} // namespace

bool installSystemAudioBackEnd (std::string& detail)
{
    detail.clear();
    if (auto world = installedSimulatedWorld())
    {
        SimulatedSystemAudio::install (std::move (world));
        installed = true;
        return true;
    }
    auto pulse = PulseSystemAudio::connect (detail);
    if (pulse == nullptr)
        return false;
    installAudioPropertyService (pulse);
    // One object fills all three service slots.
    installSystemAudio (pulse, pulse, pulse);
    installed = true;
    return true;
}

void removeSystemAudioBackEnd()
{
    if (! installed)
        return;
    installed = false;
    // The last holder of the machine's back end puts the server back as it found it.
    installSystemAudio (nullptr, nullptr, nullptr);
    // The simulated world must still be installed here, so that removal takes the same branch as
    // the install.
    if (installedSimulatedWorld() != nullptr)
        SimulatedSystemAudio::uninstall();
    else
        installAudioPropertyService (nullptr);
}
} // namespace RezovErizo::Platform::Audio
